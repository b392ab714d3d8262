// A device ("/device/<Device_ID>"): its ports with state, last error, round-trip times,
// counts and the dates of the last failure and recovery; availability over 24 hours, 7 and
// 30 days from the Failure and Recovered events, over the time each port was monitored; the round-trip times as a chart when result
// history is kept; the device's recent events. Its form stops and resumes monitoring
// (Device_Icon 12 and back).
#ifndef WEB_PAGES_DEVICE_PAGE_H_
#define WEB_PAGES_DEVICE_PAGE_H_

#include <cstdint>
#include <vector>

#include "platform/database/database.h"
#include "web/http/response.h"
#include "web/pages/page.h"
#include "web/view/chart.h"

namespace web::pages {

http::Response DevicePage(PageContext& ctx);
http::Response DevicePost(PageContext& ctx);

// The applied results of the device's ports since `since`, one series per port id (in the
// order of `port_ids`), at most `max_rows` of the newest. Empty series when result history
// is not kept.
std::vector<view::ChartSeries> ReadResults(platform::Connection& conn,
                                           const std::vector<int32_t>& port_ids,
                                           const std::vector<std::string>& labels,
                                           platform::DateTime since, int max_rows);

// Sets Device_Icon 12 (stop) or back to 2 with Device_Status "Not checked" (resume), in one
// transaction. Returns false when there is no such device.
bool SetMonitored(platform::Connection& conn, int32_t device_id, bool monitored);

}  // namespace web::pages

#endif  // WEB_PAGES_DEVICE_PAGE_H_
