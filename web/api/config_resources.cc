/*
 * Lets the configuration API work on database rows through the checks and queries of the web
 * forms. A constant table describes each resource, and the generic functions walk its columns
 * instead of knowing any table by name. A change starts as a JSON body, becomes form fields in
 * FieldsOfBody and then goes to the resource's save function, which checks the fields before it
 * writes. ReadRows supplies the stored row that a PUT or PATCH body is held against, and
 * ChangedColumns reduces two such rows to their differences.
 */
#include "web/api/config_resources.h"

#include "platform/base/variant.h"
#include "web/pages/config_forms.h"
#include "web/pages/config_queries.h"
#include "web/pages/maintenance_page.h"
#include "web/pages/notifications/notifications.h"
#include "web/pages/port_warn_form.h"
#include "web/pages/row_values.h"
#include "web/store/database.h"

namespace web::api {
namespace {

using platform::Connection;
using platform::Variant;
using pages::FormCheck;
using Kind = FieldKind;

// The other save functions follow this pattern too: the form's check reads the fields and notes
// refusals, and a write happens only when there are none. 0 means refused with nothing written;
// otherwise the row's id comes back, the given one after an update or the new one after an insert.
int32_t SaveGroup(FormCheck& f, Connection& conn, std::optional<int32_t> id) {
  const pages::GroupInput in = pages::CheckGroup(f);
  if (!f.ok()) return 0;
  if (id) {
    pages::UpdateGroup(conn, *id, in);
    return *id;
  }
  return pages::InsertGroup(conn, in);
}

int32_t SaveDevice(FormCheck& f, Connection& conn, std::optional<int32_t> id) {
  const pages::DeviceInput in = pages::CheckDevice(f, conn);
  if (!f.ok()) return 0;
  if (id) {
    pages::UpdateDevice(conn, *id, in);
    return *id;
  }
  return pages::InsertDevice(conn, in, {});
}

int32_t SavePort(FormCheck& f, Connection& conn, std::optional<int32_t> id) {
  // The device may be empty here, so it is tested before each use in the next two checks. The
  // function goes on after a refusal, so the other fields are examined as well.
  const std::optional<int32_t> device = f.Number("Device_ID", 1, INT32_MAX);
  if (device && !pages::Exists(conn, "tblDevices", "Device_ID", *device)) {
    f.Refuse("Device_ID", "There is no device " + std::to_string(*device) + ".");
  }
  // For a stored port only: the query reads one number, the device it belongs to. A port of device
  // 3 sent with Device_ID 5 is refused, because UpdatePort below is given no device and could not
  // move it.
  if (id && device &&
      store::QueryCount(conn, "SELECT Device_ID FROM tblPortMain WHERE Port_ID = ?",
                        {Variant(*id)}) != *device) {
    f.Refuse("Device_ID",
             "A port stays with its device: delete it and add one to the other device.");
  }
  const pages::PortInput in = pages::CheckPort(f, conn);
  // f.ok() must come first, since *device is read only when nothing was refused. The comparison
  // gets the row's own id, or 0 for a new port, and the refusal lands on the field that decides:
  // the type for ICMP, the number for TCP.
  if (f.ok() && pages::SamePort(conn, *device, in, id.value_or(0))) {
    f.Refuse(in.icmp ? "Port_Type" : "Port_Num",
             in.icmp ? "This device is checked by ICMP echo already."
                     : "This device has TCP port " + std::to_string(in.num) + " already.");
  }
  // Checked before the last look at f, so that a refused warning limit also keeps the port itself
  // from being written.
  const pages::PortWarnInput warn = pages::CheckPortWarnFields(f, f.fields());
  if (!f.ok()) return 0;
  // The port goes in first because its warning limits are saved under its id, which a new port has
  // only after the insert.
  const int32_t saved = id ? *id : pages::InsertPort(conn, *device, in);
  if (id) pages::UpdatePort(conn, *id, in);
  pages::SavePortWarn(conn, saved, warn);
  return saved;
}

int32_t SaveTemplate(FormCheck& f, Connection& conn, std::optional<int32_t> id) {
  const pages::TemplateInput in = pages::CheckTemplate(f);
  if (!f.ok()) return 0;
  if (id) {
    pages::UpdateTemplate(conn, *id, in);
    return *id;
  }
  return pages::InsertTemplate(conn, in);
}

int32_t SaveSmtp(FormCheck& f, Connection& conn, std::optional<int32_t> id) {
  // The check is told whether this database has the security column, as older ones may lack it.
  const pages::SmtpInput in = pages::CheckSmtp(f, pages::HasSecurityColumn(conn));
  if (!f.ok()) return 0;
  if (id) {
    pages::UpdateSmtp(conn, *id, in);
    return *id;
  }
  return pages::InsertSmtp(conn, in);
}

int32_t SaveMaintenance(FormCheck& f, Connection& conn, std::optional<int32_t> id) {
  // This check hands back an empty row on refusal, so the row itself is tested here instead of
  // f.ok().
  const std::optional<shared::MaintenanceRow> row = pages::CheckMaintenanceForm(f);
  if (!row) return 0;
  if (id) {
    pages::UpdateMaintenance(conn, *id, *row);
    return *id;
  }
  pages::InsertMaintenance(conn, *row);
  // Inside the call's write transaction, the newest window is this one.
  return static_cast<int32_t>(store::QueryCount(conn, "SELECT max(Maint_ID) FROM tblMaintenance"));
}

int32_t SaveHook(FormCheck& f, Connection& conn, std::optional<int32_t> id) {
  const pages::HookInput in = pages::CheckHook(f, /*editing=*/id.has_value());
  if (!f.ok()) return 0;
  if (id) {
    pages::UpdateHook(conn, *id, in);
    return *id;
  }
  return pages::InsertHook(conn, in);
}

// Only columns marked may_be_absent cost a lookup in the database; for the others the answer is
// true without one.
bool Present(const Column& c, const Resource& r, Connection& conn) {
  return !c.may_be_absent || store::HasColumn(conn, r.table, c.name);
}

// The pointer leads into r.columns and stays good as long as the resource does. The key is not
// among the columns, so a caller has to deal with it before looking here.
const Column* FindColumn(const Resource& r, const std::string& name) {
  for (const Column& c : r.columns) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// The reason a JSON value is not one of `kind`, or "".
std::string WrongType(const Column& c, const Json& v) {
  // Null stands for an empty text or number, but a Boolean has no empty state and refuses it. For
  // an integer column 25 passes, while 25.5 and "25" do not.
  switch (c.kind) {
    case Kind::kText:
      return v.is_string() || v.is_null() ? "" : "Must be a string (or null).";
    case Kind::kInteger:
      return v.is_number_integer() || v.is_null() ? "" : "Must be a whole number (or null).";
    case Kind::kBoolean:
      return v.is_boolean() ? "" : "Must be true or false.";
  }
  return "";
}

// The reading side of the same rule: a database Null becomes JSON null for texts and numbers,
// while a Boolean goes through AsBool and comes out as true or false.
Json ValueOf(const Column& c, const Variant& v) {
  switch (c.kind) {
    case Kind::kText:
      return v.IsNull() ? Json(nullptr) : Json(pages::AsText(v));
    case Kind::kInteger:
      return v.IsNull() ? Json(nullptr) : Json(pages::AsLong(v));
    case Kind::kBoolean:
      return Json(pages::AsBool(v));
  }
  return Json(nullptr);
}

}  // namespace

// Built once, on the first call, and then shared, so references and pointers into it stay valid.
// The values after a column's kind are positional: writable, required, may_be_absent, removed_by.
// The order of the entries is also the order of their tags in the OpenAPI document.
const std::vector<Resource>& Resources() {
  static const std::vector<Resource> resources = {
      {"groups",
       "Group",
       "group",
       "tblGroup",
       "Group_ID",
       {{"Group_Label", Kind::kText, true, true}, {"Group_Icon", Kind::kInteger, false}},
       SaveGroup,
       [](Connection& c, int32_t id) { pages::DeleteGroup(c, id); },
       nullptr},
      {"devices",
       "Device",
       "device",
       "tblDevices",
       "Device_ID",
       {{"Group_ID", Kind::kInteger, true, true},
        {"Device_Name", Kind::kText, true, true},
        {"Device_Alias", Kind::kText},
        {"MSAgent_Referr_Device", Kind::kBoolean},
        {"Device_Icon", Kind::kInteger, false},
        {"Device_Status", Kind::kText, false}},
       SaveDevice,
       [](Connection& c, int32_t id) { pages::DeleteDevice(c, id); },
       nullptr},
      {"ports",
       "Port",
       "port",
       "tblPortMain",
       "Port_ID",
       {{"Device_ID", Kind::kInteger, true, true},
        {"Port_Type", Kind::kText, true, true},
        {"Port_Num", Kind::kInteger},
        {"Port_Email_Notify", Kind::kBoolean},
        {"Email_Template_ID", Kind::kInteger},
        {"Port_Warn_RTT", Kind::kInteger, true, false, true},
        {"Port_Warn_Loss", Kind::kInteger, true, false, true}},
       SavePort,
       [](Connection& c, int32_t id) { pages::DeletePort(c, id); },
       nullptr},
      {"templates",
       "Template",
       "template",
       "tblPortEmailTemplate",
       "Email_Template_ID",
       {{"Email_From", Kind::kText, true, true},
        {"Email_Address", Kind::kText, true, true},
        {"Email_Subject", Kind::kText, true, true},
        {"Email_Failure", Kind::kText},
        {"Email_Recovery", Kind::kText}},
       SaveTemplate,
       [](Connection& c, int32_t id) { pages::DeleteTemplate(c, id); },
       [](Connection& c, int32_t id) {
         // Templates are the one resource with such a test; the nullptr of the others also keeps
         // the 409 answer out of their description.
         return pages::TemplateUsers(c, id) > 0
                    ? std::string("Ports still name this template: nothing was deleted.")
                    : std::string();
       }},
      {"smtp-servers",
       "SmtpServer",
       "SMTP server",
       "tblSMTPServers",
       "SMTP_ID",
       {{"SMTPServer_Name", Kind::kText, true, true},
        {"SMTPServer_Timeout", Kind::kInteger, true, true},
        {"SMTPServer_Port", Kind::kInteger, true, true},
        {"SMTP_Status", Kind::kBoolean},
        {"SMTPServer_Security", Kind::kInteger, true, false, true}},
       SaveSmtp,
       [](Connection& c, int32_t id) { pages::DeleteSmtp(c, id); },
       nullptr},
      {"maintenance-windows",
       "MaintenanceWindow",
       "maintenance window",
       "tblMaintenance",
       "Maint_ID",
       {{"Maint_Label", Kind::kText, true, true},
        {"Group_ID", Kind::kInteger},
        {"Device_ID", Kind::kInteger},
        {"Port_ID", Kind::kInteger},
        {"Maint_Start", Kind::kText, true, true},
        {"Maint_Minutes", Kind::kInteger, true, true},
        {"Maint_Repeat", Kind::kText},
        {"Maint_TZ", Kind::kText},
        {"Maint_Mode", Kind::kInteger, true, true},
        {"Maint_Open", Kind::kBoolean, false}},
       SaveMaintenance,
       [](Connection& c, int32_t id) { pages::DeleteMaintenance(c, id); },
       nullptr},
      {"webhooks",
       "Webhook",
       "webhook",
       "tblWebhooks",
       "Hook_ID",
       {{"Hook_Label", Kind::kText, true, true},
        {"Hook_URL", Kind::kText, true, true},
        {"Hook_Kind", Kind::kText, true, true},
        {"Hook_Template", Kind::kText},
        {"Hook_Secret", Kind::kText, true, false, false, "Remove_Secret"},
        {"Hook_Timeout", Kind::kInteger, true, true},
        {"Hook_Status", Kind::kBoolean}},
       SaveHook,
       [](Connection& c, int32_t id) { pages::DeleteHook(c, id); },
       nullptr},
  };
  return resources;
}

// For groups with an id this sends "SELECT Group_ID, Group_Label, Group_Icon FROM tblGroup WHERE
// Group_ID = ? ORDER BY Group_ID". Names come from the constant table and only the id is a
// parameter. An unknown id gives an empty array, not an error.
Json ReadRows(const Resource& r, Connection& conn, std::optional<int32_t> id) {
  std::vector<const Column*> shown;
  std::string sql = std::string("SELECT ") + r.key;
  for (const Column& c : r.columns) {
    // Leaving secrets out of the query keeps them out of everything made from these rows,
    // including the stored row that FieldsOfBody starts from.
    if (!Present(c, r, conn) || c.secret()) continue;
    shown.push_back(&c);
    sql += std::string(", ") + c.name;
  }
  sql += std::string(" FROM ") + r.table;
  std::vector<Variant> params;
  if (id) {
    sql += std::string(" WHERE ") + r.key + " = ?";
    params.push_back(Variant(*id));
  }
  sql += std::string(" ORDER BY ") + r.key;
  platform::Recordset rs;
  rs.Open(sql, conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly, params);
  Json rows = Json::array();
  for (; !rs.Eof(); rs.MoveNext()) {
    Json row = Json::object();
    row[r.key] = pages::LongAt(rs, 0);
    for (size_t i = 0; i < shown.size(); ++i) {
      // Field 0 is the key, so the column at position i of shown is field i + 1; both lists must
      // be filled in the same order.
      row[shown[i]->name] = ValueOf(*shown[i], rs.Field(static_cast<int32_t>(i + 1)));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

http::Params FieldsOfBody(const Resource& r, Connection& conn, const Json& body,
                          const Json* before, bool patch,
                          std::map<std::string, std::string>* errors) {
  // With Port_Num 80 stored, a PATCH of {"Port_Num": 8080} keeps the other columns as stored. The
  // same body as a PUT starts from nothing, so they are sent empty and Booleans become false.
  Json wanted = patch && before != nullptr ? *before : Json::object();
  for (const auto& [name, value] : body.items()) {
    if (name == r.key) {
      if (before == nullptr) {
        (*errors)[name] = "Given by the database: leave it out.";
      } else if (value != (*before)[r.key]) {
        (*errors)[name] = "Must be the id in the path, or left out.";
      }
      continue;
    }
    const Column* c = FindColumn(r, name);
    // A column this database lacks is answered like a misspelt one instead of being dropped
    // silently.
    if (c == nullptr || !Present(*c, r, conn)) {
      (*errors)[name] = "Unknown field.";
      continue;
    }
    if (!c->writable) {
      // A row read, changed and sent back carries the monitor's columns as they were.
      if (before == nullptr || !before->contains(name) || (*before)[name] != value) {
        (*errors)[name] = "Written by the monitor: leave it out.";
      }
      continue;
    }
    if (const std::string why = WrongType(*c, value); !why.empty()) {
      (*errors)[name] = why;
      continue;
    }
    // An empty secret field means "keep it" to the form on a change, so removal has to travel in a
    // field of its own.
    if (c->secret() && value.is_null()) {
      wanted[c->removed_by] = true;
      continue;
    }
    wanted[name] = value;
  }
  http::Params fields;
  // Fields are built even when errors were found, so the caller must look at *errors before using
  // them.
  for (const Column& c : r.columns) {
    if (c.secret() && wanted.contains(c.removed_by)) fields.Add(c.removed_by, "on");
    if (!c.writable || !Present(c, r, conn)) continue;
    const Json v = wanted.contains(c.name) ? wanted[c.name] : Json(nullptr);
    // A form sends nothing for an unticked box, so false is expressed by leaving the field out.
    if (c.kind == Kind::kBoolean) {
      if (v.is_boolean() && v.get<bool>()) fields.Add(c.name, "-1");
    } else if (v.is_string()) {
      fields.Add(c.name, v.get<std::string>());
    } else if (v.is_number_integer()) {
      fields.Add(c.name, v.dump());
    } else {
      fields.Add(c.name, "");
    }
  }
  return fields;
}

// Port_Num going from 80 to 8080 gives {"Port_Num":80} and {"Port_Num":8080}. With {} as the row
// before, every column of the new row counts as changed and the first text is "{}". The key is not
// compared.
void ChangedColumns(const Resource& r, const Json& before, const Json& after,
                    std::string* before_text, std::string* after_text) {
  Json b = Json::object(), a = Json::object();
  for (const Column& c : r.columns) {
    const bool in_b = before.contains(c.name), in_a = after.contains(c.name);
    if (in_b && in_a && before[c.name] == after[c.name]) continue;
    if (in_b) b[c.name] = before[c.name];
    if (in_a) a[c.name] = after[c.name];
  }
  *before_text = b.dump();
  *after_text = a.dump();
}

}  // namespace web::api
