// Time as the controls see it: a monotonic millisecond count (timers, round-trip times, the
// 32-bit tick counter) and the local wall-clock date and time (events, dates in rows, the
// retention day). Both come from one injectable `Clock` so that tests can drive a control
// through hours of schedule without sleeping.
//
// Thread safety: SystemClock is safe from any thread. ManualClock may be read from any
// thread but is advanced by the test's own thread only.
#ifndef PLATFORM_BASE_CLOCK_H_
#define PLATFORM_BASE_CLOCK_H_

#include <atomic>
#include <cstdint>

#include "platform/base/variant.h"

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds on a monotonic scale; only differences are meaningful.
  virtual int64_t NowMs() const = 0;
  // The computer's local date and time.
  virtual DateTime LocalNow() const = 0;
  // The 32-bit millisecond tick counter: the low 32 bits of NowMs(), so it wraps about every
  // 49.7 days. Returned signed, as callers store it in signed 32-bit integers.
  int32_t TickCount() const { return static_cast<int32_t>(static_cast<uint32_t>(NowMs())); }
  // True for a clock that only moves when told to: a blocking wait with nothing else
  // to do moves such a clock to the next timer instead of blocking (see message_loop.h).
  virtual bool IsManual() const { return false; }
  // Moves a manual clock forward; a no-op for the system clock.
  virtual void Advance(int64_t /*ms*/) {}
};

// The real clocks: CLOCK_MONOTONIC and the local time of the system's time zone.
class SystemClock final : public Clock {
 public:
  int64_t NowMs() const override;
  DateTime LocalNow() const override;
  // The process-wide instance.
  static SystemClock* Get();
};

// A clock the test moves. The wall clock advances with the monotonic one, and can also be
// set on its own (a clock set back, a jump past midnight) without moving monotonic time.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t start_ms = 1'000'000,
                       DateTime start_local = DateTime::FromParts(2026, 1, 5, 9, 0, 0))
      : now_ms_(start_ms), local_offset_s_(start_local.seconds() - start_ms / 1000) {}

  int64_t NowMs() const override { return now_ms_.load(); }
  DateTime LocalNow() const override {
    return DateTime::FromSeconds(now_ms_.load() / 1000 + local_offset_s_.load());
  }
  bool IsManual() const override { return true; }
  void Advance(int64_t ms) override { now_ms_ += ms; }
  void SetLocal(DateTime local) { local_offset_s_ = local.seconds() - now_ms_.load() / 1000; }

 private:
  std::atomic<int64_t> now_ms_;
  std::atomic<int64_t> local_offset_s_;
};

}  // namespace platform

#endif  // PLATFORM_BASE_CLOCK_H_
