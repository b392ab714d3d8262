/*
 * Reads the monitor's tables into one Config keyed by names, and collects the database id behind
 * each key on the way. Rows refer to each other by id, so each step resolves those ids through
 * maps that earlier steps filled: devices need the group labels, ports need the devices and
 * template subjects, and maintenance windows need groups, devices and ports. That makes the order
 * of the calls in ReadConfig binding. A refused row ends the whole read with ConfigError, so a
 * partial configuration is never returned.
 */
#include "web/config_io/config_read.h"

#include <set>

#include "web/pages/config_queries.h"
#include "web/pages/maintenance_time.h"
#include "web/pages/notifications/notifications_queries.h"
#include "web/pages/row_values.h"
#include "web/pages/states.h"
#include "web/pages/status_page/status_page_queries.h"

namespace web::config_io {
namespace {

using pages::AsBool;
using pages::LongAt;
using pages::TextAt;

// Never returns normally. Callers rely on the throw when they use an iterator right after testing
// it against end().
void Refuse(const std::string& why) {
  throw ConfigError(why + "; the configuration is keyed by names, so fix that first");
}

// Keys compare exactly, so for text keys "Web" and "web" are two different ones.
template <typename Key>
void Unique(std::set<Key>& seen, const Key& key, const std::string& what) {
  if (!seen.insert(key).second) Refuse(what + " exists twice");
}

// The state of one read. The maps from id to name serve the later steps; `ids` holds the opposite
// direction for the caller.
struct Reader {
  platform::Connection& conn;
  ConfigIds ids;
  Config c;
  std::map<int32_t, std::string> group_label, template_subject, hook_label;
  std::map<int32_t, DeviceKey> device_key;

  void Groups() {
    platform::Recordset rs;
    rs.Open("SELECT Group_ID, Group_Label FROM tblGroup ORDER BY Group_ID", conn);
    std::set<std::string> seen;
    for (; !rs.Eof(); rs.MoveNext()) {
      GroupEntry g;
      g.label = TextAt(rs, 1);
      if (g.label.empty()) Refuse("group " + std::to_string(LongAt(rs, 0)) + " has no label");
      Unique(seen, g.label, "the group label \"" + g.label + "\"");
      group_label[LongAt(rs, 0)] = g.label;
      ids.groups[g.label] = LongAt(rs, 0);
      c.groups.push_back(std::move(g));
    }
  }

  // A linear search. The pointer goes into c.groups, so it holds only until that list grows or is
  // sorted.
  GroupEntry* GroupOf(const std::string& label) {
    for (GroupEntry& g : c.groups) {
      if (g.label == label) return &g;
    }
    return nullptr;
  }

  void Devices() {
    platform::Recordset rs;
    rs.Open(
        "SELECT Device_ID, Group_ID, Device_Name, Device_Alias, MSAgent_Referr_Device, "
        "Device_Icon FROM tblDevices ORDER BY Device_ID",
        conn);
    std::set<DeviceKey> seen;
    for (; !rs.Eof(); rs.MoveNext()) {
      const int32_t id = LongAt(rs, 0);
      const auto g = group_label.find(LongAt(rs, 1));
      DeviceEntry d;
      // Read before the group is checked, so that the refusal can give the device's name as well
      // as its id.
      d.name = TextAt(rs, 2);
      if (g == group_label.end()) {
        Refuse("device " + std::to_string(id) + " (" + d.name + ") belongs to no group");
      }
      if (d.name.empty()) Refuse("device " + std::to_string(id) + " has no name");
      const DeviceKey key{g->second, d.name};
      Unique(seen, key, "the device \"" + d.name + "\" of group \"" + g->second + "\"");
      d.alias = TextAt(rs, 3);
      d.refer_by_name = AsBool(rs.Field(4));
      // Just one icon value means not monitored; any other counts as monitored.
      d.monitored = LongAt(rs, 5, pages::kDeviceIconOk) != pages::kDeviceIconNotMonitored;
      device_key[id] = key;
      ids.devices[key] = id;
      // GroupOf cannot return nullptr here: the label comes from group_label, which Groups() fills
      // together with c.groups.
      GroupOf(g->second)->devices.push_back(std::move(d));
    }
  }

  // The pointer goes into the group's device list, so use it before devices are added or sorted.
  DeviceEntry* DeviceOf(const DeviceKey& key) {
    GroupEntry* g = GroupOf(key.group);
    if (g == nullptr) return nullptr;
    for (DeviceEntry& d : g->devices) {
      if (d.name == key.device) return &d;
    }
    return nullptr;
  }

  void Templates() {
    std::set<std::string> seen;
    for (const pages::TemplateRow& t : pages::ReadTemplates(conn)) {
      TemplateEntry s;
      s.subject = t.text.subject;
      if (s.subject.empty()) Refuse("template " + std::to_string(t.id) + " has no subject");
      Unique(seen, s.subject, "a template with the subject \"" + s.subject + "\"");
      s.from = t.text.from;
      s.to = t.text.address;
      s.failure = t.text.failure;
      s.recovery = t.text.recovery;
      template_subject[t.id] = s.subject;
      ids.templates[s.subject] = t.id;
      c.templates.push_back(std::move(s));
    }
  }

  void Ports() {
    platform::Recordset rs;
    rs.Open(
        "SELECT Port_ID, Device_ID, Port_Type, Port_Num, Port_Email_Notify, Email_Template_ID "
        "FROM tblPortMain ORDER BY Port_ID",
        conn);
    std::set<std::pair<DeviceKey, std::string>> seen;
    for (; !rs.Eof(); rs.MoveNext()) {
      const int32_t id = LongAt(rs, 0);
      const auto dev = device_key.find(LongAt(rs, 1));
      if (dev == device_key.end()) Refuse("port " + std::to_string(id) + " belongs to no device");
      PortEntry p;
      p.icmp = pages::IsIcmpType(TextAt(rs, 2));
      // Whatever number an ICMP row stores is dropped. Its key is "ICMP", so a second ICMP row of
      // the same device is refused as a duplicate.
      p.num = p.icmp ? 0 : LongAt(rs, 3);
      const std::string where = "port " + PortName(p) + " of device \"" + dev->second.device + "\"";
      if (!p.icmp && (p.num < 1 || p.num > 65535)) Refuse(where + " has no usable number");
      Unique(seen, std::pair(dev->second, PortName(p)), where);
      p.notify = AsBool(rs.Field(4));
      const platform::Variant t = rs.Field(5);
      // Only null means no template. Any other value must be the id of a template already read, so
      // Templates() has to run first.
      if (!t.IsNull()) {
        const auto subject = template_subject.find(pages::AsLong(t));
        if (subject == template_subject.end()) {
          Refuse(where + " names template " + std::to_string(pages::AsLong(t)) +
                 ", which does not exist");
        }
        p.template_subject = subject->second;
      }
      ids.ports[{dev->second, PortName(p)}] = id;
      DeviceEntry* d = DeviceOf(dev->second);
      d->ports.push_back(std::move(p));
    }
  }

  void PortChecks() {
    // Without this table every port keeps an empty `check`, which means a plain TCP connection
    // attempt.
    if (!conn.HasColumn("tblPortCheck", "Port_ID")) return;
    std::map<int32_t, PortCheckEntry> checks;
    platform::Recordset rs;
    rs.Open(
        "SELECT Port_ID, Check_Kind, Check_Target, Check_Expect, Check_Keyword, Check_Record, "
        "Check_Cert_Days FROM tblPortCheck",
        conn);
    for (; !rs.Eof(); rs.MoveNext()) {
      PortCheckEntry s;
      s.kind = TextAt(rs, 1);
      // The cast to unsigned char is needed because std::toupper is undefined for negative values,
      // which a plain char can hold.
      for (char& ch : s.kind) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // A row without a kind counts as no check at all.
      if (s.kind.empty()) continue;
      s.target = TextAt(rs, 2);
      s.expect = TextAt(rs, 3);
      s.keyword = TextAt(rs, 4);
      s.record = TextAt(rs, 5);
      s.cert_days = LongAt(rs, 6, 14);
      checks[LongAt(rs, 0)] = s;
    }
    rs.Close();
    // Joins the checks to the ports by id. If checks holds id 7 and ids.ports maps port "443" of a
    // device to 7, the check lands on that device's port 443. A check whose port was not read is
    // never looked up.
    for (auto& [key, id] : ids.ports) {
      const auto it = checks.find(id);
      if (it == checks.end()) continue;
      for (PortEntry& p : DeviceOf(key.first)->ports) {
        if (PortName(p) == key.second) p.check = it->second;
      }
    }
  }

  void Parents() {
    if (!conn.HasColumn("tblDeviceParent", "Device_ID")) return;
    platform::Recordset rs;
    rs.Open("SELECT Device_ID, Parent_Device_ID FROM tblDeviceParent", conn);
    for (; !rs.Eof(); rs.MoveNext()) {
      const auto child = device_key.find(LongAt(rs, 0));
      const auto parent = device_key.find(LongAt(rs, 1));
      if (child == device_key.end() || parent == device_key.end()) continue;
      DeviceOf(child->second)->parents.push_back(parent->second);
    }
  }

  void Smtp() {
    std::set<std::string> seen;
    const bool security = pages::HasSecurityColumn(conn);
    for (const pages::SmtpRow& r : pages::ReadSmtpServers(conn, security)) {
      SmtpEntry s;
      s.name = r.server.name;
      if (s.name.empty()) Refuse("SMTP server " + std::to_string(r.id) + " has no name");
      Unique(seen, s.name, "the SMTP server \"" + s.name + "\"");
      s.port = r.server.port;
      s.timeout_ms = r.server.timeout_ms;
      // A server without a security value gets 0, the same as the default of SmtpEntry.
      s.security = r.server.security.value_or(0);
      s.in_use = r.server.in_use;
      ids.smtp_servers[s.name] = r.id;
      c.smtp_servers.push_back(std::move(s));
    }
  }

  void Hooks() {
    // Also skips the links below, so the templates then have no hooks.
    if (!pages::HasHookTables(conn)) return;
    std::set<std::string> seen;
    for (const pages::HookRow& h : pages::ReadHooks(conn)) {
      HookEntry s;
      s.label = h.label;
      if (s.label.empty()) Refuse("webhook " + std::to_string(h.id) + " has no label");
      Unique(seen, s.label, "the webhook \"" + s.label + "\"");
      s.url = h.url;
      s.kind = h.kind;
      s.json_template = h.json_template;
      s.timeout_ms = h.timeout_ms;
      s.in_use = h.in_use;
      hook_label[h.id] = s.label;
      ids.webhooks[s.label] = h.id;
      // Only the fact that a secret exists is passed on, and through `ids`; HookEntry's own
      // `secret` stays nullopt.
      ids.hook_has_secret[s.label] = h.has_secret;
      c.webhooks.push_back(std::move(s));
    }
    // Each link pairs a template id with a webhook id. Subjects are unique by now, so a link
    // reaches exactly one template.
    for (const auto& [tid, hid] : pages::ReadLinks(conn)) {
      const auto t = template_subject.find(tid);
      const auto h = hook_label.find(hid);
      if (t == template_subject.end() || h == hook_label.end()) continue;
      for (TemplateEntry& s : c.templates) {
        if (s.subject == t->second) s.hooks.push_back(h->second);
      }
    }
  }

  void Maintenance() {
    std::set<std::string> seen;
    std::map<int32_t, std::pair<DeviceKey, std::string>> port_names;
    // Turns ids.ports around, from id to key, which is why Ports() must have run.
    for (const auto& [key, id] : ids.ports) port_names[id] = key;
    for (const shared::MaintenanceRow& r : pages::ReadMaintenanceRows(conn)) {
      MaintenanceEntry m;
      m.label = r.label;
      if (m.label.empty()) Refuse("maintenance window " + r.id + " has no label");
      Unique(seen, m.label, "the maintenance window \"" + m.label + "\"");
      const std::string where = "the maintenance window \"" + m.label + "\"";
      auto id_of = [](const std::string& t) { return platform::Variant(t).ToLong(); };
      // The first id that is set, in the order group, device, port, decides the scope. A window on
      // device "db1" of group "Core" gets the scope Core, db1 and no port. With none set the scope
      // stays empty and covers every port, so a target that is gone is refused: dropping it would
      // widen the window to everything.
      if (!r.group_id.empty()) {
        const auto g = group_label.find(id_of(r.group_id));
        if (g == group_label.end())
          Refuse(where + " names group " + r.group_id + ", which is gone");
        m.scope.group = g->second;
      } else if (!r.device_id.empty()) {
        const auto d = device_key.find(id_of(r.device_id));
        if (d == device_key.end()) {
          Refuse(where + " names device " + r.device_id + ", which is gone");
        }
        m.scope.group = d->second.group;
        m.scope.device = d->second.device;
      } else if (!r.port_id.empty()) {
        const auto p = port_names.find(id_of(r.port_id));
        if (p == port_names.end()) Refuse(where + " names port " + r.port_id + ", which is gone");
        m.scope.group = p->second.first.group;
        m.scope.device = p->second.first.device;
        m.scope.port = p->second.second;
      }
      m.start = r.start;
      m.minutes = r.minutes.empty() ? 60 : id_of(r.minutes);
      m.repeat = r.repeat;
      m.time_zone = r.tz;
      // An empty mode is tested before the conversion and means probing without mails.
      m.skip = !r.mode.empty() && id_of(r.mode) == shared::kMaintSkip;
      ids.maintenance[m.label] = platform::Variant(r.id).ToLong();
      c.maintenance.push_back(std::move(m));
    }
  }

  void StatusPages() {
    for (const pages::StatusPageRow& p : pages::ReadStatusPages(conn)) {
      StatusPageEntry s;
      s.slug = p.slug;
      s.title = p.title;
      s.note = p.note;
      // Labels keep the page's order and a deleted group just closes up: ids 3, 9, 4 with 9 gone
      // give the labels of 3 and 4.
      for (int32_t g : p.groups) {
        const auto it = group_label.find(g);
        if (it != group_label.end()) s.groups.push_back(it->second);
      }
      c.status_pages.push_back(std::move(s));
    }
  }
};

}  // namespace

Config ReadConfig(platform::Connection& conn, ConfigIds* ids) {
  // The initializers follow the member order: the connection, `ids`, `c`, then the four maps. A
  // new member needs its place here too.
  Reader r{conn, {}, {}, {}, {}, {}, {}};
  r.Groups();
  r.Devices();
  r.Templates();
  r.Ports();
  r.PortChecks();
  r.Parents();
  r.Smtp();
  r.Hooks();
  r.Maintenance();
  r.StatusPages();
  // Sorting waits until all steps are done, since they append in the order the rows arrive.
  Normalize(r.c);
  // Assigned only after every step succeeded, so on an exception the caller's `ids` is unchanged.
  if (ids != nullptr) *ids = std::move(r.ids);
  // The explicit move is needed because r.c is a member, not a local variable, and would otherwise
  // be copied.
  return std::move(r.c);
}

}  // namespace web::config_io
