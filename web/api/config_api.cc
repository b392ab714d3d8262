/*
 * Serves the monitor's configuration as JSON, turning requests into checked reads and writes of
 * the database. AddConfigApiRoutes builds the handlers: the plain collections share List, One,
 * Save and Remove, each driven by a Resource entry, while a device's parents and a port's check
 * have handlers of their own. A write with a body parses it, takes a lease, opens a transaction,
 * checks the values by the form rules, writes, reads the result back for the answer and the audit,
 * and commits last. An early return skips the commit, so the order of these steps matters.
 */
#include "web/api/config_api.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include "platform/base/variant.h"
#include "web/api/config_resources.h"
#include "web/api/openapi.h"
#include "web/api/status_json.h"
#include "web/pages/audit/audit_queries.h"
#include "web/pages/config_queries.h"
#include "web/pages/dependency_queries.h"
#include "web/pages/form_check.h"
#include "web/pages/port_check_form.h"
#include "web/pages/row_values.h"
#include "web/store/database.h"

namespace web::api {
namespace {

using platform::Connection;
using platform::Variant;

constexpr const char* kJson = "application/json";

http::Response JsonAnswer(int status, const Json& doc) {
  http::Response r;
  r.status = status;
  r.content_type = kJson;
  r.body = Serialize(doc);
  return r;
}

http::Response Error(int status, const std::string& message) {
  return JsonAnswer(status, Json{{"error", message}});
}

http::Response FieldErrors(const std::map<std::string, std::string>& errors) {
  Json e = Json::object();
  for (const auto& [name, reason] : errors) e[name] = reason;
  return JsonAnswer(422, Json{{"errors", e}});
}

// How deep `body` nests arrays and objects (outside strings), counted without parsing it,
// so that a body of a million "[" is refused before a parser walks it.
int NestingDepth(const std::string& body) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : body) {
    // Brackets inside a string are text and do not count. The escape flag keeps a quote after a
    // backslash from ending the string, and a second backslash from escaping what follows it.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    // The opening bracket is counted before the comparison, so a flat object has depth 1 and
    // {"a":[1]} has depth 2.
    if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

// The body as a JSON object, or the 400 that says why it is not one.
std::optional<Json> ParseBody(const http::Request& request, http::Response* refusal) {
  if (request.body.empty()) {
    *refusal = Error(400, "Send a JSON object with Content-Type: application/json.");
    return std::nullopt;
  }
  // This has to come before Json::parse to be of use. A depth equal to kMaxJsonDepth still passes.
  if (NestingDepth(request.body) > kMaxJsonDepth) {
    *refusal = Error(400, "The JSON nests deeper than " + std::to_string(kMaxJsonDepth) +
                              " levels; a row is one flat object.");
    return std::nullopt;
  }
  Json doc;
  try {
    doc = Json::parse(request.body);
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    // The parser's message starts with an error code in square brackets. Everything up to the
    // first "] " is cut, so the client sees only the readable part.
    if (const size_t at = what.find("] "); at != std::string::npos) what.erase(0, at + 2);
    *refusal = JsonAnswer(400, Json{{"error", "Malformed JSON: " + what},
                                    {"offset", static_cast<int64_t>(e.byte)}});
    return std::nullopt;
  }
  // A list, a number or null is valid JSON and gets past the parser, but the callers go through
  // the body by field name.
  if (!doc.is_object()) {
    *refusal = Error(400, "The body must be one JSON object, of the row's columns.");
    return std::nullopt;
  }
  return doc;
}

std::string Who(const pages::PageContext& ctx) {
  return ctx.user.empty() ? std::string("(no login)") : ctx.user;
}

// An id that does not parse gives nullopt, which the callers answer with the same 404 as an id
// without a row.
std::optional<int32_t> RouteId(const pages::PageContext& ctx) {
  return pages::ParseId(ctx.request.route.Get("id"));
}

http::Response NoSuch(const Resource& r, const pages::PageContext& ctx) {
  return Error(404, "There is no " + std::string(r.singular) + " " + ctx.request.route.Get("id") + ".");
}

http::Response List(const Resource& r, pages::PageContext& ctx) {
  store::Database::Lease lease = ctx.db.Acquire();
  store::ReadTransaction t(lease.conn());
  return JsonAnswer(200, ReadRows(r, lease.conn(), std::nullopt));
}

http::Response One(const Resource& r, pages::PageContext& ctx) {
  const std::optional<int32_t> id = RouteId(ctx);
  if (!id) return NoSuch(r, ctx);
  store::Database::Lease lease = ctx.db.Acquire();
  // ReadRows gives an array even for a single id, so an empty one means that the row does not
  // exist.
  const Json rows = ReadRows(r, lease.conn(), *id);
  if (rows.empty()) return NoSuch(r, ctx);
  return JsonAnswer(200, rows.front());
}

// POST (no id), PUT and PATCH: the body checked as the form would be, written, audited, in
// one transaction.
http::Response Save(const Resource& r, pages::PageContext& ctx, bool patch) {
  // Filled by ParseBody only when it returns nullopt; otherwise it stays unused.
  http::Response refusal;
  const std::optional<Json> body = ParseBody(ctx.request, &refusal);
  if (!body) return refusal;
  std::optional<int32_t> id;
  // The route decides between adding and changing: without an {id} part `id` stays empty and the
  // row is added. An {id} that is there but does not parse is a 404, never an add.
  if (ctx.request.route.Find("id") != nullptr) {
    id = RouteId(ctx);
    if (!id) return NoSuch(r, ctx);
  }
  store::Database::Lease lease = ctx.db.Acquire();
  Connection& conn = lease.conn();
  // Opened before the old row is read, so that the read, the checks, the write and the audit row
  // belong to one transaction. The returns below leave it without Commit.
  store::Transaction t(conn);
  Json before = Json::object();
  if (id) {
    const Json rows = ReadRows(r, conn, *id);
    if (rows.empty()) return NoSuch(r, ctx);
    before = rows.front();
  }
  std::map<std::string, std::string> errors;
  // Turns the JSON into the kind of parameters a form would post, which is what FormCheck reads.
  // The current row goes along only for a change; an add passes null. Errors found here are
  // answered before the form's own checks run.
  const http::Params fields = FieldsOfBody(r, conn, *body, id ? &before : nullptr, patch, &errors);
  if (!errors.empty()) return FieldErrors(errors);
  pages::FormCheck f(fields);
  // The resource's save both checks through `f` and writes, so the id it returns is used only
  // after f.ok() has been seen to hold.
  const int32_t saved = r.save(f, conn, id);
  if (!f.ok()) {
    std::map<std::string, std::string> refused = f.errors();
    // A refusal that names no field is reported under "(body)", so the client does not get a 422
    // with an empty list of errors.
    if (refused.empty()) refused["(body)"] = f.malformed();
    return FieldErrors(refused);
  }
  // Read back inside the transaction, so the answer and the audit show what is stored and not what
  // was sent. front() relies on save having left a row with this id.
  const Json after = ReadRows(r, conn, saved).front();
  pages::AuditEntry audit;
  audit.user = Who(ctx);
  audit.action = id ? "change" : "add";
  audit.object = std::string(r.table) + " " + std::to_string(saved);
  ChangedColumns(r, before, after, &audit.before, &audit.after);
  // A change that altered no column leaves "{}" in audit.after and gets no audit row. An add is
  // audited in any case.
  if (!id || audit.after != "{}") pages::WriteAudit(conn, audit, ctx.clock.LocalNow());
  t.Commit();
  http::Response answer = JsonAnswer(id ? 200 : 201, after);
  if (!id) {
    // Only an add has a new address to give: row 7 of the collection "devices" gets
    // /api/v1/devices/7.
    answer.AddHeader("Location", std::string(kApiRoot) + "/" + r.path + "/" + std::to_string(saved));
  }
  return answer;
}

http::Response Remove(const Resource& r, pages::PageContext& ctx) {
  const std::optional<int32_t> id = RouteId(ctx);
  if (!id) return NoSuch(r, ctx);
  store::Database::Lease lease = ctx.db.Acquire();
  Connection& conn = lease.conn();
  store::Transaction t(conn);
  // Read before the delete, because the audit entry below needs the values the row had.
  const Json rows = ReadRows(r, conn, *id);
  if (rows.empty()) return NoSuch(r, ctx);
  // Not every resource has an in_use check. Where there is one, a non-empty reason stops the
  // delete and is sent to the client with the 409.
  if (r.in_use) {
    if (const std::string why = r.in_use(conn, *id); !why.empty()) return Error(409, why);
  }
  r.remove(conn, *id);
  pages::AuditEntry audit;
  audit.user = Who(ctx);
  audit.action = "delete";
  audit.object = std::string(r.table) + " " + std::to_string(*id);
  // The empty object stands for the row after it is gone.
  ChangedColumns(r, rows.front(), Json::object(), &audit.before, &audit.after);
  pages::WriteAudit(conn, audit, ctx.clock.LocalNow());
  t.Commit();
  http::Response answer;
  answer.status = 204;
  answer.content_type = kJson;
  return answer;
}

// A device's parents: tblDeviceParent's rows of one device, as one set. The parents form
// and the import set a device's parents all at once, and a cycle is a property of the
// whole set, so the set is what is read and replaced.
constexpr const char* kParentsField = "Parent_Device_ID";

Json ParentsOf(Connection& conn, int32_t device) {
  Json ids = Json::array();
  // In a database without this column a device simply has no parents, and the query that would
  // fail there is not run.
  if (!store::HasColumn(conn, "tblDeviceParent", kParentsField)) return ids;
  platform::Recordset rs;
  // The fixed order lets PutParents compare two of these lists as they are.
  rs.Open("SELECT Parent_Device_ID FROM tblDeviceParent WHERE Device_ID = ? "
          "ORDER BY Parent_Device_ID",
          conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
          {Variant(device)});
  for (; !rs.Eof(); rs.MoveNext()) ids.push_back(pages::LongAt(rs, 0));
  return ids;
}

Json ParentsAnswer(int32_t device, Json ids) {
  return Json{{"Device_ID", device}, {kParentsField, std::move(ids)}};
}

http::Response NoDevice(const pages::PageContext& ctx) {
  return Error(404, "There is no device " + ctx.request.route.Get("id") + ".");
}

http::Response GetParents(pages::PageContext& ctx) {
  const std::optional<int32_t> id = RouteId(ctx);
  if (!id) return NoDevice(ctx);
  store::Database::Lease lease = ctx.db.Acquire();
  store::ReadTransaction t(lease.conn());
  // Tells a device without parents, answered with an empty list, from a device that does not
  // exist, answered with 404.
  if (!pages::Exists(lease.conn(), "tblDevices", "Device_ID", *id)) return NoDevice(ctx);
  return JsonAnswer(200, ParentsAnswer(*id, ParentsOf(lease.conn(), *id)));
}

// PUT: the body's list replaces the device's parents, checked as the device form checks
// them (each a device, not the device itself, none standing behind it).
http::Response PutParents(pages::PageContext& ctx) {
  http::Response refusal;
  const std::optional<Json> body = ParseBody(ctx.request, &refusal);
  if (!body) return refusal;
  const std::optional<int32_t> id = RouteId(ctx);
  if (!id) return NoDevice(ctx);
  std::map<std::string, std::string> errors;
  http::Params fields;
  // Added whatever the list holds. For [] it is the one field that CheckParents receives.
  fields.Add("Parents_Shown", "1");
  for (const auto& [name, value] : body->items()) {
    if (name == "Device_ID") {
      // Compared as JSON values, so for device 7 the number 7 passes and the string "7" is
      // refused. Accepting the id lets a client send back what it got from GET.
      if (value != Json(*id)) errors[name] = "Must be the id in the path, or left out.";
    } else if (name != kParentsField) {
      errors[name] = "Unknown field.";
    } else if (!value.is_array()) {
      errors[name] = "Must be a list of device ids.";
    } else {
      // Each id becomes one more parameter of the same name, so [3,5] adds Parent_Device_ID twice.
      // The first entry that is no whole number ends the loop, and its error keeps the fields
      // gathered so far from being used.
      for (const Json& parent : value) {
        if (!parent.is_number_integer()) {
          errors[name] = "Must be a list of device ids.";
          break;
        }
        fields.Add(kParentsField, parent.dump());
      }
    }
  }
  // A body without the list is refused and not taken as "no parents"; clearing them takes an
  // explicit []. The message is added only when nothing else was wrong.
  if (!body->contains(kParentsField) && errors.empty()) {
    errors[kParentsField] = "Give the list of parents ([] for none).";
  }
  if (!errors.empty()) return FieldErrors(errors);
  store::Database::Lease lease = ctx.db.Acquire();
  Connection& conn = lease.conn();
  store::Transaction t(conn);
  if (!pages::Exists(conn, "tblDevices", "Device_ID", *id)) return NoDevice(ctx);
  pages::FormCheck f(fields);
  const std::optional<std::vector<int32_t>> parents = pages::CheckParents(f, fields, conn, *id);
  // Testing `parents` as well as f.ok() is what allows it to be dereferenced below.
  if (!f.ok() || !parents) {
    std::map<std::string, std::string> refused = f.errors();
    if (refused.empty()) refused[kParentsField] = f.malformed();
    return FieldErrors(refused);
  }
  const Json before = ParentsOf(conn, *id);
  pages::ReplaceParents(conn, *id, *parents);
  const Json after = ParentsOf(conn, *id);
  // Both lists are sorted, so sending [5,3] to a device that has 3 and 5 compares equal. The rows
  // are replaced all the same, but no audit entry is written.
  if (before != after) {
    pages::AuditEntry audit;
    audit.user = Who(ctx);
    audit.action = "change";
    audit.object = "tblDeviceParent " + std::to_string(*id);
    audit.before = Json{{kParentsField, before}}.dump();
    audit.after = Json{{kParentsField, after}}.dump();
    pages::WriteAudit(conn, audit, ctx.clock.LocalNow());
  }
  t.Commit();
  return JsonAnswer(200, ParentsAnswer(*id, after));
}

// A port's application check: its tblPortCheck row, at most one, read, set and removed as
// the port form does, with the form's checks of the kind and its fields.
const char* const kCheckFields[] = {"Check_Kind",    "Check_Target", "Check_Expect",
                                    "Check_Keyword", "Check_Record", "Check_Cert_Days"};
// Columns that PutCheck does not write. CheckOf returns them after the writable ones, and
// AuditCheck leaves them out.
const char* const kCheckFacts[] = {"Check_Last_Code", "Check_Last_Answer", "Check_Cert_Subject",
                                   "Check_Cert_Issuer", "Check_Cert_Not_After"};

// CheckOf uses this to choose the JSON type it writes, and PutCheck to choose the type it accepts.
// A numeric column added to the two lists above must be named here too, or it is handled as text.
bool IsNumberColumn(const std::string& name) {
  return name == "Check_Cert_Days" || name == "Check_Last_Code" || name == "Check_Cert_Not_After";
}

// The port's check row as JSON, or nullopt when it has none.
std::optional<Json> CheckOf(Connection& conn, int32_t port) {
  // Without the table no port has a check, which the callers see as the ordinary nullopt.
  if (!store::HasColumn(conn, "tblPortCheck", "Port_ID")) return std::nullopt;
  std::string sql = "SELECT Port_ID";
  for (const char* c : kCheckFields) sql += std::string(", ") + c;
  for (const char* c : kCheckFacts) sql += std::string(", ") + c;
  sql += " FROM tblPortCheck WHERE Port_ID = ?";
  platform::Recordset rs;
  rs.Open(sql, conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
          {Variant(port)});
  if (rs.Eof()) return std::nullopt;
  Json row = Json{{"Port_ID", port}};
  // Column 0 is Port_ID, which is already in the row. `take` moves on one column per call, so the
  // two loops below must go through the lists in the same order as the two that built the SELECT.
  int32_t i = 1;
  const auto take = [&](const char* name) {
    const Variant v = rs.Field(i++);
    // A NULL column stays null in the JSON, so it can be told from 0 and from an empty string.
    row[name] = v.IsNull() ? Json(nullptr)
                : IsNumberColumn(name) ? Json(pages::AsLong(v))
                                       : Json(pages::AsText(v));
  };
  for (const char* c : kCheckFields) take(c);
  for (const char* c : kCheckFacts) take(c);
  return row;
}

http::Response NoPort(const pages::PageContext& ctx) {
  return Error(404, "There is no port " + ctx.request.route.Get("id") + ".");
}
http::Response NoCheck(const pages::PageContext& ctx) {
  return Error(404, "Port " + ctx.request.route.Get("id") + " has no application check.");
}

// The port's type in upper case, or nullopt when there is no such port.
std::optional<std::string> PortType(Connection& conn, int32_t port) {
  platform::Recordset rs;
  rs.Open("SELECT Port_Type FROM tblPortMain WHERE Port_ID = ?", conn,
          platform::CursorType::kForwardOnly, platform::LockType::kReadOnly, {Variant(port)});
  // The handlers also use this as their test that the port exists.
  if (rs.Eof()) return std::nullopt;
  std::string type = pages::TextAt(rs, 0);
  // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
  // the cast to unsigned char. Upper case lets PutCheck compare with "ICMP" however the type is
  // stored.
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return type;
}

void AuditCheck(Connection& conn, const pages::PageContext& ctx, const char* action,
                int32_t port, const Json& before, const Json& after) {
  Json b = Json::object(), a = Json::object();
  for (const char* c : kCheckFields) {
    const bool in_b = before.contains(c), in_a = after.contains(c);
    // Equal columns are left out of both sides. If only the keyword goes from "ok" to "up", the
    // entry holds {"Check_Keyword":"ok"} before and {"Check_Keyword":"up"} after. A column found
    // on one side only, as in an add or a delete, is kept on that side.
    if (in_b && in_a && before[c] == after[c]) continue;
    if (in_b) b[c] = before[c];
    if (in_a) a[c] = after[c];
  }
  // A PUT that repeats the stored check is not audited; "add" and "delete" are written even if
  // both sides are empty.
  if (std::string(action) == "change" && b == a) return;
  pages::AuditEntry audit;
  audit.user = Who(ctx);
  audit.action = action;
  audit.object = "tblPortCheck " + std::to_string(port);
  audit.before = b.dump();
  audit.after = a.dump();
  pages::WriteAudit(conn, audit, ctx.clock.LocalNow());
}

http::Response GetCheck(pages::PageContext& ctx) {
  const std::optional<int32_t> id = RouteId(ctx);
  if (!id) return NoPort(ctx);
  store::Database::Lease lease = ctx.db.Acquire();
  store::ReadTransaction t(lease.conn());
  // A missing port and a port without a check are both 404, but with different messages, so the
  // port is looked up first.
  if (!PortType(lease.conn(), *id)) return NoPort(ctx);
  const std::optional<Json> row = CheckOf(lease.conn(), *id);
  if (!row) return NoCheck(ctx);
  return JsonAnswer(200, *row);
}

// PUT: the body is the whole check (Check_Kind and its fields), added or replacing the one
// the port has; the monitor's findings may come back as they were read.
http::Response PutCheck(pages::PageContext& ctx) {
  http::Response refusal;
  const std::optional<Json> body = ParseBody(ctx.request, &refusal);
  if (!body) return refusal;
  const std::optional<int32_t> id = RouteId(ctx);
  if (!id) return NoPort(ctx);
  store::Database::Lease lease = ctx.db.Acquire();
  Connection& conn = lease.conn();
  store::Transaction t(conn);
  const std::optional<std::string> type = PortType(conn, *id);
  if (!type) return NoPort(ctx);
  // Needed before the body is looked at, because the monitor's columns are compared with it. Later
  // it also decides between "add" with 201 and "change" with 200.
  const std::optional<Json> before = CheckOf(conn, *id);
  std::map<std::string, std::string> errors;
  http::Params fields;
  for (const auto& [name, value] : body->items()) {
    const bool field = std::find_if(std::begin(kCheckFields), std::end(kCheckFields),
                                    [&](const char* c) { return name == c; }) !=
                       std::end(kCheckFields);
    const bool fact = std::find_if(std::begin(kCheckFacts), std::end(kCheckFacts),
                                   [&](const char* c) { return name == c; }) !=
                      std::end(kCheckFacts);
    if (name == "Port_ID") {
      if (value != Json(*id)) errors[name] = "Must be the id in the path, or left out.";
    } else if (fact) {
      // A monitor's column passes only if it equals the stored value, and even then it is not
      // added to `fields`. On a port without a check there is nothing to equal, so it is refused.
      if (!before || !before->contains(name) || (*before)[name] != value) {
        errors[name] = "Written by the monitor: leave it out.";
      }
    } else if (!field) {
      errors[name] = "Unknown field.";
    } else if (IsNumberColumn(name) ? !(value.is_number_integer() || value.is_null())
                                    : !(value.is_string() || value.is_null())) {
      errors[name] = IsNumberColumn(name) ? "Must be a whole number (or null)."
                                          : "Must be a string (or null).";
    } else if (!value.is_null()) {
      // Strings go in without their JSON quotes and numbers as their digits, so 14 becomes "14". A
      // null is left out, which makes it the same as a field that was not sent.
      fields.Add(name, value.is_string() ? value.get<std::string>() : value.dump());
    }
  }
  // Because nulls are dropped, {"Check_Kind": null} ends up here too.
  if (errors.empty() && fields.Find("Check_Kind") == nullptr) {
    errors["Check_Kind"] = "Give the kind of check: HTTP, TLS or DNS.";
  }
  if (!errors.empty()) return FieldErrors(errors);
  pages::FormCheck f(fields);
  const pages::PortCheckInput in = pages::CheckPortCheckFields(f, fields, *type == "ICMP");
  // Input without a row is what DeleteCheck passes to remove a check, so it is refused here and a
  // PUT cannot delete one. If neither a field error nor f.malformed() gives a reason, the answer
  // names Check_Kind as empty.
  if (!f.ok() || !in.row) {
    std::map<std::string, std::string> refused = f.errors();
    if (refused.empty()) refused["Check_Kind"] = f.malformed().empty() ? "Must not be empty." : f.malformed();
    return FieldErrors(refused);
  }
  pages::SavePortCheck(conn, *id, in);
  // Read back before the commit, so that the answer holds the stored row, including the monitor's
  // columns.
  const Json after = CheckOf(conn, *id).value_or(Json::object());
  AuditCheck(conn, ctx, before ? "change" : "add", *id, before.value_or(Json::object()), after);
  t.Commit();
  return JsonAnswer(before ? 200 : 201, after);
}

http::Response DeleteCheck(pages::PageContext& ctx) {
  const std::optional<int32_t> id = RouteId(ctx);
  if (!id) return NoPort(ctx);
  store::Database::Lease lease = ctx.db.Acquire();
  Connection& conn = lease.conn();
  store::Transaction t(conn);
  if (!PortType(conn, *id)) return NoPort(ctx);
  const std::optional<Json> before = CheckOf(conn, *id);
  if (!before) return NoCheck(ctx);
  // An input with no row in it makes SavePortCheck remove the port's check. The old row was read
  // above, since the audit still needs it.
  pages::SavePortCheck(conn, *id, pages::PortCheckInput{true, std::nullopt});
  AuditCheck(conn, ctx, "delete", *id, *before, Json::object());
  t.Commit();
  http::Response answer;
  answer.status = 204;
  answer.content_type = kJson;
  return answer;
}

http::Response OpenApiDocument(pages::PageContext&) { return JsonAnswer(200, OpenApi()); }

}  // namespace

// The names come in the order of Resources() and leave out the device parents and port check
// paths, which are no collections.
std::vector<std::string> ConfigCollections() {
  std::vector<std::string> out;
  for (const Resource& r : Resources()) out.push_back(r.path);
  return out;
}

// Compares route patterns, not request paths: "/api/v1/groups/{id}" matches because {id} is
// literal text here, and "/api/v1/groups/7" does not. A route added in AddConfigApiRoutes needs
// its pattern here as well.
bool IsConfigApiRoute(const std::string& pattern) {
  const std::string root = std::string(kApiRoot) + "/";
  if (pattern == root + "openapi.json") return true;
  if (pattern == root + kDeviceParentsPath || pattern == root + kPortCheckPath) return true;
  for (const Resource& r : Resources()) {
    if (pattern == root + r.path || pattern == root + r.path + "/{id}") return true;
  }
  return false;
}

void AddConfigApiRoutes(pages::PageRouter& routes, unsigned flags) {
  routes.Add("GET", std::string(kApiRoot) + "/openapi.json", OpenApiDocument, flags);
  for (const Resource& r : Resources()) {
    const std::string collection = std::string(kApiRoot) + "/" + r.path;
    const std::string item = collection + "/{id}";
    // The handlers keep this pointer and run long after the loop has ended, so the list that
    // Resources() returns must live as long as the router.
    const Resource* res = &r;
    routes.Add("GET", collection, [res](pages::PageContext& c) { return List(*res, c); }, flags);
    // POST and PUT both call Save with patch off. What makes one an add and the other a change is
    // that only the item route carries an {id}.
    routes.Add("POST", collection, [res](pages::PageContext& c) { return Save(*res, c, false); },
               flags);
    routes.Add("GET", item, [res](pages::PageContext& c) { return One(*res, c); }, flags);
    routes.Add("PUT", item, [res](pages::PageContext& c) { return Save(*res, c, false); }, flags);
    routes.Add("PATCH", item, [res](pages::PageContext& c) { return Save(*res, c, true); }, flags);
    routes.Add("DELETE", item, [res](pages::PageContext& c) { return Remove(*res, c); }, flags);
  }
  // These two paths have an {id} in the middle and belong to no Resource, so they are added by
  // hand with plain functions. PUT sets the whole list or the whole check, and neither path has a
  // PATCH.
  const std::string parents = std::string(kApiRoot) + "/" + kDeviceParentsPath;
  routes.Add("GET", parents, GetParents, flags);
  routes.Add("PUT", parents, PutParents, flags);
  const std::string check = std::string(kApiRoot) + "/" + kPortCheckPath;
  routes.Add("GET", check, GetCheck, flags);
  routes.Add("PUT", check, PutCheck, flags);
  routes.Add("DELETE", check, DeleteCheck, flags);
}

}  // namespace web::api
