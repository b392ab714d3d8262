// The status accounting on a database made from the schema: applying one phase of 10,000
// results, each one locked read and one write of its status row, closing a check over
// 1,000 devices in 100 groups, and the statements of a 10,000-port check with and without
// Monitor_Groups. The engine argument chooses SQLite (WAL, synchronous=NORMAL)
// or PostgreSQL (bench_database.h).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_database.h"
#include "monitor/notify/mail_queueing.h"
#include "monitor/probe/probe_factory.h"
#include "monitor/probe/sweep.h"
#include "monitor/shell/control_context.h"
#include "shared/group_list.h"
#include "monitor/status/status_accounting.h"
#include "platform/base/clock.h"
#include "platform/database/database.h"
#include "platform/loop/message_loop.h"
#include "shared/runtime.h"
#include "tests/support/fakes.h"
#include "tests/support/test_db.h"

// The sweep's reading of its work lists, which the benchmark times without probing.
namespace monitor {
class SweepTestPeer {
 public:
  static size_t ReadWorkLists(Sweep& s) {
    const Sweep::WorkLists lists = s.ReadWorkLists();
    return lists.PingList.size() + lists.PortList.size();
  }
};
}  // namespace monitor

namespace {

constexpr int kGroups = 100;
constexpr int kDevicesPerGroup = 10;
constexpr int kPortsPerDevice = 10;
constexpr int kPorts = kGroups * kDevicesPerGroup * kPortsPerDevice;  // 10,000

// Groups, devices, ports and status rows in one transaction. Port_ID p belongs to device
// p / kPortsPerDevice; one port in seven is failed, one in eleven back up.
void Seed(const wctest::TestDatabase& db, int ports_per_device) {
  std::string sql = "BEGIN;";
  for (int g = 0; g < kGroups; ++g) {
    sql += "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (" + std::to_string(g) + ", 'G" +
           std::to_string(g) + "');";
  }
  for (int d = 0; d < kGroups * kDevicesPerGroup; ++d) {
    sql += "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (" +
           std::to_string(d) + ", " + std::to_string(d % kGroups) + ", 'host" + std::to_string(d) +
           "');";
    for (int k = 0; k < ports_per_device; ++k) {
      const int p = d * ports_per_device + k;
      const int mode = p % 7 == 0 ? -1 : (p % 11 == 0 ? 1 : 0);
      sql += "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Num) VALUES (" + std::to_string(p) +
             ", " + std::to_string(d) + ", " + std::to_string(k == 0 ? 0 : 80) + ");";
      sql += "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon_Flag) VALUES (" +
             std::to_string(p) + ", " + std::to_string(d) + ", " + std::to_string(mode) + ", " +
             std::to_string(mode == 0 ? 0 : 3 * mode) + ");";
    }
  }
  sql += "COMMIT;";
  db.Exec(sql);
}

// The runtime and context of one control on an open database, on a manual clock, or on the
// system's when the time bound of the write batches is to count.
struct Control {
  explicit Control(const wcbench::BenchDatabase& db, bool real_time = false)
      : loop(real_time ? static_cast<platform::Clock*>(platform::SystemClock::Get()) : &clock) {
    rt.SetAppLog(&log);
    rt.SetClock(&loop.clock());
    rt.DBFilename = db.source;
    opened = rt.InitializeDB();
  }
  ~Control() { rt.ReleaseConnection(); }

  platform::ManualClock clock;
  platform::MessageLoop loop;
  wctest::CapturingAppLog log;
  shared::Runtime rt{shared::Deliverable::kMonitor};
  wctest::FakeSite site{loop};
  monitor::ControlContext ctx{site, rt};
  monitor::StatusAccounting status{ctx};
  bool opened = false;
};

// One phase of 10,000 results, every port once, successes and failures mixed.
void BM_ApplyResults(benchmark::State& state) {
  wcbench::BenchDatabase db;
  if (!wcbench::MakeDatabase(state, static_cast<int>(state.range(1)), &db)) return;
  Seed(*db.db, kPortsPerDevice);
  Control c(db);
  if (!c.opened) {
    state.SkipWithError("open failed");
    return;
  }
  c.ctx.props.Enable_Results_History = static_cast<int32_t>(state.range(0));
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    monitor::ResultTable results;
    results.reserve(kPorts);
    for (int p = 0; p < kPorts; ++p) {
      const bool ok = (p + round) % 5 != 0;
      results.push_back({std::to_string(p), ok ? "Connected" : "Failed",
                         ok ? std::to_string(1 + (p % 90)) : "-1", ok ? "" : "Connection refused"});
    }
    ++round;
    c.clock.Advance(60'000);
    state.ResumeTiming();
    c.status.WritePortResults(results);
    if (!results.empty()) state.SkipWithError("the table was not written");
  }
  if (c.log.Count("Un unexpected error") > 0) state.SkipWithError("errors were reported");
  state.counters["results/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPorts,
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ApplyResults)
    ->ArgNames({"history", "engine"})
    ->ArgsProduct({{0, 1}, {wcbench::kSqlite, wcbench::kPostgresSynced, wcbench::kPostgresAsync}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// Closing a check over 1,000 devices with three status rows each in 100 groups.
void BM_RollUp(benchmark::State& state) {
  wcbench::BenchDatabase db;
  if (!wcbench::MakeDatabase(state, static_cast<int>(state.range(0)), &db)) return;
  Seed(*db.db, 3);
  Control c(db);
  if (!c.opened) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    c.ctx.CheckInProgress = true;
    c.status.Monitor_Finish();
  }
  if (c.log.Count("Un unexpected error") > 0) state.SkipWithError("errors were reported");
}
BENCHMARK(BM_RollUp)
    ->ArgName("engine")
    ->DenseRange(wcbench::kSqlite, wcbench::kPostgresAsync)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// `ports` ports, ten per device, a hundred devices per group. Of the ports one in seven
// has been failed for three checks and one in eleven is back up for three; one in two
// hundred failed in this check and one in two hundred came back in it, so the close
// writes an event for one in a hundred.
void SeedCheck(const wctest::TestDatabase& db, int ports) {
  const std::string n = std::to_string(ports);
  db.Exec(
      "BEGIN;"
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < " +
      n +
      " - 1) INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Num) SELECT i, i / 10,"
      " CASE WHEN i % 10 = 0 THEN 0 ELSE 80 END FROM k;"
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) SELECT DISTINCT Device_ID,"
      " Device_ID / 100, 'host' || Device_ID FROM tblPortMain;"
      "INSERT INTO tblGroup (Group_ID, Group_Label) SELECT DISTINCT Group_ID, 'G' || Group_ID"
      " FROM tblDevices;"
      "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon_Flag, Port_Icon,"
      " Port_Last_Error) SELECT Port_ID, Device_ID,"
      " CASE WHEN Port_ID % 200 = 1 OR Port_ID % 7 = 0 THEN -1"
      "      WHEN Port_ID % 200 = 2 OR Port_ID % 11 = 0 THEN 2 ELSE 0 END,"
      " CASE WHEN Port_ID % 200 = 1 THEN -1 WHEN Port_ID % 200 = 2 THEN 1"
      "      WHEN Port_ID % 7 = 0 THEN -3 WHEN Port_ID % 11 = 0 THEN 3 ELSE 0 END,"
      " CASE WHEN Port_ID % 200 = 1 OR Port_ID % 7 = 0 THEN 7"
      "      WHEN Port_ID % 200 = 2 OR Port_ID % 11 = 0 THEN 6 ELSE 5 END,"
      " 'connection refused' FROM tblPortMain;"
      "COMMIT;");
}

// The close of a check (Monitor_Finish: the failure and recovery events, the device and
// group roll-up) over 1,000, 10,000 and 100,000 ports, on SQLite, with SQLite's default page
// cache and with the monitor's (the whole file).
void BM_CloseCheck(benchmark::State& state) {
  const int ports = static_cast<int>(state.range(0));
  wcbench::BenchDatabase bench_db;
  if (!wcbench::MakeDatabase(state, wcbench::kSqlite, &bench_db)) return;
  const wctest::TestDatabase& db = *bench_db.db;
  SeedCheck(db, ports);
  // On the system clock: a close that writes for longer than a run of batches pauses, as it
  // does in a running control.
  Control c(bench_db, /*real_time=*/true);
  if (!c.opened) {
    state.SkipWithError("open failed");
    return;
  }
  // cache 1: the pages of the whole file kept, as the monitor's connection does; 0:
  // SQLite's default of 2,000 KiB.
  if (state.range(1) != 0) c.rt.DBConnection->LimitPageCache(64 * 1024);
  const int64_t events_before = db.QueryInt("SELECT count(*) FROM tblEventLog");
  for (auto _ : state) {
    c.ctx.CheckInProgress = true;
    c.status.Monitor_Finish();
  }
  if (c.log.Count("Un unexpected error") > 0) state.SkipWithError("errors were reported");
  const int64_t events = db.QueryInt("SELECT count(*) FROM tblEventLog") - events_before;
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
  state.counters["devices"] = static_cast<double>(db.QueryInt("SELECT count(*) FROM tblDevices"));
}
BENCHMARK(BM_CloseCheck)
    ->ArgNames({"ports", "cache"})
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// How long a front end's write waits while a phase of 100,000 results is written in its
// batches: a writer on a thread and connection of its own, as the front end is, updates a
// device row over and over meanwhile. The figures are the longest of its statements and
// the 99th percentile, in milliseconds, on the system clock.
void BM_FrontEndWriteDuringAPhase(benchmark::State& state) {
  wcbench::BenchDatabase db;
  if (!wcbench::MakeDatabase(state, static_cast<int>(state.range(0)), &db)) return;
  constexpr int kPhase = 100000;
  SeedCheck(*db.db, kPhase);
  Control c(db, /*real_time=*/true);
  if (!c.opened) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<double> waits_ms;
  int failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    monitor::ResultTable results;
    for (int p = 0; p < kPhase; ++p) results.push_back({std::to_string(p), "Connected", "4", ""});
    std::atomic<bool> done{false};
    std::thread writer([&] {
      platform::Connection front_end;
      front_end.Open(db.ConnectionString());
      for (int k = 0; !done; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        try {
          front_end.Execute("UPDATE tblDevices SET Device_Alias = ? WHERE Device_ID = 1",
                            {platform::Variant("alias " + std::to_string(k))});
        } catch (const platform::RunTimeError&) {
          ++failed;
        }
        waits_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
      }
    });
    state.ResumeTiming();
    c.status.WritePortResults(results);
    state.PauseTiming();
    done = true;
    writer.join();
    state.ResumeTiming();
  }
  if (failed > 0 || c.log.Count("Un unexpected error") > 0) {
    state.SkipWithError("a statement failed");
    return;
  }
  std::sort(waits_ms.begin(), waits_ms.end());
  state.counters["writes"] = static_cast<double>(waits_ms.size());
  state.counters["max_wait_ms"] = waits_ms.empty() ? 0 : waits_ms.back();
  state.counters["p99_wait_ms"] = waits_ms.empty() ? 0 : waits_ms[waits_ms.size() * 99 / 100];
}
BENCHMARK(BM_FrontEndWriteDuringAPhase)
    ->ArgName("engine")
    ->DenseRange(wcbench::kSqlite, wcbench::kPostgresAsync)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// What Monitor_Groups costs a check of 10,000 ports (1,000 devices in ten groups): the
// statements the list restricts, run as a check runs them: the work lists read, the close
// (events and roll-up) and the mail selection (SendOnActivity 0: the lists are read, no
// mail is written). The probes are left out; they do not change with the list. The list:
// 0 none (every group, the statements as before), 1 all ten groups named (the same rows
// through the IN list), 2 one group of ten.
void BM_CheckWithGroups(benchmark::State& state) {
  wcbench::BenchDatabase db;
  if (!wcbench::MakeDatabase(state, static_cast<int>(state.range(1)), &db)) return;
  SeedCheck(*db.db, kPorts);
  Control c(db);
  if (!c.opened) {
    state.SkipWithError("open failed");
    return;
  }
  const char* const lists[] = {"", "0,1,2,3,4,5,6,7,8,9", "3"};
  c.ctx.props.MonitorGroupIds = *shared::ParseGroupList(lists[state.range(0)]);
  monitor::Sweep sweep(c.ctx, c.status, monitor::MakeRealProbeFactory());
  monitor::MailQueueing mail(c.ctx, c.status);
  size_t items = 0;
  for (auto _ : state) {
    items = monitor::SweepTestPeer::ReadWorkLists(sweep);
    c.ctx.CheckInProgress = true;
    c.status.Monitor_Finish();
    mail.QueueMail();
  }
  if (c.log.Count("Un unexpected error") > 0) state.SkipWithError("errors were reported");
  state.counters["ports"] = static_cast<double>(items);
}
BENCHMARK(BM_CheckWithGroups)
    ->ArgNames({"groups", "engine"})
    ->ArgsProduct({{0, 1, 2}, {wcbench::kSqlite, wcbench::kPostgresSynced}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// The database work of one whole check of 10,000 ports (1,000 devices in ten groups), one
// port in ten an ICMP port: the work lists read, the ICMP and the TCP phase's results
// written, the close (events and roll-up) and the mail queueing, with the probes left out
// (they are the same on either engine). Every check fails the ports of one device in a
// hundred and brings back the ones failed before, so each close has events to write. work: 0 row by row, 1 set-based.
void BM_CheckDatabaseWork(benchmark::State& state) {
  wcbench::BenchDatabase db;
  if (!wcbench::MakeDatabase(state, static_cast<int>(state.range(1)), &db)) return;
  SeedCheck(*db.db, kPorts);
  db.db->Exec("UPDATE tblPortMain SET Port_Type = 'ICMP' WHERE Port_Num = 0");
  // A server that has run for a while has statistics of its tables (autovacuum analyses
  // them after the first checks); a table only just filled has none, and the planner then
  // takes a set's 250 ports for most of the table and reads all of it for each set.
  if (state.range(1) != wcbench::kSqlite) db.db->Exec("ANALYZE");
  Control c(db);
  if (!c.opened) {
    state.SkipWithError("open failed");
    return;
  }
  c.ctx.StatusWork =
      state.range(0) == 0 ? monitor::DatabaseWork::kPerRow : monitor::DatabaseWork::kSetBased;
  c.ctx.props.SendOnActivity = 1;
  c.ctx.props.Failure_Count = 2;
  monitor::Sweep sweep(c.ctx, c.status, monitor::MakeRealProbeFactory());
  monitor::MailQueueing mail(c.ctx, c.status);
  int round = 0;
  size_t items = 0;
  double steps[4] = {0, 0, 0, 0};
  for (auto _ : state) {
    state.PauseTiming();
    monitor::ResultTable ping;
    monitor::ResultTable port;
    for (int p = 0; p < kPorts; ++p) {
      const bool ok = ((p / 10) + round) % 100 != 0;
      monitor::ResultTable& phase = p % 10 == 0 ? ping : port;
      phase.push_back({std::to_string(p), ok ? "Connected" : "Failed",
                       ok ? std::to_string(1 + (p % 90)) : "-1", ok ? "" : "Connection refused"});
    }
    ++round;
    c.clock.Advance(60'000);
    state.ResumeTiming();
    auto t = std::chrono::steady_clock::now();
    // Each step's share, in milliseconds summed over the iterations.
    auto lap = [&](double& into) {
      const auto now = std::chrono::steady_clock::now();
      into += std::chrono::duration<double, std::milli>(now - t).count();
      t = now;
    };
    items = monitor::SweepTestPeer::ReadWorkLists(sweep);
    lap(steps[0]);
    c.status.WritePingResults(ping);
    c.status.WritePortResults(port);
    lap(steps[1]);
    c.ctx.CheckInProgress = true;
    c.status.Monitor_Finish();
    lap(steps[2]);
    mail.QueueMail();
    lap(steps[3]);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["lists_ms"] = steps[0] / n;
  state.counters["writes_ms"] = steps[1] / n;
  state.counters["close_ms"] = steps[2] / n;
  state.counters["mail_ms"] = steps[3] / n;
  if (c.log.Count("Un unexpected error") > 0) state.SkipWithError("errors were reported");
  state.counters["ports"] = static_cast<double>(items);
}
BENCHMARK(BM_CheckDatabaseWork)
    ->ArgNames({"work", "engine"})
    ->ArgsProduct({{0, 1}, {wcbench::kSqlite, wcbench::kPostgresSynced, wcbench::kPostgresAsync}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
