// Closing a check: the failure and recovery events first, then device icons from their
// ports' modes and group icons from their devices' icons.
#include <cstdint>
#include <string>
#include <vector>

#include "monitor/status/status_accounting.h"
#include "platform/database/database.h"
#include "platform/base/variant.h"

namespace monitor {
namespace {

using platform::Int32;
using platform::Str;
using platform::Variant;

// One roll-up statement: a device gets icon and text when one of its status rows has a
// mode matching the condition. Devices with icon 12 are kept out of monitoring and keep
// whatever the front end gave them.
struct DeviceRule {
  int32_t icon;
  const char* status;
  const char* mode_condition;
};

// Later rules override earlier ones: failed over back up over healthy.
constexpr DeviceRule kDeviceRules[] = {
    {2, "No Problems Detected", "tblPortStatus.Port_Mode = 0"},
    {3, "Recovered", "tblPortStatus.Port_Mode >= 1"},
    {4, "Problems Detected", "tblPortStatus.Port_Mode = -1"},
};

// A group's icon from the icons of its devices, again in rising precedence.
struct GroupRule {
  int32_t group_icon;
  int32_t device_icon;
};
constexpr GroupRule kGroupRules[] = {{14, 2}, {15, 3}, {16, 4}};

// The whole-number identifiers of a query's single column, counted with a 32-bit counter.
std::vector<int32_t> ReadIds(shared::Runtime& rt, const std::string& sql, const char* column) {
  std::vector<int32_t> ids;
  platform::Recordset rs;
  rs.Open(sql, rt.Db());
  rt.CheckDbErrors();
  Int32 count;
  while (!rs.Eof()) {
    const int32_t id = rs.Field(column).ToLong();
    ++count;
    ids.push_back(id);
    rs.MoveNext();
  }
  rs.Close();
  return ids;
}

}  // namespace

void StatusAccounting::Monitor_Finish() {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "Monitor_Finish", [&] {
    rt.Trace(5, "Entered Monitor_Finish Sub.");
    Process_Results();
    ctx_.RaiseCheckComplete();
    ctx_.RaiseCheckStatus("");
    ctx_.CheckInProgress = false;
  });
}

void StatusAccounting::Process_Results() {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "Process_Results", [&] {
    rt.Trace(5, "Entered Process_Results Sub.");
    // Every event of the check is written before any icon changes.
    const TextList failed = GetFailedDevices();
    const TextList recovered = GetRecoveredDevices();
    RecordToLog(failed, recovered);

    const std::vector<int32_t> devices = ReadIds(
        rt, "SELECT tblDevices.Device_ID FROM tblDevices ORDER BY tblDevices.Group_ID",
        "Device_ID");
    if (devices.empty()) return;
    RollUpDevices(devices);

    const std::vector<int32_t> groups =
        ReadIds(rt, "SELECT tblGroup.Group_ID FROM tblGroup ORDER BY tblGroup.Group_ID", "Group_ID");
    if (groups.empty()) return;
    RollUpGroups(groups);
  });
}

// Errors propagate to Process_Results, which stops the roll-up where it failed.
void StatusAccounting::RollUpDevices(const std::vector<int32_t>& devices) {
  shared::Runtime& rt = ctx_.rt();
  const Int32 count = Int32::From(static_cast<int64_t>(devices.size()));
  for (Int32 i = 0; i < count; ++i) {
    // The roll-up's one yield, so that the host stays responsive over many devices.
    ctx_.loop().DoEvents();
    const std::string id = Str(devices[static_cast<size_t>(i.value())]);
    for (const DeviceRule& rule : kDeviceRules) {
      rt.Db().Execute("UPDATE tblDevices SET Device_Icon = " + Str(rule.icon) +
                          ", Device_Status = ? WHERE tblDevices.Device_ID = " + id +
                          " AND tblDevices.Device_Icon <> 12 AND EXISTS (SELECT 1 FROM "
                          "tblPortStatus WHERE tblPortStatus.Device_ID = tblDevices.Device_ID "
                          "AND " +
                          rule.mode_condition + ")",
                      {Variant(rule.status)});
      rt.CheckDbErrors();
    }
  }
}

void StatusAccounting::RollUpGroups(const std::vector<int32_t>& groups) {
  shared::Runtime& rt = ctx_.rt();
  const Int32 count = Int32::From(static_cast<int64_t>(groups.size()));
  for (Int32 i = 0; i < count; ++i) {
    const std::string id = Str(groups[static_cast<size_t>(i.value())]);
    for (const GroupRule& rule : kGroupRules) {
      rt.Db().Execute("UPDATE tblGroup SET Group_Icon = " + Str(rule.group_icon) +
                      " WHERE tblGroup.Group_ID = " + id +
                      " AND EXISTS (SELECT 1 FROM tblDevices WHERE tblDevices.Group_ID = " + id +
                      " AND tblDevices.Device_Icon = " + Str(rule.device_icon) + ")");
      rt.CheckDbErrors();
    }
  }
}

}  // namespace monitor
