// The maintenance windows (tblMaintenance): the list with each window's next three
// occurrences, in the window's zone and in the viewer's (named by ?tz=, else wcweb's), a
// form to add one, its edit form at
// /maintenance/{id}, and its deletion. A window is checked as the monitor checks it
// (shared/maintenance_schedule.h), and a refused form shows the reason beside its field.
//
// Thread safety: one request per call.
#ifndef WEB_PAGES_MAINTENANCE_PAGE_H_
#define WEB_PAGES_MAINTENANCE_PAGE_H_

#include <cstdint>
#include <optional>

#include "web/http/response.h"
#include "web/pages/form_check.h"
#include "web/pages/page.h"

namespace web::pages {

// The window of the form's fields, checked field by field and then as the monitor checks a
// window; nullopt with `f` refused otherwise.
bool CheckMaintenanceForm(FormCheck& f);
// The checked fields of `f` written as a new window (its id returned) or into window `id`
// (false when there is none). REQUIRES: CheckMaintenanceForm(f) passed.
int32_t SaveMaintenance(platform::Connection& conn, FormCheck& f, std::optional<int32_t> id);
bool DeleteMaintenance(platform::Connection& conn, int32_t id);

http::Response MaintenancePage(PageContext& ctx);
http::Response MaintenancePost(PageContext& ctx);
http::Response MaintenanceEditPage(PageContext& ctx);
http::Response MaintenanceEditPost(PageContext& ctx);
http::Response MaintenanceDeletePage(PageContext& ctx);
http::Response MaintenanceDeletePost(PageContext& ctx);

}  // namespace web::pages

#endif  // WEB_PAGES_MAINTENANCE_PAGE_H_
