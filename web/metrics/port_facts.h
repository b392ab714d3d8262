// The samples of per-port families beside the ports' status: each port's labels (group,
// device, port, type, port_id) and, for families of facts only some ports have (their
// application check, their latency and loss), one family per fact written only when some
// port has a value.
//
// Thread safety: pure over its arguments.
#ifndef WEB_METRICS_PORT_FACTS_H_
#define WEB_METRICS_PORT_FACTS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/metrics/exposition.h"
#include "web/pages/states.h"
#include "web/pages/status_queries.h"

namespace web::metrics {

// group, device (its display name), port ("icmp" or its number), type and port_id.
inline Labels PortLabels(const std::string& group, const std::string& device,
                         const pages::PortRow& p) {
  const bool icmp = pages::IsIcmpType(p.type);
  Labels l;
  l.Add("group", group).Add("device", device);
  if (icmp) {
    l.Add("port", "icmp");
  } else {
    l.Add("port", int64_t{p.num});
  }
  l.Add("type", icmp ? "icmp" : "tcp").Add("port_id", int64_t{p.port_id});
  return l;
}

template <typename Facts>
struct FactsSample {
  std::string labels;
  const Facts* facts;
};

// The ports of `groups` that have facts, in the overview's order; with `tcp_only`, ICMP
// ports are left out.
template <typename Facts>
std::vector<FactsSample<Facts>> CollectFacts(const std::vector<pages::GroupRow>& groups,
                                             const std::map<int32_t, Facts>& facts, bool tcp_only) {
  std::vector<FactsSample<Facts>> samples;
  for (const pages::GroupRow& g : groups) {
    for (const pages::DeviceRow& d : g.devices) {
      for (const pages::PortRow& p : d.ports) {
        const auto it = facts.find(p.port_id);
        if (it == facts.end() || (tcp_only && pages::IsIcmpType(p.type))) continue;
        samples.push_back({PortLabels(g.label, d.display(), p).Text(), &it->second});
      }
    }
  }
  return samples;
}

// One gauge family of the value `value(facts)` gives each sample; nothing when none has one.
template <typename Facts, typename ValueFn>
void FactsFamily(Exposition& out, const std::vector<FactsSample<Facts>>& samples,
                 std::string_view name, std::string_view help, ValueFn value) {
  bool any = false;
  for (const FactsSample<Facts>& s : samples) any = any || value(*s.facts).has_value();
  if (!any) return;
  out.Family(name, help, MetricType::kGauge);
  for (const FactsSample<Facts>& s : samples) {
    if (const std::optional<double> v = value(*s.facts)) out.Sample(s.labels, *v);
  }
}

}  // namespace web::metrics

#endif  // WEB_METRICS_PORT_FACTS_H_
