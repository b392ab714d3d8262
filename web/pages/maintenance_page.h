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

#include "platform/database/database.h"
#include "shared/maintenance_schedule.h"
#include "web/http/response.h"
#include "web/pages/form_check.h"
#include "web/pages/page.h"

namespace web::pages {

// The form's row (the fields named as the columns: Maint_Label, Group_ID, Device_ID,
// Port_ID, Maint_Start, Maint_Minutes, Maint_Repeat, Maint_TZ, Maint_Mode), checked field by
// field and then as the monitor checks a window; nullopt with the reasons on `f`.
std::optional<shared::MaintenanceRow> CheckMaintenanceForm(FormCheck& f);
// Writes a checked row: a new window (closed), or the window `id` (false when there is none).
void InsertMaintenance(platform::Connection& conn, const shared::MaintenanceRow& r);
bool UpdateMaintenance(platform::Connection& conn, int32_t id, const shared::MaintenanceRow& r);
// Deletes the window `id`; false when there is none.
bool DeleteMaintenance(platform::Connection& conn, int32_t id);

http::Response MaintenancePage(PageContext& ctx);
http::Response MaintenancePost(PageContext& ctx);
http::Response MaintenanceEditPage(PageContext& ctx);
http::Response MaintenanceEditPost(PageContext& ctx);
http::Response MaintenanceDeletePage(PageContext& ctx);
http::Response MaintenanceDeletePost(PageContext& ctx);

}  // namespace web::pages

#endif  // WEB_PAGES_MAINTENANCE_PAGE_H_
