/*
 * Serves the web pages that list, add, edit and delete maintenance windows. A POST runs the form
 * through CheckMaintenanceForm, which yields a row of column texts; Values turns that row into
 * statement parameters for the insert or the update, and a redirect to /maintenance ends the
 * request. Refused input instead goes back through Render with the FormCheck that holds the
 * reasons. Render serves both the list and the edit form and takes its own database lease, so a
 * handler that reads a row first gives its lease back before calling it.
 */
#include "web/pages/maintenance_page.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/tz/time_zone.h"
#include "shared/maintenance_schedule.h"
#include "web/pages/form_check.h"
#include "web/pages/maintenance_time.h"

namespace web::pages {
namespace {

using platform::Variant;
using shared::MaintenanceRow;
using shared::MaintenanceWindow;
using view::Data;

// The names the form posts, which are also the column names. Blank() enters each of them in its
// map as an empty string before setting defaults, so a new field belongs here as well as in
// CheckMaintenanceForm and Values.
constexpr const char* kFields[] = {"Maint_Label",  "Group_ID",    "Device_ID",
                                   "Port_ID",      "Maint_Start", "Maint_Minutes",
                                   "Maint_Repeat", "Maint_TZ",    "Maint_Mode"};

// "2026-03-01 02:00:00" from what a person types or a browser sends ("2026-03-01T02:00").
std::string NormalStart(std::string text) {
  // Index 10 is the character right after a ten-character date. "2026-03-01T02:00" is 16 long, so
  // it becomes "2026-03-01 02:00" and then gains ":00"; text of another length gets no seconds and
  // is left for ReadMaintenanceWindow to judge.
  if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
  if (text.size() == 16) text += ":00";
  return text;
}

// Builds one list entry. The stored texts are set before the row is interpreted, so a row that
// cannot be read as a window still appears with its id and label.
Data WindowData(const MaintenanceRow& r, int64_t now, const platform::TimeZone& here) {
  Data d;
  d.Set("id", r.id);
  d.Set("label", r.label);
  d.Set("start", r.start);
  d.Set("minutes", r.minutes);
  d.Set("repeat", r.repeat.empty() ? std::string("once") : r.repeat);
  d.Set("tz", r.tz.empty() ? std::string("monitor host's zone") : r.tz);
  std::string error;
  const std::optional<MaintenanceWindow> w = shared::ReadMaintenanceWindow(r, &error);
  if (!w) {
    // An unreadable row carries its reason in "problem" and stops here: scope, mode, open and the
    // next starts all need a parsed window.
    d.Set("problem", error);
    return d;
  }
  d.Set("scope", shared::MaintenanceScopeText(*w));
  d.Set("mode", w->mode == shared::kMaintSkip ? "skip" : "mute");
  d.Set("open", shared::IsMaintenanceOpen(*w, now));
  Data next = Data::List();
  // Asks for up to three starts. Each is one Unix instant shown twice, in the window's own zone
  // and in `here`, so the two texts can differ while meaning the same moment.
  for (int64_t at : shared::NextMaintenanceStarts(*w, now, 3)) {
    Data o;
    o.Set("zone", w->zone->FromUnix(at).ToDbText());
    o.Set("here", here.FromUnix(at).ToDbText());
    next.Push(std::move(o));
  }
  // The size has to be read before the list is moved into `d`.
  d.Set("has_next", next.size() > 0);
  d.Set("next", std::move(next));
  return d;
}

// With `edit_id` set this is the edit form of that window, otherwise the list with the add form.
// With `check` set the fields come from the refused form, so what the person typed is kept, and
// `values` is ignored; that is why the POST handlers pass an empty map.
http::Response Render(PageContext& ctx, int status, const FormCheck* check,
                      std::optional<int32_t> edit_id,
                      const std::map<std::string, std::string>& values) {
  store::Database::Lease lease = ctx.db.Acquire();
  const std::optional<platform::TimeZone> wcweb = platform::TimeZone::Load("");
  // The clock gives local time; it is turned into Unix seconds once, so every window in the list
  // is judged against the same instant.
  const int64_t now = wcweb->ToUnix(ctx.clock.LocalNow());
  // The viewer's zone where they name one (?tz=America/New_York), else wcweb's.
  const std::string asked = ctx.request.query.Get("tz");
  const std::optional<platform::TimeZone> viewer =
      asked.empty() ? std::nullopt : platform::TimeZone::Load(asked);
  // A zone name that does not load falls back to wcweb's zone, and "bad_tz" below tells the
  // template that the request named one.
  const platform::TimeZone& here = viewer ? *viewer : *wcweb;
  Data list = Data::List();
  // The edit form does not read the windows, so "has_windows" is false there.
  if (!edit_id) {
    for (const MaintenanceRow& r : ReadMaintenanceRows(lease.conn())) {
      list.Push(WindowData(r, now, here));
    }
  }
  Data d;
  d.Set("editing", edit_id.has_value());
  d.Set("action",
        edit_id ? "/maintenance/" + std::to_string(*edit_id) : std::string("/maintenance"));
  if (edit_id) d.SetNumber("id", *edit_id);
  d.Set("view_tz", viewer ? asked : std::string());
  d.Set("view_zone", viewer ? asked : std::string("wcweb's zone"));
  d.Set("bad_tz", !asked.empty() && !viewer);
  d.Set("has_windows", list.size() > 0);
  d.Set("windows", std::move(list));
  d.Set("f", check != nullptr ? check->Fields() : FieldsFrom(values));
  return RenderPage(ctx, status, "Maintenance windows", Nav::kConfig, "maintenance", std::move(d));
}

// Starting values of the add form: everything empty except a length of 60 minutes and mode 0.
std::map<std::string, std::string> Blank() {
  std::map<std::string, std::string> v;
  for (const char* f : kFields) v[f] = "";
  v["Maint_Minutes"] = "60";
  v["Maint_Mode"] = "0";
  return v;
}

}  // namespace

// Works in two stages. Each field is first checked on its own, so one pass can gather reasons for
// several fields; only when all of them pass is the row read as a whole window, which catches
// combinations no single field shows.
std::optional<MaintenanceRow> CheckMaintenanceForm(FormCheck& f) {
  MaintenanceRow r;
  // The form carries no id. Neither Values nor the two writers read this member: an update takes
  // its id as a separate argument.
  r.id = "0";
  r.label = f.Line("Maint_Label", 255, FormCheck::Need::kRequired);
  for (auto [name, out] : {std::pair{"Group_ID", &r.group_id}, std::pair{"Device_ID", &r.device_id},
                           std::pair{"Port_ID", &r.port_id}}) {
    // An id left empty stays "" and is stored as NULL by Values. A given id must be at least 1,
    // because ReadMaintenanceIntervals treats 0 in a window as "any".
    const std::optional<int32_t> v = f.Number(name, 1, INT32_MAX, FormCheck::Need::kOptional);
    *out = v ? std::to_string(*v) : "";
  }
  r.start = NormalStart(f.Line("Maint_Start", 32, FormCheck::Need::kRequired));
  const std::optional<int32_t> minutes =
      f.Number("Maint_Minutes", 1, shared::kMaxMaintMinutes, FormCheck::Need::kRequired);
  r.minutes = minutes ? std::to_string(*minutes) : "";
  r.repeat = f.Line("Maint_Repeat", 64);
  r.tz = f.Line("Maint_TZ", 64);
  const std::optional<int32_t> mode = f.Number("Maint_Mode", 0, 1, FormCheck::Need::kRequired);
  r.mode = mode ? std::to_string(*mode) : "";
  // Stops before the whole-window check, since a failed number has left "" in the row and would
  // only produce a second, misleading reason.
  if (!f.ok()) return std::nullopt;
  std::string error, field;
  if (!shared::ReadMaintenanceWindow(r, &error, &field)) {
    // ReadMaintenanceWindow names the field at fault, so its reason is attached to that field like
    // those of the first stage.
    f.Refuse(field, error);
    return std::nullopt;
  }
  return r;
}

namespace {

// The parameters in the order of the placeholders in both statements below; the three must change
// together. Expects a row that has passed CheckMaintenanceForm, as the texts are converted here
// without reporting errors.
std::vector<Variant> Values(const MaintenanceRow& r) {
  // "" becomes NULL and "12" becomes the number 12, so an unset group, device or port is stored as
  // NULL rather than as 0.
  auto id = [](const std::string& t) {
    return t.empty() ? Variant::MakeNull() : Variant(Variant(t).ToLong());
  };
  platform::DateTime start;
  platform::DateTime::Parse(r.start, &start);
  return {Variant(r.label),  id(r.group_id), id(r.device_id),
          id(r.port_id),     Variant(start), Variant(Variant(r.minutes).ToLong()),
          Variant(r.repeat), Variant(r.tz),  Variant(Variant(r.mode).ToLong())};
}

}  // namespace

// Maint_Open is the literal 0 and not a parameter, which keeps the nine values usable for the
// update too.
void InsertMaintenance(platform::Connection& conn, const MaintenanceRow& r) {
  conn.Execute(
      "INSERT INTO tblMaintenance (Maint_Label, Group_ID, Device_ID, Port_ID, Maint_Start,"
      " Maint_Minutes, Maint_Repeat, Maint_TZ, Maint_Mode, Maint_Open) VALUES"
      " (?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
      Values(r));
}

// Leaves Maint_Open as it is, so saving an edit does not itself open or close the window.
bool UpdateMaintenance(platform::Connection& conn, int32_t id, const MaintenanceRow& r) {
  std::vector<Variant> values = Values(r);
  // The id goes last because the WHERE clause holds the tenth placeholder.
  values.push_back(Variant(id));
  int32_t changed = 0;
  conn.Execute(
      "UPDATE tblMaintenance SET Maint_Label = ?, Group_ID = ?, Device_ID = ?, Port_ID = ?,"
      " Maint_Start = ?, Maint_Minutes = ?, Maint_Repeat = ?, Maint_TZ = ?, Maint_Mode = ?"
      " WHERE Maint_ID = ?",
      values, &changed);
  return changed > 0;
}

namespace {

// Gives nullopt when the route's id does not parse; the handlers answer that just as they answer
// an id with no row.
std::optional<int32_t> RouteId(const PageContext& ctx) {
  return ParseId(ctx.request.route.Get("id"));
}

}  // namespace

bool DeleteMaintenance(platform::Connection& conn, int32_t id) {
  int32_t deleted = 0;
  conn.Execute("DELETE FROM tblMaintenance WHERE Maint_ID = ?", {Variant(id)}, &deleted);
  return deleted > 0;
}

http::Response MaintenancePage(PageContext& ctx) {
  return Render(ctx, 200, nullptr, std::nullopt, Blank());
}

http::Response MaintenancePost(PageContext& ctx) {
  FormCheck f(ctx.request.form);
  const std::optional<MaintenanceRow> r = CheckMaintenanceForm(f);
  // Tested before `r`, because a malformed form gets its own reply instead of the form shown again
  // with reasons.
  if (!f.malformed().empty()) return MalformedForm(ctx, f);
  if (!r) {
    ShowRefused(ctx, f, "m");
    return Render(ctx, 422, &f, std::nullopt, {});
  }
  // The lease is taken only once the form has passed, so a refused one reaches Render without this
  // handler holding a connection.
  store::Database::Lease lease = ctx.db.Acquire();
  InsertMaintenance(lease.conn(), *r);
  return Redirect(ctx, "/maintenance",
                  "Window \"" + r->label + "\" added; the next check applies it.");
}

http::Response MaintenanceEditPage(PageContext& ctx) {
  const std::optional<int32_t> id = RouteId(ctx);
  if (!id) return NoSuchId(ctx, "maintenance window");
  std::vector<MaintenanceRow> rows;
  {
    // The inner block returns the connection before Render acquires one; otherwise a single
    // request would hold two leases at once.
    store::Database::Lease lease = ctx.db.Acquire();
    rows = ReadMaintenanceRows(lease.conn(), *id);
  }
  if (rows.empty()) return NoSuchId(ctx, "maintenance window");
  const MaintenanceRow& r = rows.front();
  // The stored texts fill the form under its field names, so a NULL column shows as an empty
  // field.
  return Render(ctx, 200, nullptr, *id,
                {{"Maint_Label", r.label},
                 {"Group_ID", r.group_id},
                 {"Device_ID", r.device_id},
                 {"Port_ID", r.port_id},
                 {"Maint_Start", r.start},
                 {"Maint_Minutes", r.minutes},
                 {"Maint_Repeat", r.repeat},
                 {"Maint_TZ", r.tz},
                 {"Maint_Mode", r.mode}});
}

http::Response MaintenanceEditPost(PageContext& ctx) {
  const std::optional<int32_t> id = RouteId(ctx);
  if (!id) return NoSuchId(ctx, "maintenance window");
  FormCheck f(ctx.request.form);
  const std::optional<MaintenanceRow> r = CheckMaintenanceForm(f);
  if (!f.malformed().empty()) return MalformedForm(ctx, f);
  if (!r) {
    ShowRefused(ctx, f, "m");
    return Render(ctx, 422, &f, *id, {});
  }
  store::Database::Lease lease = ctx.db.Acquire();
  // False means that no row has this id, for instance when the window was deleted while its edit
  // form was open.
  if (!UpdateMaintenance(lease.conn(), *id, *r)) return NoSuchId(ctx, "maintenance window");
  return Redirect(ctx, "/maintenance", "Window \"" + r->label + "\" saved.");
}

http::Response MaintenanceDeletePage(PageContext& ctx) {
  const std::optional<int32_t> id = RouteId(ctx);
  if (!id) return NoSuchId(ctx, "maintenance window");
  std::vector<MaintenanceRow> rows;
  {
    store::Database::Lease lease = ctx.db.Acquire();
    rows = ReadMaintenanceRows(lease.conn(), *id);
  }
  if (rows.empty()) return NoSuchId(ctx, "maintenance window");
  // Only asks for confirmation; the row is removed by MaintenanceDeletePost. The window is read
  // first so that the question can name it.
  return ConfirmPage(
      ctx, "Delete window " + rows.front().label,
      "Delete the maintenance window \"" + rows.front().label + "\"?",
      {"the window and its repeats (one deleted while open ends without an \"ended\" event)"},
      "/maintenance");
}

http::Response MaintenanceDeletePost(PageContext& ctx) {
  const std::optional<int32_t> id = RouteId(ctx);
  if (!id) return NoSuchId(ctx, "maintenance window");
  store::Database::Lease lease = ctx.db.Acquire();
  // A second delete of the same window finds no row and gets the same reply as an unknown id.
  if (!DeleteMaintenance(lease.conn(), *id)) return NoSuchId(ctx, "maintenance window");
  return Redirect(ctx, "/maintenance", "Window deleted.");
}

}  // namespace web::pages
