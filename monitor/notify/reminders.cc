// Reminders: while a port stays failed after its failure mail, the mail again every
// Renotify_Checks checks. The flag counts the failed checks down, and the failure mail went
// out where it stood at minus Failure_Count, so reminder k is due where it stands at minus
// (Failure_Count + k * Renotify_Checks): no state beyond the status row is needed. A port
// whose failure mail is still owed or was held back (Port_Announce), that a maintenance
// window holds, or that someone acknowledged (tblPortAck) gets none.
#include <cstdint>

#include "monitor/notify/mail_queueing.h"
#include "platform/base/variant.h"
#include "platform/database/database.h"

namespace monitor {
namespace {

constexpr const char* kReminderList =
    "SELECT tblGroup.Group_Label AS Group_Label, tblDevices.Device_Name AS Device_Name, "
    "tblDevices.Device_Alias AS Device_Alias, "
    "tblDevices.MSAgent_Referr_Device AS MSAgent_Referr_Device, "
    "tblPortMain.Port_Num AS Port_Num, tblPortStatus.Port_Last_Error AS Port_Last_Error, "
    "tblPortMain.Email_Template_ID AS Email_Template_ID, tblPortMain.Port_ID AS Port_ID, "
    "tblDevices.Device_ID AS Device_ID, tblPortStatus.Port_Icon_Flag AS Port_Icon_Flag "
    "FROM ((tblDevices LEFT JOIN tblGroup ON tblGroup.Group_ID = tblDevices.Group_ID) "
    "INNER JOIN tblPortMain ON tblDevices.Device_ID = tblPortMain.Device_ID) "
    "INNER JOIN tblPortStatus ON tblPortMain.Port_ID = tblPortStatus.Port_ID "
    "WHERE tblPortStatus.Port_Mode = -1 AND tblPortStatus.Port_Icon_Flag < ? "
    "AND tblPortStatus.Port_Icon <> 13 AND tblPortMain.Port_Email_Notify <> 0 "
    "AND tblDevices.Device_Icon <> 12";

}  // namespace

MailQueueing::TextList MailQueueing::GetReminderEmailDevices(std::vector<int32_t>* numbers) {
  shared::Runtime& rt = ctx_.rt();
  TextList result;
  numbers->clear();
  const int64_t every = ctx_.props.Renotify_Checks;
  const int64_t mailed_at = -static_cast<int64_t>(ctx_.props.Failure_Count);
  // A Failure_Count of 0 or less mails no failure, so there is nothing to remind of.
  if (every <= 0 || mailed_at >= 0 || mailed_at < INT32_MIN) return result;
  shared::Guard(rt, "GetReminderEmailDevices", [&] {
    rt.Trace(5, "Entered GetReminderEmailDevices Subroutine.");
    const bool owed_kept = KeepsAnnouncements(rt);
    const bool acks = rt.Db().HasColumn("tblPortAck", "Port_ID");
    const std::string sql =
        std::string(kReminderList) +
        (owed_kept ? " AND (tblPortStatus.Port_Announce & " +
                         std::to_string(kOwedFailureMail | kFailureMailHeld) + ") = 0"
                   : "") +
        (acks ? " AND tblPortMain.Port_ID NOT IN (SELECT Port_ID FROM tblPortAck WHERE Port_ID "
                "IS NOT NULL)"
              : "") +
        // By port, however the status rows were last written (mail_queueing.cc).
        " ORDER BY tblPortStatus.Port_ID, tblPortStatus.rowid";
    platform::Recordset rs;
    rs.Open(sql, rt.Db(), platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
            {platform::Variant(static_cast<int32_t>(mailed_at))});
    rt.CheckDbErrors();
    TextList list;
    std::vector<int32_t> found;
    while (!rs.Eof()) {
      const int32_t port_id = rs.Field("Port_ID").ToLong();
      const int64_t past = mailed_at - rs.Field("Port_Icon_Flag").ToLong();
      const bool due =
          past % every == 0 && !HeldBack(port_id, true) &&
          (!ctx_.CheckDevices || ctx_.CheckDevices->contains(rs.Field("Device_ID").ToLong()));
      if (due) {
        TextRow row;
        row.push_back(rs.Field("Group_Label").ToTextOrEmpty());
        row.push_back(status_.GetDeviceAlias(rs.Field("Device_Name").ToText(),
                                             rs.Field("Device_Alias").ToTextOrEmpty(),
                                             rs.Field("MSAgent_Referr_Device").ToBool()));
        row.push_back(rs.Field("Port_Num").ToText());
        row.push_back(rs.Field("Port_Last_Error").ToText());
        row.push_back(rs.Field("Email_Template_ID").ToText());
        row.push_back(rs.Field("Port_ID").ToText());
        if (!list) list.emplace();
        list->push_back(std::move(row));
        found.push_back(static_cast<int32_t>(past / every));
      }
      rs.MoveNext();
    }
    rs.Close();
    result = std::move(list);
    *numbers = std::move(found);
  });
  return result;
}

void MailQueueing::QueueReminders(const TextList& rows, const std::vector<int32_t>& numbers) {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "QueueReminders", [&] {
    if (ctx_.props.SendOnActivity == 0 || !shared::IsArrayValid(rows)) return;
    if (rows->size() != numbers.size()) return;
    QueueList(*rows, /*failure=*/true, &numbers);
  });
}

}  // namespace monitor
