/*
 * Turns the quality facts of ports into up to four gauge families. The facts are matched to the
 * tree's ports once, and every family then reads that one list, so the samples keep the same
 * labels and order throughout.
 */
#include "web/metrics/quality_metrics.h"

#include <optional>

#include "web/metrics/port_facts.h"

namespace web::metrics {

void WriteQualityMetrics(const std::vector<pages::GroupRow>& groups,
                         const std::map<int32_t, pages::PortQuality>& quality, Exposition& out) {
  // Without facts no family would be written anyway; returning here saves the walk over the whole
  // tree.
  if (quality.empty()) return;
  // The samples point into `quality`, so the map must stay unchanged until the last family is
  // written.
  const auto samples = CollectFacts(groups, quality, /*tcp_only=*/false);
  using V = std::optional<double>;
  using Q = pages::PortQuality;
  FactsFamily(out, samples, "devicemonitor_port_loss_ratio",
              "Share of the last sampled check's attempts that got no answer (0 to 1).",
              [](const Q& q) { return q.loss_percent ? V(*q.loss_percent / 100) : std::nullopt; });
  FactsFamily(out, samples, "devicemonitor_port_rtt_median_seconds",
              "Median round-trip time of the last sampled check.",
              [](const Q& q) { return q.median_ms ? V(*q.median_ms / 1000) : std::nullopt; });
  FactsFamily(out, samples, "devicemonitor_port_jitter_seconds",
              "Mean absolute difference of consecutive answers' times in the last sampled check.",
              [](const Q& q) { return q.jitter_ms ? V(*q.jitter_ms / 1000) : std::nullopt; });
  // This value is never absent, so the family appears as soon as one port has facts, even where
  // the three above are left out.
  FactsFamily(out, samples, "devicemonitor_port_degraded",
              "1 while the port answers beyond its latency or loss bound, else 0.",
              [](const Q& q) { return V(q.degraded ? 1 : 0); });
}

}  // namespace web::metrics
