// The metrics of the status tree: per port, per device and per group. What each port
// sample means (labels group, device, port = the number or "icmp", type = "icmp" or "tcp",
// port_id):
//
//   devicemonitor_port_up              1 up or back up, 0 failed; absent while the port is
//                                      not checked (no status row, "Not checked", icon 13)
//                                      or its device is not monitored (icon 12)
//   devicemonitor_port_failed_checks   consecutive failed checks (−Port_Icon_Flag while
//                                      failed, else 0); present with _up
//   devicemonitor_port_rtt_seconds     the last round-trip time while up; _min_, _max_,
//                                      _avg_seconds also while failed. Absent until the
//                                      port's first successful check (0 stands for "no
//                                      value yet" before it, a real 0 ms after it)
//   devicemonitor_port_successes_total, _failures_total
//                                      Port_Success and Port_Failure, for every port with a
//                                      status row (a ResetCounters is a counter reset)
//   devicemonitor_port_last_failure_timestamp_seconds, _last_recovery_timestamp_seconds
//                                      Port_Fail_Date and Port_Rec_Date as Unix seconds;
//                                      absent while Null
//
// and devicemonitor_device_state / devicemonitor_group_state, 1 for the state the device or
// group is in and 0 for the three others (see rollup.h; all four 0 for a code the monitor
// never writes).
//
// Thread safety: pure over its arguments.
#ifndef WEB_METRICS_STATUS_METRICS_H_
#define WEB_METRICS_STATUS_METRICS_H_

#include <vector>

#include "platform/base/local_time.h"
#include "web/metrics/exposition.h"
#include "web/pages/status_queries.h"

namespace web::metrics {

void WriteStatusMetrics(const std::vector<pages::GroupRow>& groups, platform::LocalZone& zone,
                        Exposition& out);

}  // namespace web::metrics

#endif  // WEB_METRICS_STATUS_METRICS_H_
