// What the parents cost a check: the evaluation of which devices are unreachable at
// 100,000 ports on 10,000 devices in a three-level tree (100 core routers, 900 switches
// behind them, 9,000 servers behind the switches), alone and with its reading and writing
// of the database, on a quiet network and during an outage of one core router (its 90
// devices behind it failed and held). The engine argument chooses SQLite or PostgreSQL
// (bench_database.h).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_database.h"
#include "monitor/shell/control_context.h"
#include "monitor/status/reachability.h"
#include "platform/base/clock.h"
#include "platform/loop/message_loop.h"
#include "shared/runtime.h"
#include "tests/support/fakes.h"

namespace {

constexpr int kCores = 100;
constexpr int kSwitches = 900;
constexpr int kDevices = 10000;
constexpr int kPortsPerDevice = 10;

// The parent of device d (0-based), or -1 for a core router.
int ParentOf(int d) {
  if (d < kCores) return -1;
  if (d < kCores + kSwitches) return (d - kCores) / 9;
  return kCores + (d - kCores - kSwitches) / 10;
}

// Everything up, or core router 0 and the devices behind it failed when `outage`.
void Seed(const wctest::TestDatabase& db, bool outage) {
  db.Exec(
      "BEGIN;"
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < " +
      std::to_string(kDevices * kPortsPerDevice - 1) +
      ") INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Num) SELECT i, i / 10,"
      " CASE WHEN i % 10 = 0 THEN 0 ELSE 80 END FROM k;"
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) SELECT DISTINCT Device_ID,"
      " Device_ID / 100, 'host' || Device_ID FROM tblPortMain;"
      "INSERT INTO tblGroup (Group_ID, Group_Label) SELECT DISTINCT Group_ID, 'G' || Group_ID"
      " FROM tblDevices;"
      "INSERT INTO tblPortStatus (Port_ID, Device_ID) SELECT Port_ID, Device_ID FROM"
      " tblPortMain;"
      "COMMIT;");
  std::string rows = "BEGIN;";
  std::vector<bool> failed(kDevices, false);
  for (int d = 0; d < kDevices; ++d) {
    const int p = ParentOf(d);
    if (p >= 0) {
      rows += "INSERT INTO tblDeviceParent VALUES (" + std::to_string(d) + ", " +
              std::to_string(p) + ");";
    }
    failed[d] = outage && (d == 0 || (p >= 0 && failed[p]));
    if (failed[d]) {
      rows += "UPDATE tblPortStatus SET Port_Mode = -1, Port_Icon_Flag = -1, Port_Icon = 7,"
              " Port_Announce = 1 WHERE Device_ID = " +
              std::to_string(d) + ";";
    }
  }
  db.Exec(rows + "COMMIT;");
}

std::vector<monitor::DeviceFacts> Facts(bool outage, std::vector<monitor::ParentRow>* parents) {
  std::vector<monitor::DeviceFacts> facts;
  std::vector<bool> failed(kDevices, false);
  for (int d = 0; d < kDevices; ++d) {
    const int p = ParentOf(d);
    if (p >= 0) parents->push_back({d, p});
    failed[d] = outage && (d == 0 || (p >= 0 && failed[p]));
    facts.push_back({d, true, kPortsPerDevice, failed[d] ? kPortsPerDevice : 0});
  }
  return facts;
}

void BM_EvaluateOnly(benchmark::State& state) {
  std::vector<monitor::ParentRow> parents;
  const std::vector<monitor::DeviceFacts> facts = Facts(state.range(0) != 0, &parents);
  size_t unreachable = 0;
  for (auto _ : state) {
    const monitor::ReachabilityResult r = monitor::EvaluateReachability(facts, parents);
    unreachable = r.unreachable.size();
    benchmark::DoNotOptimize(unreachable);
  }
  state.counters["unreachable"] = static_cast<double>(unreachable);
}
BENCHMARK(BM_EvaluateOnly)->ArgName("outage")->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

struct Control {
  explicit Control(const wcbench::BenchDatabase& db) : loop(&clock) {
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
  bool opened = false;
};

// The step a check's close runs, after its first run (which holds the outage's events):
// what every further check of the outage, or of a quiet network, adds.
void BM_CheckReachability(benchmark::State& state) {
  wcbench::BenchDatabase db;
  if (!wcbench::MakeDatabase(state, static_cast<int>(state.range(1)), &db)) return;
  const bool outage = state.range(0) != 0;
  Seed(*db.db, outage);
  Control c(db);
  if (!c.opened) {
    state.SkipWithError("open failed");
    return;
  }
  monitor::Reachability(c.ctx).CheckReachability();
  for (auto _ : state) monitor::Reachability(c.ctx).CheckReachability();
  if (c.log.Count("Un unexpected error") > 0) state.SkipWithError("errors were reported");
  state.counters["unreachable"] =
      static_cast<double>(db.db->QueryInt("SELECT count(*) FROM tblDeviceUnreachable"));
}
BENCHMARK(BM_CheckReachability)
    ->ArgNames({"outage", "engine"})
    ->ArgsProduct({{0, 1}, {wcbench::kSqlite, wcbench::kPostgresAsync}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
