// How long the daily pruning takes to delete 1,000,000 of 2,000,000 event rows, and how
// long clearing an event log of 1,000,000 rows takes.
#include <benchmark/benchmark.h>

#include <string>

#include "monitor/maintenance/maintenance.h"
#include "monitor/shell/control_context.h"
#include "platform/base/clock.h"
#include "platform/loop/message_loop.h"
#include "shared/runtime.h"
#include "tests/support/fakes.h"
#include "tests/support/test_db.h"

namespace {

using platform::DateTime;

// Rows dated start + i * 2.592 s for i = 1..n: two million rows span sixty days, written in
// date order as a running control writes them.
void SeedEvents(wctest::TempDatabase& db, int n) {
  // The pruning leaves half its rows behind, so each round starts from an emptied table to hold
  // exactly n rows.
  db.Exec("DELETE FROM tblEventLog");
  // The integer division cuts dates to whole seconds: row 1 falls at +2 s, row 1,000,000 at
  // +2,592,000 s (2025-12-07 10:00:00) and row 1,000,001 two seconds after that, so a cut-off at
  // that moment splits the rows exactly.
  db.Exec(
      "INSERT INTO tblEventLog (Group_ID, Device_ID, Port_ID, Event_Icon, Event_Date, "
      "Event_Type, Event) WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k "
      "WHERE i < " +
      std::to_string(n) +
      ") SELECT 1, i % 50, i % 400, 4, "
      "datetime('2025-11-07 10:00:00', '+' || (i * 2592 / 1000) || ' seconds'), 'Failure', "
      "'Port 80 of device web' || (i % 50) || ' failed: connection refused' FROM k");
}

// Members are built in declaration order and destroyed in reverse: the clock must precede the
// loop, and the clock and log must precede the runtime, which is given pointers to both. The
// database stays closed until the benchmark calls InitializeDB().
struct Control {
  explicit Control(wctest::TempDatabase& db)
      : clock(1'000'000, DateTime::FromParts(2026, 1, 5, 10, 0, 0)),
        loop(&clock),
        site(loop),
        rt(shared::Deliverable::kMonitor),
        ctx(site, rt) {
    rt.SetAppLog(&log);
    rt.SetClock(&clock);
    rt.DBFilename = db.path();
  }
  platform::ManualClock clock;
  platform::MessageLoop loop;
  wctest::FakeSite site;
  wctest::CapturingAppLog log;
  shared::Runtime rt;
  monitor::ControlContext ctx;
};

void BM_PruneEventLog(benchmark::State& state) {
  wctest::TempDatabase db;
  Control c(db);
  // Thirty days back from the timed call on 6 January gives the cut-off of 7 December.
  c.ctx.props.Event_History = 30;
  if (!c.rt.InitializeDB()) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    SeedEvents(db, 2'000'000);
    monitor::Maintenance m(c.ctx);
    // The round before left the clock on 6 January; setting it back puts the untimed call a day
    // ahead of the timed one again.
    c.clock.SetLocal(DateTime::FromParts(2026, 1, 5, 10, 0, 0));
    m.CheckLogs();
    // The cut-off is 2025-12-07 10:00:00: rows 1..1,000,000 are at or before it.
    c.clock.SetLocal(DateTime::FromParts(2026, 1, 6, 10, 0, 0));
    state.ResumeTiming();
    m.CheckLogs();
    state.PauseTiming();
    // Counting only the seeded type keeps rows of other types out of the check.
    if (db.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = 'Failure'") != 1'000'000) {
      state.SkipWithError("pruning did not leave 1,000,000 rows");
    }
    state.ResumeTiming();
  }
  state.counters["rows_deleted"] = 1'000'000;
  c.rt.CloseDB();
}
BENCHMARK(BM_PruneEventLog)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ClearEventLog(benchmark::State& state) {
  wctest::TempDatabase db;
  Control c(db);
  if (!c.rt.InitializeDB()) {
    state.SkipWithError("open failed");
    return;
  }
  monitor::Maintenance m(c.ctx);
  for (auto _ : state) {
    state.PauseTiming();
    SeedEvents(db, 1'000'000);
    state.ResumeTiming();
    const std::string text = m.ClearEventLog();
    state.PauseTiming();
    // The text carries the number of deleted rows, so one row too many or too few fails the
    // comparison.
    if (text != "Removed 1000000 records from the event log.") state.SkipWithError(text.c_str());
    state.ResumeTiming();
  }
  c.rt.CloseDB();
}
// The count is fixed because every round inserts a million rows outside the timed part.
BENCHMARK(BM_ClearEventLog)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
