// How many event rows per second the event writer stores on a shared (WAL) connection.
#include <benchmark/benchmark.h>

#include "shared/runtime.h"
#include "tests/support/fakes.h"
#include "tests/support/test_db.h"

namespace {

// Opens a fresh temporary database on each run, then times repeated WriteLog calls, keeping
// opening and closing outside the measured loop.
void BM_WriteLog(benchmark::State& state) {
  wctest::TempDatabase db;
  wctest::CapturingAppLog log;
  shared::Runtime rt(shared::Deliverable::kMonitor);
  rt.SetAppLog(&log);
  rt.DBFilename = db.path();
  if (!rt.InitializeDB()) {
    // SkipWithError only marks the run as failed; the return is what leaves the function.
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    rt.WriteLog("Port 80 of device web01 failed: connection refused", shared::kEventFailure, 1, 2,
                3);
  }
  // One call per iteration, so 50000 iterations in 2 seconds report 25000.
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
  rt.CloseDB();
}
// Wall-clock time also counts waits on the disk, which CPU time would miss.
BENCHMARK(BM_WriteLog)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
