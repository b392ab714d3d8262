// The ICMP phase: Ping_Parallel echo jobs at a time (classic: one, on DPingCtl1(0)), their
// two events, and the drain.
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
  loop.DoEvents();
  loop.Sleep(pause_ms);
  for (;;) {
    for (int16_t k = 0; k < DPingCtl1.Size(); ++k) {
      if (DPingCtl1.IsLoaded(k) && free(k)) return k;
    }
    // Only an event of a running job frees an instance: wait for events, not for time.
    loop.WaitForEvent();
  }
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
}

}  // namespace monitor
