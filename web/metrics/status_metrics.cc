/*
 * Writes the status tree as metric families, first per port, then per device, then per group. The
 * tree is flattened once into a list that holds each port's finished label text and its checked
 * and failed flags. Each port family is then a pass over that list with a small function that
 * gives a value or leaves the port out. Devices and groups are walked from the tree itself, and
 * their rolled-up state becomes one sample per possible state. Each family's header goes out
 * before its samples, so the order of the calls is the order of the output.
 */
#include "web/metrics/status_metrics.h"

#include <algorithm>
#include <optional>
#include <string>

#include "web/metrics/port_facts.h"
#include "web/metrics/rollup.h"

namespace web::metrics {
namespace {

using pages::DeviceRow;
using pages::GroupRow;
using pages::PortRow;
using pages::State;

// A port with its labels written once for all its samples, and whether it is checked.
struct PortSample {
  // Points into the caller's groups, which must outlive the list and not be changed meanwhile.
  const PortRow* port;
  std::string labels;
  bool checked;  // up or failed, in a monitored device
  // Implies `checked`, since a down state sets both; a port that is not checked has both false.
  bool failed;
};

// Flattens the tree in two passes: the first counts the ports so that the second can fill the list
// without reallocating. The order of groups, devices and ports is kept, and with it the order of
// samples in each family.
std::vector<PortSample> CollectPorts(const std::vector<GroupRow>& groups) {
  size_t n = 0;
  for (const GroupRow& g : groups) {
    for (const DeviceRow& d : g.devices) n += d.ports.size();
  }
  std::vector<PortSample> ports;
  ports.reserve(n);
  for (const GroupRow& g : groups) {
    for (const DeviceRow& d : g.devices) {
      const std::string display = d.display();
      for (const PortRow& p : d.ports) {
        const Labels l = PortLabels(g.label, display, p);
        const State s = pages::PortState(p.codes(), d.monitored());
        // Any state other than these three, such as that of a port in an unmonitored device,
        // counts as not checked, which leaves out the samples that need a current result.
        const bool checked = s == State::kUp || s == State::kRecovered || s == State::kDown;
        ports.push_back({&p, l.Text(), checked, s == State::kDown});
      }
    }
  }
  return ports;
}

// One family over every port: `value` gives a port's sample, or nothing to leave it out.
template <typename ValueFn>
void PortFamily(Exposition& out, const std::vector<PortSample>& ports, std::string_view name,
                std::string_view help, MetricType type, ValueFn value) {
  // The header is written even when no port gives a value, unlike in FactsFamily, which then
  // writes nothing.
  out.Family(name, help, type);
  for (const PortSample& p : ports) {
    if (const std::optional<double> v = value(p)) out.Sample(p.labels, *v);
  }
}

// Milliseconds as seconds, so 25 gives 0.025. Before the first success the stored 0 is no
// measurement, so the port gets no sample; after it a 0 is real and is written.
std::optional<double> Rtt(const PortSample& p, int32_t ms) {
  if (!p.checked || p.port->success <= 0) return std::nullopt;
  return ms / 1000.0;
}

// Writes one sample per possible state, with 1 for the one that matches. An empty `state` equals
// none of them, so all four are 0. The labels are copied in each round because adding to the
// shared set would pile up one "state" label after another.
void StateSamples(Exposition& out, Labels labels, std::optional<Rollup> state) {
  for (const Rollup r : kRollups) {
    Labels l = labels;
    l.Add("state", RollupWord(r));
    out.Sample(l.Text(), int64_t{state == r ? 1 : 0});
  }
}

}  // namespace

void WriteStatusMetrics(const std::vector<GroupRow>& groups, platform::LocalZone& zone,
                        Exposition& out) {
  const std::vector<PortSample> ports = CollectPorts(groups);
  // Ten families of a port, each sample its name, labels and value.
  size_t estimate = 0;
  // A guess at the size, to spare regrowth of the output: with 80 bytes of labels a port counts 10
  // * (80 + 56) = 1360 bytes. The optional families and those of devices and groups are not
  // counted.
  for (const PortSample& p : ports) estimate += 10 * (p.labels.size() + 56);
  out.Reserve(estimate);
  using std::nullopt;
  using V = std::optional<double>;
  const MetricType gauge = MetricType::kGauge, counter = MetricType::kCounter;

  // The three families of what the monitor holds back, written only when some port is in
  // maintenance, acknowledged or flapping: a monitor that uses none of them is scraped as
  // it always was. Each then has a sample for every port, 0 or 1.
  const auto held_family = [&](std::string_view name, std::string_view help, bool PortRow::*flag) {
    // Looks at all ports before anything is written, because a family's header must not appear
    // when no port has the flag set.
    bool any = false;
    for (const PortSample& p : ports) any = any || p.port->*flag;
    if (!any) return;
    PortFamily(out, ports, name, help, gauge,
               [flag](const PortSample& p) { return V(p.port->*flag ? 1 : 0); });
  };
  held_family("devicemonitor_port_in_maintenance",
              "Whether the port is in an open maintenance window (1) or not (0).",
              &PortRow::in_maintenance);
  held_family("devicemonitor_port_acknowledged",
              "Whether someone has acknowledged the port's failure (1) or not (0).",
              &PortRow::acknowledged);
  held_family("devicemonitor_port_flapping", "Whether the port is flapping (1) or not (0).",
              &PortRow::flapping);
  // `failed` is read only once the port is known to be checked; otherwise an unchecked port, whose
  // `failed` is false, would be shown as up.
  PortFamily(out, ports, "devicemonitor_port_up",
             "Whether the port answered its last check (1) or failed (0); absent while it is "
             "not checked or its device is not monitored.",
             gauge, [](const PortSample& p) { return p.checked ? V(p.failed ? 0 : 1) : nullopt; });
  PortFamily(out, ports, "devicemonitor_port_failed_checks",
             "Consecutive failed checks of the port; 0 while it is up.", gauge,
             [](const PortSample& p) -> V {
               if (!p.checked) return nullopt;
               // The flag counts downwards during a failure, so -3 gives 3. Converting to double
               // before negating keeps even the smallest integer from overflowing.
               return p.failed && p.port->flag < 0 ? -static_cast<double>(p.port->flag) : 0;
             });
  // Left out during a failure, because `cur` would then be an old time shown as the present one.
  // The minimum, maximum and average below describe the past and stay.
  PortFamily(out, ports, "devicemonitor_port_rtt_seconds",
             "Round-trip time of the port's last successful check, while it is up.", gauge,
             [](const PortSample& p) { return p.failed ? nullopt : Rtt(p, p.port->cur); });
  PortFamily(out, ports, "devicemonitor_port_rtt_min_seconds",
             "Smallest round-trip time of the port since its counters were reset.", gauge,
             [](const PortSample& p) { return Rtt(p, p.port->min); });
  PortFamily(out, ports, "devicemonitor_port_rtt_max_seconds",
             "Largest round-trip time of the port since its counters were reset.", gauge,
             [](const PortSample& p) { return Rtt(p, p.port->max); });
  // Applies the same conditions as Rtt but divides here, since Rtt's integer parameter would cut
  // off any fraction of the average.
  PortFamily(out, ports, "devicemonitor_port_rtt_avg_seconds",
             "Running average of the port's round-trip time (each check weighs half).", gauge,
             [](const PortSample& p) -> V {
               if (!p.checked || p.port->success <= 0) return nullopt;
               return p.port->avg / 1000.0;
             });
  // Depends on the status row and not on `checked`, so the two counters go on being written while
  // a device is not monitored instead of breaking off.
  PortFamily(out, ports, "devicemonitor_port_successes_total",
             "Successful checks of the port since its counters were reset.", counter,
             [](const PortSample& p) { return p.port->has_status ? V(p.port->success) : nullopt; });
  PortFamily(out, ports, "devicemonitor_port_failures_total",
             "Failed checks of the port since its counters were reset.", counter,
             [](const PortSample& p) { return p.port->has_status ? V(p.port->failure) : nullopt; });
  PortFamily(out, ports, "devicemonitor_port_last_failure_timestamp_seconds",
             "When the port's current or last failure began (its first failed check).", gauge,
             [&zone](const PortSample& p) -> V {
               if (!p.port->fail_date) return nullopt;
               // The stored date is local time, so the zone is needed to turn it into Unix
               // seconds.
               return static_cast<double>(zone.ToUnix(*p.port->fail_date));
             });
  PortFamily(out, ports, "devicemonitor_port_last_recovery_timestamp_seconds",
             "When the port last came back up after a failure.", gauge,
             [&zone](const PortSample& p) -> V {
               if (!p.port->rec_date) return nullopt;
               return static_cast<double>(zone.ToUnix(*p.port->rec_date));
             });

  out.Family("devicemonitor_device_state",
             "The device's rolled-up state: 1 for the state it is in (ok, problems, down, "
             "not_monitored), 0 for the others.",
             gauge);
  for (const GroupRow& g : groups) {
    for (const DeviceRow& d : g.devices) {
      Labels l;
      // The id keeps the label sets distinct when two devices of a group share a display name; two
      // samples with equal labels would clash within a family.
      l.Add("group", g.label).Add("device", d.display()).Add("device_id", int64_t{d.id});
      StateSamples(out, std::move(l), DeviceRollup(d));
    }
  }
  // Only where parents are in use: a monitor without them scrapes as before.
  const bool parents_used = std::any_of(groups.begin(), groups.end(), [](const GroupRow& g) {
    return std::any_of(g.devices.begin(), g.devices.end(), [](const DeviceRow& d) {
      return !d.parents.empty() || d.unreachable_behind.has_value();
    });
  });
  if (parents_used) {
    out.Family("devicemonitor_device_unreachable",
               "1 while the monitor holds the device unreachable (its parents down), else 0.",
               gauge);
    for (const GroupRow& g : groups) {
      for (const DeviceRow& d : g.devices) {
        Labels l;
        l.Add("group", g.label).Add("device", d.display()).Add("device_id", int64_t{d.id});
        out.Sample(l.Text(), int64_t{d.unreachable_behind ? 1 : 0});
      }
    }
  }
  out.Family("devicemonitor_group_state",
             "The group's rolled-up state: 1 for the state it is in (ok, problems, down, "
             "not_monitored), 0 for the others.",
             gauge);
  for (const GroupRow& g : groups) {
    if (g.id == 0) continue;  // the devices whose group does not exist: no group to show
    Labels l;
    l.Add("group", g.label).Add("group_id", int64_t{g.id});
    // A group without a known state still gets its four samples, all 0.
    StateSamples(out, std::move(l), GroupRollup(g));
  }
}

}  // namespace web::metrics
