// The maintenance windows (tblMaintenance): the list with each window's next three
// occurrences, in the window's zone and in the viewer's (named by ?tz=, else wcweb's), a
// form to add one, its edit form at
// /maintenance/{id}, and its deletion. A window is checked as the monitor checks it
// (shared/maintenance_schedule.h), and a refused form shows the reason beside its field.
//
// Thread safety: one request per call.
#ifndef WEB_PAGES_MAINTENANCE_PAGE_H_
#define WEB_PAGES_MAINTENANCE_PAGE_H_

#include "web/http/response.h"
#include "web/pages/page.h"

namespace web::pages {

http::Response MaintenancePage(PageContext& ctx);
http::Response MaintenancePost(PageContext& ctx);
http::Response MaintenanceEditPage(PageContext& ctx);
http::Response MaintenanceEditPost(PageContext& ctx);
http::Response MaintenanceDeletePage(PageContext& ctx);
http::Response MaintenanceDeletePost(PageContext& ctx);

}  // namespace web::pages

#endif  // WEB_PAGES_MAINTENANCE_PAGE_H_
