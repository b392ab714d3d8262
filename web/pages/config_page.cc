// "/config": everything configured, at a glance, with the forms that add to it.
#include "web/pages/config_page.h"

#include "web/pages/config_edit.h"
#include "web/pages/config_forms.h"
#include "web/pages/config_queries.h"
#include "web/pages/find.h"
#include "web/pages/form_check.h"
#include "web/pages/status_queries.h"
#include "web/view/format.h"

namespace web::pages {
namespace {

using view::Data;

// The fields of an add form: as typed when it was refused, else its starting values.
Data AddFormFields(const std::string& which, const std::string& name, const FormCheck* check,
                   std::map<std::string, std::string> defaults) {
  // `which` names the form that was posted, and only that one gets its typed values back. After a
  // refused "smtp" form, the group, device and template forms still show their defaults.
  if (check != nullptr && which == name) return check->Fields();
  return FieldsFrom(defaults);
}

// Draws the page for ConfigPage, with an empty `which` and no check, and for the four add handlers
// when they refuse a form. It acquires a lease, so those handlers let go of theirs before calling
// it.
http::Response RenderConfig(PageContext& ctx, int status, const std::string& which,
                            const FormCheck* check) {
  // Declared before the lease and therefore destroyed after it; both last until the page has been
  // rendered.
  const auto whole = ctx.LockWholeConfiguration();
  store::Database::Lease lease = ctx.db.Acquire();
  platform::Connection& conn = lease.conn();
  const std::vector<GroupRow> groups = ReadGroups(conn);
  const std::vector<TemplateRow> templates = ReadTemplates(conn);
  const bool has_security = HasSecurityColumn(conn);
  const std::vector<SmtpRow> servers = ReadSmtpServers(conn, has_security);

  Data d;
  Data group_list = Data::List(), device_list = Data::List(), lacking = Data::List();
  // A search (find.h) shows the groups it finds and the devices it finds by their names or
  // their group's label.
  const std::string find = FindText(ctx.request);
  // Counted before the search filter, so that the page can tell "nothing configured" from "nothing
  // found".
  int64_t groups_total = 0, devices_total = 0;
  for (const GroupCount& g : ReadGroupCounts(conn)) {
    ++groups_total;
    // Built from the stored label, not from the "(no label)" text shown in its place below.
    const std::string key = FindKey({g.label});
    if (!Found(key, find)) continue;
    Data row;
    row.Set("find", key);
    row.SetNumber("id", g.id);
    row.Set("label", g.label.empty() ? "(no label)" : g.label);
    row.Set("devices", view::FormatCount(g.devices));
    group_list.Push(std::move(row));
  }
  for (const ConfigDevice& dev : ReadConfigDevices(conn)) {
    ++devices_total;
    const std::string key = FindKey({dev.name, dev.alias, dev.group_label});
    if (!Found(key, find)) continue;
    Data row;
    row.Set("find", key);
    row.SetNumber("id", dev.id);
    row.Set("name", dev.name);
    row.Set("alias", dev.alias);
    // Three cases: a device whose group row is missing shows the id it still holds, such as "none
    // (group 7 is gone)"; a group without a label shows "(no label)"; otherwise the label is
    // shown.
    row.Set("group", !dev.group_exists
                         ? "none (group " + std::to_string(dev.group_id) + " is gone)"
                         : (dev.group_label.empty() ? "(no label)" : dev.group_label));
    row.Set("ports", view::FormatCount(dev.ports));
    row.Set("monitored", dev.monitored);
    device_list.Push(std::move(row));
  }
  // The search does not narrow this list, so ports that need mending stay in sight whatever was
  // searched for. A port of device 4 whose status row names device 9 is listed under 4, with 9 in
  // the problem text.
  for (const LackingPort& p : ReadLackingPorts(conn)) {
    Data bad;
    bad.SetNumber("device_id", p.device_id);
    bad.Set("device", p.device);
    bad.Set("label", p.label);
    bad.Set("problem", !p.status_device_id
                           ? "no status row: checked, but its results are dropped"
                           : "its status row names device " + std::to_string(*p.status_device_id) +
                                 ", so it counts for that device");
    lacking.Push(std::move(bad));
  }
  d.Set("q", find);
  d.Set("has_q", !find.empty());
  // True only when a search hid everything there was: with 3 groups, 5 devices and no hit, both
  // lists are empty and 8 > 0. With nothing configured it stays false, and so it does without a
  // search.
  d.Set("no_match", !find.empty() && group_list.size() == 0 && device_list.size() == 0 &&
                        groups_total + devices_total > 0);
  // Taken from the total and not from the filtered list, so a search that finds no group does not
  // make the page say that there are none.
  d.Set("has_groups", groups_total > 0);
  d.Set("groups", std::move(group_list));
  d.Set("has_devices", devices_total > 0);
  d.Set("devices", std::move(device_list));
  d.Set("has_lacking", lacking.size() > 0);
  // This line and the one before it read the size; the list is moved away only after them.
  d.Set("lacking_count", view::Plural(static_cast<int64_t>(lacking.size()), "port", "ports"));
  d.Set("lacking", std::move(lacking));

  Data tlist = Data::List();
  for (const TemplateRow& t : templates) {
    Data row;
    row.SetNumber("id", t.id);
    row.Set("from", t.text.from);
    row.Set("to", t.text.address);
    row.Set("subject", t.text.subject);
    row.Set("users", view::Plural(t.users, "port", "ports"));
    tlist.Push(std::move(row));
  }
  d.Set("has_templates", tlist.size() > 0);
  d.Set("templates", std::move(tlist));
  Data slist = Data::List();
  for (const SmtpRow& s : servers) {
    Data row;
    row.SetNumber("id", s.id);
    row.Set("name", s.server.name);
    row.SetNumber("port", s.server.port);
    row.Set("timeout", view::FormatCount(s.server.timeout_ms) + " ms");
    row.Set("in_use", s.server.in_use);
    // Set only when the column was read; without it the row carries no security value at all.
    if (s.server.security) row.Set("security", std::to_string(*s.server.security));
    slist.Push(std::move(row));
  }
  d.Set("has_servers", slist.size() > 0);
  d.Set("servers", std::move(slist));
  d.Set("has_security", has_security);

  d.Set("group_f", AddFormFields(which, "group", check, {{"Group_Label", ""}}));
  // Held in a local because the group and template selects are built from its values, typed or
  // default, before it is moved into the page. The first group is preselected; with no groups the
  // value is empty.
  Data device_f =
      AddFormFields(which, "device", check,
                    {{"Group_ID", groups.empty() ? "" : std::to_string(groups.front().id)},
                     {"Port_Type", "ICMP"}});
  d.Set("group_options", GroupOptions(groups, FieldValue(device_f, "Group_ID")));
  d.Set("device_template_options",
        TemplateOptions(templates, FieldValue(device_f, "Email_Template_ID")));
  d.Set("device_f", std::move(device_f));
  d.Set("template_f",
        AddFormFields(which, "template", check,
                      {{"Email_From", ""},
                       {"Email_Address", ""},
                       {"Email_Subject", "Monitor: <DEVICE> <PORT> <STATE>"},
                       {"Email_Failure", "<GROUP> - <DEVICE> <PORT> failed at <ISODATE>: <REASON>"},
                       {"Email_Recovery", "<GROUP> - <DEVICE> <PORT> is back at <ISODATE>."}}));
  // The starting values lie within the ranges the form is checked against: 30000 ms within 10000
  // to 60000, port 25 within 1 to 65000. The -1 is Visual Basic's True, the form in which
  // SMTP_Status is stored, so a new server starts as in use.
  Data smtp_f = AddFormFields(which, "smtp", check,
                              {{"SMTPServer_Timeout", "30000"},
                               {"SMTPServer_Port", "25"},
                               {"SMTP_Status", "-1"},
                               {"SMTPServer_Security", "0"}});
  d.Set("security_options", SecurityOptions(FieldValue(smtp_f, "SMTPServer_Security")));
  d.Set("smtp_f", std::move(smtp_f));

  return RenderPage(ctx, status, "Configuration", Nav::kConfig, "config", std::move(d));
}

http::Response ConfigPage(PageContext& ctx) { return RenderConfig(ctx, 200, "", nullptr); }

// The add handlers share one pattern: check the fields, answer 400 for a malformed form, show the
// page again with 422 for a refused value, and otherwise insert and redirect, so that reloading
// the result does not post the form again.
http::Response AddGroup(PageContext& ctx) {
  FormCheck f(ctx.request.form);
  const GroupInput in = CheckGroup(f);
  if (!f.malformed().empty()) return MalformedForm(ctx, f);
  if (!f.ok()) return RenderConfig(ctx, 422, "group", &f);
  store::Database::Lease lease = ctx.db.Acquire();
  InsertGroup(lease.conn(), in);
  return Redirect(ctx, "/config#groups", "Group " + in.label + " added.");
}

// The checks look up the group and the template in the database, so they need a lease, and the
// insert uses the same one. The block ends it before RenderConfig takes its own.
http::Response AddDevice(PageContext& ctx) {
  FormCheck f(ctx.request.form);
  DeviceInput in;
  std::vector<PortInput> ports;
  {
    store::Database::Lease lease = ctx.db.Acquire();
    in = CheckDevice(f, lease.conn());
    // Runs even when CheckDevice has found a fault, so the reasons for the device's fields and the
    // ports' fields are shown together.
    ports = CheckFirstPorts(f, lease.conn());
    // ok() covers both checks, as they write to the same FormCheck; nothing is inserted when
    // either one refused a field.
    if (f.ok()) {
      const int32_t id = InsertDevice(lease.conn(), in, ports);
      return Redirect(ctx, "/config/device/" + std::to_string(id),
                      "Device " + in.name + " added with " +
                          view::Plural(static_cast<int64_t>(ports.size()), "port", "ports") +
                          ": the next check shows whether they answer.");
    }
  }
  // Reached only when a check failed; this tells a form that cannot be the page's own from one
  // with a wrong value.
  if (!f.malformed().empty()) return MalformedForm(ctx, f);
  return RenderConfig(ctx, 422, "device", &f);
}

http::Response AddTemplate(PageContext& ctx) {
  FormCheck f(ctx.request.form);
  const TemplateInput in = CheckTemplate(f);
  if (!f.malformed().empty()) return MalformedForm(ctx, f);
  if (!f.ok()) return RenderConfig(ctx, 422, "template", &f);
  store::Database::Lease lease = ctx.db.Acquire();
  const int32_t id = InsertTemplate(lease.conn(), in);
  // Goes to the new template's own page instead of back to the list, because the preview and the
  // test mail are there.
  return Redirect(ctx, "/config/template/" + std::to_string(id),
                  "Template " + std::to_string(id) + " added. Preview it for a port below.");
}

http::Response AddSmtp(PageContext& ctx) {
  FormCheck f(ctx.request.form);
  // Declared outside the block because CheckSmtp needs the answer after the lease has ended. A
  // second lease is taken for the insert once the form has passed.
  bool has_security = false;
  {
    store::Database::Lease lease = ctx.db.Acquire();
    has_security = HasSecurityColumn(lease.conn());
  }
  const SmtpInput in = CheckSmtp(f, has_security);
  if (!f.malformed().empty()) return MalformedForm(ctx, f);
  if (!f.ok()) return RenderConfig(ctx, 422, "smtp", &f);
  store::Database::Lease lease = ctx.db.Acquire();
  InsertSmtp(lease.conn(), in);
  return Redirect(ctx, "/config#smtp", "SMTP server " + in.name + " added.");
}

// Reads no form fields: the rows to mend are found by RepairStatusRows itself. Its result is the
// sum of rows corrected and rows added, and 0 picks the second message.
http::Response RepairRows(PageContext& ctx) {
  store::Database::Lease lease = ctx.db.Acquire();
  const int32_t n = RepairStatusRows(lease.conn());
  return Redirect(ctx, "/config",
                  n > 0 ? view::Plural(n, "status row", "status rows") +
                              " added or mended: the next check keeps these ports' results."
                        : "Every port has its status row.");
}

}  // namespace

// Also registers the edit routes, so a caller needs only this one call for both.
void AddConfigRoutes(PageRouter& routes) {
  routes.Add("GET", "/config", ConfigPage);
  routes.Add("POST", "/config/group", AddGroup);
  routes.Add("POST", "/config/device", AddDevice);
  routes.Add("POST", "/config/template", AddTemplate);
  routes.Add("POST", "/config/smtp", AddSmtp);
  routes.Add("POST", "/config/status-rows", RepairRows);
  AddConfigEditRoutes(routes);
}

}  // namespace web::pages
