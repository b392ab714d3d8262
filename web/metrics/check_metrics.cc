#include "web/metrics/check_metrics.h"

#include <optional>
#include <string>
#include <utility>

namespace web::metrics {

namespace {

struct Sample {
  std::string labels;
  const pages::PortCheckFacts* facts;
};

template <typename ValueFn>
void Family(Exposition& out, const std::vector<Sample>& samples, std::string_view name,
            std::string_view help, ValueFn value) {
  bool any = false;
  for (const Sample& s : samples) any = any || value(*s.facts).has_value();
  if (!any) return;
  out.Family(name, help, MetricType::kGauge);
  for (const Sample& s : samples) {
    if (const std::optional<double> v = value(*s.facts)) out.Sample(s.labels, *v);
  }
}

}  // namespace

void WriteCheckMetrics(const std::vector<pages::GroupRow>& groups,
                       const std::map<int32_t, pages::PortCheckFacts>& checks, Exposition& out) {
  if (checks.empty()) return;
  std::vector<Sample> samples;
  for (const pages::GroupRow& g : groups) {
    for (const pages::DeviceRow& d : g.devices) {
      for (const pages::PortRow& p : d.ports) {
        const auto it = checks.find(p.port_id);
        if (it == checks.end() || pages::IsIcmpType(p.type)) continue;
        Labels l;
        l.Add("group", g.label).Add("device", d.display());
        l.Add("port", int64_t{p.num}).Add("type", "tcp").Add("port_id", int64_t{p.port_id});
        samples.push_back({l.Text(), &it->second});
      }
    }
  }
  using V = std::optional<double>;
  Family(out, samples, "devicemonitor_port_cert_not_after_seconds",
         "End of the certificate the port's last HTTPS or TLS check was sent (Unix seconds).",
         [](const pages::PortCheckFacts& f) {
           return f.cert_not_after ? V(static_cast<double>(*f.cert_not_after)) : std::nullopt;
         });
  Family(out, samples, "devicemonitor_port_http_status",
         "Status code of the port's last HTTP(S) answer.", [](const pages::PortCheckFacts& f) {
           return f.http_status ? V(*f.http_status) : std::nullopt;
         });
}

}  // namespace web::metrics
