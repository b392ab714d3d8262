/*
 * Reads from the monitor's tables which ports are in maintenance, acknowledged or flapping, and
 * puts those states into words for the pages. Each table is probed for a column before it is
 * queried, so an older database leaves the matching sets empty instead of raising an error. The
 * wording functions do not use these sets; they work from the flags and the note already held in a
 * port's row.
 */
#include "web/pages/alarm_states.h"

#include <string>

namespace web::pages {
namespace {

// Adds the first column of each row to `ids` without clearing it. Rows whose id is Null or not
// numeric are skipped, and repeated ids collapse in the set.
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
    platform::Recordset rs;
    rs.Open("SELECT Port_ID, Ack_User, Ack_Date, Ack_Text FROM tblPortAck", conn,
            platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
    for (; !rs.Eof(); rs.MoveNext()) {
      const platform::Variant id = rs.Field(int32_t{0});
      if (!id.IsNumeric()) continue;
      // A value that is not of the date type is put into the note as its plain text, and a missing
      // one leaves the brackets empty.
      const platform::Variant date = rs.Field(int32_t{2});
      s.acknowledged.insert(id.ToLong());
      // Assigning by key means that if a port had several rows, the last one read would give the
      // note.
      s.ack_notes[id.ToLong()] =
          rs.Field(int32_t{1}).ToTextOrEmpty() + " (" +
          (date.type() == platform::Variant::Type::kDate ? date.ToDate().ToDbText()
                                                         : date.ToTextOrEmpty()) +
          "): " + rs.Field(int32_t{3}).ToTextOrEmpty();
    }
  }
  if (conn.HasColumn("tblPortFlap", "Flap_State")) {
    ReadIds(conn, "SELECT Port_ID FROM tblPortFlap WHERE Flap_State <> 0", s.flapping);
  }
  return s;
}

std::string HeldWords(const PortRow& p, bool with_note) {
  // The note is used only when asked for and not empty; otherwise the bare word remains, with no
  // "by" left hanging.
  const std::string ack =
      with_note && !p.ack_note.empty() ? "acknowledged by " + p.ack_note : "acknowledged";
  std::string words;
  for (const auto& [held, word] : {std::pair{p.in_maintenance, std::string("in maintenance")},
                                   std::pair{p.acknowledged, ack},
                                   std::pair{p.flapping, std::string("flapping")}}) {
    // The separator goes in front of every word but the first: a port in maintenance and flapping
    // gives "in maintenance · flapping".
    if (held) words += (words.empty() ? "" : " · ") + word;
  }
  return words;
}

std::string WithHeldWords(std::string more, const PortRow& p, bool with_note) {
  const std::string held = HeldWords(p, with_note);
  // With nothing held, `more` comes back unchanged, and an empty `more` gets no leading separator.
  if (!held.empty()) more += (more.empty() ? "" : " · ") + held;
  return more;
}

}  // namespace web::pages
