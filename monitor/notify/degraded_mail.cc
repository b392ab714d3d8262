// The announcements of the degraded state (port_samples.cc): when a port becomes degraded,
// a Warning event "<group> - <device> port <port> is degraded: loss 40 %, median 212 ms."
// and, when the port sends mail, a mail through its failure template with that text as
// the reason; when it is normal again, an Information event "... is normal again: loss 0 %,
// median 3 ms." and a mail through its recovery template. Neither touches the port's
// failure and recovery announcements.
//
// The sample writer records the change as owed in tblPortDegraded.Degraded_Announce, in
// the transaction of the change; the mark is cleared once the event and the mail are
// written, so a check cut short leaves them to the next one (and a crash between the
// writes and the clearing repeats them once).
#include <string>
#include <vector>

#include "monitor/notify/mail_queueing.h"
#include "platform/base/variant.h"
#include "platform/database/database.h"
#include "shared/port_head.h"

namespace monitor {

using platform::Variant;

void MailQueueing::AnnounceDegraded() {
  shared::Runtime& rt = ctx_.rt();
  struct Owed {
    int32_t port_id;
    bool degraded;
    std::string figures;
  };
  std::vector<Owed> owed;
  shared::Guard(rt, "AnnounceDegraded", [&] {
    if (!rt.Db().HasColumn("tblPortDegraded", "Degraded_Announce")) return;
    // Samples switched off for a kind of port: those ports are no longer judged, so none
    // of them stays degraded, and nothing of them is announced.
    const bool icmp_off = ctx_.props.Ping_Samples < 2, tcp_off = ctx_.props.Port_Samples < 2;
    if (icmp_off || tcp_off) {
      const std::string kind = icmp_off && tcp_off ? ""
                               : icmp_off
                                   ? " WHERE upper(Port_Type) = 'ICMP'"
                                   : " WHERE Port_Type IS NULL OR upper(Port_Type) <> 'ICMP'";
      rt.Db().Execute(
          "UPDATE tblPortDegraded SET Degraded_State = 0, Degraded_Count = 0,"
          " Degraded_Announce = 0 WHERE (Degraded_State <> 0 OR Degraded_Announce"
          " <> 0) AND Port_ID IN (SELECT Port_ID FROM tblPortMain" +
          kind + ")");
      rt.CheckDbErrors();
    }
    platform::Recordset rs;
    rs.Open(
        "SELECT tblPortDegraded.Port_ID AS Port_ID, Degraded_Announce, Degraded_Reason,"
        " tblPortMain.Device_ID AS Device_ID FROM tblPortDegraded INNER JOIN tblPortMain ON"
        " tblPortMain.Port_ID = tblPortDegraded.Port_ID WHERE Degraded_Announce <> 0",
        rt.Db(), platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
    rt.CheckDbErrors();
    for (; !rs.Eof(); rs.MoveNext()) {
      // With a list of groups, only the ports this check probed.
      if (ctx_.CheckDevices && !ctx_.CheckDevices->contains(rs.Field("Device_ID").ToLong())) {
        continue;
      }
      owed.push_back({rs.Field("Port_ID").ToLong(),
                      rs.Field("Degraded_Announce").ToLong() == kDegradedOwed,
                      rs.Field("Degraded_Reason").ToTextOrEmpty()});
    }
    rs.Close();
  });
  auto forget = [&](int32_t port_id) {
    rt.Db().Execute("UPDATE tblPortDegraded SET Degraded_Announce = 0 WHERE Port_ID = ?",
                    {Variant(port_id)});
    rt.CheckDbErrors();
  };
  for (const Owed& change : owed) {
    shared::Guard(rt, "AnnounceDegraded", [&] {
      platform::Recordset rs;
      rs.Open(
          "SELECT tblGroup.Group_Label AS Group_Label, tblDevices.Device_Name AS Device_Name,"
          " tblDevices.Device_Alias AS Device_Alias,"
          " tblDevices.MSAgent_Referr_Device AS MSAgent_Referr_Device,"
          " tblPortMain.Port_Num AS Port_Num, tblPortMain.Email_Template_ID AS Email_Template_ID,"
          " tblPortMain.Port_Email_Notify AS Port_Email_Notify, tblDevices.Device_ID AS Device_ID,"
          " tblDevices.Device_Icon AS Device_Icon,"
          " COALESCE(tblGroup.Group_ID, tblDevices.Group_ID, 0) AS Group_ID"
          " FROM (tblDevices LEFT JOIN tblGroup ON tblGroup.Group_ID = tblDevices.Group_ID)"
          " INNER JOIN tblPortMain ON tblDevices.Device_ID = tblPortMain.Device_ID"
          " WHERE tblPortMain.Port_ID = ?",
          rt.Db(), platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
          {Variant(change.port_id)});
      rt.CheckDbErrors();
      // A port gone, or of a device taken out of monitoring, is not announced.
      if (rs.Eof() || rs.Field("Device_Icon").ToLong() == 12) {
        rs.Close();
        forget(change.port_id);
        return;
      }
      const std::string group = rs.Field("Group_Label").ToTextOrEmpty();
      const std::string device = status_.GetDeviceAlias(rs.Field("Device_Name").ToText(),
                                                        rs.Field("Device_Alias").ToTextOrEmpty(),
                                                        rs.Field("MSAgent_Referr_Device").ToBool());
      const std::string port = rs.Field("Port_Num").ToText();
      const std::string template_id = rs.Field("Email_Template_ID").ToTextOrEmpty();
      const bool notify =
          rs.Field("Port_Email_Notify").IsNumeric() && rs.Field("Port_Email_Notify").ToLong() != 0;
      const int32_t device_id = rs.Field("Device_ID").ToLong();
      const int32_t group_id = rs.Field("Group_ID").ToLong();
      rs.Close();

      const std::string text = shared::PortHead(group, device, port) +
                               (change.degraded ? " is degraded: " : " is normal again: ") +
                               change.figures + ".";
      rt.WriteLog(text, change.degraded ? shared::kEventWarning : shared::kEventInformation,
                  group_id, device_id, change.port_id);
      if (ctx_.props.SendOnActivity != 0 && notify) {
        // These mails are no failure or recovery of the port: its own marks stay as they
        // are, whatever the list's bookkeeping would clear.
        struct Restore {
          bool& flag;
          bool value;
          ~Restore() { flag = value; }
        } restore{owed_kept_, owed_kept_};
        owed_kept_ = false;
        const std::string id = std::to_string(change.port_id);
        if (change.degraded) {
          QueueList({{group, device, port, text, template_id, id}}, /*failure=*/true);
        } else {
          QueueList({{group, device, port, template_id, id}}, /*failure=*/false);
        }
      }
      forget(change.port_id);
    });
  }
}

}  // namespace monitor
