/*
 * Looks up a POST's route in a static table and, from its entry, decides how the change is
 * recorded. For a route with targets, RunAudited opens a transaction, reads the watched rows, runs
 * the handler on the same connection, reads the rows again and writes one audit row for each that
 * differs, then commits. For a route without targets the handler runs first and AuditRequest then
 * stores the submitted fields in a transaction of its own. Other requests go straight to their
 * handler. Failed logins come in separately, through AuditFailedLogin.
 */
#include "web/site/form_audit.h"

#include <cctype>
#include <vector>

#include "platform/base/variant.h"
#include "web/api/status_json.h"
#include "web/auth/users.h"
#include "web/pages/audit/audit_queries.h"
#include "web/pages/row_values.h"
#include "web/store/database.h"

namespace web::site {
namespace {

using api::Json;
using platform::Connection;
using platform::Variant;

// The names are pasted into SQL as they stand, so they must be constants from this file and never
// come from a request. Key values are bound as parameters instead.
struct Table {
  const char* name;
  const char* key;
  std::vector<const char*> columns;  // recorded; secrets are never listed
};

const Table kGroup{"tblGroup", "Group_ID", {"Group_Label"}};
const Table kDevice{"tblDevices",
                    "Device_ID",
                    {"Group_ID", "Device_Name", "Device_Alias", "MSAgent_Referr_Device",
                     "Device_Icon"}};
const Table kPort{"tblPortMain",
                  "Port_ID",
                  {"Device_ID", "Port_Type", "Port_Num", "Port_Email_Notify", "Email_Template_ID"}};
const Table kTemplate{"tblPortEmailTemplate",
                      "Email_Template_ID",
                      {"Email_From", "Email_Address", "Email_Subject", "Email_Failure",
                       "Email_Recovery"}};
const Table kSmtp{"tblSMTPServers",
                  "SMTP_ID",
                  {"SMTPServer_Name", "SMTPServer_Timeout", "SMTPServer_Port", "SMTP_Status",
                   "SMTPServer_Security"}};
const Table kHook{"tblWebhooks",
                  "Hook_ID",
                  {"Hook_Label", "Hook_URL", "Hook_Kind", "Hook_Template", "Hook_Timeout",
                   "Hook_Status"}};
const Table kMaintenance{"tblMaintenance",
                         "Maint_ID",
                         {"Maint_Label", "Group_ID", "Device_ID", "Port_ID", "Maint_Start",
                          "Maint_Minutes", "Maint_Repeat", "Maint_TZ", "Maint_Mode"}};
const Table kAck{"tblPortAck", "Port_ID", {"Ack_User", "Ack_Text", "Ack_Until"}};
const Table kStatusPage{"tblStatusPage", "Page_Slug", {"Page_Title", "Page_Groups", "Page_Note"}};
const Table kMail{"tblMailQueue", "Queue_ID", {"Queue_Type", "Device_Name", "Mail_To", "Mail_Subject"}};
// The pause form's table. Just the icon is compared, so other columns of the status row never
// appear in the record of a pause.
const Table kPortState{"tblPortStatus", "Port_ID", {"Port_Icon"}};
const Table kHookMessage{"tblHookQueue",
                         "Hook_Queue_ID",
                         {"Hook_ID", "Hook_Type", "Hook_Attempts", "Hook_Next_Try"}};

// Where the key of the changed row comes from.
enum class KeyFrom {
  kRouteId,    // the route's {id}
  kRouteSlug,  // the route's {slug}
  kForm,       // the form's field named by `field`
  kNew,        // rows added: keys above the largest before
};

// `field` is read for kForm alone and must be set there, since KeyOf passes it straight to the
// form lookup.
struct Target {
  const Table* table;
  KeyFrom key;
  const char* field = nullptr;
};

struct Entry {
  const char* pattern;
  // One route can watch several tables: adding a device may add ports too, so it lists both. A
  // route that starts writing to a further table needs a target for it here.
  std::vector<Target> targets;  // empty: the fields sent are the record
  // Used as the recorded action when there are no targets; for watched rows RecordChanges picks
  // add, change or delete itself. A nullptr means the route is known but not recorded.
  const char* action = "change";
  // The handler writes its own audit row inside the transaction of its change (an import,
  // which records its plan).
  bool by_handler = false;
};

// Built on the first call and kept for the life of the program, so the Entry and Target pointers
// handed out from it stay valid.
const std::vector<Entry>& Entries() {
  static const std::vector<Entry> entries = {
      {"/config/group", {{&kGroup, KeyFrom::kNew}}},
      {"/config/group/{id}", {{&kGroup, KeyFrom::kRouteId}}},
      {"/config/group/{id}/delete", {{&kGroup, KeyFrom::kRouteId}}},
      {"/config/device", {{&kDevice, KeyFrom::kNew}, {&kPort, KeyFrom::kNew}}},
      {"/config/device/{id}", {{&kDevice, KeyFrom::kRouteId}}},
      {"/config/device/{id}/port", {{&kPort, KeyFrom::kNew}}},
      {"/config/device/{id}/delete", {{&kDevice, KeyFrom::kRouteId}}},
      {"/config/port/{id}", {{&kPort, KeyFrom::kRouteId}}},
      {"/config/port/{id}/delete", {{&kPort, KeyFrom::kRouteId}}},
      {"/config/port/{id}/pause", {{&kPortState, KeyFrom::kRouteId}}},
      {"/config/template", {{&kTemplate, KeyFrom::kNew}}},
      {"/config/template/{id}", {{&kTemplate, KeyFrom::kRouteId}}},
      {"/config/template/{id}/delete", {{&kTemplate, KeyFrom::kRouteId}}},
      {"/config/template/{id}/test", {{&kMail, KeyFrom::kNew}}},
      {"/config/smtp", {{&kSmtp, KeyFrom::kNew}}},
      {"/config/smtp/{id}", {{&kSmtp, KeyFrom::kRouteId}}},
      {"/config/smtp/{id}/delete", {{&kSmtp, KeyFrom::kRouteId}}},
      {"/config/notifications", {{&kHook, KeyFrom::kNew}}},
      {"/config/hook/{id}", {{&kHook, KeyFrom::kRouteId}}},
      {"/config/hook/{id}/delete", {{&kHook, KeyFrom::kRouteId}}},
      {"/config/status-pages", {{&kStatusPage, KeyFrom::kForm, "Page_Slug"}}},
      {"/config/status-pages/{slug}", {{&kStatusPage, KeyFrom::kRouteSlug}}},
      {"/config/status-pages/{slug}/delete", {{&kStatusPage, KeyFrom::kRouteSlug}}},
      {"/device/{id}", {{&kDevice, KeyFrom::kRouteId}}},
      {"/port/{id}/ack", {{&kAck, KeyFrom::kRouteId}}},
      {"/port/{id}/unack", {{&kAck, KeyFrom::kRouteId}}},
      {"/maintenance", {{&kMaintenance, KeyFrom::kNew}}},
      {"/maintenance/{id}", {{&kMaintenance, KeyFrom::kRouteId}}},
      {"/maintenance/{id}/delete", {{&kMaintenance, KeyFrom::kRouteId}}},
      {"/queue", {{&kMail, KeyFrom::kForm, "Queue_ID"}}},
      {"/hooks", {{&kHookMessage, KeyFrom::kForm, "Hook_Queue_ID"}}},
      // Changes of many rows, or none in the database: the fields sent are the record.
      {"/config/notifications/links", {}, "change"},
      {"/config/status-rows", {}, "repair"},
      {"/config/hook/{id}/test", {}, "test message"},
      {"/control", {}, "control"},
      {"/config/import", {}, "import", /*by_handler=*/true},
      // Writes nothing: a preview of the import.
      {"/config/import/preview", {}, nullptr},
  };
  return entries;
}

// Compares with the route's pattern, placeholders included, not with the requested path:
// "/config/group/{id}" is found, "/config/group/7" is not.
const Entry* Find(const std::string& pattern) {
  for (const Entry& e : Entries()) {
    if (pattern == e.pattern) return &e;
  }
  return nullptr;
}

// Matches parts of names in any case, so a field called "NewPassword2" is caught too. The cast to
// unsigned char is needed because tolower is undefined for negative values.
bool IsSecretName(const std::string& name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "csrf_token" || lower.find("secret") != std::string::npos ||
         lower.find("password") != std::string::npos || lower.find("token") != std::string::npos;
}

// The fields of a form without its token and secrets; a long text (the lines of an import)
// by its size alone.
std::string FieldsRecord(const http::Params& form, const std::string& outcome) {
  constexpr size_t kLongest = 200;
  Json o = Json::object();
  for (const auto& [name, value] : form.items()) {
    if (IsSecretName(name)) continue;
    // A value of 200 bytes is kept whole; one of 201 becomes "(201 bytes)". Assignment is by name,
    // so if a name comes twice the later value stays.
    o[name] = value.size() <= kLongest ? value : "(" + std::to_string(value.size()) + " bytes)";
  }
  // Added after the fields, so it wins over a submitted field that is also called "outcome".
  if (!outcome.empty()) o["outcome"] = outcome;
  return o.dump();
}

// How a control action ended, as its page told the user: the message after its redirect
// ("done: monitor Monitoring = 1: ...", "failed: ..."), or the refusal's status.
std::string ControlOutcome(const pages::PageContext& ctx, const http::Response& r) {
  // Checked before the message, because a refusal is described by its status and not by a
  // redirect's text.
  if (r.status >= 400) return "refused (HTTP " + std::to_string(r.status) + ")";
  std::string text;
  // The handler sets next_flash, so this function makes sense only after the handler has run. A
  // kind that is neither error nor warning counts as done.
  const pages::MessageKind kind = pages::DecodeFlash(ctx.next_flash, &text);
  const char* word = kind == pages::MessageKind::kError     ? "failed"
                     : kind == pages::MessageKind::kWarning ? "warning"
                                                            : "done";
  return text.empty() ? std::string(word) : std::string(word) + ": " + text;
}

// A recorded row: its columns as text, Null as null.
using Row = std::map<std::string, Json>;

// Leaves out columns that this database does not have, so the SELECT built from the rest does not
// fail. The order is kept, because ReadRows matches fields to columns by position.
std::vector<const char*> PresentColumns(Connection& conn, const Table& t) {
  std::vector<const char*> out;
  for (const char* c : t.columns) {
    if (conn.HasColumn(t.name, c)) out.push_back(c);
  }
  return out;
}

// The rows of `t` whose key is `key` (or, with `above`, greater than it), by key.
std::map<std::string, Row> ReadRows(Connection& conn, const Table& t, const Variant& key,
                                    bool above) {
  std::map<std::string, Row> out;
  // Without the key column there is nothing to select by; the empty result makes the table look
  // unchanged.
  if (!conn.HasColumn(t.name, t.key)) return out;
  const std::vector<const char*> columns = PresentColumns(conn, t);
  std::string sql = std::string("SELECT ") + t.key;
  for (const char* c : columns) sql += std::string(", ") + c;
  // For kGroup with `above` this gives "SELECT Group_ID, Group_Label FROM tblGroup WHERE Group_ID
  // > ?".
  sql += std::string(" FROM ") + t.name + " WHERE " + t.key + (above ? " > ?" : " = ?");
  platform::Recordset rs;
  rs.Open(sql, conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly, {key});
  for (; !rs.Eof(); rs.MoveNext()) {
    Row row;
    for (size_t i = 0; i < columns.size(); ++i) {
      // Field 0 is the key, so column i is found in field i + 1.
      const Variant v = rs.Field(static_cast<int32_t>(i + 1));
      row[columns[i]] = v.IsNull() ? Json(nullptr) : Json(pages::AsText(v));
    }
    // Keys are held as text and sort that way, "10" before "9"; the audit rows of one request are
    // written in this order.
    out[pages::TextAt(rs, 0)] = std::move(row);
  }
  return out;
}

// Carries one target from before the handler to after it. `key` and `above` are kept so that the
// second read selects by the same condition as the first.
struct Watched {
  const Target* target;
  Variant key;
  bool above = false;
  std::map<std::string, Row> before;
};

// Finds the key before the handler runs. No value means that the target is not watched; the
// handler still runs and gives its own answer to a bad id.
std::optional<Variant> KeyOf(const Target& t, const pages::PageContext& ctx, Connection& conn) {
  switch (t.key) {
    case KeyFrom::kRouteId:
      if (const auto id = pages::ParseId(ctx.request.route.Get("id"))) return Variant(*id);
      return std::nullopt;
    case KeyFrom::kRouteSlug:
      return Variant(ctx.request.route.Get("slug"));
    case KeyFrom::kForm: {
      const std::string* v = ctx.request.form.Find(t.field);
      if (v == nullptr) return std::nullopt;
      // A slug is text and is used as sent; the other form keys must parse as ids. The std::string
      // makes this a comparison of text, not of pointers.
      if (t.table->key == std::string("Page_Slug")) return Variant(*v);
      if (const auto id = pages::ParseId(*v)) return Variant(*id);
      return std::nullopt;
    }
    case KeyFrom::kNew:
      if (!conn.HasColumn(t.table->name, t.table->key)) return std::nullopt;
      // The largest key before the handler runs. If it is 7, rows with key 8 and up are taken as
      // added by this request.
      return Variant(static_cast<int32_t>(store::QueryCount(
          conn, std::string("SELECT max(") + t.table->key + ") FROM " + t.table->name)));
  }
  return std::nullopt;
}

std::string Who(const pages::PageContext& ctx) {
  return ctx.user.empty() ? std::string("(no login)") : ctx.user;
}

// The audit rows of what changed between `w.before` and now.
void RecordChanges(Connection& conn, const Watched& w, const pages::PageContext& ctx) {
  const std::map<std::string, Row> after = ReadRows(conn, *w.target->table, w.key, w.above);
  // The union of the keys from both reads, so rows that vanished and rows that appeared are each
  // visited once.
  std::map<std::string, bool> keys;
  for (const auto& [k, row] : w.before) keys[k] = true;
  for (const auto& [k, row] : after) keys[k] = true;
  for (const auto& [key, unused] : keys) {
    const auto b = w.before.find(key);
    const auto a = after.find(key);
    Json before = Json::object(), now = Json::object();
    // The row exists on both sides, so just the differing columns are kept. Renaming group 1 from
    // "Lab" to "Core" gives {"Group_Label":"Lab"} before and {"Group_Label":"Core"} after.
    if (b != w.before.end() && a != after.end()) {
      for (const auto& [column, value] : b->second) {
        const auto same = a->second.find(column);
        if (same != a->second.end() && same->second == value) continue;
        before[column] = value;
        if (same != a->second.end()) now[column] = same->second;
      }
      // Saving a form without changing anything leaves no audit row.
      if (before.empty() && now.empty()) continue;
    } else if (b != w.before.end()) {
      for (const auto& [column, value] : b->second) before[column] = value;
    } else {
      for (const auto& [column, value] : a->second) now[column] = value;
    }
    pages::AuditEntry e;
    e.user = Who(ctx);
    // A row absent before is an add and one absent now a delete. The missing side stays an empty
    // object.
    e.action = b == w.before.end() ? "add" : a == after.end() ? "delete" : "change";
    e.object = std::string(w.target->table->name) + " " + key;
    e.before = before.dump();
    e.after = now.dump();
    pages::WriteAudit(conn, e, ctx.clock.LocalNow());
  }
}

}  // namespace

// Takes its own lease, so it is meant for use after the handler has returned, outside the pinned
// transaction of a watched route.
void AuditRequest(pages::PageContext& ctx, const std::string& action, const std::string& object,
                  const std::string& outcome) {
  pages::AuditEntry e;
  e.user = Who(ctx);
  e.action = action;
  e.object = object;
  e.after = FieldsRecord(ctx.request.form, outcome);
  store::Database::Lease lease = ctx.db.Acquire();
  store::Transaction t(lease.conn());
  pages::WriteAudit(lease.conn(), e, ctx.clock.LocalNow());
  t.Commit();
}

bool IsAuditedRoute(const std::string& pattern) { return Find(pattern) != nullptr; }

http::Response RunAudited(pages::PageContext& ctx, const std::string& pattern,
                          const pages::PageHandler& handler) {
  // A request that is not a POST finds no entry here and runs unrecorded, even if its pattern is
  // in the table.
  const Entry* entry = ctx.request.method == "POST" ? Find(pattern) : nullptr;
  if (entry == nullptr || entry->action == nullptr || entry->by_handler) return handler(ctx);
  if (entry->targets.empty()) {
    http::Response r = handler(ctx);
    // A control action is recorded however it ended, a failed or refused one with its
    // failure, but not the page that asks to confirm it (nothing was sent); other changes
    // only when they were made.
    const bool control_action =
        pattern == "/control" && ctx.request.form.Find("Email_Template_ID") == nullptr;
    // A control action answered with 303 or 409 is recorded, while its confirmation page with 200
    // is not. For the other routes 200 and 303 are recorded and 422 is not.
    if (control_action ? r.status >= 300 : r.status < 400) {
      std::string object = ctx.request.path;
      if (pattern == "/control") {
        object = control_action
                     ? ctx.request.form.Get("control") + " " + ctx.request.form.Get("member")
                     : std::string("test mail");
      }
      AuditRequest(ctx, entry->action, object,
                   control_action ? ControlOutcome(ctx, r) : std::string());
    }
    return r;
  }
  store::Database::Lease lease = ctx.db.Acquire();
  Connection& conn = lease.conn();
  // Opened before the keys and old rows are read, so that they belong to the same transaction as
  // the change they are compared with.
  store::Transaction t(conn);
  std::vector<Watched> watched;
  for (const Target& target : entry->targets) {
    const std::optional<Variant> key = KeyOf(target, ctx, conn);
    if (!key) continue;
    Watched w{&target, *key, target.key == KeyFrom::kNew, {}};
    // For added rows there is nothing to read: the key is the old maximum, so no row lies above it
    // yet.
    w.before = w.above ? std::map<std::string, Row>{} : ReadRows(conn, *target.table, *key, false);
    watched.push_back(std::move(w));
  }
  http::Response r;
  {
    // While the pin lives, the handler's use of ctx.db goes to this connection and so joins the
    // open transaction. The block ends the pin before the rows are read again.
    store::Database::Pin pin(ctx.db, lease);
    r = handler(ctx);
  }
  // The response's status is not consulted: a handler that refused the form and wrote nothing
  // leaves no difference to record.
  for (const Watched& w : watched) RecordChanges(conn, w, ctx);
  // Comes last, after the audit rows. An exception from the handler or from the recording skips
  // it, and neither the change nor its record is committed.
  t.Commit();
  return r;
}

void AuditFailedLogin(store::Database& db, const std::string& name, const std::string& how,
                      const platform::DateTime& now) {
  try {
    store::Database::Lease lease = db.Acquire();
    store::Transaction t(lease.conn());
    pages::AuditEntry e;
    // What was typed may be anything, so a name that fails the check is replaced by a fixed text
    // instead of being stored.
    e.user = auth::IsValidUserName(name) ? name : "(invalid name)";
    e.action = "login failed";
    e.object = how;
    pages::WriteAudit(lease.conn(), e, now);
    t.Commit();
  } catch (const platform::RunTimeError& e) {
    std::fprintf(stderr, "wcweb: the failed login was not recorded: %s\n", e.description().c_str());
  }
}

}  // namespace web::site
