/*
 * Puts a configuration into one fixed order, from the groups down to the ports and parents inside
 * each device, and builds the port names that references use. The lists of entries compare by key
 * alone and std::sort is not stable, so the result is fully determined only while the keys are
 * unique.
 */
#include "web/config_io/config_model.h"

#include <algorithm>

namespace web::config_io {

std::string PortName(const PortEntry& p) { return p.icmp ? "ICMP" : std::to_string(p.num); }

void Normalize(Config& c) {
  auto by = [](auto key) {
    return [key](const auto& a, const auto& b) { return key(a) < key(b); };
  };
  std::sort(c.groups.begin(), c.groups.end(), by([](const GroupEntry& g) { return g.label; }));
  for (GroupEntry& g : c.groups) {
    std::sort(g.devices.begin(), g.devices.end(), by([](const DeviceEntry& d) { return d.name; }));
    for (DeviceEntry& d : g.devices) {
      std::sort(d.parents.begin(), d.parents.end());
      // ICMP sorts as (0, 0) and TCP ports as (1, number), so 80 comes before 443, which as text
      // it would not.
      std::sort(d.ports.begin(), d.ports.end(),
                by([](const PortEntry& p) { return std::pair(p.icmp ? 0 : 1, p.num); }));
    }
  }
  std::sort(c.templates.begin(), c.templates.end(),
            by([](const TemplateEntry& t) { return t.subject; }));
  for (TemplateEntry& t : c.templates) std::sort(t.hooks.begin(), t.hooks.end());
  std::sort(c.smtp_servers.begin(), c.smtp_servers.end(),
            by([](const SmtpEntry& s) { return s.name; }));
  std::sort(c.webhooks.begin(), c.webhooks.end(), by([](const HookEntry& h) { return h.label; }));
  std::sort(c.maintenance.begin(), c.maintenance.end(),
            by([](const MaintenanceEntry& m) { return m.label; }));
  std::sort(c.status_pages.begin(), c.status_pages.end(),
            by([](const StatusPageEntry& p) { return p.slug; }));
}

}  // namespace web::config_io
