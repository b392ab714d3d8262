// The latency and loss of sampled ports (Ping_Samples, Port_Samples), with the labels of the
// port's other samples (group, device, port, type, port_id):
//
//   devicemonitor_port_loss_ratio          the last check's attempts without an answer, 0..1
//   devicemonitor_port_rtt_median_seconds  the last check's median round-trip time
//   devicemonitor_port_jitter_seconds      mean absolute difference of consecutive answers
//   devicemonitor_port_degraded            1 while the port is degraded, else 0
//
// Only sampled (or degraded) ports have samples, and a family is written only when it has
// one, so that a monitor without samples gives the same exposition as before they existed.
//
// Thread safety: pure over its arguments.
#ifndef WEB_METRICS_QUALITY_METRICS_H_
#define WEB_METRICS_QUALITY_METRICS_H_

#include <cstdint>
#include <map>
#include <vector>

#include "web/metrics/exposition.h"
#include "web/pages/port_quality.h"
#include "web/pages/status_queries.h"

namespace web::metrics {

void WriteQualityMetrics(const std::vector<pages::GroupRow>& groups,
                         const std::map<int32_t, pages::PortQuality>& quality, Exposition& out);

}  // namespace web::metrics

#endif  // WEB_METRICS_QUALITY_METRICS_H_
