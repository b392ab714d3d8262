#include "web/metrics/quality_metrics.h"

#include <optional>
#include <string>

namespace web::metrics {

namespace {

struct Sample {
  std::string labels;
  const pages::PortQuality* quality;
};

template <typename ValueFn>
void Family(Exposition& out, const std::vector<Sample>& samples, std::string_view name,
            std::string_view help, ValueFn value) {
  bool any = false;
  for (const Sample& s : samples) any = any || value(*s.quality).has_value();
  if (!any) return;
  out.Family(name, help, MetricType::kGauge);
  for (const Sample& s : samples) {
    if (const std::optional<double> v = value(*s.quality)) out.Sample(s.labels, *v);
  }
}

}  // namespace

void WriteQualityMetrics(const std::vector<pages::GroupRow>& groups,
                         const std::map<int32_t, pages::PortQuality>& quality, Exposition& out) {
  if (quality.empty()) return;
  std::vector<Sample> samples;
  for (const pages::GroupRow& g : groups) {
    for (const pages::DeviceRow& d : g.devices) {
      for (const pages::PortRow& p : d.ports) {
        const auto it = quality.find(p.port_id);
        if (it == quality.end()) continue;
        const bool icmp = pages::IsIcmpType(p.type);
        Labels l;
        l.Add("group", g.label).Add("device", d.display());
        if (icmp) {
          l.Add("port", "icmp");
        } else {
          l.Add("port", int64_t{p.num});
        }
        l.Add("type", icmp ? "icmp" : "tcp").Add("port_id", int64_t{p.port_id});
        samples.push_back({l.Text(), &it->second});
      }
    }
  }
  using V = std::optional<double>;
  using Q = pages::PortQuality;
  Family(out, samples, "devicemonitor_port_loss_ratio",
         "Share of the last sampled check's attempts that got no answer (0 to 1).",
         [](const Q& q) { return q.loss_percent ? V(*q.loss_percent / 100) : std::nullopt; });
  Family(out, samples, "devicemonitor_port_rtt_median_seconds",
         "Median round-trip time of the last sampled check.",
         [](const Q& q) { return q.median_ms ? V(*q.median_ms / 1000) : std::nullopt; });
  Family(out, samples, "devicemonitor_port_jitter_seconds",
         "Mean absolute difference of consecutive answers' times in the last sampled check.",
         [](const Q& q) { return q.jitter_ms ? V(*q.jitter_ms / 1000) : std::nullopt; });
  Family(out, samples, "devicemonitor_port_degraded",
         "1 while the port answers beyond its latency or loss bound, else 0.",
         [](const Q& q) { return V(q.degraded ? 1 : 0); });
}

}  // namespace web::metrics
