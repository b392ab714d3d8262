// Who may use which route: one table of every route that changes something, with the role
// it needs, checked by the site before the route's handler runs, so that no handler can
// forget it. A route that reads (GET, HEAD) needs a viewer unless the table says more; a
// route that changes something and is missing from the table needs an admin, so that a new
// route is closed until it is given its place here (a test walks every registered route
// and fails on one that is missing).
//
// Thread safety: pure functions over a constant table.
#ifndef WEB_SITE_ROUTE_ROLES_H_
#define WEB_SITE_ROUTE_ROLES_H_

#include <optional>
#include <string>

#include "web/auth/roles.h"
#include "web/http/request.h"

namespace web::site {

// The role a request needs for the route it matched, `pattern` as the route was added
// ("/config/group/{id}"). Some routes need more for some of their forms than for others
// (the control page's switches against its clears); `request` decides that.
auth::Role RequiredRole(const std::string& method, const std::string& pattern,
                        const http::Request& request);

// Whether the table names the route (for the test that every changing route is in it).
bool InRoleTable(const std::string& method, const std::string& pattern);

// True for a method that only reads.
bool IsReading(const std::string& method);

}  // namespace web::site

#endif  // WEB_SITE_ROUTE_ROLES_H_
