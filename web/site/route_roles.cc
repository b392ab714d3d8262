/*
 * Works out the role a request needs from its method and the pattern of the route it matched.
 * Site::Dispatch asks RequiredRole after the route is found and before its handler runs; the
 * answer comes from a table row, from that row's function when the form matters, or from a default
 * when there is no row. InRoleTable looks in the same table through the same search, so that a
 * test can find routes left to the default.
 */
#include "web/site/route_roles.h"

#include <cstring>
#include <string_view>

#include "web/pages/control_page/control_page.h"

namespace web::site {
namespace {

using auth::Role;

// Rows that leave out `refine` get nullptr, and then `role` counts.
struct Entry {
  const char* method;
  const char* pattern;
  Role role;
  // Set: decides from the request instead of `role`.
  Role (*refine)(const http::Params& form) = nullptr;
};

// Patterns are compared as text, placeholder names included, so a row must be spelled just as the
// route was added. A row that is misspelled is not found, and its route falls to the default. The
// first matching row wins.
const Entry kTable[] = {
    // Reading that needs more than a viewer.
    {"GET", "/audit", Role::kAdmin},
    // Anyone may log in, and everyone who is logged in may log out.
    {"POST", "/login", Role::kViewer},
    {"POST", "/logout", Role::kViewer},
    // An operator's work: failures, monitoring on and off, maintenance, switches, tests.
    {"POST", "/device/{id}", Role::kOperator},
    {"POST", "/port/{id}/ack", Role::kOperator},
    {"POST", "/port/{id}/unack", Role::kOperator},
    {"POST", "/maintenance", Role::kOperator},
    {"POST", "/maintenance/{id}", Role::kOperator},
    {"POST", "/maintenance/{id}/delete", Role::kOperator},
    {"POST", "/control", Role::kAdmin, pages::ControlPostRole},
    {"POST", "/config/template/{id}/test", Role::kOperator},
    {"POST", "/config/hook/{id}/test", Role::kOperator},
    {"POST", "/config/port/{id}/pause", Role::kOperator},
    {"POST", "/api/v1/maintenance-windows", Role::kOperator},
    {"PUT", "/api/v1/maintenance-windows/{id}", Role::kOperator},
    {"PATCH", "/api/v1/maintenance-windows/{id}", Role::kOperator},
    {"DELETE", "/api/v1/maintenance-windows/{id}", Role::kOperator},
    // The configuration and the queues: an admin's.
    {"POST", "/queue", Role::kAdmin},
    {"POST", "/hooks", Role::kAdmin},
    {"POST", "/config/group", Role::kAdmin},
    {"POST", "/config/device", Role::kAdmin},
    {"POST", "/config/template", Role::kAdmin},
    {"POST", "/config/smtp", Role::kAdmin},
    {"POST", "/config/status-rows", Role::kAdmin},
    {"POST", "/config/import/preview", Role::kAdmin},
    {"POST", "/config/import", Role::kAdmin},
    {"POST", "/config/group/{id}", Role::kAdmin},
    {"POST", "/config/group/{id}/delete", Role::kAdmin},
    {"POST", "/config/device/{id}", Role::kAdmin},
    {"POST", "/config/device/{id}/port", Role::kAdmin},
    {"POST", "/config/device/{id}/delete", Role::kAdmin},
    {"POST", "/config/port/{id}", Role::kAdmin},
    {"POST", "/config/port/{id}/delete", Role::kAdmin},
    {"POST", "/config/template/{id}", Role::kAdmin},
    {"POST", "/config/template/{id}/delete", Role::kAdmin},
    {"POST", "/config/smtp/{id}", Role::kAdmin},
    {"POST", "/config/smtp/{id}/delete", Role::kAdmin},
    {"POST", "/config/notifications", Role::kAdmin},
    {"POST", "/config/notifications/links", Role::kAdmin},
    {"POST", "/config/hook/{id}", Role::kAdmin},
    {"POST", "/config/hook/{id}/delete", Role::kAdmin},
    {"POST", "/config/status-pages", Role::kAdmin},
    {"POST", "/config/status-pages/{slug}", Role::kAdmin},
    {"POST", "/config/status-pages/{slug}/delete", Role::kAdmin},
};

// The API's routes: reading is a viewer's, every change an admin's unless the table says
// less (the maintenance windows, an operator's).
constexpr std::string_view kApiPrefix = "/api/v1/";

// The pointer is into the constant table, so it stays valid; nullptr means there is no row.
const Entry* Find(const std::string& method, const std::string& pattern) {
  for (const Entry& e : kTable) {
    if (method == e.method && pattern == e.pattern) return &e;
  }
  return nullptr;
}

}  // namespace

// The comparison is exact: another method, even a lower-case "get", counts as changing and gets
// the stricter default.
bool IsReading(const std::string& method) { return method == "GET" || method == "HEAD"; }

bool InRoleTable(const std::string& method, const std::string& pattern) {
  // API routes pass without a row because the defaults in RequiredRole are their rule.
  if (std::string_view(pattern).starts_with(kApiPrefix)) return true;
  return Find(method == "HEAD" ? "GET" : method, pattern) != nullptr;
}

Role RequiredRole(const std::string& method, const std::string& pattern,
                  const http::Request& request) {
  // HEAD /audit must need the admin that GET /audit needs; looked up as HEAD it would find no row
  // and pass as a viewer's.
  const std::string m = method == "HEAD" ? "GET" : method;
  if (const Entry* e = Find(m, pattern)) {
    // With a function set, the row's own role is not used: the kAdmin of /control has no effect.
    return e->refine != nullptr ? e->refine(request.form) : e->role;
  }
  return IsReading(m) ? Role::kViewer : Role::kAdmin;
}

}  // namespace web::site
