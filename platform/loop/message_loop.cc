#include "platform/loop/message_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "platform/base/scoped_fd.h"

namespace platform {
namespace {

thread_local MessageLoop* t_current = nullptr;

constexpr int64_t kNoDeadline = -1;
constexpr size_t kNotInHeap = SIZE_MAX;

// The one place where a failed system call of the loop becomes an error. Only calls that
// fail for want of resources (eventfd, poll) get here; the loop cannot go on without them.
[[noreturn]] void ThrowSystemError(const char* call) {
  throw std::system_error(errno, std::generic_category(), call);
}

// Milliseconds as poll() takes them: at most INT_MAX, never negative.
int ToPollTimeout(int64_t ms) {
  if (ms <= 0) return 0;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

struct Watch {
  int fd;
  uint32_t events;
  bool note_ready_time = false;
  std::function<void(uint32_t)> fn;
  bool running = false;
  bool removed = false;
  // When the readiness not yet dispatched was first seen; -1 when none is noted.
  int64_t ready_since_ms = -1;
  // Counts dispatches, so that a readiness found by an outer round is not delivered again
  // after a nested round has already served the watch with fresher news.
  uint64_t generation = 0;
};

struct TimerEntry {
  MessageLoop::TimerId id;
  int64_t due_ms;
  int64_t interval_ms;
  bool repeating;
  std::function<void()> fn;
  // Breaks ties between timers due at the same millisecond: the one armed first fires first.
  uint64_t order = 0;
  size_t heap_index = kNotInHeap;
  bool stopped = false;
};

// A binary min-heap of timers by (due, order). Each entry knows its index, so removing a
// timer from the middle is O(log n) instead of a search; that keeps StopTimer cheap for the
// time-out timers that are armed and disarmed once per probe.
class TimerHeap {
 public:
  bool empty() const { return items_.empty(); }
  TimerEntry* top() const { return items_.front(); }

  void Push(TimerEntry* t) {
    t->heap_index = items_.size();
    items_.push_back(t);
    SiftUp(t->heap_index);
  }

  void Remove(TimerEntry* t) {
    const size_t i = t->heap_index;
    if (i == kNotInHeap) return;
    const size_t last = items_.size() - 1;
    if (i != last) {
      Place(items_[last], i);
      items_.pop_back();
      SiftDown(i);
      SiftUp(i);
    } else {
      items_.pop_back();
    }
    t->heap_index = kNotInHeap;
  }

 private:
  static bool Before(const TimerEntry* a, const TimerEntry* b) {
    return a->due_ms != b->due_ms ? a->due_ms < b->due_ms : a->order < b->order;
  }
  void Place(TimerEntry* t, size_t i) {
    items_[i] = t;
    t->heap_index = i;
  }
  void SiftUp(size_t i) {
    TimerEntry* t = items_[i];
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!Before(t, items_[parent])) break;
      Place(items_[parent], i);
      i = parent;
    }
    Place(t, i);
  }
  void SiftDown(size_t i) {
    TimerEntry* t = items_[i];
    const size_t n = items_.size();
    for (;;) {
      size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && Before(items_[child + 1], items_[child])) ++child;
      if (!Before(items_[child], t)) break;
      Place(items_[child], i);
      i = child;
    }
    Place(t, i);
  }

  std::vector<TimerEntry*> items_;
};

// Clears a flag when a handler returns, also when it throws: a handler's exception goes to
// the caller of DoEvents/WaitForEvent, and the loop must stay consistent for the next call.
class RunningFlag {
 public:
  explicit RunningFlag(bool& flag) : flag_(flag) { flag_ = true; }
  ~RunningFlag() { flag_ = false; }
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;

 private:
  bool& flag_;
};

}  // namespace

class MessageLoop::Impl {
 public:
  explicit Impl(Clock* clock) : clock_(clock != nullptr ? clock : SystemClock::Get()) {
    wake_fd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_fd_.valid()) ThrowSystemError("eventfd");
  }

  Clock& clock() const { return *clock_; }

  void Post(std::function<void()> fn) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mu_);
      posts_.push_back({next_post_seq_++, std::move(fn)});
      wake = !wake_pending_;
      wake_pending_ = true;
    }
    // One write per batch: the loop clears wake_pending_ when it drains the eventfd.
    if (wake) Wake();
  }

  void Quit() {
    quit_.store(true);
    Wake();
  }
  bool QuitRequested() const { return quit_.load(); }

  WatchId WatchFd(int fd, uint32_t events, std::function<void(uint32_t)> fn) {
    const WatchId id = next_watch_id_++;
    auto w = std::make_shared<Watch>();
    w->fd = fd;
    w->events = events & (kReadable | kWritable);
    w->note_ready_time = (events & kNoteReadyTime) != 0;
    w->fn = std::move(fn);
    watches_.emplace(id, std::move(w));
    return id;
  }

  void ModifyWatch(WatchId id, uint32_t events) {
    auto it = watches_.find(id);
    if (it != watches_.end()) it->second->events = events & (kReadable | kWritable);
  }

  int64_t ReadySinceMs(WatchId id) const {
    auto it = watches_.find(id);
    if (it == watches_.end() || !it->second->running) return -1;
    return it->second->ready_since_ms;
  }

  void Unwatch(WatchId id) {
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    // A round that already found the fd ready holds its own reference and sees the mark;
    // a running handler keeps its function alive until it returns.
    it->second->removed = true;
    watches_.erase(it);
  }

  TimerId StartTimer(int64_t interval_ms, bool repeating, std::function<void()> fn) {
    if (interval_ms < 1) interval_ms = 1;
    auto t = std::make_shared<TimerEntry>();
    t->id = next_timer_id_++;
    t->interval_ms = interval_ms;
    t->repeating = repeating;
    t->fn = std::move(fn);
    t->due_ms = clock_->NowMs() + interval_ms;
    t->order = next_timer_order_++;
    heap_.Push(t.get());
    const TimerId id = t->id;
    timers_.emplace(id, std::move(t));
    return id;
  }

  void StopTimer(TimerId id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->stopped = true;
    heap_.Remove(it->second.get());
    timers_.erase(it);
  }

  int DoEvents() { return RunRound(0).ran; }

  bool WaitForEvent(int64_t timeout_ms) {
    const int64_t deadline = timeout_ms < 0 ? kNoDeadline : clock_->NowMs() + timeout_ms;
    for (;;) {
      if (WaitOnce(deadline) > 0) return true;
      if (deadline != kNoDeadline && clock_->NowMs() >= deadline) return false;
    }
  }

  void Sleep(int64_t ms) {
    if (ms <= 0) return;
    if (clock_->IsManual()) {
      // What is ready as the pause begins was ready at this moment.
      NoteReadyTimes(nullptr);
      clock_->Advance(ms);
      return;
    }
    // An absolute deadline, so that signals interrupting the sleep do not stretch it.
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(ms / 1000);
    until.tv_nsec += static_cast<long>(ms % 1000) * 1'000'000;
    if (until.tv_nsec >= 1'000'000'000) {
      until.tv_sec += 1;
      until.tv_nsec -= 1'000'000'000;
    }
    // Waits on the descriptors whose ready time is wanted, noting each as it becomes ready,
    // until the deadline or until none is left to wait for; then sleeps out the rest.
    for (;;) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const int64_t left_ns =
          (until.tv_sec - now.tv_sec) * 1'000'000'000 + (until.tv_nsec - now.tv_nsec);
      if (left_ns <= 0) return;
      const timespec left{static_cast<time_t>(left_ns / 1'000'000'000),
                          static_cast<long>(left_ns % 1'000'000'000)};
      if (NoteReadyTimes(&left) == 0) break;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
  }

  void Run() {
    while (!quit_.load()) WaitOnce(kNoDeadline);
    // Consumed, so that the loop can be run again; a Quit() that came before Run() ends it
    // at once, which is what a host stopping during start-up wants.
    quit_.store(false);
  }

 private:
  struct Posted {
    uint64_t seq;
    std::function<void()> fn;
  };
  struct Ready {
    std::shared_ptr<Watch> watch;
    short revents;
    uint64_t generation;
  };
  struct RoundResult {
    int ran = 0;
    bool poll_timed_out = false;
  };

  void Wake() {
    const uint64_t one = 1;
    // EAGAIN means the counter is already non-zero: the loop is woken anyway.
    [[maybe_unused]] ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
  }

  bool PostsPending() {
    std::lock_guard<std::mutex> lock(mu_);
    return !posts_.empty();
  }

  // One wait for the blocking calls: returns the number of handlers run, 0 when it woke
  // for nothing (a Quit, a signal) or the deadline passed.
  int WaitOnce(int64_t deadline) {
    const int64_t now = clock_->NowMs();
    const int64_t left = deadline == kNoDeadline ? -1 : std::max<int64_t>(0, deadline - now);
    if (!clock_->IsManual()) {
      int64_t wait = left;
      if (!heap_.empty()) {
        const int64_t until_timer = std::max<int64_t>(0, heap_.top()->due_ms - now);
        wait = wait < 0 ? until_timer : std::min(wait, until_timer);
      }
      return RunRound(wait < 0 ? -1 : ToPollTimeout(wait)).ran;
    }
    // A manual clock only moves when told to, so waiting for a timer in poll() would wait
    // forever: look once for what is ready, then move the clock to the next timer.
    if (const int ran = RunRound(0).ran; ran > 0) return ran;
    if (!heap_.empty()) {
      const int64_t due = heap_.top()->due_ms;
      if (deadline != kNoDeadline && due > deadline) {
        clock_->Advance(deadline - now);
        return 0;
      }
      if (due > now) clock_->Advance(due - now);
      return RunRound(0).ran;
    }
    // No timer: only a descriptor or another thread can end the wait, so block for real.
    // When the time-out passes, the clock moves by it, so that callers who measure their
    // wait on the clock see it end.
    const RoundResult r = RunRound(left < 0 ? -1 : ToPollTimeout(left));
    if (r.ran == 0 && r.poll_timed_out && left > 0) clock_->Advance(left);
    return r.ran;
  }

  // Notes the ready time of the kNoteReadyTime watches that have none noted, waiting at most
  // `timeout` (nullptr: not at all) for one to become ready. Dispatches nothing. Returns the
  // number of such watches it waited on; 0 when there are none, whatever the timeout.
  int NoteReadyTimes(const timespec* timeout) {
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Watch>> polled;
    for (const auto& [id, w] : watches_) {
      if (!w->note_ready_time || w->ready_since_ms >= 0 || w->running || w->events == 0) continue;
      fds.push_back({w->fd, PollEvents(*w), 0});
      polled.push_back(w);
    }
    if (fds.empty()) return 0;
    const timespec zero{0, 0};
    const int n = ::ppoll(fds.data(), fds.size(), timeout != nullptr ? timeout : &zero, nullptr);
    if (n < 0 && errno != EINTR) ThrowSystemError("ppoll");
    if (n > 0) {
      const int64_t now = clock_->NowMs();
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents != 0) polled[i]->ready_since_ms = now;
      }
    }
    return static_cast<int>(fds.size());
  }

  static short PollEvents(const Watch& w) {
    short events = 0;
    if (w.events & kReadable) events |= POLLIN;
    if (w.events & kWritable) events |= POLLOUT;
    return events;
  }

  // Polls once (timeout as poll() takes it) and runs what is ready: the posts that were
  // queued when the round began, the watches found ready, the timers due. After every
  // handler the state is read again, since the handler may have changed any of it.
  RoundResult RunRound(int timeout_ms) {
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Watch>> polled;
    fds.reserve(watches_.size() + 1);
    polled.reserve(watches_.size());
    fds.push_back({wake_fd_.get(), POLLIN, 0});
    for (const auto& [id, w] : watches_) {
      // A running watch is left out: its fd is likely still ready, and polling it would
      // make a nested wait return at once, over and over, without dispatching anything.
      if (w->running || w->events == 0) continue;
      fds.push_back({w->fd, PollEvents(*w), 0});
      polled.push_back(w);
    }
    if (timeout_ms != 0 && PostsPending()) timeout_ms = 0;

    RoundResult result;
    const int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0 && errno != EINTR) ThrowSystemError("poll");
    result.poll_timed_out = n == 0 && timeout_ms != 0;

    std::vector<Ready> ready;
    if (n > 0) {
      if (fds[0].revents != 0) DrainWakeups();
      const int64_t now = clock_->NowMs();
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents != 0) {
          Watch& w = *polled[i - 1];
          if (w.note_ready_time && w.ready_since_ms < 0) w.ready_since_ms = now;
          ready.push_back({polled[i - 1], fds[i].revents, w.generation});
        }
      }
    }

    result.ran += RunPosts();
    for (Ready& r : ready) result.ran += DispatchWatch(r);
    result.ran += FireDueTimers();
    return result;
  }

  void DrainWakeups() {
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(wake_fd_.get(), &count, sizeof count);
    std::lock_guard<std::mutex> lock(mu_);
    wake_pending_ = false;
  }

  // Runs the posts queued before this point, one at a time from the shared queue, so that
  // a nested round inside a post runs the rest in order and this round does not repeat them.
  // Posts queued by the handlers wait for the next round, which keeps a round finite.
  int RunPosts() {
    uint64_t end;
    {
      std::lock_guard<std::mutex> lock(mu_);
      end = next_post_seq_;
    }
    int ran = 0;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (posts_.empty() || posts_.front().seq >= end) break;
        fn = std::move(posts_.front().fn);
        posts_.pop_front();
      }
      ++ran;
      fn();
    }
    return ran;
  }

  int DispatchWatch(Ready& r) {
    Watch& w = *r.watch;
    if (w.removed || w.running || w.generation != r.generation) return 0;
    uint32_t ready = 0;
    if (r.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      ready = kReadable | kWritable;
    } else {
      if (r.revents & POLLIN) ready |= kReadable;
      if (r.revents & POLLOUT) ready |= kWritable;
      // ModifyWatch in an earlier handler of this round may have narrowed the interest.
      ready &= w.events;
    }
    if (ready == 0 || w.events == 0) return 0;
    ++w.generation;
    // Whatever the handler did with it (also when it threw), the next readiness is news of
    // its own.
    struct ClearNote {
      Watch& w;
      ~ClearNote() { w.ready_since_ms = -1; }
    } clear_note{w};
    RunningFlag running(w.running);
    w.fn(ready);
    return 1;
  }

  // Fires the timers due at the start of the phase, earliest first. A fired timer is out of
  // the heap while its handler runs, so a nested round cannot fire it again; a repeating
  // one goes back afterwards with its next due time strictly after now, so this loop ends.
  int FireDueTimers() {
    const int64_t now = clock_->NowMs();
    int ran = 0;
    while (!heap_.empty() && heap_.top()->due_ms <= now) {
      std::shared_ptr<TimerEntry> t = timers_.at(heap_.top()->id);
      heap_.Remove(t.get());
      if (!t->repeating) timers_.erase(t->id);
      ++ran;
      struct Rearm {
        Impl& loop;
        TimerEntry& t;
        ~Rearm() {
          if (t.repeating && !t.stopped) loop.Reschedule(t);
        }
      } rearm{*this, *t};
      t->fn();
    }
    return ran;
  }

  // Due times stay on the grid of the first one, so a late tick does not shift the ones after
  // it; ticks missed entirely (while the handler or the loop was busy) are dropped.
  void Reschedule(TimerEntry& t) {
    const int64_t now = clock_->NowMs();
    int64_t next = t.due_ms + t.interval_ms;
    if (next <= now) next = t.due_ms + t.interval_ms * ((now - t.due_ms) / t.interval_ms + 1);
    t.due_ms = next;
    t.order = next_timer_order_++;
    heap_.Push(&t);
  }

  Clock* clock_;
  ScopedFd wake_fd_;
  std::atomic<bool> quit_{false};

  std::mutex mu_;
  std::deque<Posted> posts_;    // guarded by mu_
  uint64_t next_post_seq_ = 0;  // guarded by mu_
  bool wake_pending_ = false;   // guarded by mu_

  std::map<WatchId, std::shared_ptr<Watch>> watches_;
  WatchId next_watch_id_ = 1;

  std::unordered_map<TimerId, std::shared_ptr<TimerEntry>> timers_;
  TimerHeap heap_;
  TimerId next_timer_id_ = 1;
  uint64_t next_timer_order_ = 0;
};

MessageLoop::MessageLoop(Clock* clock)
    : impl_(std::make_unique<Impl>(clock)), previous_(t_current) {
  t_current = this;
}

MessageLoop::~MessageLoop() {
  if (t_current == this) t_current = previous_;
}

MessageLoop* MessageLoop::Current() { return t_current; }

Clock& MessageLoop::clock() const { return impl_->clock(); }

void MessageLoop::Post(std::function<void()> fn) { impl_->Post(std::move(fn)); }

MessageLoop::WatchId MessageLoop::WatchFd(int fd, uint32_t events,
                                          std::function<void(uint32_t)> fn) {
  return impl_->WatchFd(fd, events, std::move(fn));
}

void MessageLoop::ModifyWatch(WatchId id, uint32_t events) { impl_->ModifyWatch(id, events); }

void MessageLoop::Unwatch(WatchId id) { impl_->Unwatch(id); }

int64_t MessageLoop::ReadySinceMs(WatchId id) const { return impl_->ReadySinceMs(id); }

MessageLoop::TimerId MessageLoop::StartTimer(int64_t interval_ms, bool repeating,
                                             std::function<void()> fn) {
  return impl_->StartTimer(interval_ms, repeating, std::move(fn));
}

void MessageLoop::StopTimer(TimerId id) { impl_->StopTimer(id); }

int MessageLoop::DoEvents() { return impl_->DoEvents(); }

bool MessageLoop::WaitForEvent(int64_t timeout_ms) { return impl_->WaitForEvent(timeout_ms); }

void MessageLoop::Sleep(int64_t ms) { impl_->Sleep(ms); }

void MessageLoop::Run() { impl_->Run(); }

void MessageLoop::Quit() { impl_->Quit(); }

bool MessageLoop::QuitRequested() const { return impl_->QuitRequested(); }

// The loop's callback shares this with the Timer, so that a Timer destroyed inside its own
// tick leaves the running tick something valid to finish with.
struct Timer::Ticker {
  std::function<void()> on_tick;
  bool running = false;
};

Timer::Timer(MessageLoop& loop, std::function<void()> on_tick)
    : loop_(loop), ticker_(std::make_shared<Ticker>()) {
  ticker_->on_tick = std::move(on_tick);
}

Timer::~Timer() { loop_.StopTimer(id_); }

void Timer::SetInterval(int32_t ms) {
  interval_ms_ = ms;
  Rearm();
}

void Timer::SetEnabled(bool on) {
  if (on == enabled_) return;
  enabled_ = on;
  Rearm();
}

void Timer::Rearm() {
  loop_.StopTimer(id_);
  id_ = 0;
  if (!enabled_ || interval_ms_ <= 0) return;
  // A tick of the new arming may come due while the handler of the old one still runs (a
  // handler that switches its timer off and on and then waits); it is dropped, like a tick
  // missed while busy, so the handler never runs inside itself.
  id_ = loop_.StartTimer(interval_ms_, true, [ticker = ticker_] {
    if (ticker->running) return;
    RunningFlag running(ticker->running);
    ticker->on_tick();
  });
}

}  // namespace platform
