/*
 * Finds out what an import would change by making the changes inside a transaction and recording
 * each one. Planning lets that transaction go uncommitted and keeps the list; applying runs the
 * same code again and commits only if it records the same list, so a plan that no longer fits the
 * database is not carried out. ImportRun reads the present configuration, passes items through the
 * checks of the web forms, then inserts, updates or, with prune, deletes rows. The first refused
 * item ends the run by an exception, which the planning and applying functions turn into returned
 * errors.
 */
#include "web/config_io/config_import.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "web/config_io/config_read.h"
#include "web/api/status_json.h"
#include "web/http/request.h"
#include "web/pages/audit/audit_queries.h"
#include "web/pages/config_forms.h"
#include "web/pages/config_queries.h"
#include "web/pages/dependency_queries.h"
#include "web/pages/device_page.h"
#include "web/pages/form_check.h"
#include "web/pages/maintenance_page.h"
#include "web/pages/notifications/notifications.h"
#include "web/pages/notifications/notifications_queries.h"
#include "web/pages/port_check_form.h"
#include "web/pages/port_warn_form.h"
#include "web/pages/status_config/status_config.h"
#include "web/pages/status_page/status_page_queries.h"
#include "web/store/database.h"

namespace web::config_io {

// Gives one line such as: ~ device Core/gw1: alias: "a" → "b"; monitored: true → false. The first
// detail follows a colon, later ones a semicolon, and a change without details ends after the
// object.
std::string ChangeText(const Change& c) {
  std::string s = std::string(1, c.op) + " " + c.object;
  for (size_t i = 0; i < c.details.size(); ++i) s += (i == 0 ? ": " : "; ") + c.details[i];
  return s;
}

std::string PlanText(const ImportPlan& plan) {
  std::string out;
  for (const InputError& e : plan.errors) out += ErrorText(e) + "\n";
  // A refused plan shows its errors alone; "nothing to change" is kept for a good plan with an
  // empty list.
  if (!plan.ok()) return out;
  for (const Change& c : plan.changes) out += ChangeText(c) + "\n";
  if (plan.changes.empty()) out = "nothing to change\n";
  return out;
}

std::string ExportConfigYaml(platform::Connection& conn) {
  // Held while ReadConfig makes its queries, so that they belong to one read transaction and the
  // file does not mix two states of the database.
  store::ReadTransaction snapshot(conn);
  return WriteConfigYaml(ReadConfig(conn));
}

namespace {

using pages::FormCheck;
using platform::Variant;

// An item refused: the errors, with their places.
struct Refusal {
  // Thrown by ImportRun and caught in PlanConfig and ApplyPlan. Rows written before the throw do
  // not stay, because the transaction around the run is then not committed.
  std::vector<InputError> errors;
};

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }
std::string Bool(bool b) { return b ? "true" : "false"; }
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string DeviceName(const DeviceKey& k) { return k.group + "/" + k.device; }

// The differences of two items, field by field, as "name: old → new".
class Diff {
 public:
  // Quotes the values, so that an empty one stays visible as ""; Value leaves numbers and fixed
  // words bare. Equal values add no line, and an empty Diff means the item needs no write.
  void Text(const char* name, const std::string& old_value, const std::string& new_value) {
    if (old_value != new_value) {
      out_.push_back(std::string(name) + ": " + Quoted(old_value) + " → " + Quoted(new_value));
    }
  }
  void Value(const char* name, const std::string& old_value, const std::string& new_value) {
    if (old_value != new_value)
      out_.push_back(std::string(name) + ": " + old_value + " → " + new_value);
  }
  // For a change that is told without its values, as with a webhook secret.
  void Note(const std::string& what) { out_.push_back(what); }
  bool empty() const { return out_.empty(); }
  // Moves the lines out, so the Diff is spent after this call.
  std::vector<std::string> Take() { return std::move(out_); }

 private:
  std::vector<std::string> out_;
};

std::string Joined(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i == 0 ? "" : ", ") + items[i];
  return s + "]";
}

// Gives the whole check as one text, for example HTTP target="/" cert_days=14, with empty fields
// left out. Port finds a changed check by comparing two such texts, so a field missing here would
// change without an update being made.
std::string CheckText(const std::optional<PortCheckEntry>& c) {
  if (!c) return "none";
  std::string s = Upper(c->kind);
  for (const auto& [name, v] : {std::pair{"target", c->target}, std::pair{"expect", c->expect},
                                std::pair{"keyword", c->keyword}, std::pair{"record", c->record}}) {
    if (!v.empty()) s += std::string(" ") + name + "=" + Quoted(v);
  }
  return s + " cert_days=" + std::to_string(c->cert_days);
}

// Brings the kind to upper case before it goes into the form, so that a file may write it in
// either case; an absent check stays absent.
std::optional<PortCheckEntry> Normal(std::optional<PortCheckEntry> c) {
  if (c) c->kind = Upper(c->kind);
  return c;
}

// One run of an import, good for a single call of Run. The steps share ids_, which starts with the
// rows found in the database and gains those inserted, so a later step can turn a name into an id
// without caring whether the row is new. Most items go the same way: form parameters are filled as
// a browser would send them, the page's own check judges them, and only then is a row written and
// a Change recorded.
class ImportRun {
 public:
  // Keeps a reference to `desired`, which must outlive the run.
  ImportRun(platform::Connection& conn, const Config& desired, bool prune)
      : conn_(conn), want_(desired), prune_(prune) {}

  // Makes the changes on the connection, inside the caller's transaction. Raises Refusal.
  std::vector<Change> Run() {
    try {
      have_ = ReadConfig(conn_, &ids_);
      for (const GroupEntry& g : have_.groups) {
        // The pointers stay good because have_ is not changed after this point.
        for (const DeviceEntry& d : g.devices) have_devices_[{g.label, d.name}] = &d;
      }
      NoteFileNames();
    } catch (const ConfigError& e) {
      // Carries an empty Mark, since the fault is in the database and has no place in the file.
      throw Refusal{{{{}, std::string("the database: ") + e.what()}}};
    }
    // The order follows the references: links need the ids of templates and webhooks, ports those
    // of templates, devices those of groups. Parents wait until all devices exist, since a parent
    // may come later in the file than its child. Maintenance windows and status pages refer to
    // what the earlier steps made.
    Templates();
    SmtpServers();
    Webhooks();
    TemplateLinks();
    Groups();
    Devices();
    Parents();
    Maintenance();
    StatusPages();
    // Last, so that the steps above have already moved the file's own references off rows that are
    // deleted here.
    if (prune_) Prune();
    return std::move(changes_);
  }

 private:
  void NoteFileNames() {
    for (const GroupEntry& g : want_.groups) {
      file_.groups.insert(g.label);
      for (const DeviceEntry& d : g.devices) {
        file_.devices.insert({g.label, d.name});
        for (const PortEntry& p : d.ports) file_.ports.insert({{g.label, d.name}, PortName(p)});
      }
    }
    for (const TemplateEntry& t : want_.templates) file_.templates.insert(t.subject);
    for (const HookEntry& h : want_.webhooks) file_.webhooks.insert(h.label);
  }

  // With prune, a reference must be to an item of the file: anything else is removed.
  void Kept(bool in_file, const Mark& at, const std::string& what) const {
    // Without prune, an item known only to the database is a valid target. With prune, a port
    // naming a template that the file leaves out is refused, although the template still has an id
    // at this point.
    if (prune_ && !in_file) Refuse(at, what + " is not in the file, and pruning removes it");
  }

  void Add(char op, std::string object, std::vector<std::string> details = {}) {
    changes_.push_back({op, std::move(object), std::move(details)});
  }

  // Raises the refusals of a form check, each at the place of its field.
  static void Check(const FormCheck& f, const Places& at, const std::string& object) {
    std::vector<InputError> errors;
    if (!f.malformed().empty()) errors.push_back({at.item, object + ": " + f.malformed()});
    for (const auto& [column, reason] : f.errors()) {
      errors.push_back({at.Of(column), object + ": " + column + ": " + reason});
    }
    if (!errors.empty()) throw Refusal{std::move(errors)};
  }
  // Being noreturn, it lets callers use an iterator right after the test that refuses a missing
  // name.
  [[noreturn]] static void Refuse(const Mark& at, const std::string& message) {
    throw Refusal{{{at, message}}};
  }

  template <typename T, typename K>
  static const T* Find(const std::vector<T>& items, K key) {
    for (const T& i : items) {
      if (key(i)) return &i;
    }
    return nullptr;
  }

  // Turns a subject into an id, for a template of the database or one inserted earlier in this
  // run. `object` names the item that refers to it, and `at` is the place of that reference.
  int32_t TemplateId(const std::string& object, const std::string& subject, const Mark& at) {
    const auto it = ids_.templates.find(subject);
    if (it == ids_.templates.end()) {
      Refuse(at, object + ": there is no template with the subject " + Quoted(subject));
    }
    Kept(file_.templates.count(subject) > 0, at, object + ": the template " + Quoted(subject));
    return it->second;
  }

  void Templates() {
    for (const TemplateEntry& t : want_.templates) {
      http::Params p;
      p.Add("Email_From", t.from);
      p.Add("Email_Address", t.to);
      p.Add("Email_Subject", t.subject);
      p.Add("Email_Failure", t.failure);
      p.Add("Email_Recovery", t.recovery);
      FormCheck f(p);
      const pages::TemplateInput in = pages::CheckTemplate(f);
      const std::string object = "template " + Quoted(t.subject);
      Check(f, t.at, object);
      const auto id = ids_.templates.find(t.subject);
      if (id == ids_.templates.end()) {
        // Remembered for TemplateLinks and for ports that name this template.
        ids_.templates[t.subject] = pages::InsertTemplate(conn_, in);
        Add('+', object);
        continue;
      }
      const TemplateEntry& old =
          *Find(have_.templates, [&](auto& o) { return o.subject == t.subject; });
      Diff d;
      // The old row is compared with the checked input, which is what UpdateTemplate would write.
      // The subject is the key and cannot differ: a new subject in the file is a new template.
      d.Text("from", old.from, in.from);
      d.Text("to", old.to, in.address);
      d.Text("failure", old.failure, in.failure);
      d.Text("recovery", old.recovery, in.recovery);
      if (d.empty()) continue;
      pages::UpdateTemplate(conn_, id->second, in);
      Add('~', object, d.Take());
    }
  }

  void SmtpServers() {
    const bool has_security = pages::HasSecurityColumn(conn_);
    for (const SmtpEntry& s : want_.smtp_servers) {
      const std::string object = "SMTP server " + Quoted(s.name);
      // A database without the column can still take a server whose mode is 0, since nothing would
      // be lost; another mode is refused instead of being dropped silently.
      if (!has_security && s.security != 0) {
        Refuse(s.at.Of("SMTPServer_Security"),
               object + ": this database has no column SMTPServer_Security for a security mode");
      }
      http::Params p;
      p.Add("SMTPServer_Name", s.name);
      p.Add("SMTPServer_Timeout", std::to_string(s.timeout_ms));
      p.Add("SMTPServer_Port", std::to_string(s.port));
      // A browser sends a checkbox only when it is ticked, so a false flag is told by leaving the
      // parameter out. The other flags below are passed in the same way.
      if (s.in_use) p.Add("SMTP_Status", "on");
      if (has_security) p.Add("SMTPServer_Security", std::to_string(s.security));
      FormCheck f(p);
      const pages::SmtpInput in = pages::CheckSmtp(f, has_security);
      Check(f, s.at, object);
      const auto id = ids_.smtp_servers.find(s.name);
      if (id == ids_.smtp_servers.end()) {
        ids_.smtp_servers[s.name] = pages::InsertSmtp(conn_, in);
        Add('+', object);
        continue;
      }
      const SmtpEntry& old = *Find(have_.smtp_servers, [&](auto& o) { return o.name == s.name; });
      Diff d;
      d.Value("port", std::to_string(old.port), std::to_string(in.port));
      d.Value("timeout_ms", std::to_string(old.timeout_ms), std::to_string(in.timeout_ms));
      // Without the security column the input may hold no mode, which then counts as 0.
      d.Value("security", std::to_string(old.security), std::to_string(in.security.value_or(0)));
      d.Value("in_use", Bool(old.in_use), Bool(in.in_use));
      if (d.empty()) continue;
      pages::UpdateSmtp(conn_, id->second, in);
      Add('~', object, d.Take());
    }
  }

  void Webhooks() {
    const bool tables = pages::HasHookTables(conn_);
    for (const HookEntry& h : want_.webhooks) {
      const std::string object = "webhook " + Quoted(h.label);
      if (!tables) Refuse(h.at.item, object + ": this database has no webhook tables yet");
      const auto id = ids_.webhooks.find(h.label);
      const bool editing = id != ids_.webhooks.end();
      http::Params p;
      p.Add("Hook_Label", h.label);
      p.Add("Hook_URL", h.url);
      p.Add("Hook_Kind", h.kind);
      p.Add("Hook_Template", h.json_template);
      // An absent secret and an empty one look alike in this field. When a webhook is edited, the
      // empty one, which asks for removal, is therefore marked by Remove_Secret as well.
      p.Add("Hook_Secret", h.secret.value_or(""));
      if (editing && h.secret && h.secret->empty()) p.Add("Remove_Secret", "on");
      p.Add("Hook_Timeout", std::to_string(h.timeout_ms));
      if (h.in_use) p.Add("Hook_Status", "on");
      FormCheck f(p);
      const pages::HookInput in = pages::CheckHook(f, editing);
      Check(f, h.at, object);
      if (!editing) {
        ids_.webhooks[h.label] = pages::InsertHook(conn_, in);
        Add('+', object);
        continue;
      }
      const HookEntry& old = *Find(have_.webhooks, [&](auto& o) { return o.label == h.label; });
      Diff d;
      d.Text("url", old.url, in.url);
      d.Text("kind", old.kind, in.kind);
      d.Text("template", old.json_template, in.json_template);
      d.Value("timeout_ms", std::to_string(old.timeout_ms), std::to_string(in.timeout_ms));
      d.Value("in_use", Bool(old.in_use), Bool(in.in_use));
      // Only the fact of a change is noted, not the secret, because these lines go into the plan
      // text and the audit record. Without a secret in the checked input nothing is compared.
      if (in.secret && *in.secret != pages::ReadHookSecret(conn_, id->second)) {
        d.Note(in.secret->empty() ? "secret removed" : "secret replaced");
      }
      if (d.empty()) continue;
      pages::UpdateHook(conn_, id->second, in);
      Add('~', object, d.Take());
    }
  }

  // Runs after Templates and Webhooks, so the labels of a template can name webhooks that this
  // import has just added.
  void TemplateLinks() {
    const bool tables = pages::HasHookTables(conn_);
    for (const TemplateEntry& t : want_.templates) {
      const TemplateEntry* old =
          Find(have_.templates, [&](auto& o) { return o.subject == t.subject; });
      const std::vector<std::string> before =
          old != nullptr ? old->hooks : std::vector<std::string>();
      // Compares the lists with their order. It stands before the test for the tables, so a
      // database without them is refused only when links would change.
      if (t.hooks == before) continue;
      const Mark at = t.at.Of("Hook_ID");
      if (!tables)
        Refuse(at, "template " + Quoted(t.subject) + ": this database has no webhook tables yet");
      std::set<int32_t> hooks;
      for (const std::string& label : t.hooks) {
        const auto id = ids_.webhooks.find(label);
        if (id == ids_.webhooks.end()) {
          Refuse(at, "template " + Quoted(t.subject) + ": there is no webhook " + Quoted(label));
        }
        Kept(file_.webhooks.count(label) > 0, at,
             "template " + Quoted(t.subject) + ": the webhook " + Quoted(label));
        hooks.insert(id->second);
      }
      // Hands over the complete set of links, not just the added ones.
      pages::SetTemplateLinks(conn_, ids_.templates.at(t.subject), hooks);
      // For a new template the line of its addition is enough, although its links are written all
      // the same.
      if (old != nullptr) {
        Add('~', "template " + Quoted(t.subject),
            {"webhooks: " + Joined(before) + " → " + Joined(t.hooks)});
      }
    }
  }

  void Groups() {
    for (const GroupEntry& g : want_.groups) {
      // A group has only its label here, so one that exists already has nothing to update.
      if (ids_.groups.count(g.label) > 0) continue;
      http::Params p;
      p.Add("Group_Label", g.label);
      FormCheck f(p);
      const pages::GroupInput in = pages::CheckGroup(f);
      Check(f, g.at, "group " + Quoted(g.label));
      ids_.groups[g.label] = pages::InsertGroup(conn_, in);
      Add('+', "group " + Quoted(g.label));
    }
  }

  // Looks a device up as it was before the import; null means this run adds it.
  const DeviceEntry* HaveDevice(const DeviceKey& k) const {
    const auto it = have_devices_.find(k);
    return it != have_devices_.end() ? it->second : nullptr;
  }

  void Devices() {
    for (const GroupEntry& g : want_.groups) {
      for (const DeviceEntry& d : g.devices) Device(g, d);
    }
  }

  // Adds or updates one device, then its ports, which need its id. Parents are left to a later
  // step.
  void Device(const GroupEntry& g, const DeviceEntry& d) {
    const DeviceKey key{g.label, d.name};
    const std::string object = "device " + DeviceName(key);
    const DeviceEntry* old = HaveDevice(key);
    // An entry that keeps settings takes them from the existing device; for a device that does not
    // exist yet there is nothing to keep, and the entry's own values are used.
    const bool refer = d.settings_kept && old != nullptr ? old->refer_by_name : d.refer_by_name;
    const bool monitored = d.settings_kept && old != nullptr ? old->monitored : d.monitored;
    http::Params p;
    p.Add("Group_ID", std::to_string(ids_.groups.at(g.label)));
    p.Add("Device_Name", d.name);
    p.Add("Device_Alias", d.alias);
    if (refer) p.Add("MSAgent_Referr_Device", "on");
    FormCheck f(p);
    const pages::DeviceInput in = pages::CheckDevice(f, conn_);
    Check(f, d.at, object);
    int32_t id = 0;
    if (old == nullptr) {
      id = pages::InsertDevice(conn_, in, {});
      ids_.devices[key] = id;
      // The monitored flag is not part of DeviceInput and has its own call, needed here only to
      // turn monitoring off.
      if (!monitored) pages::SetMonitored(conn_, id, false);
      Add('+', object);
    } else {
      id = ids_.devices.at(key);
      Diff diff;
      diff.Text("alias", old->alias, in.alias);
      diff.Value("refer_by_name", Bool(old->refer_by_name), Bool(in.refer_by_name));
      diff.Value("monitored", Bool(old->monitored), Bool(monitored));
      if (!diff.empty()) {
        pages::UpdateDevice(conn_, id, in);
        if (monitored != old->monitored) pages::SetMonitored(conn_, id, monitored);
        Add('~', object, diff.Take());
      }
    }
    // Ports are visited even when the device itself is unchanged, since they have differences of
    // their own.
    for (const PortEntry& port : d.ports) Port(key, id, port, old);
    // Removes the ports that the entry of an existing device leaves out; devices missing from the
    // file are handled in Prune. An entry that keeps settings, as from the bulk CSV, loses no port
    // even with prune.
    if (prune_ && !d.settings_kept && old != nullptr) {
      for (const PortEntry& was : old->ports) {
        if (Find(d.ports, [&](auto& w) { return PortName(w) == PortName(was); }) != nullptr)
          continue;
        // The id stays in ids_.ports, but a maintenance window naming this port is still refused,
        // because Kept finds no such port among the file's names.
        pages::DeletePort(conn_, ids_.ports.at({key, PortName(was)}));
        Add('-', "port " + DeviceName(key) + " " + PortName(was));
      }
    }
  }

  // `dev` is the device as it stood before the import, null for a new one; `device_id` is valid in
  // both cases.
  void Port(const DeviceKey& key, int32_t device_id, const PortEntry& port,
            const DeviceEntry* dev) {
    const std::string object = "port " + DeviceName(key) + " " + PortName(port);
    const PortEntry* old =
        dev == nullptr ? nullptr
                       : Find(dev->ports, [&](auto& o) { return PortName(o) == PortName(port); });
    // Such an entry only asks that the port exist. The bulk CSV gives only a port's name, so going
    // on would replace stored settings with defaults.
    if (old != nullptr && port.settings_kept) return;
    http::Params p;
    p.Add("Port_Type", port.icmp ? "ICMP" : "TCP");
    p.Add("Port_Num", port.icmp ? "" : std::to_string(port.num));
    if (port.notify) p.Add("Port_Email_Notify", "on");
    if (!port.template_subject.empty()) {
      p.Add("Email_Template_ID", std::to_string(TemplateId(object, port.template_subject,
                                                           port.at.Of("Email_Template_ID"))));
    }
    p.Add("Port_Warn_RTT", port.warn_rtt);
    p.Add("Port_Warn_Loss", port.warn_loss);
    const std::optional<PortCheckEntry> check = Normal(port.check);
    // An empty kind stands for a port without a check, and the other check fields are then left
    // out.
    p.Add("Check_Kind", check ? check->kind : "");
    if (check) {
      p.Add("Check_Target", check->target);
      p.Add("Check_Expect", check->expect);
      p.Add("Check_Keyword", check->keyword);
      p.Add("Check_Record", check->record);
      p.Add("Check_Cert_Days", std::to_string(check->cert_days));
    }
    FormCheck f(p);
    // The three checks write into the same FormCheck, so the single Check below reports the faults
    // of port, check and warning limits together, before any of the three is saved.
    const pages::PortInput in = pages::CheckPort(f, conn_);
    const pages::PortCheckInput app = pages::CheckPortCheckFields(f, p, in.icmp);
    const pages::PortWarnInput warn = pages::CheckPortWarnFields(f, p);
    Check(f, port.at, object);
    if (old == nullptr) {
      // The port row comes first, because its id is needed to save the check and the limits.
      const int32_t id = pages::InsertPort(conn_, device_id, in);
      pages::SavePortCheck(conn_, id, app);
      pages::SavePortWarn(conn_, id, warn);
      // Lets a maintenance window of the same file name this new port.
      ids_.ports[{key, PortName(port)}] = id;
      Add('+', object);
      return;
    }
    Diff d;
    d.Value("notify", Bool(old->notify), Bool(port.notify));
    d.Text("template", old->template_subject, port.template_subject);
    // Uses the form with the upper-case kind on both sides, so http and HTTP are no difference.
    d.Value("check", CheckText(old->check), CheckText(check));
    d.Text("warn_rtt_ms", old->warn_rtt, port.warn_rtt);
    d.Text("warn_loss_percent", old->warn_loss, port.warn_loss);
    if (d.empty()) return;
    const int32_t id = ids_.ports.at({key, PortName(port)});
    pages::UpdatePort(conn_, id, in);
    pages::SavePortCheck(conn_, id, app);
    pages::SavePortWarn(conn_, id, warn);
    Add('~', object, d.Take());
  }

  // Serves parents and maintenance windows. The device may be one that this run inserted, and with
  // prune it must be in the file.
  int32_t DeviceId(const DeviceKey& k, const Mark& at) {
    const auto it = ids_.devices.find(k);
    if (it == ids_.devices.end()) Refuse(at, "there is no device " + DeviceName(k));
    Kept(file_.devices.count(k) > 0, at, "the device " + DeviceName(k));
    return it->second;
  }

  // The parents of every device whose parents change are first all taken away and then
  // set, so that the cycle check of the form sees only rows of the new configuration.
  void Parents() {
    struct Pending {
      // Points into want_, which does not change during the run.
      const DeviceEntry* entry;
      DeviceKey key;
      int32_t id;
    };
    std::vector<Pending> changed;
    for (const GroupEntry& g : want_.groups) {
      for (const DeviceEntry& d : g.devices) {
        // Such an entry says nothing about parents, and its empty list must not be read as a wish
        // to remove them.
        if (d.settings_kept) continue;
        const DeviceKey key{g.label, d.name};
        const DeviceEntry* old = HaveDevice(key);
        if (d.parents == (old != nullptr ? old->parents : std::vector<DeviceKey>())) continue;
        changed.push_back({&d, key, ids_.devices.at(key)});
      }
    }
    // Leaves before the table is asked for, so a database without it still takes a file that
    // changes no parents.
    if (changed.empty()) return;
    if (!conn_.HasColumn("tblDeviceParent", "Parent_Device_ID")) {
      Refuse(changed.front().entry->at.Of("Parent_Device_ID"),
             "device " + DeviceName(changed.front().key) +
                 ": this database has no table of parents yet; start the monitor on it once");
    }
    // Example: B is the parent of A, and the file turns this round. Were the old row still there
    // when A is set as the parent of B, the check would see a cycle that the new configuration
    // does not have.
    for (const Pending& c : changed) pages::ReplaceParents(conn_, c.id, {});
    for (const Pending& c : changed) {
      const std::string object = "device " + DeviceName(c.key);
      const Mark at = c.entry->at.Of("Parent_Device_ID");
      http::Params p;
      p.Add("Parents_Shown", "1");
      std::vector<std::string> names;
      for (const DeviceKey& parent : c.entry->parents) {
        p.Add("Parent_Device_ID", std::to_string(DeviceId(parent, at)));
        names.push_back(DeviceName(parent));
      }
      FormCheck f(p);
      const std::optional<std::vector<int32_t>> parents = pages::CheckParents(f, p, conn_, c.id);
      Check(f, c.entry->at, object);
      // Written before the next device is checked, so the check of a later device sees the links
      // already set in this loop.
      pages::ReplaceParents(conn_, c.id, parents.value_or(std::vector<int32_t>()));
      const DeviceEntry* old = HaveDevice(c.key);
      if (old == nullptr) continue;  // its addition says it all
      std::vector<std::string> before;
      for (const DeviceKey& k : old->parents) before.push_back(DeviceName(k));
      Add('~', object, {"parents: " + Joined(before) + " → " + Joined(names)});
    }
  }

  void Maintenance() {
    if (want_.maintenance.empty()) return;
    for (const MaintenanceEntry& m : want_.maintenance) {
      const std::string object = "maintenance window " + Quoted(m.label);
      if (!conn_.HasColumn("tblMaintenance", "Maint_ID")) {
        Refuse(m.at.item, object + ": this database has no table of maintenance windows yet");
      }
      const Mark at = m.at.Of("Group_ID");
      http::Params p;
      p.Add("Maint_Label", m.label);
      // At most one of the three is filled, by the narrowest part of the scope: a port, else a
      // device, else a group. All three stay empty for a window that covers every port.
      std::string group, device, port;
      if (!m.scope.group.empty() && m.scope.device.empty()) {
        const auto g = ids_.groups.find(m.scope.group);
        if (g == ids_.groups.end())
          Refuse(at, object + ": there is no group " + Quoted(m.scope.group));
        Kept(file_.groups.count(m.scope.group) > 0, at,
             object + ": the group " + Quoted(m.scope.group));
        group = std::to_string(g->second);
      } else if (!m.scope.device.empty()) {
        const DeviceKey k{m.scope.group, m.scope.device};
        const int32_t d = DeviceId(k, at);
        if (!m.scope.port) {
          device = std::to_string(d);
        } else {
          // The key is the device together with the port's name, as PortName writes it.
          const auto it = ids_.ports.find({k, *m.scope.port});
          if (it == ids_.ports.end()) {
            Refuse(at, object + ": device " + DeviceName(k) + " has no port " + *m.scope.port);
          }
          Kept(file_.ports.count({k, *m.scope.port}) > 0, at,
               object + ": port " + *m.scope.port + " of " + DeviceName(k));
          port = std::to_string(it->second);
        }
      }
      p.Add("Group_ID", group);
      p.Add("Device_ID", device);
      p.Add("Port_ID", port);
      p.Add("Maint_Start", m.start);
      p.Add("Maint_Minutes", std::to_string(m.minutes));
      p.Add("Maint_Repeat", m.repeat);
      p.Add("Maint_TZ", m.time_zone);
      p.Add("Maint_Mode", m.skip ? "1" : "0");
      FormCheck f(p);
      const std::optional<shared::MaintenanceRow> row = pages::CheckMaintenanceForm(f);
      // `row` is read only after this call has let the form pass.
      Check(f, m.at, object);
      const auto id = ids_.maintenance.find(m.label);
      if (id == ids_.maintenance.end()) {
        // The new id is not kept, since no later step refers to a maintenance window.
        pages::InsertMaintenance(conn_, *row);
        Add('+', object);
        continue;
      }
      const MaintenanceEntry& old =
          *Find(have_.maintenance, [&](auto& o) { return o.label == m.label; });
      // Writes a scope as "every port", "Core", "Core/gw1" or "Core/gw1 22". The texts serve both
      // to find a difference and to show it.
      auto scope = [](const MaintenanceScope& s) {
        if (s.group.empty()) return std::string("every port");
        return s.group + (s.device.empty() ? "" : "/" + s.device) + (s.port ? " " + *s.port : "");
      };
      Diff d;
      d.Value("scope", scope(old.scope), scope(m.scope));
      d.Text("start", old.start, row->start);
      d.Value("minutes", std::to_string(old.minutes), row->minutes);
      d.Text("repeat", old.repeat, row->repeat);
      d.Text("time_zone", old.time_zone, row->tz);
      d.Value("mode", old.skip ? "skip" : "mute", m.skip ? "skip" : "mute");
      if (d.empty()) continue;
      // The label is the key, so a window with a changed label is added as a new one, and the old
      // one goes only with prune.
      pages::UpdateMaintenance(conn_, id->second, *row);
      Add('~', object, d.Take());
    }
  }

  void StatusPages() {
    if (want_.status_pages.empty()) return;
    // Read after Groups has run, so the form check knows the groups that this import added.
    const std::vector<pages::GroupRow> groups = pages::ReadGroups(conn_);
    for (const StatusPageEntry& s : want_.status_pages) {
      const std::string object = "status page " + s.slug;
      if (!pages::HasStatusPageTable(conn_)) {
        Refuse(s.at.item, object + ": this database has no table of status pages yet");
      }
      const StatusPageEntry* old =
          Find(have_.status_pages, [&](auto& o) { return o.slug == s.slug; });
      http::Params p;
      // The slug is the page's key and is given to the form only when the page is created.
      if (old == nullptr) p.Add("Page_Slug", s.slug);
      p.Add("Page_Title", s.title);
      p.Add("Page_Note", s.note);
      for (const std::string& label : s.groups) {
        const auto g = ids_.groups.find(label);
        if (g == ids_.groups.end()) {
          Refuse(s.at.Of("Page_Groups"), object + ": there is no group " + Quoted(label));
        }
        Kept(file_.groups.count(label) > 0, s.at.Of("Page_Groups"),
             object + ": the group " + Quoted(label));
        p.Add("Page_Groups", std::to_string(g->second));
      }
      FormCheck f(p);
      std::string malformed;
      pages::StatusPageRow row =
          pages::CheckStatusPageForm(f, p, old == nullptr, groups, &malformed);
      // A malformed form is reported through its own string here, apart from the errors that Check
      // looks at.
      if (!malformed.empty()) Refuse(s.at.item, object + ": " + malformed);
      Check(f, s.at, object);
      // The form of an existing page carried no slug, and UpdateStatusPage gets nothing but the
      // row to tell which page is meant.
      row.slug = s.slug;
      if (old == nullptr) {
        // The insert itself can report failure, which becomes a refusal like any other.
        if (!pages::InsertStatusPage(conn_, row)) Refuse(s.at.item, object + ": the slug is taken");
        Add('+', object);
        continue;
      }
      Diff d;
      d.Text("title", old->title, row.title);
      d.Text("note", old->note, row.note);
      d.Value("groups", Joined(old->groups), Joined(s.groups));
      if (d.empty()) continue;
      pages::UpdateStatusPage(conn_, row);
      Add('~', object, d.Take());
    }
  }

  // Everything the file does not name, dependents first.
  void Prune() {
    // All loops here go over have_, the state before the import, so rows inserted by this run are
    // not considered for deletion.
    for (const StatusPageEntry& s : have_.status_pages) {
      if (Find(want_.status_pages, [&](auto& w) { return w.slug == s.slug; }) != nullptr) continue;
      pages::DeleteStatusPage(conn_, s.slug);
      Add('-', "status page " + s.slug);
    }
    for (const MaintenanceEntry& m : have_.maintenance) {
      if (Find(want_.maintenance, [&](auto& w) { return w.label == m.label; }) != nullptr) continue;
      conn_.Execute("DELETE FROM tblMaintenance WHERE Maint_ID = ?",
                    {Variant(ids_.maintenance.at(m.label))});
      Add('-', "maintenance window " + Quoted(m.label));
    }
    for (const GroupEntry& g : have_.groups) {
      // A group that goes takes its devices and ports with it and gives one line in the plan. Only
      // in a group that stays are the devices compared one by one.
      const GroupEntry* kept = Find(want_.groups, [&](auto& w) { return w.label == g.label; });
      if (kept == nullptr) {
        pages::DeleteGroup(conn_, ids_.groups.at(g.label));
        Add('-', "group " + Quoted(g.label) + " with its devices and ports");
        continue;
      }
      for (const DeviceEntry& d : g.devices) {
        if (Find(kept->devices, [&](auto& w) { return w.name == d.name; }) != nullptr) continue;
        pages::DeleteDevice(conn_, ids_.devices.at({g.label, d.name}));
        Add('-', "device " + DeviceName({g.label, d.name}) + " with its ports");
      }
    }
    const bool hook_tables = pages::HasHookTables(conn_);
    for (const TemplateEntry& t : have_.templates) {
      if (Find(want_.templates, [&](auto& w) { return w.subject == t.subject; }) != nullptr)
        continue;
      const int32_t id = ids_.templates.at(t.subject);
      // The links are cleared before the template they belong to is deleted; without the tables
      // there are none to clear.
      if (hook_tables) pages::SetTemplateLinks(conn_, id, {});
      pages::DeleteTemplate(conn_, id);
      Add('-', "template " + Quoted(t.subject));
    }
    for (const HookEntry& h : have_.webhooks) {
      if (Find(want_.webhooks, [&](auto& w) { return w.label == h.label; }) != nullptr) continue;
      pages::DeleteHook(conn_, ids_.webhooks.at(h.label));
      Add('-', "webhook " + Quoted(h.label));
    }
    for (const SmtpEntry& s : have_.smtp_servers) {
      if (Find(want_.smtp_servers, [&](auto& w) { return w.name == s.name; }) != nullptr) continue;
      pages::DeleteSmtp(conn_, ids_.smtp_servers.at(s.name));
      Add('-', "SMTP server " + Quoted(s.name));
    }
  }

  platform::Connection& conn_;
  const Config& want_;
  const bool prune_;
  // The configuration as it was before the run. It is not updated as rows change, so comparisons
  // are made against the old state.
  Config have_;
  std::map<DeviceKey, const DeviceEntry*> have_devices_;  // into have_
  struct {
    std::set<std::string> groups, templates, webhooks;
    std::set<DeviceKey> devices;
    std::set<std::pair<DeviceKey, std::string>> ports;
  } file_;  // the names the file gives
  // Also holds the ids of inserted templates, servers, webhooks, groups, devices and ports. Ids of
  // deleted rows are not taken out.
  ConfigIds ids_;
  // In the order in which the changes were made; ApplyPlan compares this order too.
  std::vector<Change> changes_;
};

}  // namespace

// Makes a trial run and returns what it recorded. The trial really writes inside its transaction,
// so the connection must be able to write. Only a Refusal becomes an error of the plan; other
// exceptions reach the caller.
ImportPlan PlanConfig(platform::Connection& conn, Config desired, bool prune) {
  ImportPlan plan;
  // Kept in the plan, because ApplyPlan runs the same configuration and the same prune setting
  // again.
  plan.desired = std::move(desired);
  plan.prune = prune;
  if (conn.InTransaction()) {
    // The trial would join that transaction, and its changes would stay with it.
    plan.errors.push_back({{}, "an import is planned on a connection without a transaction"});
    return plan;
  }
  store::Transaction trial(conn);  // never committed: the trial leaves nothing behind
  try {
    plan.changes = ImportRun(conn, plan.desired, prune).Run();
  } catch (const Refusal& r) {
    plan.errors = r.errors;
    plan.changes.clear();
  }
  return plan;
}

ImportPlan PlanImport(platform::Connection& conn, const std::string& text, bool prune) {
  ImportPlan plan;
  Config desired = ReadConfigYaml(text, &plan.errors);
  // A text that cannot be read is answered without using the connection.
  if (!plan.ok()) return plan;
  return PlanConfig(conn, std::move(desired), prune);
}

// Repeats the run instead of replaying the recorded lines, which are only text. An empty result
// means success; with errors returned, the transaction ends uncommitted.
std::vector<InputError> ApplyPlan(platform::Connection& conn, const ImportPlan& plan) {
  store::Transaction t(conn);
  std::vector<Change> made;
  try {
    made = ImportRun(conn, plan.desired, plan.prune).Run();
  } catch (const Refusal& r) {
    return r.errors;
  }
  // If the plan adds device Core/gw1 and somebody else has added it meanwhile, the second run
  // records no such addition, the lists differ and the commit below is not reached.
  if (made != plan.changes) {
    return {{{},
             "the configuration in the database changed since the plan was made; nothing was "
             "written: make the plan again"}};
  }
  t.Commit();
  return {};
}

// Builds the JSON text stored with the audit entry. The three counts cover the whole plan, while
// the list of lines stops at kAuditedPlanLines.
std::string PlanAuditRecord(const ImportPlan& plan) {
  api::Json o = api::Json::object();
  int added = 0, changed = 0, removed = 0;
  api::Json lines = api::Json::array();
  for (const Change& c : plan.changes) {
    (c.op == '+' ? added : c.op == '-' ? removed : changed) += 1;
    if (lines.size() < kAuditedPlanLines) lines.push_back(ChangeText(c));
  }
  o["added"] = added;
  o["changed"] = changed;
  o["removed"] = removed;
  o["prune"] = plan.prune;
  o["plan"] = std::move(lines);
  // Says how many lines were left out: a plan three lines over the limit gives 3. The key is
  // absent when the list is complete.
  if (plan.changes.size() > kAuditedPlanLines) {
    o["more_lines"] = plan.changes.size() - kAuditedPlanLines;
  }
  return o.dump();
}

std::vector<InputError> ApplyPlanAudited(platform::Connection& conn, const ImportPlan& plan,
                                         const std::string& user, const platform::DateTime& now) {
  // An import that changes nothing leaves no audit entry.
  if (plan.changes.empty()) return {};
  // ApplyPlan's own transaction joins this one, so its commit is not yet final. The changes and
  // their audit entry are committed together below, and a failure to write the entry keeps the
  // changes from staying.
  store::Transaction t(conn);
  if (std::vector<InputError> errors = ApplyPlan(conn, plan); !errors.empty()) return errors;
  pages::AuditEntry entry;
  entry.user = user;
  entry.action = "import";
  entry.object = "configuration";
  entry.after = PlanAuditRecord(plan);
  pages::WriteAudit(conn, entry, now);
  t.Commit();
  return {};
}

}  // namespace web::config_io
