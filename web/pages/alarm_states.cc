#include "web/pages/alarm_states.h"

#include <string>

namespace web::pages {
namespace {

void ReadIds(platform::Connection& conn, const std::string& sql,
             std::unordered_set<int32_t>& ids) {
  platform::Recordset rs;
  rs.Open(sql, conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
  for (; !rs.Eof(); rs.MoveNext()) {
    const platform::Variant id = rs.Field(int32_t{0});
    if (id.IsNumeric()) ids.insert(id.ToLong());
  }
}

}  // namespace

AlarmStates ReadAlarmStates(platform::Connection& conn) {
  AlarmStates s;
  if (conn.HasColumn("tblMaintenance", "Maint_Open")) {
    // A window's scope is one group, device or port, or every port when none is set.
    ReadIds(conn,
            "SELECT tblPortMain.Port_ID FROM tblPortMain INNER JOIN tblDevices ON"
            " tblDevices.Device_ID = tblPortMain.Device_ID WHERE EXISTS (SELECT 1 FROM"
            " tblMaintenance m WHERE m.Maint_Open <> 0 AND ((m.Group_ID IS NULL AND"
            " m.Device_ID IS NULL AND m.Port_ID IS NULL) OR m.Group_ID = tblDevices.Group_ID"
            " OR m.Device_ID = tblPortMain.Device_ID OR m.Port_ID = tblPortMain.Port_ID))",
            s.in_maintenance);
  }
  if (conn.HasColumn("tblPortAck", "Port_ID")) {
    ReadIds(conn, "SELECT Port_ID FROM tblPortAck", s.acknowledged);
  }
  if (conn.HasColumn("tblPortFlap", "Flap_State")) {
    ReadIds(conn, "SELECT Port_ID FROM tblPortFlap WHERE Flap_State <> 0", s.flapping);
  }
  return s;
}

}  // namespace web::pages
