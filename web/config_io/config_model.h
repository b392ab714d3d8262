// The monitor's configuration as one value, keyed by names rather than ids, as the YAML
// export writes it and the imports (YAML and the bulk CSV) read it.
//
// Keys, each unique in its list: a group by its label; a device by its group's label and
// its name; a port by its device and "ICMP" or its TCP number; a mail template by its
// subject; an SMTP server by its host name; a webhook by its label; a maintenance window
// by its label; a status page by its slug. References between rows use the same keys.
//
// Every list is kept in the order Normalize() gives it, so that two exports of the same
// configuration are the same text.
//
// Thread safety: plain values.
#ifndef WEB_CONFIG_IO_CONFIG_MODEL_H_
#define WEB_CONFIG_IO_CONFIG_MODEL_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace web::config_io {

// A place in an import file: line and column from 1; 0 where there is none.
struct Mark {
  int line = 0, column = 0;
};

// Where an item and each of its fields stand in the file, the fields by the column they
// set (Device_Alias), so that a refusal of a form check names the place.
struct Places {
  Mark item;
  std::map<std::string, Mark> fields;
  Mark Of(const std::string& column) const {
    const auto it = fields.find(column);
    return it != fields.end() ? it->second : item;
  }
};

struct DeviceKey {
  std::string group, device;
  auto operator<=>(const DeviceKey&) const = default;
};

struct PortCheckEntry {
  std::string kind, target, expect, keyword, record;
  int32_t cert_days = 14;
  bool operator==(const PortCheckEntry&) const = default;
};

struct PortEntry {
  bool icmp = false;
  int32_t num = 0;  // 0 for ICMP
  bool notify = false;
  std::string template_subject;         // empty: none
  std::optional<PortCheckEntry> check;  // none: a TCP connection attempt
  // Only the port's existence is given (the bulk CSV): a new port gets the defaults, an
  // existing one keeps its settings.
  bool settings_kept = false;
  Places at;
};

struct DeviceEntry {
  std::string name, alias;
  bool refer_by_name = false;
  bool monitored = true;
  std::vector<DeviceKey> parents;
  std::vector<PortEntry> ports;
  // Only the name, the alias and ports to add are given (the bulk CSV): an existing
  // device keeps its other settings, its parents and the ports not listed.
  bool settings_kept = false;
  Places at;
};

struct GroupEntry {
  std::string label;
  std::vector<DeviceEntry> devices;
  Places at;
};

struct TemplateEntry {
  std::string subject, from, to, failure, recovery;
  std::vector<std::string> hooks;  // webhook labels
  Places at;
};

struct SmtpEntry {
  std::string name;
  int32_t port = 25, timeout_ms = 30000, security = 0;
  bool in_use = false;
  Places at;
};

struct HookEntry {
  std::string label, url, kind = "json", json_template;
  // Never exported. Nullopt keeps the stored secret (none for a new hook); empty removes it.
  std::optional<std::string> secret;
  int32_t timeout_ms = 10000;
  bool in_use = false;
  Places at;
};

// The scope of a maintenance window: nothing (every port), a group, a device or one port.
struct MaintenanceScope {
  std::string group, device;
  std::optional<std::string> port;  // "ICMP" or the TCP number
  bool operator==(const MaintenanceScope&) const = default;
};

struct MaintenanceEntry {
  std::string label;
  MaintenanceScope scope;
  std::string start;  // local date and time "YYYY-MM-DD HH:MM:SS" in `time_zone`
  int32_t minutes = 60;
  std::string repeat, time_zone;
  bool skip = false;  // not probed at all; false: probed without mails
  Places at;
};

struct StatusPageEntry {
  std::string slug, title, note;
  std::vector<std::string> groups;  // labels, in the order the page lists them
  Places at;
};

struct Config {
  std::vector<GroupEntry> groups;
  std::vector<TemplateEntry> templates;
  std::vector<SmtpEntry> smtp_servers;
  std::vector<HookEntry> webhooks;
  std::vector<MaintenanceEntry> maintenance;
  std::vector<StatusPageEntry> status_pages;
};

// "ICMP" or the TCP number, as ports are named in references and messages.
std::string PortName(const PortEntry& p);

// Sorts every list by its key (ports: ICMP first, then by number), and the parents and
// hooks lists; status pages keep their groups in their own order.
void Normalize(Config& c);

}  // namespace web::config_io

#endif  // WEB_CONFIG_IO_CONFIG_MODEL_H_
