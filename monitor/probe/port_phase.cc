// The TCP phase: up to Port_Parallel connection attempts at once (classic: 11, on
// Winsock1(0..10)), each with its time-out PortTimer(k); the three ways an attempt ends; and
// the drain.
#include <algorithm>
#include <cstdint>
#include <string>

#include "monitor/probe/sweep.h"
#include "monitor/status/sample_stats.h"
#include "platform/base/variant.h"
#include "shared/runtime.h"

namespace monitor {

namespace {

using platform::SocketComponent;
using platform::Str;

// Between opening and connected: the attempt is still out.
bool Attempting(int16_t state) {
  return state >= SocketComponent::kOpen && state <= SocketComponent::kConnected;
}

}  // namespace

void Sweep::Check_Ports(const std::vector<PortItem>& PortList) {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "Check_Ports", [&] {
    rt.Trace(5, "Entered Check_Ports Sub.");
    ctx_.loop().DoEvents();
    const int32_t pause_ms = ctx_.props.Probe_Pause;
    PortResultCount = 0;
    // Below 2 the classic single attempt; a restored value beyond 1000 is cut.
    port_samples_ = ctx_.props.Port_Samples >= 2 ? std::min(ctx_.props.Port_Samples, 1000) : 0;
    port_series_.clear();
    PortSamples.clear();

    const int32_t items = static_cast<int32_t>(PortList.size());
    for (int32_t i = 0; i < items; ++i) {
      if (rt.MonitoringState == 0) return;
      const PortItem& item = PortList[static_cast<size_t>(i)];
      const int16_t k = FindFreePort(pause_ms);

      ctx_.RaiseCheckStatus("Check in progress... (" + item.host + ")");
      PortSlotAt(k) = {item.port_id, "0"};
      platform::Timer& timer = PortTimer(k);
      timer.SetInterval(ctx_.props.Port_Timeout);
      timer.SetEnabled(true);
      // A Port_Num that is no port number fails here, with the slot and its timer armed:
      // the time-out frees the slot.
      SocketComponent& socket = Winsock1(k);
      socket.SetProtocol(SocketComponent::kTcpProtocol);
      socket.SetRemoteHost(item.host);
      socket.SetRemotePort(platform::Variant(item.port_num).ToLong());
      socket.Connect();
      PortStartTickAt(k) = ctx_.loop().TickCount();
    }
  });
}

int16_t Sweep::FindFreePort(int32_t pause_ms) {
  platform::MessageLoop& loop = ctx_.loop();
  loop.DoEvents();
  loop.Sleep(pause_ms);
  for (;;) {
    // One yield per search rather than per instance: with a thousand instances a yield each
    // would poll every socket a thousand times per start. What it dispatches is seen by the
    // scan that follows; only when nothing ran can nothing have changed, and then the next
    // event is awaited.
    const int ran = loop.DoEvents();
    for (int16_t k = 0; k < Winsock1.Size(); ++k) {
      if (!Winsock1.IsLoaded(k)) continue;
      if (Winsock1(k).State() == SocketComponent::kClosed && PortSlotAt(k)[1].empty()) return k;
    }
    if (ran == 0) loop.WaitForEvent();
  }
}

void Sweep::Winsock1_Connect(int16_t Index) {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "Winsock1_Connect", [&] {
    rt.Trace(7, "Entered Winsock1_Connect Sub.");
    // Modulo 2^32, so that a wrap of the tick counter still gives the true time. The end is
    // the moment the connection completed, which may lie before this handler runs (the sweep
    // pauses between two starts and dispatches nothing meanwhile).
    const int32_t started = PortStartTickAt(Index);
    SocketComponent& connected = Winsock1(Index);
    const uint32_t elapsed =
        static_cast<uint32_t>(connected.ConnectedTick()) - static_cast<uint32_t>(started);
    if (port_samples_ == 0) {
      AppendRow(PortResults, PortResultCount,
                {PortSlotAt(Index)[0], "Connected", Str(static_cast<int64_t>(elapsed)), ""});
    }
    if (connected.State() == SocketComponent::kConnected) connected.SendData("quit\r\n\r\n");
    if (connected.State() > SocketComponent::kClosed) connected.Close();
    if (PortSampleEnded(Index, static_cast<int32_t>(elapsed), "", false)) return;
    EndPortAttempt(Index);
  });
}

void Sweep::Winsock1_Error(int16_t Index, int32_t /*Number*/, const std::string& Description) {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "Winsock1_Error", [&] {
    rt.Trace(7, "Entered Winsock1_Error Sub.");
    if (port_samples_ == 0) {
      AppendRow(PortResults, PortResultCount, {PortSlotAt(Index)[0], "Failed", "-1", Description});
    }
    SocketComponent& socket = Winsock1(Index);
    if (socket.State() > SocketComponent::kClosed) socket.Close();
    if (PortSampleEnded(Index, -1, Description, false)) return;
    EndPortAttempt(Index);
  });
}

void Sweep::PortTimer_Timer(int16_t Index) {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "PortTimer_Timer", [&] {
    rt.Trace(3, "Entered PortTimer_Timer Sub.");
    constexpr const char* kTimedOut = "Connection exceeded custom time-out value";
    if (port_samples_ == 0) {
      AppendRow(PortResults, PortResultCount, {PortSlotAt(Index)[0], "Failed", "-1", kTimedOut});
    }
    SocketComponent& socket = Winsock1(Index);
    if (socket.State() > SocketComponent::kClosed) socket.Close();
    if (PortSampleEnded(Index, -1, kTimedOut, true)) return;
    EndPortAttempt(Index);
  });
}

bool Sweep::PortSampleEnded(int16_t k, int32_t rtt, const std::string& error, bool last) {
  if (port_samples_ == 0) return false;
  PortSeries& series = port_series_[k];
  series.rtts.push_back(rtt);
  if (!error.empty()) series.error = error;
  const size_t wanted = static_cast<size_t>(port_samples_);
  // A time-out ends the series: the attempts it leaves out would each wait as long.
  if (last) series.rtts.resize(std::max(wanted, series.rtts.size()), -1);
  if (series.rtts.size() < wanted) {
    // The next attempt of the series, on the same socket and with a full time-out of its
    // own. A failing start leaves the slot armed: its timer ends the series.
    platform::Timer& timer = PortTimer(k);
    timer.SetEnabled(false);
    timer.SetEnabled(true);
    PortStartTickAt(k) = ctx_.loop().TickCount();
    Winsock1(k).Connect();
    return true;
  }
  const std::string port_id = PortSlotAt(k)[0];
  const SampleStats stats = Summarize(series.rtts);
  AppendRow(PortResults, PortResultCount, SampledRow(port_id, stats, series.error));
  PortSamples.push_back({platform::Variant(port_id).ToLong(), std::move(series.rtts)});
  port_series_.erase(k);
  EndPortAttempt(k);
  return true;
}

void Sweep::EndPortAttempt(int16_t k) {
  PortTimer(k).SetEnabled(false);
  PortSlotAt(k)[1].clear();
  PortStartTickAt(k) = 0;
}

void Sweep::WaitPortSockets() {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "WaitPortSockets", [&] {
    rt.Trace(5, "Entered WaitPortSockets Sub.");
    ctx_.RaiseCheckStatus("Check in progress...(Closing Port Sockets)");
    // Every attempt ends at the latest when its timer fires, Port_Timeout after its start.
    for (int16_t k = 0; k < Winsock1.Size(); ++k) {
      if (!Winsock1.IsLoaded(k)) continue;
      while (Attempting(Winsock1(k).State())) ctx_.loop().WaitForEvent();
    }
  });
}

}  // namespace monitor
