// The ICMP phase: Ping_Parallel echo jobs at a time (classic: one, on DPingCtl1(0)), their
// two events, and the drain. With Ping_Hold, a job without its answer after Ping_Hold ms
// gives its place to the next host and waits out its own time-out aside, as it would in
// its place: the same requests, time-out, round-trip time and result; the jobs out at once
// stay bounded by the instances loaded (kPingJobsPerPlace per place).
#include <algorithm>
#include <string>

#include "monitor/probe/sweep.h"
#include "monitor/status/sample_stats.h"
#include "platform/base/variant.h"
#include "shared/runtime.h"

namespace monitor {

namespace {

using platform::Int16;
using platform::Int32;
using platform::Str;

bool Contains(const std::string& text, const char* what) {
  return text.find(what) != std::string::npos;
}

// One pass from left to right: a pair that only forms once another is removed ("\r\r\n\n")
// is not a pair of the message and stays.
std::string WithoutCrLf(std::string text) {
  for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.erase(at, 2);
  return text;
}

}  // namespace

void Sweep::Check_Ping(const std::vector<PingItem>& PingList) {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "Check_Ping", [&] {
    rt.Trace(5, "Entered Check_Ping Sub.");
    const Int16 packet_size = Int16::From(ctx_.props.Ping_Packet_Size);
    const Int16 count = Int16::From(ctx_.props.Ping_Count);
    int32_t timeout = ctx_.props.Ping_Timeout;
    const int32_t pause_ms = ctx_.props.Probe_Pause;
    // Below 2 the classic jobs; a restored value beyond the component's count is cut.
    const int32_t wanted = ctx_.props.Ping_Samples;
    const int16_t samples = static_cast<int16_t>(wanted >= 2 ? std::min(wanted, 1000) : 0);
    PingResultCount = 0;
    PingSamples.clear();
    held_pings_.clear();
    holding_ = 0;
    std::fill(ping_holds_.begin(), ping_holds_.end(), false);

    const Int32 items = Int32::From(static_cast<int64_t>(PingList.size()));
    for (Int32 i = 0; i < items; ++i) {
      if (rt.MonitoringState == 0) return;
      ctx_.loop().DoEvents();
      const PingItem& item = PingList[static_cast<size_t>(i.value())];
      const int16_t k = FindFreePing(pause_ms);

      PingSlotAt(k) = {Str(static_cast<int32_t>(count)), item.host, item.port_id};
      platform::PingComponent& ping = DPingCtl1(k);
      ping.SetTimeout(timeout);
      ping.SetPacketSize(packet_size);
      ping.SetCount(count);
      ping.SetSamples(samples);
      ping.Ping(item.host);
      if (ping_hold_ms_ > 0) {
        const size_t at = static_cast<size_t>(k);
        ping_holds_[at] = true;
        ++holding_;
        held_pings_.push_back({ctx_.loop().TickCount(), k, ++ping_generation_[at]});
      }
      ctx_.RaiseCheckStatus("Check in progress.  Pinging...(" + item.host + ")");
    }
  });
}

int16_t Sweep::FindFreePing(int32_t pause_ms) {
  platform::MessageLoop& loop = ctx_.loop();
  auto free = [&](int16_t k) {
    const std::string& left = PingSlotAt(k)[0];
    return (left.empty() || left == "0") && DPingCtl1(k).Busy() == 0;
  };
  // One pause per start, however many instances there are.
  // Without a pause the caller's yield just before is this start's: a second one would
  // only cost a poll per probe.
  if (pause_ms > 0) {
    loop.DoEvents();
    loop.Sleep(pause_ms);
  }
  if (ping_hold_ms_ <= 0) {
    for (;;) {
      for (int16_t k = 0; k < DPingCtl1.Size(); ++k) {
        if (DPingCtl1.IsLoaded(k) && free(k)) return k;
      }
      // Only an event of a running job frees an instance: wait for events, not for time.
      loop.WaitForEvent();
    }
  }
  // With holds, a place is free once fewer jobs than the places hold one, and a job starts
  // on an instance none is running on. The search goes on after the instance last taken:
  // the jobs end roughly in the order they started, so the next one is likely free.
  const int16_t size = DPingCtl1.Size();
  for (;;) {
    const int64_t next_release = ReleaseHolds();
    if (holding_ < ping_places_) {
      for (int16_t n = 0; n < size; ++n) {
        const int16_t k = static_cast<int16_t>((ping_cursor_ + n) % size);
        if (DPingCtl1.IsLoaded(k) && free(k)) {
          ping_cursor_ = static_cast<int16_t>((k + 1) % size);
          return k;
        }
      }
      // Every instance runs a job: only an event of one frees one.
      loop.WaitForEvent();
      continue;
    }
    // Every place is held: the oldest hold ends by itself, or an event ends a job sooner.
    loop.WaitForEvent(next_release);
  }
}

int64_t Sweep::ReleaseHolds() {
  const uint32_t now = static_cast<uint32_t>(ctx_.loop().TickCount());
  while (!held_pings_.empty()) {
    const HeldPing& held = held_pings_.front();
    const size_t at = static_cast<size_t>(held.index);
    if (ping_holds_[at] && ping_generation_[at] == held.generation) {
      const uint32_t age = now - static_cast<uint32_t>(held.started);
      if (age < static_cast<uint32_t>(ping_hold_ms_)) return ping_hold_ms_ - age;
      ping_holds_[at] = false;
      --holding_;
    }
    held_pings_.pop_front();
  }
  return -1;
}

void Sweep::PingJobEnded(int16_t index) {
  if (index < 0 || static_cast<size_t>(index) >= ping_holds_.size()) return;
  const size_t at = static_cast<size_t>(index);
  if (!ping_holds_[at]) return;
  ping_holds_[at] = false;
  --holding_;
}

void Sweep::DPingCtl1_OnPing(int16_t Index, const std::string& /*Text*/, int32_t Status,
                             int32_t Time, int32_t /*Extra*/) {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "DPingCtl1_OnPing", [&] {
    rt.Trace(7, "Entered DPingCtl1_OnPing Sub.");
    DPingCtl1(Index).Stop();
    PingSlot& slot = PingSlotAt(Index);
    if (Status != -1) {
      AppendRow(PingResults, PingResultCount, {slot[2], "Connected", Str(Time), ""});
    } else {
      AppendRow(PingResults, PingResultCount, {slot[2], "Failed", "-1", "request timed out."});
    }
    slot[0] = "0";
    PingJobEnded(Index);
  });
}

void Sweep::DPingCtl1_OnPingError(int16_t Index, const std::string& Message, int32_t /*Extra*/) {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "DPingCtl1_OnPingError", [&] {
    rt.Trace(7, "Entered DPingCtl1_OnPingError Sub.");
    const std::string message = WithoutCrLf(Message);
    const std::string lower = platform::LCase(message);

    // A lost echo request only counts down while the job has attempts left; reading the
    // count of a slot that holds no job is an error.
    if (Contains(lower, "request")) {
      PingSlot& slot = PingSlotAt(Index);
      const int32_t left = platform::Variant(slot[0]).ToLong();
      if (left >= 2) {
        slot[0] = Str(left - 1);
        return;
      }
    }
    // The instance is reached before its slot, so an event of another instance fails on
    // the instance, as it does in DPingCtl1_OnPing.
    DPingCtl1(Index).Stop();
    PingSlot& slot = PingSlotAt(Index);
    const std::string error = Contains(lower, "pinging") ? "request timed out." : message;
    AppendRow(PingResults, PingResultCount, {slot[2], "Failed", "-1", error});
    slot[0] = "0";
    PingJobEnded(Index);
  });
}

void Sweep::DPingCtl1_OnSamples(int16_t Index, const std::vector<int32_t>& rtts,
                                const std::string& error) {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "DPingCtl1_OnSamples", [&] {
    rt.Trace(7, "Entered DPingCtl1_OnSamples Sub.");
    PingSlot& slot = PingSlotAt(Index);
    const SampleStats stats = Summarize(rtts);
    AppendRow(PingResults, PingResultCount,
              SampledRow(slot[2], stats, error.empty() ? "request timed out." : error));
    PingSamples.push_back({platform::Variant(slot[2]).ToLong(), rtts});
    slot[0] = "0";
    PingJobEnded(Index);
  });
}

void Sweep::WaitPingSockets() {
  shared::Runtime& rt = ctx_.rt();
  shared::SkipOnError([&] { rt.Trace(5, "Entered WaitPingSockets Sub."); });
  shared::SkipOnError([&] { ctx_.RaiseCheckStatus("Check in progress...(Closing Ping Sockets)"); });
  for (int16_t k = 0; k < DPingCtl1.Size(); ++k) {
    shared::SkipOnError([&] {
      if (!DPingCtl1.IsLoaded(k)) return;
      // The job ends with an event, at the latest after its count of time-outs.
      while (DPingCtl1(k).Busy() != 0) ctx_.loop().WaitForEvent();
    });
  }
  for (PingSlot& slot : PingSlots) {
    slot[0].clear();
    slot[1].clear();
  }
  held_pings_.clear();
  holding_ = 0;
  std::fill(ping_holds_.begin(), ping_holds_.end(), false);
}

}  // namespace monitor
