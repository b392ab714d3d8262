#include "platform/loop/message_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/scoped_fd.h"

namespace platform {
namespace {

// A generous bound for waits on real events; they end long before it unless the loop is broken.
constexpr int64_t kEventuallyMs = 5000;

// Non-blocking, so that a handler called without data reads nothing instead of hanging.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    read_end.Reset(fds[0]);
    write_end.Reset(fds[1]);
  }
  void Write(const std::string& s) const {
    ASSERT_EQ(::write(write_end.get(), s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  std::string Read() const {
    char buf[256];
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    return n > 0 ? std::string(buf, n) : std::string();
  }
  ScopedFd read_end;
  ScopedFd write_end;
};

TEST(MessageLoopTest, PostsRunInPostingOrderAndLaterPostsWaitForTheNextRound) {
  MessageLoop loop;
  std::vector<int> order;
  for (int i = 1; i <= 5; ++i) {
    loop.Post([&, i] {
      order.push_back(i);
      if (i == 1) loop.Post([&] { order.push_back(6); });
    });
  }
  EXPECT_EQ(loop.DoEvents(), 5);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(loop.DoEvents(), 1);
  EXPECT_EQ(order.back(), 6);
  EXPECT_EQ(loop.DoEvents(), 0);
}

TEST(MessageLoopTest, NestedRoundInsidePostKeepsPostingOrder) {
  MessageLoop loop;
  std::vector<int> order;
  loop.Post([&] {
    order.push_back(1);
    loop.Post([&] { order.push_back(4); });
    loop.DoEvents();  // runs 2, 3 and 4, in that order
  });
  loop.Post([&] { order.push_back(2); });
  loop.Post([&] { order.push_back(3); });
  loop.DoEvents();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(MessageLoopTest, PostFromAnotherThreadWakesABlockingWait) {
  ManualClock manual;
  struct Case {
    const char* name;
    Clock* clock;
  } cases[] = {{"system clock", nullptr}, {"manual clock without timers", &manual}};
  for (const Case& c : cases) {
    MessageLoop loop(c.clock);
    std::atomic<bool> ran{false};
    std::thread poster([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      loop.Post([&] { ran = true; });
    });
    EXPECT_TRUE(loop.WaitForEvent(kEventuallyMs)) << c.name;
    EXPECT_TRUE(ran) << c.name;
    poster.join();
  }
}

TEST(MessageLoopTest, QuitFromAnotherThreadOrAHandlerEndsRun) {
  {
    MessageLoop loop;
    std::thread quitter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      loop.Quit();
    });
    loop.Run();
    quitter.join();
  }
  {
    ManualClock clock;
    MessageLoop loop(&clock);
    int ticks = 0;
    bool seen_by_the_handler = false;
    loop.StartTimer(1000, true, [&] {
      if (++ticks == 3) loop.Quit();
      // What a long handler sees when it looks for a stop between two steps of its work.
      seen_by_the_handler = loop.QuitRequested();
    });
    EXPECT_FALSE(loop.QuitRequested());
    loop.Run();
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(clock.NowMs(), 1'000'000 + 3000);
    EXPECT_TRUE(seen_by_the_handler);
    EXPECT_FALSE(loop.QuitRequested()) << "consumed by the Run it ended";
  }
  {
    MessageLoop loop;
    loop.Quit();
    EXPECT_TRUE(loop.QuitRequested()) << "pending for the next Run";
    loop.Run();  // a Quit that came first ends the next Run at once
    EXPECT_FALSE(loop.QuitRequested());
  }
}

TEST(MessageLoopTest, CurrentIsTheLoopMadeOnThisThread) {
  EXPECT_EQ(MessageLoop::Current(), nullptr);
  MessageLoop outer;
  EXPECT_EQ(MessageLoop::Current(), &outer);
  MessageLoop* seen_elsewhere = &outer;
  std::thread([&] { seen_elsewhere = MessageLoop::Current(); }).join();
  EXPECT_EQ(seen_elsewhere, nullptr);
  {
    MessageLoop inner;
    EXPECT_EQ(MessageLoop::Current(), &inner);
  }
  EXPECT_EQ(MessageLoop::Current(), &outer);
}

TEST(MessageLoopTest, WatchReportsReadableDataAndHangUp) {
  MessageLoop loop;
  Pipe pipe;
  std::vector<uint32_t> seen;
  std::string data;
  MessageLoop::WatchId id =
      loop.WatchFd(pipe.read_end.get(), MessageLoop::kReadable, [&](uint32_t ready) {
        seen.push_back(ready);
        data += pipe.Read();
      });
  EXPECT_EQ(loop.DoEvents(), 0);
  pipe.Write("hello");
  ASSERT_TRUE(loop.WaitForEvent(kEventuallyMs));
  EXPECT_EQ(data, "hello");
  pipe.write_end.Reset();
  ASSERT_TRUE(loop.WaitForEvent(kEventuallyMs));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], MessageLoop::kReadable);
  EXPECT_EQ(seen[1], MessageLoop::kReadable | MessageLoop::kWritable) << "hang-up";
  loop.Unwatch(id);
  EXPECT_EQ(loop.DoEvents(), 0);
}

TEST(MessageLoopTest, ModifyWatchChangesWhatIsWaitedFor) {
  MessageLoop loop;
  Pipe pipe;
  int calls = 0;
  uint32_t last = 0;
  MessageLoop::WatchId id =
      loop.WatchFd(pipe.write_end.get(), MessageLoop::kWritable, [&](uint32_t ready) {
        ++calls;
        last = ready;
      });
  EXPECT_EQ(loop.DoEvents(), 1);
  EXPECT_EQ(last, MessageLoop::kWritable);
  loop.ModifyWatch(id, 0);
  EXPECT_EQ(loop.DoEvents(), 0);
  loop.ModifyWatch(id, MessageLoop::kReadable);  // a pipe's write end never reads
  EXPECT_EQ(loop.DoEvents(), 0);
  EXPECT_EQ(calls, 1);
}

// Two pipes made ready before one round, so both are found ready together; the first
// handler to run removes a watch, and the removed one must not run in that round or later.
TEST(MessageLoopTest, WatchRemovedInsideAHandlerIsNeverDispatchedAgain) {
  struct Case {
    const char* name;
    bool remove_self;
  } cases[] = {{"removes the other watch", false}, {"removes itself", true}};
  for (const Case& c : cases) {
    MessageLoop loop;
    Pipe a, b;
    int a_calls = 0, b_calls = 0;
    MessageLoop::WatchId id_a = 0, id_b = 0;
    auto handler = [&](int* calls, MessageLoop::WatchId* self, MessageLoop::WatchId* other) {
      return [&loop, &c, calls, self, other](uint32_t) {
        ++*calls;
        loop.Unwatch(c.remove_self ? *self : *other);
        loop.Unwatch(c.remove_self ? *self : *other);  // twice: unknown ids are ignored
      };
    };
    id_a = loop.WatchFd(a.read_end.get(), MessageLoop::kReadable, handler(&a_calls, &id_a, &id_b));
    id_b = loop.WatchFd(b.read_end.get(), MessageLoop::kReadable, handler(&b_calls, &id_b, &id_a));
    a.Write("x");
    b.Write("x");
    // Neither handler drains its pipe, so a watch still registered fires in every round.
    for (int round = 0; round < 3; ++round) loop.DoEvents();
    if (c.remove_self) {
      EXPECT_EQ(a_calls, 1) << c.name;
      EXPECT_EQ(b_calls, 1) << c.name;
    } else {
      EXPECT_EQ(std::min(a_calls, b_calls), 0) << c.name << ": the removed one";
      EXPECT_EQ(std::max(a_calls, b_calls), 3) << c.name << ": the one that stayed";
    }
  }
}

TEST(MessageLoopTest, TimerStoppedInsideATickNeverFiresAgain) {
  struct Case {
    const char* name;
    bool stop_other;  // the first timer stops a second one due at the same moment
  } cases[] = {{"stops itself", false}, {"stops a timer due in the same round", true}};
  for (const Case& c : cases) {
    ManualClock clock;
    MessageLoop loop(&clock);
    int first = 0, second = 0;
    MessageLoop::TimerId id_first = 0, id_second = 0;
    id_first = loop.StartTimer(100, true, [&] {
      ++first;
      loop.StopTimer(c.stop_other ? id_second : id_first);
    });
    id_second = loop.StartTimer(100, true, [&] { ++second; });
    if (!c.stop_other) loop.StopTimer(id_second);
    loop.StartTimer(100, true, [] {});  // keeps the manual clock moving
    clock.Advance(100);
    loop.DoEvents();
    for (int i = 0; i < 5; ++i) loop.WaitForEvent(1000);
    EXPECT_EQ(first, c.stop_other ? 6 : 1) << c.name;
    EXPECT_EQ(second, 0) << c.name;
  }
}

// A handler that waits inside the loop: the nested rounds deliver the other events, but
// never the watch or timer whose handler is the one waiting.
TEST(MessageLoopTest, NestedDispatchRunsOtherEventsButNotTheRunningHandler) {
  ManualClock clock;
  MessageLoop loop(&clock);
  Pipe pipe;
  int depth = 0, max_depth = 0, watch_calls = 0, other_ticks = 0, posts = 0;
  MessageLoop::WatchId id = 0;
  id = loop.WatchFd(pipe.read_end.get(), MessageLoop::kReadable, [&](uint32_t) {
    ++watch_calls;
    max_depth = std::max(max_depth, ++depth);
    loop.Post([&] { ++posts; });
    // The pipe stays readable throughout; only the other events can end these waits.
    loop.DoEvents();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(loop.WaitForEvent(kEventuallyMs));
    --depth;
    loop.Unwatch(id);
  });
  loop.StartTimer(50, true, [&] { ++other_ticks; });
  pipe.Write("x");
  loop.DoEvents();
  EXPECT_EQ(watch_calls, 1);
  EXPECT_EQ(max_depth, 1);
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(other_ticks, 3);
}

// Both pipes are found ready by one round; whichever handler runs first lets a nested round
// serve the other, which drains its pipe. The outer round must not then hand the other the
// readiness it found before, which is stale.
TEST(MessageLoopTest, WatchServedByANestedRoundIsNotServedAgainWithStaleReadiness) {
  MessageLoop loop;
  Pipe a, b;
  int depth = 0;
  std::vector<std::string> reads;
  auto handler = [&](Pipe* pipe) {
    return [&, pipe](uint32_t) {
      reads.push_back(pipe->Read());
      if (depth++ == 0) loop.DoEvents();
      --depth;
    };
  };
  loop.WatchFd(a.read_end.get(), MessageLoop::kReadable, handler(&a));
  loop.WatchFd(b.read_end.get(), MessageLoop::kReadable, handler(&b));
  a.Write("a");
  b.Write("b");
  loop.DoEvents();
  EXPECT_EQ(reads.size(), 2u) << "each pipe read once, and never found empty";
  for (const std::string& r : reads) EXPECT_FALSE(r.empty());
}

TEST(MessageLoopTest, TimerHandlerWaitingInsideItselfIsNotReentered) {
  ManualClock clock;
  MessageLoop loop(&clock);
  const int64_t start = clock.NowMs();
  int depth = 0, max_depth = 0, slow_ticks = 0, fast_ticks = 0;
  std::vector<int64_t> slow_at;
  loop.StartTimer(10, true, [&] { ++fast_ticks; });
  loop.StartTimer(100, true, [&] {
    ++slow_ticks;
    slow_at.push_back(clock.NowMs() - start);
    max_depth = std::max(max_depth, ++depth);
    // 500 ms of schedule: the slow timer would be due five times in it.
    const int64_t until = clock.NowMs() + 500;
    while (clock.NowMs() < until) loop.WaitForEvent(until - clock.NowMs());
    --depth;
  });
  while (slow_ticks == 0) ASSERT_TRUE(loop.WaitForEvent());
  EXPECT_EQ(slow_ticks, 1);
  EXPECT_EQ(max_depth, 1);
  EXPECT_EQ(fast_ticks, 60);  // at 10 to 90 before the slow tick, at 100 to 600 during it
  EXPECT_EQ(clock.NowMs() - start, 600);
  // The ticks missed while it ran are not made up: the next comes on its grid after now.
  while (slow_ticks == 1) loop.WaitForEvent();
  EXPECT_EQ(slow_at, (std::vector<int64_t>{100, 700}));
}

TEST(MessageLoopTest, RepeatingTimerKeepsItsCadenceOnAManualClock) {
  ManualClock clock;
  MessageLoop loop(&clock);
  const int64_t start = clock.NowMs();
  std::vector<int64_t> fired;
  loop.StartTimer(60'000, true, [&] { fired.push_back(clock.NowMs() - start); });
  // A day of one-minute ticks.
  for (int i = 0; i < 1440; ++i) ASSERT_TRUE(loop.WaitForEvent());
  ASSERT_EQ(fired.size(), 1440u);
  for (size_t i = 0; i < fired.size(); ++i) ASSERT_EQ(fired[i], 60'000 * int64_t(i + 1)) << i;
}

TEST(MessageLoopTest, LateTickKeepsTheGridAndMissedTicksAreDropped) {
  struct Case {
    const char* name;
    int64_t busy_ms;  // how long the loop is kept from dispatching before the first tick
    std::vector<int64_t> expected;
  } cases[] = {
      {"on time", 100, {100, 200, 300}},
      {"late, nothing missed", 150, {150, 200, 300}},
      {"two ticks missed", 320, {320, 400, 500}},
      {"late by exactly one interval", 200, {200, 300, 400}},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    MessageLoop loop(&clock);
    const int64_t start = clock.NowMs();
    std::vector<int64_t> fired;
    loop.StartTimer(100, true, [&] { fired.push_back(clock.NowMs() - start); });
    loop.Sleep(c.busy_ms);
    loop.DoEvents();
    while (fired.size() < 3) loop.WaitForEvent();
    EXPECT_EQ(fired, c.expected) << c.name;
  }
}

TEST(MessageLoopTest, OneShotTimerFiresOnceAndIntervalBelowOneIsOne) {
  ManualClock clock;
  MessageLoop loop(&clock);
  int once = 0, zero = 0;
  loop.StartTimer(30, false, [&] { ++once; });
  loop.StartTimer(0, false, [&] { ++zero; });
  EXPECT_EQ(loop.DoEvents(), 0);
  EXPECT_TRUE(loop.WaitForEvent());
  EXPECT_EQ(zero, 1);
  EXPECT_EQ(clock.NowMs(), 1'000'001);
  EXPECT_TRUE(loop.WaitForEvent());
  clock.Advance(10'000);
  EXPECT_EQ(loop.DoEvents(), 0);
  EXPECT_EQ(once, 1);
}

TEST(MessageLoopTest, WaitForEventTimesOut) {
  {
    ManualClock clock;
    MessageLoop loop(&clock);
    int ticks = 0;
    loop.StartTimer(1000, false, [&] { ++ticks; });
    EXPECT_FALSE(loop.WaitForEvent(300)) << "timer beyond the time-out";
    EXPECT_EQ(clock.NowMs(), 1'000'300);
    EXPECT_TRUE(loop.WaitForEvent(800)) << "timer within the time-out";
    EXPECT_EQ(clock.NowMs(), 1'001'000);
    EXPECT_EQ(ticks, 1);
    EXPECT_FALSE(loop.WaitForEvent(0));
  }
  {
    ManualClock clock;
    MessageLoop loop(&clock);
    EXPECT_FALSE(loop.WaitForEvent(20)) << "manual clock, nothing to wait for";
    EXPECT_EQ(clock.NowMs(), 1'000'020);
  }
  {
    MessageLoop loop;
    EXPECT_FALSE(loop.WaitForEvent(20)) << "system clock, nothing to wait for";
    EXPECT_FALSE(loop.WaitForEvent(0));
  }
}

TEST(MessageLoopTest, SleepDispatchesNothing) {
  ManualClock manual;
  struct Case {
    const char* name;
    Clock* clock;
    int64_t sleep_ms;
  } cases[] = {{"manual clock", &manual, 5000}, {"system clock", nullptr, 20}};
  for (const Case& c : cases) {
    MessageLoop loop(c.clock);
    Pipe pipe;
    int ran = 0;
    loop.Post([&] { ++ran; });
    loop.StartTimer(5, false, [&] { ++ran; });
    loop.WatchFd(pipe.read_end.get(), MessageLoop::kReadable, [&](uint32_t) {
      ++ran;
      pipe.Read();
    });
    pipe.Write("x");
    const int64_t before = loop.clock().NowMs();
    loop.Sleep(c.sleep_ms);
    EXPECT_EQ(ran, 0) << c.name;
    EXPECT_GE(loop.clock().NowMs() - before, c.sleep_ms) << c.name;
    EXPECT_EQ(loop.DoEvents(), 3) << c.name;
  }
}

// A watch that asks for it learns when its descriptor became ready, also when that was
// during a Sleep, which still dispatches nothing; the next readiness gets a note of its own.
TEST(MessageLoopTest, ReadyTimeIsNotedWhileTheLoopSleeps) {
  MessageLoop loop;
  Pipe noted, plain;
  std::vector<int64_t> seen;
  int64_t plain_seen = 0;
  MessageLoop::WatchId id = 0;
  id = loop.WatchFd(noted.read_end.get(), MessageLoop::kReadable | MessageLoop::kNoteReadyTime,
                    [&](uint32_t) {
                      seen.push_back(loop.ReadySinceMs(id));
                      noted.Read();
                    });
  MessageLoop::WatchId plain_id = 0;
  plain_id = loop.WatchFd(plain.read_end.get(), MessageLoop::kReadable, [&](uint32_t) {
    plain_seen = loop.ReadySinceMs(plain_id);
    plain.Read();
  });
  EXPECT_EQ(loop.ReadySinceMs(id), -1) << "outside its handler";

  const int64_t start = loop.clock().NowMs();
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    noted.Write("x");
    plain.Write("x");
  });
  loop.Sleep(300);
  writer.join();
  const int64_t woke = loop.clock().NowMs();
  ASSERT_TRUE(seen.empty()) << "the sleep dispatched the watch";
  EXPECT_EQ(loop.DoEvents(), 2);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_GE(seen[0], start + 20);
  EXPECT_LT(seen[0], start + 300) << "noted when the data came, not when it was dispatched";
  EXPECT_EQ(plain_seen, -1) << "a watch that did not ask has no note";

  noted.Write("y");
  EXPECT_EQ(loop.DoEvents(), 1);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_GE(seen[1], woke) << "a fresh note for the next readiness";
}

// With a manual clock the sleep moves the clock; what was ready when it began is noted at
// that moment.
TEST(MessageLoopTest, ReadyTimeOnAManualClockIsTheMomentTheSleepBegan) {
  ManualClock clock;
  MessageLoop loop(&clock);
  Pipe pipe;
  int64_t seen = 0;
  MessageLoop::WatchId id = 0;
  id = loop.WatchFd(pipe.read_end.get(), MessageLoop::kReadable | MessageLoop::kNoteReadyTime,
                    [&](uint32_t) {
                      seen = loop.ReadySinceMs(id);
                      pipe.Read();
                    });
  pipe.Write("x");
  const int64_t before = clock.NowMs();
  loop.Sleep(100);
  EXPECT_EQ(loop.DoEvents(), 1);
  EXPECT_EQ(seen, before);
}

// The tick counter is the low 32 bits of the clock, read as signed: it wraps to negative at
// 2^31 ms and back through zero at 2^32 ms. Timers run on the full clock and do not care.
TEST(MessageLoopTest, TickCountWrapsWhileTimersKeepTicking) {
  struct Case {
    const char* name;
    int64_t start_ms;
  } cases[] = {{"through 2^31", (int64_t{1} << 31) - 50},
               {"through 2^32", (int64_t{1} << 32) - 50}};
  for (const Case& c : cases) {
    ManualClock clock(c.start_ms);
    MessageLoop loop(&clock);
    std::vector<int32_t> ticks;
    loop.StartTimer(20, true, [&] { ticks.push_back(loop.TickCount()); });
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(loop.WaitForEvent()) << c.name;
    ASSERT_EQ(ticks.size(), 5u) << c.name;
    EXPECT_NE(ticks.front() < 0, ticks.back() < 0) << c.name << ": the counter changed sign";
    for (size_t i = 1; i < ticks.size(); ++i) {
      // Differences taken modulo 2^32, as callers measure elapsed ticks.
      EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(ticks[i]) -
                                     static_cast<uint32_t>(ticks[i - 1])),
                20)
          << c.name << " tick " << i;
    }
  }
}

// What a Timer does between two points of a manual clock: each step runs at a given time
// after the start, and the ticks are recorded as times after the start.
TEST(TimerTest, IntervalAndSwitchFollowTheTimerControl) {
  enum Op { kEnable, kDisable, kInterval };
  struct Step {
    int64_t at_ms;
    Op op;
    int32_t value = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<int64_t> expected;
  } cases[] = {
      {"interval 0 never ticks", {{0, kEnable}, {0, kInterval, 0}}, {}},
      {"disabled never ticks", {{0, kInterval, 100}}, {}},
      {"on with an interval ticks every interval",
       {{0, kInterval, 100}, {0, kEnable}},
       {100, 200, 300, 400}},
      {"switching on starts a full interval",
       {{0, kInterval, 100}, {30, kEnable}},
       {130, 230, 330, 430}},
      {"setting the interval while on restarts it",
       {{0, kInterval, 100}, {0, kEnable}, {160, kInterval, 100}},
       {100, 260, 360}},
      {"a new interval takes effect at once",
       {{0, kInterval, 100}, {0, kEnable}, {250, kInterval, 40}},
       {100, 200, 290, 330, 370, 410, 450}},
      {"switching on again while on changes nothing",
       {{0, kInterval, 100}, {0, kEnable}, {150, kEnable}},
       {100, 200, 300, 400}},
      {"off and on restarts",
       {{0, kInterval, 100}, {0, kEnable}, {150, kDisable}, {170, kEnable}},
       {100, 270, 370}},
      {"off stops", {{0, kInterval, 100}, {0, kEnable}, {250, kDisable}}, {100, 200}},
      {"interval 0 while on stops",
       {{0, kInterval, 100}, {0, kEnable}, {250, kInterval, 0}},
       {100, 200}},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    MessageLoop loop(&clock);
    const int64_t start = clock.NowMs();
    std::vector<int64_t> ticks;
    loop.StartTimer(10, true, [] {});  // keeps the manual clock moving in small steps
    Timer timer(loop, [&] { ticks.push_back(clock.NowMs() - start); });
    for (const Step& s : c.steps) {
      while (clock.NowMs() - start < s.at_ms) loop.WaitForEvent(s.at_ms - (clock.NowMs() - start));
      if (s.op == kEnable) timer.SetEnabled(true);
      if (s.op == kDisable) timer.SetEnabled(false);
      if (s.op == kInterval) timer.SetInterval(s.value);
    }
    while (clock.NowMs() - start < 450) loop.WaitForEvent(450 - (clock.NowMs() - start));
    EXPECT_EQ(ticks, c.expected) << c.name;
  }
}

TEST(TimerTest, SwitchedOffOrDestroyedInsideItsTickNeverTicksAgain) {
  struct Case {
    const char* name;
    bool destroy;
  } cases[] = {{"switched off", false}, {"destroyed", true}};
  for (const Case& c : cases) {
    ManualClock clock;
    MessageLoop loop(&clock);
    int ticks = 0;
    std::unique_ptr<Timer> timer;
    timer = std::make_unique<Timer>(loop, [&] {
      ++ticks;
      if (c.destroy) {
        timer.reset();
      } else {
        timer->SetEnabled(false);
      }
      loop.DoEvents();
    });
    timer->SetInterval(100);
    timer->SetEnabled(true);
    EXPECT_TRUE(loop.WaitForEvent()) << c.name;
    clock.Advance(10'000);
    EXPECT_EQ(loop.DoEvents(), 0) << c.name;
    EXPECT_EQ(ticks, 1) << c.name;
  }
}

// The scheduler's pattern: inside its tick, switch off, run a long wait in the loop, then
// switch on again and wait again; the handler is never entered a second time inside itself.
TEST(TimerTest, HandlerIsNeverRunInsideItself) {
  ManualClock clock;
  MessageLoop loop(&clock);
  int depth = 0, max_depth = 0, ticks = 0, other = 0;
  loop.StartTimer(25, true, [&] { ++other; });
  std::unique_ptr<Timer> timer;
  timer = std::make_unique<Timer>(loop, [&] {
    ++ticks;
    max_depth = std::max(max_depth, ++depth);
    timer->SetEnabled(false);
    for (int i = 0; i < 4; ++i) loop.WaitForEvent();
    timer->SetEnabled(true);
    // The re-armed timer comes due during this wait; its tick must not run in here.
    const int64_t until = clock.NowMs() + 250;
    while (clock.NowMs() < until) loop.WaitForEvent(until - clock.NowMs());
    --depth;
  });
  timer->SetInterval(100);
  timer->SetEnabled(true);
  while (ticks < 3) ASSERT_TRUE(loop.WaitForEvent());
  EXPECT_EQ(max_depth, 1);
  EXPECT_GT(other, 20);
}

}  // namespace
}  // namespace platform
