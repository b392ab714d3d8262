// The webhook queue in the metrics:
//   devicemonitor_hook_queue_messages{state}  messages in tblHookQueue: pending (not tried
//                                             yet), retrying, dead (given up)
//   devicemonitor_hook_oldest_seconds         how long the oldest message still to be
//                                             delivered (pending or retrying) has waited;
//                                             0 when there is none
// Written only where the database has the hook tables.
//
// Failure: platform::RunTimeError from the database layer.
//
// Thread safety: the caller's connection.
#ifndef WEB_METRICS_HOOK_METRICS_H_
#define WEB_METRICS_HOOK_METRICS_H_

#include <cstdint>
#include <optional>

#include "platform/base/local_time.h"
#include "platform/database/database.h"
#include "web/metrics/exposition.h"

namespace web::metrics {

struct HookQueueStats {
  int64_t pending = 0, retrying = 0, dead = 0;
  std::optional<platform::DateTime> oldest;  // Hook_Date of the oldest message not dead
};
// Nothing when the database has no tblHookQueue.
std::optional<HookQueueStats> ReadHookQueueStats(platform::Connection& conn);

void WriteHookMetrics(const HookQueueStats& stats, platform::LocalZone& zone, int64_t now_unix,
                      Exposition& out);

}  // namespace web::metrics

#endif  // WEB_METRICS_HOOK_METRICS_H_
