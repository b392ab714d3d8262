// The overview ("/"): the roll-up as the operator on call reads it. One line answers "is
// anything down?"; then the groups, problems first, each with its devices (a device with
// problems lists its failed and recovered ports with the reason and the time since; a
// healthy device is one line); beside them the latest failures and recoveries. The status
// parts refresh themselves every few seconds.
#ifndef WEB_PAGES_OVERVIEW_PAGE_H_
#define WEB_PAGES_OVERVIEW_PAGE_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/base/variant.h"
#include "web/http/response.h"
#include "web/pages/control_status.h"
#include "web/pages/event_queries.h"
#include "web/pages/page.h"
#include "web/pages/port_quality.h"
#include "web/pages/status_queries.h"
#include "web/view/data.h"

namespace web::pages {

struct OverviewInput {
  std::vector<GroupRow> groups;
  std::vector<EventRow> recent;
  int64_t queued = 0;
  ControlStatus control;
  platform::DateTime now;
  // The public status page of each group that has one (the first by slug), by Group_ID.
  std::map<int32_t, std::string> status_pages;
  // Shown: the groups whose label holds this text with all their devices, and the devices
  // whose names hold it (find.h). The summary line still counts everything.
  std::string find;
  // The sampled ports' latency and loss, and which are degraded.
  std::map<int32_t, PortQuality> quality;
};

// What the overview's template shows, from what was read.
view::Data BuildOverview(const OverviewInput& in);

http::Response OverviewPage(PageContext& ctx);

// The one line at the top: "3 ports down on 2 devices, 1 recovered, 412 up".
std::string PortSummary(int64_t down, int64_t down_devices, int64_t recovered, int64_t up,
                        int64_t unchecked);

}  // namespace web::pages

#endif  // WEB_PAGES_OVERVIEW_PAGE_H_
