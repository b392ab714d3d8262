// The announcements of flapping: when a port starts flapping, a Warning event and a mail
// through its failure template with the reason "flapping"; when it stops, an Information
// event and a mail of its current state (the failure template with its error while it
// fails, else the recovery template). A stop mail of a failed port stands for its failure
// mail, so its recovery is mailed again.
//
// The status update records a start or stop as owed in tblPortFlap.Flap_Announce; the mark
// is cleared once the event and the mail are written, so a check cut short leaves them to
// the next one (and a crash between the two writes and the clearing repeats them once).
#include <string>
#include <vector>

#include "monitor/notify/mail_queueing.h"
#include "monitor/status/flapping.h"
#include "platform/base/variant.h"
#include "platform/database/database.h"
#include "shared/port_head.h"

namespace monitor {

using platform::Variant;

void MailQueueing::AnnounceFlapping() {
  shared::Runtime& rt = ctx_.rt();
  struct Owed {
    int32_t port_id;
    bool started;
    double percent;
  };
  std::vector<Owed> owed;
  shared::Guard(rt, "AnnounceFlapping", [&] {
    if (!rt.Db().HasColumn("tblPortFlap", "Flap_Announce")) return;
    if (ctx_.props.Flap_High <= 0) {
      // Flapping switched off: no port flaps any more, and nothing of it is announced.
      rt.Db().Execute(
          "UPDATE tblPortFlap SET Flap_State = 0, Flap_Announce = 0"
          " WHERE Flap_State <> 0 OR Flap_Announce <> 0");
      rt.CheckDbErrors();
      return;
    }
    platform::Recordset rs;
    rs.Open(
        "SELECT tblPortFlap.Port_ID AS Port_ID, Flap_Announce, Flap_Results,"
        " tblPortMain.Device_ID AS Device_ID FROM tblPortFlap INNER JOIN tblPortMain ON"
        " tblPortMain.Port_ID = tblPortFlap.Port_ID WHERE Flap_Announce <> 0",
        rt.Db(), platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
    rt.CheckDbErrors();
    for (; !rs.Eof(); rs.MoveNext()) {
      // With a list of groups, only the ports this check probed.
      if (ctx_.CheckDevices && !ctx_.CheckDevices->contains(rs.Field("Device_ID").ToLong())) {
        continue;
      }
      owed.push_back({rs.Field("Port_ID").ToLong(),
                      rs.Field("Flap_Announce").ToLong() == kFlapStartOwed,
                      FlapPercent(rs.Field("Flap_Results").ToTextOrEmpty())});
    }
    rs.Close();
  });
  for (const Owed& change : owed) {
    shared::Guard(rt, "AnnounceFlapping", [&] {
      platform::Recordset rs;
      rs.Open(
          "SELECT tblGroup.Group_Label AS Group_Label, tblDevices.Device_Name AS Device_Name,"
          " tblDevices.Device_Alias AS Device_Alias,"
          " tblDevices.MSAgent_Referr_Device AS MSAgent_Referr_Device,"
          " tblPortMain.Port_Num AS Port_Num, tblPortStatus.Port_Last_Error AS Port_Last_Error,"
          " tblPortMain.Email_Template_ID AS Email_Template_ID,"
          " tblPortMain.Port_Email_Notify AS Port_Email_Notify,"
          " tblPortStatus.Port_Mode AS Port_Mode, tblDevices.Device_ID AS Device_ID,"
          " COALESCE(tblGroup.Group_ID, tblDevices.Group_ID, 0) AS Group_ID"
          " FROM ((tblDevices LEFT JOIN tblGroup ON tblGroup.Group_ID = tblDevices.Group_ID)"
          " INNER JOIN tblPortMain ON tblDevices.Device_ID = tblPortMain.Device_ID)"
          " INNER JOIN tblPortStatus ON tblPortMain.Port_ID = tblPortStatus.Port_ID"
          " WHERE tblPortMain.Port_ID = ?",
          rt.Db(), platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
          {Variant(change.port_id)});
      rt.CheckDbErrors();
      if (rs.Eof()) {
        rs.Close();
        ForgetFlapAnnouncement(change.port_id);
        return;
      }
      const std::string group = rs.Field("Group_Label").ToTextOrEmpty();
      const std::string device = status_.GetDeviceAlias(rs.Field("Device_Name").ToText(),
                                                        rs.Field("Device_Alias").ToTextOrEmpty(),
                                                        rs.Field("MSAgent_Referr_Device").ToBool());
      const std::string port = rs.Field("Port_Num").ToText();
      const std::string error = rs.Field("Port_Last_Error").ToTextOrEmpty();
      const std::string template_id = rs.Field("Email_Template_ID").ToTextOrEmpty();
      const bool notify =
          rs.Field("Port_Email_Notify").IsNumeric() && rs.Field("Port_Email_Notify").ToLong() != 0;
      const bool failed = rs.Field("Port_Mode").ToLong() < 0;
      const int32_t device_id = rs.Field("Device_ID").ToLong();
      const int32_t group_id = rs.Field("Group_ID").ToLong();
      rs.Close();

      const std::string head = shared::PortHead(group, device, port);
      const std::string percent = FlapPercentText(change.percent);
      rt.WriteLog(head + (change.started ? " is flapping (" : " stopped flapping (") + percent +
                      "% state change).",
                  change.started ? shared::kEventWarning : shared::kEventInformation, group_id,
                  device_id, change.port_id);
      if (ctx_.props.SendOnActivity == 0 || !notify) {
        ForgetFlapAnnouncement(change.port_id);
        return;
      }
      const std::string id = std::to_string(change.port_id);
      if (change.started || failed) {
        QueueList({{group, device, port, change.started ? std::string("flapping") : error,
                    template_id, id}},
                  /*failure=*/true);
      } else {
        QueueList({{group, device, port, template_id, id}}, /*failure=*/false);
      }
      if (!change.started && failed && owed_kept_) {
        rt.Db().Execute(
            "UPDATE tblPortStatus SET Port_Announce = Port_Announce & ? WHERE Port_ID = ?",
            {Variant(~kFailureMailHeld), Variant(change.port_id)});
        rt.CheckDbErrors();
      }
      ForgetFlapAnnouncement(change.port_id);
    });
  }
}

void MailQueueing::ForgetFlapAnnouncement(int32_t port_id) {
  shared::Runtime& rt = ctx_.rt();
  rt.Db().Execute("UPDATE tblPortFlap SET Flap_Announce = 0 WHERE Port_ID = ?", {Variant(port_id)});
  rt.CheckDbErrors();
}

}  // namespace monitor
