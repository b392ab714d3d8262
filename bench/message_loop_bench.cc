// What one dispatch costs: posts, timer arming and disarming among many armed timers, a
// timer tick on a manual clock, and a post that wakes a loop blocked on another thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "platform/loop/message_loop.h"

namespace platform {
namespace {

void BM_PostThenDoEvents(benchmark::State& state) {
  MessageLoop loop;
  const int64_t n = state.range(0);
  int64_t ran = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < n; ++i) loop.Post([&ran] { ++ran; });
    loop.DoEvents();
  }
  benchmark::DoNotOptimize(ran);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PostThenDoEvents)->Arg(1)->Arg(64);

// Arming and disarming one time-out while `range` other timers are armed, as the port
// probe does once per attempt.
void BM_StartStopTimerAmongMany(benchmark::State& state) {
  ManualClock clock;
  MessageLoop loop(&clock);
  for (int64_t i = 0; i < state.range(0); ++i) loop.StartTimer(1000 + i, true, [] {});
  for (auto _ : state) {
    const MessageLoop::TimerId id = loop.StartTimer(500, false, [] {});
    loop.StopTimer(id);
  }
}
BENCHMARK(BM_StartStopTimerAmongMany)->Arg(0)->Arg(16)->Arg(1024);

// One tick of a repeating timer through WaitForEvent on a manual clock: the cost of a
// simulated minute in the controls' tests.
void BM_ManualClockTick(benchmark::State& state) {
  ManualClock clock;
  MessageLoop loop(&clock);
  int64_t ticks = 0;
  loop.StartTimer(60'000, true, [&ticks] { ++ticks; });
  for (auto _ : state) loop.WaitForEvent();
  benchmark::DoNotOptimize(ticks);
  state.SetItemsProcessed(ticks);
}
BENCHMARK(BM_ManualClockTick);

// Round trip of a post to a loop blocked in poll() on another thread and the reply posted
// back: two eventfd wake-ups.
void BM_CrossThreadPostRoundTrip(benchmark::State& state) {
  MessageLoop main_loop;
  MessageLoop* worker_loop = nullptr;
  std::atomic<bool> ready{false};
  std::thread worker([&] {
    MessageLoop loop;
    worker_loop = &loop;
    ready = true;
    loop.Run();
  });
  while (!ready) std::this_thread::yield();
  for (auto _ : state) {
    bool answered = false;
    worker_loop->Post([&] { main_loop.Post([&] { answered = true; }); });
    while (!answered) main_loop.WaitForEvent();
  }
  worker_loop->Quit();
  worker.join();
}
BENCHMARK(BM_CrossThreadPostRoundTrip)->UseRealTime();

}  // namespace
}  // namespace platform

BENCHMARK_MAIN();
