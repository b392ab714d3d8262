// The sweep itself: the probe instances, the work lists read from the database, and the
// order of the two phases and the close of the check.
#include "monitor/probe/sweep.h"

#include <algorithm>
#include <utility>

#include "monitor/probe/probe_factory.h"
#include "platform/base/variant.h"
#include "platform/database/database.h"
#include "shared/group_list.h"
#include "shared/runtime.h"

namespace monitor {

namespace {

using platform::Int32;
using platform::Str;

// What one instance holds open at most: a TCP attempt its socket and the socket of a name
// look-up; a ping job the socket of its look-up (the ICMP sockets, one per address family,
// are shared by all ping components). The two phases never run at once, so each count is
// measured against the room alone.
constexpr int64_t kDescriptorsPerPort = 2;
constexpr int64_t kDescriptorsPerPing = 1;
constexpr int64_t kIcmpSockets = 2;
// Left for everything else of the process: the database and its journal files, the loop,
// the logs, the control socket and its clients, the mail control's connections.
constexpr int64_t kDescriptorReserve = 64;
// Instance indices are 16-bit, as the arrays' are.
constexpr int32_t kMaxInstances = 32767;

int16_t Wanted(int32_t property) {
  return static_cast<int16_t>(std::clamp(property, 1, kMaxInstances));
}

// An unanswered echo job gives its place back after Ping_Hold ms only in the fast ICMP
// phase; one host at a time stays one job at a time.
bool HoldsPings(const Properties& p) { return p.Ping_Hold > 0 && p.Ping_Parallel >= 2; }

// The rows of a phase are the first `count` rows of its table; rows left over from an
// earlier phase whose results were not written are not this phase's.
ResultTable& PhaseRows(ResultTable& table, int32_t count) {
  table.resize(static_cast<size_t>(count));
  return table;
}

}  // namespace

Sweep::Sweep(ControlContext& ctx, StatusAccounting& status, std::unique_ptr<ProbeFactory> factory)
    : ctx_(ctx), status_(status), factory_(std::move(factory)) {
  DPingCtl1.Load(0, [&] { return NewPing(0); });
  Winsock1.Load(0, [&] { return NewSocket(0); });
  PortTimer.Load(0, [&] { return NewPortTimer(0); });
}

Sweep::~Sweep() = default;

std::unique_ptr<platform::PingComponent> Sweep::NewPing(int16_t index) {
  std::unique_ptr<platform::PingComponent> ping = factory_->MakePing(ctx_.loop());
  ping->SetIndex(index);
  ping->SetOnPing([this](int16_t i, const std::string& text, int32_t status, int32_t time,
                         int32_t extra) { DPingCtl1_OnPing(i, text, status, time, extra); });
  ping->SetOnPingError([this](int16_t i, const std::string& message, int32_t extra) {
    DPingCtl1_OnPingError(i, message, extra);
  });
  ping->SetOnSamples([this](int16_t i, const std::vector<int32_t>& rtts, const std::string& error) {
    DPingCtl1_OnSamples(i, rtts, error);
  });
  return ping;
}

std::unique_ptr<platform::SocketComponent> Sweep::NewSocket(int16_t index) {
  std::unique_ptr<platform::SocketComponent> socket = factory_->MakeSocket(ctx_.loop());
  socket->SetIndex(index);
  socket->SetOnConnect([this](int16_t i) { Winsock1_Connect(i); });
  socket->SetOnError([this](int16_t i, int32_t number, const std::string& description) {
    Winsock1_Error(i, number, description);
  });
  return socket;
}

std::unique_ptr<platform::Timer> Sweep::NewPortTimer(int16_t index) {
  // Idle until Check_Ports gives it an interval and switches it on.
  return std::make_unique<platform::Timer>(ctx_.loop(), [this, index] { PortTimer_Timer(index); });
}

void Sweep::Monitor_Devices() {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "Monitor_Devices", [&] {
    rt.Trace(5, "Entered Monitor_Devices Sub.");
    LoadControls();
    WorkLists lists = ReadWorkLists();

    // The two phases never overlap: every ICMP result is written before the first TCP
    // attempt starts. A phase whose monitoring was switched off meanwhile drains but
    // writes nothing.
    if (!lists.PingList.empty()) {
      const int64_t dropped_before = factory_->IcmpDatagramsDropped();
      Check_Ping(lists.PingList);
      WaitPingSockets();
      ReportDroppedDatagrams(factory_->IcmpDatagramsDropped() - dropped_before);
      if (rt.MonitoringState == 1) {
        status_.WritePingResults(PhaseRows(PingResults, PingResultCount));
        if (!PingSamples.empty()) status_.WritePortSamples(PingSamples);
      }
      PingResultCount = 0;
      PingSamples.clear();
    }
    if (!lists.PortList.empty()) {
      Check_Ports(lists.PortList);
      WaitPortSockets();
      if (rt.MonitoringState == 1) {
        status_.WritePortResults(PhaseRows(PortResults, PortResultCount));
        if (!PortSamples.empty()) status_.WritePortSamples(PortSamples);
      }
      PortResultCount = 0;
      PortSamples.clear();
    }
    // The application checks come after every connection attempt has ended, and are
    // written like them.
    if (!lists.AppList.empty()) {
      Check_Apps(lists.AppList);
      WaitAppChecks();
      if (rt.MonitoringState == 1) {
        WriteAppDetails();
        status_.WritePortResults(PhaseRows(AppResults, AppResultCount));
      }
      AppResultCount = 0;
      app_details_.clear();
    }

    if (ctx_.CheckInProgress) status_.Monitor_Finish();
    UnloadControls();
  });
}

// A reply the kernel dropped is a host that answered and is recorded as silent: said once
// per check, with the count, so that a false time-out can be told from a real one.
void Sweep::ReportDroppedDatagrams(int64_t dropped) {
  if (dropped <= 0) return;
  ctx_.rt().LogEvent(
      "The ICMP socket's receive buffer ran full in this check: the kernel "
      "dropped " +
          std::to_string(dropped) +
          " datagrams, among them possibly echo replies, whose requests then "
          "timed out although the hosts answered (net.core.rmem_max limits "
          "the buffer).",
      platform::kLogWarning);
}

// Errors propagate to Monitor_Devices, which ends the sweep: more items than a 32-bit
// count holds, a database error. A row that cannot be probed (a device without a name, a
// port whose number is missing or not a number) is left out with a warning instead: one bad
// row must not stop the checks of every other port, check after check.
Sweep::WorkLists Sweep::ReadWorkLists() {
  shared::Runtime& rt = ctx_.rt();
  WorkLists lists;
  Int32 ping_count;
  Int32 port_count;

  // A device belongs to the host of its group as the check begins: one moved to another
  // group is the other host's from the next check on. The check's events and mails follow
  // the devices read here.
  ctx_.CheckDevices.reset();
  if (!ctx_.props.MonitorGroupIds.empty()) ctx_.CheckDevices.emplace();
  std::vector<platform::Variant> groups;
  const std::string in_groups =
      shared::GroupCondition(" AND", "tblDevices.Group_ID", ctx_.props.MonitorGroupIds, groups);
  const std::map<std::string, shared::PortCheckRow> checks = ReadPortChecks();
  // One port row of a device into its work list; false when the rest of the device's rows
  // are to be passed over.
  auto take = [&](const platform::Recordset& ports, int32_t device_id) -> bool {
    const platform::Variant name = ports.Field("Device_Name");
    if (name.IsNull()) {
      // Every port of the device lacks its host alike: one warning for the device.
      rt.WriteLog("Device " + Str(device_id) + " not checked: its Device_Name is Null.",
                  shared::kEventWarning, 0, device_id, 0);
      return false;
    }
    const platform::Variant number = ports.Field("Port_Num");
    if (number.IsNull() || !number.IsNumeric()) {
      const platform::Variant id = ports.Field("Port_ID");
      rt.WriteLog("Port " + id.ToText() + " of " + name.ToText() + " not checked: its Port_Num " +
                      (number.IsNull() ? "is Null." : "(" + number.ToText() + ") is not a number."),
                  shared::kEventWarning, 0, device_id, id.ToLong());
      return true;
    }
    // A port in a skip window is left out of this check, as if the monitor left it alone.
    if (ctx_.Maintenance.Skips(ports.Field("Port_ID").ToLong())) {
      return true;
    }
    std::string host = name.ToText();
    std::string port_num = number.ToText();
    std::string port_id = ports.Field("Port_ID").ToText();
    const std::string port_type = ports.Field("Port_Type").ToTextOrEmpty();
    auto check_row = checks.empty() ? checks.end() : checks.find(port_id);
    if (platform::UCase(port_type) == "ICMP") {
      lists.PingList.push_back({std::move(host), std::move(port_id)});
      ++ping_count;
    } else if (check_row != checks.end()) {
      std::string reason;
      std::optional<shared::PortCheck> check = shared::ParsePortCheck(check_row->second, &reason);
      if (check) {
        lists.AppList.push_back(
            {std::move(host), std::move(port_num), std::move(port_id), std::move(*check)});
        ++port_count;
      } else {
        rt.WriteLog("Port " + port_id + " of " + host + " not checked: " + reason + ".",
                    shared::kEventWarning, 0, device_id, ports.Field("Port_ID").ToLong());
      }
    } else {
      lists.PortList.push_back({std::move(host), std::move(port_num), std::move(port_id)});
      ++port_count;
    }
    return true;
  };
  if (ctx_.StatusWork == DatabaseWork::kSetBased) {
    // Every device and its ports in one read, in the order of the device-by-device reads:
    // devices by name, a device's ports as stored (the ids are SQLite's row keys; on a
    // server they keep the order fixed where rows move). A device without ports still
    // belongs to the check.
    platform::Recordset ports;
    ports.Open(
        "SELECT tblDevices.Device_ID, tblDevices.Device_Name, tblPortMain.Port_Num, "
        "tblPortMain.Port_ID, tblPortMain.Port_Type FROM tblDevices LEFT JOIN tblPortMain ON "
        "tblPortMain.Device_ID = tblDevices.Device_ID WHERE tblDevices.Device_Icon <> 12" +
            in_groups +
            " ORDER BY tblDevices.Device_Name, tblDevices.Device_ID, tblPortMain.Port_ID",
        rt.Db(), platform::CursorType::kForwardOnly, platform::LockType::kUnspecified, groups);
    rt.CheckDbErrors();
    std::optional<int32_t> device;
    bool passed_over = false;
    while (!ports.Eof()) {
      const int32_t device_id = ports.Field(0).ToLong();
      if (device != device_id) {
        device = device_id;
        passed_over = false;
        if (ctx_.CheckDevices) ctx_.CheckDevices->insert(device_id);
      }
      if (!passed_over && !ports.Field(3).IsNull()) passed_over = !take(ports, device_id);
      ports.MoveNext();
    }
    ports.Close();
    return lists;
  }
  platform::Recordset devices;
  devices.Open("SELECT tblDevices.Device_ID FROM tblDevices WHERE tblDevices.Device_Icon <> 12" +
                   in_groups + " ORDER BY tblDevices.Device_Name, tblDevices.Device_ID",
               rt.Db(), platform::CursorType::kForwardOnly, platform::LockType::kUnspecified,
               groups);
  rt.CheckDbErrors();
  while (!devices.Eof()) {
    const int32_t device_id = devices.Field("Device_ID").ToLong();
    if (ctx_.CheckDevices) ctx_.CheckDevices->insert(device_id);
    // The device id travels bound, as every value does: one statement text for every
    // device, which the connection prepares once.
    platform::Recordset ports;
    ports.Open(
        "SELECT tblDevices.Device_ID, tblDevices.Device_Name, tblPortMain.Device_ID, "
        "tblPortMain.Port_Num, tblPortMain.Port_ID, tblPortMain.Port_Type "
        "FROM tblPortMain INNER JOIN tblDevices ON tblPortMain.Device_ID = tblDevices.Device_ID "
        "WHERE tblPortMain.Device_ID = ? ORDER BY tblPortMain.Device_ID, tblPortMain.Port_ID",
        rt.Db(), platform::CursorType::kForwardOnly, platform::LockType::kUnspecified,
        {platform::Variant(device_id)});
    rt.CheckDbErrors();
    while (!ports.Eof()) {
      if (!take(ports, device_id)) break;
      ports.MoveNext();
    }
    ports.Close();
    devices.MoveNext();
  }
  devices.Close();
  return lists;
}

void Sweep::LoadControls() {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "LoadControls", [&] {
    rt.Trace(5, "Entered LoadControls Sub.");
    const Instances n = AffordableInstances();
    app_parallel_ = n.port;
    DPingCtl1.Grow(n.ping);
    Winsock1.Grow(n.port);
    PortTimer.Grow(n.port);
    PingSlots.resize(static_cast<size_t>(DPingCtl1.Size()));
    ping_generation_.resize(PingSlots.size());
    ping_holds_.resize(PingSlots.size());
    ping_places_ = std::min(n.ping, Wanted(ctx_.props.Ping_Parallel));
    ping_hold_ms_ = HoldsPings(ctx_.props) ? ctx_.props.Ping_Hold : 0;
    PortSlots.resize(static_cast<size_t>(Winsock1.Size()));
    PortStartTicks.resize(static_cast<size_t>(Winsock1.Size()));
    // After a sweep that ended early the instances are still there: the first load fails,
    // the rest are skipped, and the sweep goes on with what exists.
    for (int16_t i = 1; i < n.port; ++i) {
      Winsock1.Load(i, [&] { return NewSocket(i); });
      PortTimer.Load(i, [&] { return NewPortTimer(i); });
    }
    for (int16_t i = 1; i < n.ping; ++i) DPingCtl1.Load(i, [&] { return NewPing(i); });
  });
}

Sweep::Instances Sweep::AffordableInstances() {
  const Properties& p = ctx_.props;
  const Instances wanted{Wanted(p.Ping_Parallel), Wanted(p.Port_Parallel)};
  // Jobs waiting aside need instances of their own beyond the places.
  const int16_t ping_jobs =
      HoldsPings(p) ? Wanted(static_cast<int32_t>(wanted.ping) * kPingJobsPerPlace) : wanted.ping;
  const int64_t needed = std::max(kDescriptorsPerPing * ping_jobs + kIcmpSockets,
                                  kDescriptorsPerPort * wanted.port + kIcmpSockets);
  const int64_t room =
      factory_->FreeDescriptors(needed + kDescriptorReserve) - kDescriptorReserve - kIcmpSockets;
  const Instances used{
      static_cast<int16_t>(std::clamp<int64_t>(room / kDescriptorsPerPing, 1, ping_jobs)),
      static_cast<int16_t>(std::clamp<int64_t>(room / kDescriptorsPerPort, 1, wanted.port))};
  // One notice per cut: a limit that stays as it is is not news at every check.
  auto notice = [&](const char* property, int16_t want, int16_t use, const char* what,
                    std::array<int32_t, 2>& noticed) {
    if (use >= want) {
      noticed = {0, 0};
      return;
    }
    if (noticed == std::array<int32_t, 2>{want, use}) return;
    noticed = {want, use};
    ctx_.rt().LogEvent(std::string(property) + " is " + Str(static_cast<int32_t>(want)) +
                           ", but the process's open-file limit leaves room for " +
                           Str(static_cast<int32_t>(use)) + " " + what +
                           " at once; the checks use " + Str(static_cast<int32_t>(use)) +
                           " until the limit (ulimit -n, LimitNOFILE=) is raised.",
                       platform::kLogWarning);
  };
  notice("Ping_Parallel", wanted.ping, std::min(used.ping, wanted.ping), "ICMP hosts",
         ping_cut_noticed_);
  notice("Port_Parallel", wanted.port, used.port, "connection attempts", port_cut_noticed_);
  return used;
}

void Sweep::UnloadControls() {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "UnloadControls", [&] {
    rt.Trace(5, "Entered UnloadControls Sub.");
    for (int16_t i = 1; i < Winsock1.Size(); ++i) {
      if (!Winsock1.IsLoaded(i)) continue;
      Winsock1(i).Close();
      Winsock1.Unload(i);
    }
    for (int16_t i = 1; i < PortTimer.Size(); ++i) {
      if (!PortTimer.IsLoaded(i)) continue;
      PortTimer(i).SetEnabled(false);
      PortTimer.Unload(i);
      // An attempt armed but never started (a Port_Num that is not a port number) is
      // freed by its time-out only; with the timer gone, its slot is freed here, or the
      // slot would stay taken for the life of the control.
      PortSlots[static_cast<size_t>(i)][1].clear();
      PortStartTicks[static_cast<size_t>(i)] = 0;
    }
    for (int16_t i = 1; i < DPingCtl1.Size(); ++i) {
      if (!DPingCtl1.IsLoaded(i)) continue;
      DPingCtl1(i).Stop();
      DPingCtl1.Unload(i);
      PingSlots[static_cast<size_t>(i)] = {};
    }
  });
}

void Sweep::AppendRow(ResultTable& table, int32_t& count, ResultRow row) {
  table.resize(static_cast<size_t>(count) + 1);
  table[static_cast<size_t>(count)] = std::move(row);
  ++count;
}

Sweep::PingSlot& Sweep::PingSlotAt(int16_t index) {
  if (index < 0 || static_cast<size_t>(index) >= PingSlots.size()) {
    platform::RaiseError(platform::kErrSubscriptOutOfRange);
  }
  return PingSlots[static_cast<size_t>(index)];
}

Sweep::PortSlot& Sweep::PortSlotAt(int16_t index) {
  if (index < 0 || static_cast<size_t>(index) >= PortSlots.size()) {
    platform::RaiseError(platform::kErrSubscriptOutOfRange);
  }
  return PortSlots[static_cast<size_t>(index)];
}

int32_t& Sweep::PortStartTickAt(int16_t index) {
  if (index < 0 || static_cast<size_t>(index) >= PortStartTicks.size()) {
    platform::RaiseError(platform::kErrSubscriptOutOfRange);
  }
  return PortStartTicks[static_cast<size_t>(index)];
}

}  // namespace monitor
