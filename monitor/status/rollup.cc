// Closing a check: the failure and recovery events first, then device icons from their
// ports' modes and group icons from their devices' icons.
#include <cstdint>
#include <string>
#include <vector>

#include "monitor/status/reachability.h"
#include "monitor/status/row_batch.h"
#include "monitor/status/status_accounting.h"
#include "platform/base/variant.h"
#include "platform/database/database.h"
#include "shared/group_list.h"

namespace monitor {
namespace {

using platform::Int32;
using platform::Variant;

// The roll-up statements, each run once per device or group with its id bound: a fixed set
// of texts that the connection prepares once.
//
// A device gets icon and text when one of its status rows has a mode matching the
// condition. Devices with icon 12 are kept out of monitoring and keep whatever the front
// end gave them. Later statements override earlier ones: failed over back up over healthy.
// A row that already holds the icon and text is left as it is rather than written again
// with the same values: the outcome is the same, and a check over many devices whose ports
// all agree (all healthy, say) rewrites none of them instead of every one.
#define WC_DEVICE_RULE_BODY(icon, condition)                                 \
  "tblDevices.Device_Icon <> 12 AND NOT (tblDevices.Device_Icon = " icon     \
  " AND tblDevices.Device_Status IS NOT DISTINCT FROM ?) "                   \
  "AND EXISTS (SELECT 1 FROM tblPortStatus WHERE tblPortStatus.Device_ID = " \
  "tblDevices.Device_ID AND " condition ")"
#define WC_DEVICE_RULE(icon, condition)       \
  "UPDATE tblDevices SET Device_Icon = " icon \
  ", Device_Status = ? WHERE tblDevices.Device_ID = ? AND " WC_DEVICE_RULE_BODY(icon, condition)
// The same rule for every device at once; the group condition is appended.
#define WC_DEVICE_SET_RULE(icon, condition)   \
  "UPDATE tblDevices SET Device_Icon = " icon \
  ", Device_Status = ? WHERE " WC_DEVICE_RULE_BODY(icon, condition)
struct DeviceRule {
  const char* sql;
  const char* set_sql;
  const char* status;
};
constexpr DeviceRule kDeviceRules[] = {
    {WC_DEVICE_RULE("2", "tblPortStatus.Port_Mode = 0"),
     WC_DEVICE_SET_RULE("2", "tblPortStatus.Port_Mode = 0"), "No Problems Detected"},
    {WC_DEVICE_RULE("3", "tblPortStatus.Port_Mode >= 1"),
     WC_DEVICE_SET_RULE("3", "tblPortStatus.Port_Mode >= 1"), "Recovered"},
    {WC_DEVICE_RULE("4", "tblPortStatus.Port_Mode = -1"),
     WC_DEVICE_SET_RULE("4", "tblPortStatus.Port_Mode = -1"), "Problems Detected"},
};
#undef WC_DEVICE_SET_RULE
#undef WC_DEVICE_RULE
#undef WC_DEVICE_RULE_BODY

// A group's icon from the icons of its devices, again in rising precedence, and again
// written only where it changes.
#define WC_GROUP_RULE(group_icon, device_icon)                                          \
  "UPDATE tblGroup SET Group_Icon = " group_icon                                        \
  " WHERE tblGroup.Group_ID = ? AND tblGroup.Group_Icon IS DISTINCT FROM " group_icon   \
  " AND EXISTS "                                                                        \
  "(SELECT 1 FROM tblDevices WHERE tblDevices.Group_ID = ? AND tblDevices.Device_Icon " \
  "= " device_icon ")"
constexpr const char* kGroupRules[] = {WC_GROUP_RULE("14", "2"), WC_GROUP_RULE("15", "3"),
                                       WC_GROUP_RULE("16", "4")};
#undef WC_GROUP_RULE
// The same for every group at once; the group condition is appended.
#define WC_GROUP_SET_RULE(group_icon, device_icon)                                           \
  "UPDATE tblGroup SET Group_Icon = " group_icon                                             \
  " WHERE tblGroup.Group_Icon IS DISTINCT FROM " group_icon                                  \
  " AND EXISTS (SELECT 1 FROM tblDevices WHERE tblDevices.Group_ID = tblGroup.Group_ID AND " \
  "tblDevices.Device_Icon = " device_icon ")"
constexpr const char* kGroupSetRules[] = {
    WC_GROUP_SET_RULE("14", "2"), WC_GROUP_SET_RULE("15", "3"), WC_GROUP_SET_RULE("16", "4")};
#undef WC_GROUP_SET_RULE

// True when a row of `table` is in the groups (all rows without a list).
bool AnyInGroups(shared::Runtime& rt, const std::string& table, const char* column,
                 const char* group_column, const std::vector<int32_t>& groups) {
  std::vector<Variant> params;
  platform::Recordset rs;
  rs.Open("SELECT " + table + "." + column + " FROM " + table +
              shared::GroupCondition(" WHERE", group_column, groups, params) + " LIMIT 1",
          rt.Db(), platform::CursorType::kForwardOnly, platform::LockType::kUnspecified, params);
  rt.CheckDbErrors();
  const bool any = !rs.Eof();
  rs.Close();
  return any;
}

// The whole-number identifiers `column` of `table`, ordered by `order_by`, counted with a
// 32-bit counter; with a list of groups, only the rows whose `group_column` is one of them.
std::vector<int32_t> ReadIds(shared::Runtime& rt, const std::string& table, const char* column,
                             const char* group_column, const std::vector<int32_t>& groups,
                             const char* order_by) {
  std::vector<int32_t> ids;
  std::vector<Variant> params;
  const std::string sql = "SELECT " + table + "." + column + " FROM " + table +
                          shared::GroupCondition(" WHERE", group_column, groups, params) +
                          " ORDER BY " + order_by;
  platform::Recordset rs;
  rs.Open(sql, rt.Db(), platform::CursorType::kForwardOnly, platform::LockType::kUnspecified,
          params);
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
    // Which devices are held unreachable, before the events it changes.
    Reachability(ctx_).CheckReachability();
    // Every event of the check is written before any icon changes.
    const TextList failed = GetFailedDevices();
    const TextList recovered = GetRecoveredDevices();
    RecordToLog(failed, recovered);

    // Only this host's groups and their devices: another host rolls up its own.
    const std::vector<int32_t>& mine = ctx_.props.MonitorGroupIds;
    if (ctx_.StatusWork == DatabaseWork::kSetBased) {
      if (!AnyInGroups(rt, "tblDevices", "Device_ID", "tblDevices.Group_ID", mine)) return;
      RollUpInSets(mine);
      return;
    }
    const std::vector<int32_t> devices =
        ReadIds(rt, "tblDevices", "Device_ID", "tblDevices.Group_ID", mine, "tblDevices.Group_ID");
    if (devices.empty()) return;
    RollUpDevices(devices);

    const std::vector<int32_t> groups =
        ReadIds(rt, "tblGroup", "Group_ID", "tblGroup.Group_ID", mine, "tblGroup.Group_ID");
    if (groups.empty()) return;
    RollUpGroups(groups);
  });
}

// Errors propagate to Process_Results, which stops the roll-up where it failed.
void StatusAccounting::RollUpDevices(const std::vector<int32_t>& devices) {
  shared::Runtime& rt = ctx_.rt();
  const Int32 count = Int32::From(static_cast<int64_t>(devices.size()));
  RowBatch batch(rt, ctx_.loop(), "Process_Results");
  for (Int32 i = 0; i < count; ++i) {
    // The roll-up's one yield, so that the host stays responsive over many devices.
    ctx_.loop().DoEvents();
    batch.Row();
    const Variant id(devices[static_cast<size_t>(i.value())]);
    for (const DeviceRule& rule : kDeviceRules) {
      rt.Db().Execute(rule.sql, {Variant(rule.status), id, Variant(rule.status)});
      rt.CheckDbErrors();
    }
  }
  batch.Commit();
}

// Each rule a statement over all devices, then over all groups: a device's rules still run
// in rising precedence, and a group's after every device has its icon.
void StatusAccounting::RollUpInSets(const std::vector<int32_t>& groups) {
  shared::Runtime& rt = ctx_.rt();
  ctx_.loop().DoEvents();
  RowBatch batch(rt, ctx_.loop(), "Process_Results", /*rows=*/1);
  batch.Row();
  for (const DeviceRule& rule : kDeviceRules) {
    std::vector<Variant> params{Variant(rule.status), Variant(rule.status)};
    rt.Db().Execute(
        rule.set_sql + shared::GroupCondition(" AND", "tblDevices.Group_ID", groups, params),
        params);
    rt.CheckDbErrors();
  }
  batch.Row();
  for (const char* sql : kGroupSetRules) {
    std::vector<Variant> params;
    rt.Db().Execute(sql + shared::GroupCondition(" AND", "tblGroup.Group_ID", groups, params),
                    params);
    rt.CheckDbErrors();
  }
  batch.Commit();
}

void StatusAccounting::RollUpGroups(const std::vector<int32_t>& groups) {
  shared::Runtime& rt = ctx_.rt();
  const Int32 count = Int32::From(static_cast<int64_t>(groups.size()));
  RowBatch batch(rt, ctx_.loop(), "Process_Results");
  for (Int32 i = 0; i < count; ++i) {
    batch.Row();
    const Variant id(groups[static_cast<size_t>(i.value())]);
    for (const char* sql : kGroupRules) {
      rt.Db().Execute(sql, {id, id});
      rt.CheckDbErrors();
    }
  }
  batch.Commit();
}

}  // namespace monitor
