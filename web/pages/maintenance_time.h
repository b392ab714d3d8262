// Availability outside maintenance: the occurrences of the maintenance windows that cover a
// port, as intervals, and availability measured without them. Planned work is neither up
// nor down: it leaves the denominator ("99.95 % outside 2 h of maintenance").
//
// Intervals are [start, end) in local seconds (DateTime::seconds), as availability.h uses.
//
// Thread safety: pure functions, and one connection on the caller's thread.
#ifndef WEB_PAGES_MAINTENANCE_TIME_H_
#define WEB_PAGES_MAINTENANCE_TIME_H_

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/database/database.h"
#include "shared/maintenance_schedule.h"
#include "web/pages/availability.h"

namespace web::pages {

using Intervals = std::vector<std::pair<int64_t, int64_t>>;

// The maintenance intervals of each port of `port_ids` (of device `device_id` in group
// `group_id`) within [start, end), by Port_ID; a port without maintenance is absent. A
// database without the table, and a row that cannot be a window, give none. Raises on a
// database error.
std::map<int32_t, Intervals> ReadMaintenanceIntervals(platform::Connection& conn,
                                                      int32_t group_id, int32_t device_id,
                                                      const std::vector<int32_t>& port_ids,
                                                      int64_t start, int64_t end);

// Every row of tblMaintenance, each column as its text ("" for Null), by Maint_ID; none
// where the table does not exist. `id`: only that row. Raises on a database error.
std::vector<shared::MaintenanceRow> ReadMaintenanceRows(platform::Connection& conn,
                                                        std::optional<int32_t> id = std::nullopt);

struct OutsideMaintenance {
  Availability availability;  // percent of the time outside maintenance
  int64_t maintenance_seconds = 0;
};

// Measure() over [start, end) without the time in `maintenance`: down time inside it does
// not count, and the percent is of the time outside it (100 when there is none).
OutsideMaintenance MeasureOutside(const Intervals& down, const Intervals& maintenance,
                                  int64_t start, int64_t end, int slots);

}  // namespace web::pages

#endif  // WEB_PAGES_MAINTENANCE_TIME_H_
