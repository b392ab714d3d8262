// The Failure and Recovered events of a check and the display name of a device.
//
// A port is reported in the check in which the status update left its flag at -1 (failed)
// or 1 (back up). The update also records the event as owed in Port_Announce, and writing
// the event clears that in the event's own transaction, so an event whose check was cut
// short is written by the next close, where the flag has moved on (status_accounting.h).
// A database without the column is reported from the flags alone.
#include <algorithm>
#include <string>
#include <vector>

#include "monitor/status/reachability.h"
#include "monitor/status/row_batch.h"
#include "monitor/status/status_accounting.h"
#include "platform/base/variant.h"
#include "platform/database/database.h"

namespace monitor {
namespace {

using platform::Int32;
using platform::Variant;

// The group is joined from the device's side: a device whose group row is missing (or that
// names no group) is still reported, with an empty label, as a Null Group_Label reads.
constexpr const char* kEventListFrom =
    " FROM ((tblDevices LEFT JOIN tblGroup ON tblGroup.Group_ID = tblDevices.Group_ID)"
    " INNER JOIN tblPortMain ON tblDevices.Device_ID = tblPortMain.Device_ID)"
    " INNER JOIN tblPortStatus ON tblPortMain.Port_ID = tblPortStatus.Port_ID";

// Such a device's events carry the group id it names, or 0 when it names none.
constexpr const char* kGroupIdColumn = "COALESCE(tblGroup.Group_ID, tblDevices.Group_ID, 0)";

// Field positions of a failure row; a recovery row is the same without the reason.
enum FailureField { kLabel, kName, kPort, kReason, kGroupId, kDeviceId, kPortId };
enum RecoveryField { kRecLabel, kRecName, kRecPort, kRecGroupId, kRecDeviceId, kRecPortId };

std::string FailureText(const std::vector<std::string>& row) {
  const std::string head = row[kLabel] + " - " + row[kName];
  if (Variant(row[kPort]).ToDouble() == 0) {
    return head + " ICMP Ping " + " because " + row[kReason] + ".";
  }
  return head + " port " + row[kPort] + " because " + row[kReason] + ".";
}

std::string RecoveryText(const std::vector<std::string>& row) {
  const std::string head = row[kRecLabel] + " - " + row[kRecName];
  if (Variant(row[kRecPort]).ToDouble() == 0) return head + " ICMP Ping.";
  return head + " port " + row[kRecPort] + ".";
}

}  // namespace

std::string StatusAccounting::GetDeviceAlias(const std::string& device_name,
                                             const std::string& alias, bool refer_by_name) {
  std::string result;
  shared::Guard(ctx_.rt(), "GetDeviceAlias", [&] {
    ctx_.rt().Trace(10, "Entered GetDeviceAlias Sub.");
    result = refer_by_name || alias.empty() ? device_name : alias;
  });
  return result;
}

StatusAccounting::TextList StatusAccounting::GetFailedDevices() {
  return ReadEventList("GetFailedDevices", true);
}

StatusAccounting::TextList StatusAccounting::GetRecoveredDevices() {
  return ReadEventList("GetRecoveredDevices", false);
}

StatusAccounting::TextList StatusAccounting::ReadEventList(const char* name, bool failed) {
  shared::Runtime& rt = ctx_.rt();
  TextList result;
  shared::Guard(rt, name, [&] {
    rt.Trace(5, [&] { return std::string("Entered ") + name + " Sub."; });
    const std::string sql =
        std::string(
            "SELECT tblGroup.Group_Label, tblDevices.Device_Name, tblDevices.Device_Alias,"
            " tblDevices.MSAgent_Referr_Device, tblPortMain.Port_Num,") +
        (failed ? " tblPortStatus.Port_Last_Error, " + std::string(kGroupIdColumn) +
                      " AS GroupID, tblPortMain.Device_ID AS DeviceID,"
                : " " + std::string(kGroupIdColumn) +
                      " AS GroupID, tblDevices.Device_ID AS DeviceID,") +
        " tblPortMain.Port_ID AS PortID" + kEventListFrom +
        (failed ? " WHERE ((tblPortStatus.Port_Mode = -1 AND tblPortStatus.Port_Icon_Flag = -1)"
                : " WHERE ((tblPortStatus.Port_Mode >= 1 AND tblPortStatus.Port_Icon_Flag = 1)") +
        // The ports of an earlier check whose close never came; the first term lets the
        // index of owed rows answer.
        (!KeepsAnnouncements(rt) ? std::string(")")
         : failed                ? std::string(" OR (tblPortStatus.Port_Announce <> 0"
                                                              " AND (tblPortStatus.Port_Announce & 1) <> 0))")
                                 : std::string(" OR (tblPortStatus.Port_Announce <> 0"
                                                              " AND (tblPortStatus.Port_Announce & 2) <> 0))")) +
        " AND tblPortStatus.Port_Icon <> 13" +
        (KeepsAnnouncements(rt) ? kNotHeldBehindParent : "") +
        // A device taken out of monitoring is no longer probed, so its ports' flags never
        // move on: without this they would be reported again at every check.
        " AND tblDevices.Device_Icon <> 12"
        // By port, so that the events come in the same order however the status rows were
        // last written: a server keeps rows where their latest update put them.
        " ORDER BY tblPortStatus.Port_ID, tblPortStatus.rowid";
    platform::Recordset rs;
    rs.Open(sql, rt.Db());
    rt.CheckDbErrors();
    // Built aside and handed over only when complete: a list that fails part-way is empty.
    TextList list;
    Int32 count;
    while (!rs.Eof()) {
      // With a list of groups, only the ports this check probed: another host reports the
      // ones its own check moved on, also of a device that changed group meanwhile.
      if (ctx_.CheckDevices && !ctx_.CheckDevices->contains(rs.Field("DeviceID").ToLong())) {
        rs.MoveNext();
        continue;
      }
      // A port in a skip window was not probed: its flags are the last check's.
      if (ctx_.Maintenance.Skips(rs.Field("PortID").ToLong())) {
        rs.MoveNext();
        continue;
      }
      TextRow row;
      row.push_back(rs.Field("Group_Label").ToTextOrEmpty());
      row.push_back(GetDeviceAlias(rs.Field("Device_Name").ToText(),
                                   rs.Field("Device_Alias").ToTextOrEmpty(),
                                   rs.Field("MSAgent_Referr_Device").ToBool()));
      row.push_back(rs.Field("Port_Num").ToText());
      if (failed) row.push_back(rs.Field("Port_Last_Error").ToText());
      row.push_back(rs.Field("GroupID").ToText());
      row.push_back(rs.Field("DeviceID").ToText());
      row.push_back(rs.Field("PortID").ToText());
      ++count;
      if (!list) list.emplace();
      list->push_back(std::move(row));
      rs.MoveNext();
    }
    result = std::move(list);
    rs.Close();
  });
  return result;
}

void StatusAccounting::RecordToLog(const TextList& failed, const TextList& recovered) {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "RecordToLog", [&] {
    rt.Trace(5, "Entered RecordToLog Sub.");
    const bool kept = KeepsAnnouncements(rt);
    if (kept) ForgetUnannounceable(kOwedFailureEvent | kOwedRecoveryEvent);
    if (ctx_.StatusWork == DatabaseWork::kSetBased) {
      RecordSetsToLog(failed, true, kept);
      RecordSetsToLog(recovered, false, kept);
      return;
    }
    RowBatch batch(rt, ctx_.loop(), "RecordToLog");
    // The event and the clearing of its mark share the batch's transaction; an event that
    // was not stored stays owed.
    auto announced = [&](int32_t port_id, int32_t owed) {
      if (kept) ClearOwed(rt, "RecordToLog", port_id, owed);
    };
    if (shared::IsArrayValid(failed)) {
      const Int32 count = Int32::From(static_cast<int64_t>(failed->size()));
      for (Int32 i = 0; i < count; ++i) {
        const TextRow& row = (*failed)[static_cast<size_t>(i.value())];
        batch.Row();
        const int32_t port_id = Variant(row[kPortId]).ToLong();
        if (rt.WriteLog(FailureText(row) + ctx_.Maintenance.EventSuffix(port_id),
                        shared::kEventFailure, Variant(row[kGroupId]).ToLong(),
                        Variant(row[kDeviceId]).ToLong(), port_id)) {
          announced(port_id, kOwedFailureEvent);
        }
      }
    }
    if (!shared::IsArrayValid(recovered)) return;
    const Int32 count = Int32::From(static_cast<int64_t>(recovered->size()));
    for (Int32 i = 0; i < count; ++i) {
      const TextRow& row = (*recovered)[static_cast<size_t>(i.value())];
      batch.Row();
      const int32_t port_id = Variant(row[kRecPortId]).ToLong();
      if (rt.WriteLog(RecoveryText(row) + ctx_.Maintenance.EventSuffix(port_id),
                      shared::kEventRecovered,
                      Variant(row[kRecGroupId]).ToLong(), Variant(row[kRecDeviceId]).ToLong(),
                      port_id)) {
        announced(port_id, kOwedRecoveryEvent);
      }
    }
  });
}

void StatusAccounting::RecordSetsToLog(const TextList& list, bool failed, bool kept) {
  shared::Runtime& rt = ctx_.rt();
  if (!shared::IsArrayValid(list)) return;
  // A set's events go in as one statement and their marks are cleared in one more, in the
  // set's transaction; a set whose events were not stored stays owed.
  constexpr size_t kEventsPerSet = 200;
  const int32_t owed = failed ? kOwedFailureEvent : kOwedRecoveryEvent;
  RowBatch batch(rt, ctx_.loop(), "RecordToLog", /*rows=*/1);
  for (size_t begin = 0; begin < list->size(); begin += kEventsPerSet) {
    const size_t end = std::min(begin + kEventsPerSet, list->size());
    std::vector<shared::Runtime::LoggedEvent> events;
    std::vector<Variant> clear{Variant(~owed)};
    for (size_t i = begin; i < end; ++i) {
      const TextRow& row = (*list)[i];
      const int32_t port_id = Variant(row[failed ? kPortId : kRecPortId]).ToLong();
      events.push_back(
          {(failed ? FailureText(row) : RecoveryText(row)) + ctx_.Maintenance.EventSuffix(port_id),
           failed ? shared::kEventFailure : shared::kEventRecovered,
           Variant(row[failed ? kGroupId : kRecGroupId]).ToLong(),
           Variant(row[failed ? kDeviceId : kRecDeviceId]).ToLong(), port_id});
      clear.emplace_back(port_id);
    }
    batch.Row();
    if (!rt.WriteLogs(events) || !kept) continue;
    shared::Guard(rt, "RecordToLog", [&] {
      std::string in = "(";
      for (size_t i = 1; i < clear.size(); ++i) in += i == 1 ? "?" : ", ?";
      rt.Db().Execute(
          "UPDATE tblPortStatus SET Port_Announce = Port_Announce & ? WHERE Port_ID IN " + in + ")",
          clear);
      rt.CheckDbErrors();
    });
  }
}

void StatusAccounting::ForgetUnannounceable(int32_t owed) {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "ForgetUnannounceable", [&] {
    // A port left alone by the monitor (icon 13) or of a device taken out of monitoring is
    // not announced, as it never was; what it was owed is dropped, or it would be announced
    // long after, once it is monitored again.
    rt.Db().Execute(
        "UPDATE tblPortStatus SET Port_Announce = Port_Announce & ? WHERE Port_Announce <> 0"
        " AND (Port_Announce & ?) <> 0 AND (Port_Icon = 13 OR Port_ID IN (SELECT"
        " tblPortMain.Port_ID FROM tblPortMain INNER JOIN tblDevices ON tblDevices.Device_ID ="
        " tblPortMain.Device_ID WHERE tblDevices.Device_Icon = 12))",
        {Variant(~owed), Variant(owed)});
    rt.CheckDbErrors();
  });
}

}  // namespace monitor
