/*
 * Removes the acknowledgements of ports that are no longer failed or whose end time has come, and
 * logs an event for each. One query finds them, their data and event text are copied into a list,
 * and after the recordset is closed each is deleted in a transaction of its own. An error that is
 * raised ends the pass; removals already committed stay.
 */
#include "monitor/notify/acknowledgements.h"

#include <string>
#include <vector>

#include "platform/base/variant.h"
#include "platform/database/database.h"

namespace monitor {

using platform::Variant;

void Acknowledgements::RemoveEnded() {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "Acknowledgements", [&] {
    // Without this column the query below could not run, so there is nothing to do.
    if (!rt.Db().HasColumn("tblPortAck", "Ack_Until")) return;
    const platform::DateTime now = ctx_.clock().LocalNow();
    struct Ended {
      int32_t port_id, device_id, group_id;
      std::string text;
    };
    // Collected first so that the table is not changed while the recordset is still reading it.
    std::vector<Ended> ended;
    platform::Recordset rs;
    // A port that is not failed (its mode 0 or above) has recovered; one whose row or
    // device is gone has nothing left to acknowledge.
    rs.Open(
        "SELECT tblPortAck.Port_ID AS Port_ID, tblPortAck.Ack_User AS Ack_User,"
        " tblPortAck.Ack_Until AS Ack_Until, tblPortStatus.Port_Mode AS Port_Mode,"
        " tblPortMain.Port_Num AS Port_Num, tblDevices.Device_ID AS Device_ID,"
        " tblDevices.Device_Name AS Device_Name, tblDevices.Device_Alias AS Device_Alias,"
        " tblDevices.MSAgent_Referr_Device AS Referr, tblDevices.Group_ID AS Group_ID,"
        " tblGroup.Group_Label AS Group_Label"
        " FROM (((tblPortAck INNER JOIN tblPortMain ON tblPortMain.Port_ID = tblPortAck.Port_ID)"
        " INNER JOIN tblPortStatus ON tblPortStatus.Port_ID = tblPortAck.Port_ID)"
        " INNER JOIN tblDevices ON tblDevices.Device_ID = tblPortMain.Device_ID)"
        " LEFT JOIN tblGroup ON tblGroup.Group_ID = tblDevices.Group_ID"
        " WHERE tblPortStatus.Port_Mode >= 0 OR (tblPortAck.Ack_Until IS NOT NULL AND"
        " tblPortAck.Ack_Until <= ?)",
        rt.Db(), platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
        {Variant(now)});
    rt.CheckDbErrors();
    while (!rs.Eof()) {
      const int32_t device_id = rs.Field("Device_ID").ToLong();
      // With a device list set, acknowledgements of devices outside it are left alone; without
      // one, every device counts.
      if (!ctx_.CheckDevices || ctx_.CheckDevices->contains(device_id)) {
        const std::string alias = rs.Field("Device_Alias").ToTextOrEmpty();
        const std::string device = rs.Field("Referr").ToBool() || alias.empty()
                                       ? rs.Field("Device_Name").ToTextOrEmpty()
                                       : alias;
        const std::string port = rs.Field("Port_Num").ToTextOrEmpty();
        // A row can meet both conditions. Recovery is looked at first, so a port in mode 0 whose
        // acknowledgement has also run out is reported as recovered.
        const bool recovered = rs.Field("Port_Mode").ToLong() >= 0;
        const std::string text =
            "Acknowledgement of " + rs.Field("Group_Label").ToTextOrEmpty() + " - " + device +
            (port == "0" ? std::string(" ICMP Ping") : " port " + port) + " by " +
            rs.Field("Ack_User").ToTextOrEmpty() + " removed: " +
            (recovered ? "the port recovered." : "it expired.");
        // The group can be NULL; the event then gets group 0.
        const Variant group = rs.Field("Group_ID");
        ended.push_back({rs.Field("Port_ID").ToLong(), device_id,
                         group.IsNumeric() ? group.ToLong() : 0, text});
      }
      rs.MoveNext();
    }
    rs.Close();
    for (const Ended& e : ended) {
      // The acknowledgement and its event go together, or neither does.
      rt.Db().BeginTrans();
      try {
        rt.Db().Execute("DELETE FROM tblPortAck WHERE Port_ID = ?", {Variant(e.port_id)});
        // A false return raises nothing, so the deletion is undone here; the acknowledgement stays
        // for a later call and the loop goes on with the next.
        if (!rt.WriteLog(e.text, shared::kEventInformation, e.group_id, e.device_id,
                         e.port_id)) {
          rt.Db().RollbackTrans();
          continue;
        }
        rt.Db().CommitTrans();
      } catch (...) {
        // The transaction may already have ended, for example with its connection, and then there
        // is nothing to roll back.
        if (rt.Db().InTransaction()) rt.Db().RollbackTrans();
        throw;
      }
    }
  });
}

}  // namespace monitor
