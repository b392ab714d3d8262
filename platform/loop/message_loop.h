// The message loop of one thread: everything a control does runs inside it. It delivers
// posted messages (from any thread), file-descriptor readiness, and timers, one at a time,
// on the thread that owns the loop.
//
// It is re-entrant: a handler may call DoEvents() or WaitForEvent() to let other events run
// while it waits for something, as the controls do while probes are out. Two rules keep
// that safe:
//   - a watch or timer whose handler is running is not dispatched again until that handler
//     returns (a nested DoEvents never re-enters the same handler);
//   - a watch or timer removed or switched off inside any handler is never dispatched
//     afterwards, even if it was already found ready in the same round.
//
// Waiting never spins: WaitForEvent() blocks in poll() until a descriptor is ready, a post
// arrives or the next timer is due. With a manual clock (clock.h) a wait that finds nothing
// ready moves the clock to the next timer instead of blocking, so tests run hours of
// schedule in microseconds; it still blocks for descriptors and posts when no timer exists.
//
// Not for: heavy work. Anything slow (an SMTP transfer) runs on a thread of its own and
// posts its outcome back.
//
// Thread safety: Post() and Quit() may be called from any thread; everything else only on
// the loop's thread. The loop must outlive its watches and timers.
#ifndef PLATFORM_LOOP_MESSAGE_LOOP_H_
#define PLATFORM_LOOP_MESSAGE_LOOP_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/base/clock.h"

namespace platform {

class MessageLoop {
 public:
  // REQUIRES: clock outlives the loop. nullptr means the system clock.
  explicit MessageLoop(Clock* clock = nullptr);
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // The loop created on the calling thread, or nullptr when there is none.
  static MessageLoop* Current();

  Clock& clock() const;
  int32_t TickCount() const { return clock().TickCount(); }

  // Any thread. `fn` runs on the loop's thread in a later dispatch, in posting order.
  void Post(std::function<void()> fn);

  // Descriptor readiness. Errors and hang-ups are reported as both readable and writable,
  // so a handler's read or write sees them.
  //
  // A watch made with kNoteReadyTime also has the moment its readiness was first seen
  // noted, while other handlers run and during a Sleep() too (which watches such
  // descriptors without dispatching anything), so that its handler can tell when the event
  // happened rather than when the loop got round to it: a connection that completed, say,
  // while the control paused between two probes.
  enum : uint32_t { kReadable = 1, kWritable = 2, kNoteReadyTime = 4 };
  using WatchId = uint64_t;
  // REQUIRES: fd stays open until Unwatch(). The handler gets the ready events.
  WatchId WatchFd(int fd, uint32_t events, std::function<void(uint32_t ready)> fn);
  void ModifyWatch(WatchId id, uint32_t events);
  // Safe inside any handler, its own included. Unknown ids are ignored.
  void Unwatch(WatchId id);
  // Inside the handler of a kNoteReadyTime watch: when the readiness it is dispatched for was
  // first seen, on the clock's millisecond scale. The note is cleared when the handler
  // returns. -1 for any other watch or moment.
  int64_t ReadySinceMs(WatchId id) const;

  using TimerId = uint64_t;
  // Fires `fn` after interval_ms, and then every interval_ms when repeating, measured from
  // when each firing was due (a late tick does not shift the ones after it, but ticks that
  // were missed entirely are not made up). interval_ms < 1 is taken as 1.
  TimerId StartTimer(int64_t interval_ms, bool repeating, std::function<void()> fn);
  // Safe inside any handler, the timer's own included. Unknown ids are ignored.
  void StopTimer(TimerId id);

  // Dispatches what is ready now (posts, ready descriptors, due timers) without blocking.
  // Returns the number of handlers run.
  int DoEvents();
  // Blocks until at least one handler has run, or until timeout_ms has passed (-1: no
  // limit). Returns false on time-out. A Quit() does not end it. With a manual clock the
  // time-out is measured on that clock: the wait ends with the clock moved by timeout_ms.
  bool WaitForEvent(int64_t timeout_ms = -1);
  // A real pause in which nothing is dispatched (readiness of kNoteReadyTime watches is
  // noted meanwhile). With a manual clock: advances it.
  void Sleep(int64_t ms);

  // Runs until Quit() is called (from any thread, also from a handler). Quit() ends the Run()
  // that is going (the innermost one when a handler runs the loop); one that comes while no
  // Run() is going ends the next Run() at once.
  void Run();
  void Quit();
  // Any thread. True from a Quit() until the Run() it ends returns (a Quit() that came while
  // no Run() was going stays pending until the next Run()). A handler that runs long, with
  // nested dispatching, checks it to end its work early when its host is stopping.
  bool QuitRequested() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  // The loop that was current on this thread before this one, restored when this one goes.
  MessageLoop* previous_;
};

// A timer control: an interval in milliseconds and an on/off switch. While it is enabled
// with an interval above 0 it ticks every interval; switching it on, or setting the
// interval while it is on, starts a full interval from now (switching on a timer that is
// already on changes nothing). Its handler is never run again while it is still running,
// and never after the Timer is disabled or destroyed, also from inside its own handler.
//
// Thread safety: loop thread only.
class Timer {
 public:
  Timer(MessageLoop& loop, std::function<void()> on_tick);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void SetInterval(int32_t ms);
  int32_t Interval() const { return interval_ms_; }
  void SetEnabled(bool on);
  bool Enabled() const { return enabled_; }

 private:
  struct Ticker;
  void Rearm();

  MessageLoop& loop_;
  std::shared_ptr<Ticker> ticker_;  // shared with the armed loop timer's callback
  int32_t interval_ms_ = 0;
  bool enabled_ = false;
  MessageLoop::TimerId id_ = 0;
};

}  // namespace platform

#endif  // PLATFORM_LOOP_MESSAGE_LOOP_H_
