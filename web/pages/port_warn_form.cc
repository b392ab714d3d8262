/*
 * Moves a port's two warning bounds between the port form and tblPortMain. CheckPortWarnFields
 * reads them from a submission, SavePortWarn writes them, and PortWarnFieldsOf turns the stored
 * values back into form text. Both database functions test for Port_Warn_Loss first and do nothing
 * to the bounds when it is missing.
 */
#include "web/pages/port_warn_form.h"

#include "platform/base/variant.h"

namespace web::pages {

using platform::Variant;

PortWarnInput CheckPortWarnFields(FormCheck& f, const http::Params& form) {
  PortWarnInput in;
  // One of the two fields is enough for the form to count as given; only a form with neither
  // leaves the stored bounds alone.
  if (form.Find("Port_Warn_RTT") == nullptr && form.Find("Port_Warn_Loss") == nullptr) return in;
  in.given = true;
  in.rtt_ms = f.Number("Port_Warn_RTT", 1, kWarnRttMax, FormCheck::Need::kOptional, false);
  in.loss_percent = f.Number("Port_Warn_Loss", 1, 100, FormCheck::Need::kOptional, false);
  return in;
}

std::map<std::string, std::string> PortWarnFieldsOf(platform::Connection& conn, int32_t port_id) {
  std::map<std::string, std::string> fields = {{"Port_Warn_RTT", ""}, {"Port_Warn_Loss", ""}};
  if (!conn.HasColumn("tblPortMain", "Port_Warn_Loss")) return fields;
  platform::Recordset rs;
  rs.Open("SELECT Port_Warn_RTT, Port_Warn_Loss FROM tblPortMain WHERE Port_ID = ?", conn,
          platform::CursorType::kForwardOnly, platform::LockType::kReadOnly, {Variant(port_id)});
  if (rs.Eof()) return fields;
  for (const char* name : {"Port_Warn_RTT", "Port_Warn_Loss"}) {
    const Variant v = rs.Field(name);
    // Null is no bound and keeps the empty text set above.
    if (v.IsNull()) continue;
    // 40.0 as stored in a REAL column reads as 40.
    fields[name] =
        v.IsNumeric() && v.ToDouble() == static_cast<double>(static_cast<int64_t>(v.ToDouble()))
            ? std::to_string(static_cast<int64_t>(v.ToDouble()))
            : v.ToTextOrEmpty();
  }
  return fields;
}

void SavePortWarn(platform::Connection& conn, int32_t port_id, const PortWarnInput& in) {
  if (!in.given || !conn.HasColumn("tblPortMain", "Port_Warn_Loss")) return;
  const auto value = [](const std::optional<int32_t>& v) {
    // An empty field is written as NULL, which removes the bound, rather than as 0.
    return v ? Variant(*v) : Variant::MakeNull();
  };
  conn.Execute("UPDATE tblPortMain SET Port_Warn_RTT = ?, Port_Warn_Loss = ? WHERE Port_ID = ?",
               {value(in.rtt_ms), value(in.loss_percent), Variant(port_id)});
}

}  // namespace web::pages
