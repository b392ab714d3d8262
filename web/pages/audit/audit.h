// "/audit": the audit trail, newest first, filtered by user, action, object (the table, or
// the table and key) and a date range; for admins only (the site's table of roles).
#ifndef WEB_PAGES_AUDIT_AUDIT_H_
#define WEB_PAGES_AUDIT_AUDIT_H_

#include "web/pages/page.h"

namespace web::pages {

void AddAuditRoutes(PageRouter& routes);

}  // namespace web::pages

#endif  // WEB_PAGES_AUDIT_AUDIT_H_
