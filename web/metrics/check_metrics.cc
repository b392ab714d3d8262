/*
 * Turns recorded port check facts into two metric families, certificate end and HTTP status, both
 * drawn from one sample list collected up front.
 */
#include "web/metrics/check_metrics.h"

#include <optional>

#include "web/metrics/port_facts.h"

namespace web::metrics {

void WriteCheckMetrics(const std::vector<pages::GroupRow>& groups,
                       const std::map<int32_t, pages::PortCheckFacts>& checks, Exposition& out) {
  // Without checks the walk over the groups is skipped.
  if (checks.empty()) return;
  const auto samples = CollectFacts(groups, checks, /*tcp_only=*/true);
  using V = std::optional<double>;
  FactsFamily(out, samples, "devicemonitor_port_cert_not_after_seconds",
              "End of the certificate the port's last HTTPS or TLS check was sent (Unix seconds).",
              [](const pages::PortCheckFacts& f) {
                // No value rather than 0, because 0 would read as a certificate that ended in
                // 1970.
                return f.cert_not_after ? V(static_cast<double>(*f.cert_not_after)) : std::nullopt;
              });
  FactsFamily(out, samples, "devicemonitor_port_http_status",
              "Status code of the port's last HTTP(S) answer.", [](const pages::PortCheckFacts& f) {
                return f.http_status ? V(*f.http_status) : std::nullopt;
              });
}

}  // namespace web::metrics
