// The public status pages ("/status/<slug>"), served without a login and without a session:
// the page's title and note, one line that says whether everything is up, the devices of the
// page's groups by their public names with their state word and a bar of the last 90 days
// (one cell a day, coloured by that day's availability), the current incidents, and the
// maintenance windows of the next 7 days that touch the page's devices.
//
// A public page shows nothing but that: no ids, no addresses, no error or event texts, no
// device of another group. A slug that does not exist answers exactly as a badge that is not
// published does (PublicNotFound). The answer may be cached for 30 seconds.
#ifndef WEB_PAGES_STATUS_PAGE_STATUS_PAGE_H_
#define WEB_PAGES_STATUS_PAGE_STATUS_PAGE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/base/variant.h"
#include "shared/maintenance_schedule.h"
#include "web/http/response.h"
#include "web/pages/availability.h"
#include "web/pages/page.h"
#include "web/pages/status_page/status_page_queries.h"
#include "web/pages/status_queries.h"
#include "web/view/data.h"

namespace web::pages {

inline constexpr int kStatusPageDays = 90;
inline constexpr int kStatusPageMaxAgeS = 30;

// The one answer of the public routes to what does not exist or is not published.
http::Response PublicNotFound();

struct StatusPageInput {
  StatusPageRow page;
  std::vector<GroupRow> groups;  // the page's groups that exist, in the page's order
  std::map<int32_t, std::map<int32_t, PortHistory>> history;  // by device, then port
  std::optional<platform::DateTime> oldest_event;
  platform::DateTime now;
  // The maintenance windows (those that read as windows), and now as a Unix time with the
  // zone the page's times are shown in: wcweb's.
  std::vector<shared::MaintenanceWindow> windows;
  int64_t now_unix = 0;
  std::optional<platform::TimeZone> zone;
};

inline constexpr int64_t kPlannedWorkAheadS = 7 * 86400;

// The first midnight of the bars that end today.
platform::DateTime FirstBarDay(platform::DateTime now);

// What the status page's template shows.
view::Data BuildStatusPage(const StatusPageInput& in);

http::Response StatusPage(PageContext& ctx);

// /status/{slug}, public and without a session.
void AddStatusPageRoutes(PageRouter& routes);

}  // namespace web::pages

#endif  // WEB_PAGES_STATUS_PAGE_STATUS_PAGE_H_
