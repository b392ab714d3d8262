// The latency and loss charts of a device's sampled ports on the device page, from
// tblPortSamples: one per port with samples in the chosen range, ?smoke=3h (the default,
// every check), 30h or 10d (checks merged into buckets).
//
// Failure: platform::RunTimeError from the database layer. A database without the table
// gives no charts.
//
// Thread safety: one request's thread.
#ifndef WEB_PAGES_SMOKE_CHARTS_H_
#define WEB_PAGES_SMOKE_CHARTS_H_

#include <cstdint>
#include <vector>

#include "platform/base/variant.h"
#include "platform/database/database.h"
#include "web/http/request.h"
#include "web/pages/status_queries.h"
#include "web/view/data.h"
#include "web/view/smoke_chart.h"

namespace web::pages {

// The samples of one port from `from` on, in time order.
std::vector<view::SmokeSample> ReadSmokeSamples(platform::Connection& conn, int32_t port_id,
                                                platform::DateTime from);

// {has_smoke, smoke_ranges [{value, label, selected}], smoke_charts [{label, chart}]}.
view::Data SmokeCharts(platform::Connection& conn, const DeviceRow& device, platform::DateTime now,
                       const http::Request& request);

}  // namespace web::pages

#endif  // WEB_PAGES_SMOKE_CHARTS_H_
