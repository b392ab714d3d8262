/*
 * Serves the form that acknowledges a down port and the two posts that set and remove the
 * acknowledgement. Each handler takes the port id from the route and reads the port afresh from
 * the database, which gives its label, its device and whether it is down. Setting an
 * acknowledgement checks the form first, then the port, and only then writes; a refused form is
 * shown again with what was typed. Both posts end in a redirect to the device's page, so reloading
 * that page does not send the form again.
 */
#include "web/pages/ack_page.h"

#include <optional>
#include <string>

#include "web/pages/form_check.h"
#include "web/pages/status_queries.h"

namespace web::pages {
namespace {

using platform::DateTime;
using platform::Variant;
using view::Data;

constexpr size_t kMaxText = 1000;

struct AckTarget {
  int32_t port_id = 0;
  int32_t device_id = 0;
  std::string label;  // "web1 port 80"
  bool down = false;
};

// Returns nothing when the port does not exist, and also when its device is missing, because the
// inner join then finds no row.
std::optional<AckTarget> ReadTarget(platform::Connection& conn, int32_t port_id) {
  platform::Recordset rs;
  rs.Open("SELECT tblPortMain.Device_ID, tblPortMain.Port_Type, tblPortMain.Port_Num,"
          " tblDevices.Device_Name, tblDevices.Device_Alias, tblDevices.MSAgent_Referr_Device,"
          " (SELECT MIN(Port_Mode) FROM tblPortStatus WHERE tblPortStatus.Port_ID ="
          " tblPortMain.Port_ID) FROM tblPortMain INNER JOIN tblDevices ON tblDevices.Device_ID"
          " = tblPortMain.Device_ID WHERE tblPortMain.Port_ID = ?",
          conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
          {Variant(port_id)});
  if (rs.Eof()) return std::nullopt;
  AckTarget t;
  t.port_id = port_id;
  t.device_id = rs.Field(int32_t{0}).ToLong();
  // A missing or non-numeric port number becomes 0 in the label instead of failing the request.
  const Variant num = rs.Field(int32_t{2});
  t.label = DisplayName(rs.Field(int32_t{3}).ToTextOrEmpty(), rs.Field(int32_t{4}).ToTextOrEmpty(),
                        rs.Field(int32_t{5}).IsNumeric() && rs.Field(int32_t{5}).ToLong() != 0) +
            " " + PortLabel(rs.Field(int32_t{1}).ToTextOrEmpty(), num.IsNumeric() ? num.ToLong() : 0);
  const Variant mode = rs.Field(int32_t{6});
  // The query takes the smallest mode of the port's status rows, so a single negative one makes
  // the port down. Without a status row the minimum is Null, which is not numeric, and the port
  // counts as not down.
  t.down = mode.IsNumeric() && mode.ToLong() < 0;
  return t;
}

// "YYYY-MM-DD HH:MM[:SS]" or the browser's "YYYY-MM-DDTHH:MM[:SS]", local time.
std::optional<DateTime> ParseLocal(std::string text) {
  // Brings both spellings to the one form that is parsed: "2026-01-05T18:00" becomes "2026-01-05
  // 18:00" and then, being 16 characters long, "2026-01-05 18:00:00".
  if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
  if (text.size() == 16) text += ":00";
  DateTime d;
  // The length is tested before parsing, so a bare date is refused here and never reaches the
  // parser.
  if (text.size() != 19 || !DateTime::Parse(text, &d)) return std::nullopt;
  return d;
}

// `check` is null for a fresh form, which starts with both fields empty; otherwise the submitted
// fields are shown again.
http::Response Render(PageContext& ctx, const AckTarget& t, int status, const FormCheck* check) {
  Data d;
  d.SetNumber("port_id", t.port_id);
  d.SetNumber("device_id", t.device_id);
  d.Set("label", t.label);
  d.Set("f", check != nullptr ? check->Fields() : FieldsFrom({{"Ack_Text", ""}, {"Ack_Until", ""}}));
  return RenderPage(ctx, status, "Acknowledge " + t.label, Nav::kNone, "ack", std::move(d));
}

std::optional<int32_t> RoutePort(const PageContext& ctx) { return ParseId(ctx.request.route.Get("id")); }

}  // namespace

http::Response AckPage(PageContext& ctx) {
  const std::optional<int32_t> id = RoutePort(ctx);
  if (!id) return NoSuchId(ctx, "port");
  store::Database::Lease lease = ctx.db.Acquire();
  const std::optional<AckTarget> t = ReadTarget(lease.conn(), *id);
  if (!t) return NoSuchId(ctx, "port");
  // The same test is made in AckPost, since this one only decides whether the form is shown.
  if (!t->down) return ErrorPage(ctx, 409, "Not down", t->label + " is not down: there is nothing to acknowledge.");
  return Render(ctx, *t, 200, nullptr);
}

http::Response AckPost(PageContext& ctx) {
  const std::optional<int32_t> id = RoutePort(ctx);
  if (!id) return NoSuchId(ctx, "port");
  FormCheck f(ctx.request.form);
  const std::string text = f.Text("Ack_Text", kMaxText, FormCheck::Need::kRequired);
  const std::string until_text = f.Line("Ack_Until", 32);
  std::optional<DateTime> until;
  // Parsed only if the field passed the length check, so that one bad entry is not refused twice.
  // An empty field leaves `until` unset, which means no expiry.
  if (!until_text.empty() && !f.HasError("Ack_Until")) {
    until = ParseLocal(until_text);
    if (!until) {
      f.Refuse("Ack_Until", "must be a date and time such as 2026-01-05 18:00, or empty");
    } else if (*until <= ctx.clock.LocalNow()) {
      f.Refuse("Ack_Until", "must be in the future, or empty for as long as the failure lasts");
    }
  }
  // Comes before the lease, so a malformed request takes no database connection.
  if (!f.malformed().empty()) return MalformedForm(ctx, f);
  store::Database::Lease lease = ctx.db.Acquire();
  platform::Connection& conn = lease.conn();
  // Read again because the port may have recovered or been deleted since the form was opened.
  const std::optional<AckTarget> t = ReadTarget(conn, *id);
  if (!t) return NoSuchId(ctx, "port");
  if (!t->down) return ErrorPage(ctx, 409, "Not down", t->label + " is not down: there is nothing to acknowledge.");
  // Field errors are answered after the port has been checked, because the form needs the port's
  // label and is pointless for a port that is not down.
  if (!f.ok()) {
    ShowRefused(ctx, f, "a");
    return Render(ctx, *t, 422, &f);
  }
  const std::string user = ctx.user.empty() ? std::string("(no login)") : ctx.user;
  {
    store::Transaction tx(conn);
    // Removes an earlier acknowledgement so that the port ends up with one row, the newest. Both
    // statements share a transaction, so a failed insert does not lose the old row.
    conn.Execute("DELETE FROM tblPortAck WHERE Port_ID = ?", {Variant(*id)});
    conn.Execute("INSERT INTO tblPortAck (Port_ID, Ack_User, Ack_Text, Ack_Date, Ack_Until) VALUES"
                 " (?, ?, ?, ?, ?)",
                 {Variant(*id), Variant(user), Variant(text), Variant(ctx.clock.LocalNow()),
                  until ? Variant(*until) : Variant::MakeNull()});
    tx.Commit();
  }
  return Redirect(ctx, "/device/" + std::to_string(t->device_id),
                  t->label + " acknowledged: no reminders until it recovers" +
                      (until ? " or until " + until->ToDbText() : std::string()) + ".");
}

// Does not ask whether the port is down or acknowledged: deleting no row is no error, and a
// repeated post gets the same answer. The port is read only for its label and device.
http::Response UnackPost(PageContext& ctx) {
  const std::optional<int32_t> id = RoutePort(ctx);
  if (!id) return NoSuchId(ctx, "port");
  store::Database::Lease lease = ctx.db.Acquire();
  const std::optional<AckTarget> t = ReadTarget(lease.conn(), *id);
  if (!t) return NoSuchId(ctx, "port");
  lease.conn().Execute("DELETE FROM tblPortAck WHERE Port_ID = ?", {Variant(*id)});
  return Redirect(ctx, "/device/" + std::to_string(t->device_id),
                  t->label + " is no longer acknowledged.");
}

}  // namespace web::pages
