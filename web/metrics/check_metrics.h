// The metrics of the ports' application checks (tblPortCheck), with the labels of the
// port's other samples (group, device, port, type, port_id):
//
//   devicemonitor_port_cert_not_after_seconds   the end of the certificate the port's last
//                                               HTTPS or TLS check was sent, Unix seconds
//   devicemonitor_port_http_status              the status code of its last HTTP(S) answer
//
// A family is written only when it has a sample, so that a database without checks gives
// the same exposition as before they existed.
//
// Thread safety: pure over its arguments.
#ifndef WEB_METRICS_CHECK_METRICS_H_
#define WEB_METRICS_CHECK_METRICS_H_

#include <cstdint>
#include <map>
#include <vector>

#include "web/metrics/exposition.h"
#include "web/pages/port_check_form.h"
#include "web/pages/status_queries.h"

namespace web::metrics {

void WriteCheckMetrics(const std::vector<pages::GroupRow>& groups,
                       const std::map<int32_t, pages::PortCheckFacts>& checks, Exposition& out);

}  // namespace web::metrics

#endif  // WEB_METRICS_CHECK_METRICS_H_
