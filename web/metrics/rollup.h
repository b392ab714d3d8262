// The rolled-up state of a device or a group in the four words a dashboard sums up:
//
//   ok             Device_Icon 2 or 3 (no port failed; 3: one is back up after a failure);
//                  Group_Icon 14 or 15.
//   problems       Device_Icon 4 with at least one checked port still up or back up;
//                  Group_Icon 16 with at least one monitored device that is not down.
//   down           Device_Icon 4 and every checked port failed: the device answers nothing;
//                  Group_Icon 16 and every monitored device of the group is down.
//   not_monitored  Device_Icon 12; a group without a monitored device (the monitor then
//                  leaves its icon as it was).
//
// "Checked" ports are those with a status row that the monitor updates (Port_Icon not 13).
// A code the monitor never writes (an icon set by hand) has no state: nullopt.
//
// Thread safety: pure functions.
#ifndef WEB_METRICS_ROLLUP_H_
#define WEB_METRICS_ROLLUP_H_

#include <array>
#include <optional>

#include "web/pages/status_queries.h"

namespace web::metrics {

enum class Rollup { kOk, kProblems, kDown, kNotMonitored };

inline constexpr std::array<Rollup, 4> kRollups = {Rollup::kOk, Rollup::kProblems, Rollup::kDown,
                                                   Rollup::kNotMonitored};

// "ok", "problems", "down", "not_monitored".
const char* RollupWord(Rollup r);

std::optional<Rollup> DeviceRollup(const pages::DeviceRow& device);
std::optional<Rollup> GroupRollup(const pages::GroupRow& group);

}  // namespace web::metrics

#endif  // WEB_METRICS_ROLLUP_H_
