// Editing and deleting groups, devices and ports.
#include "web/pages/config_edit.h"

#include "web/pages/config_forms.h"
#include "web/pages/config_queries.h"
#include "web/pages/dependency_queries.h"
#include "web/pages/form_check.h"
#include "web/pages/port_check_form.h"
#include "web/pages/states.h"
#include "web/pages/port_warn_form.h"
#include "web/pages/status_queries.h"
#include "web/view/format.h"

namespace web::pages {
namespace {

using view::Data;

std::string Id(int32_t id) { return std::to_string(id); }

// The id in the route, or nullopt (the handler answers 404).
std::optional<int32_t> RouteId(const PageContext& ctx) {
  return ParseId(ctx.request.route.Get("id"));
}

// Builds the list a confirmation page shows under its question. Counts of zero are left out, which
// the delete pages use to suppress a line by setting its count to 0. The sentence on the events is
// added regardless, so the list is never empty.
std::vector<std::string> Consequences(const Dependents& d) {
  std::vector<std::string> out;
  if (d.devices > 0) out.push_back(view::Plural(d.devices, "device", "devices"));
  if (d.ports > 0) {
    out.push_back(view::Plural(d.ports, "port", "ports") + " with " +
                  (d.ports == 1 ? "its status row" : "their status rows"));
  }
  if (d.results > 0) out.push_back(view::Plural(d.results, "stored result", "stored results"));
  out.push_back("The events stay in the event log.");
  return out;
}

// ---- Groups ----

http::Response RenderGroup(PageContext& ctx, int32_t id, int status, const FormCheck* check) {
  // Serves both the plain page (status 200, null check) and the form shown again after a refusal
  // (422 with the check). It takes its own lease, so GroupPost calls it before acquiring one.
  store::Database::Lease lease = ctx.db.Acquire();
  const std::optional<GroupRow> g = ReadGroup(lease.conn(), id);
  if (!g) return NoSuchId(ctx, "group");
  Data devices = Data::List();
  // The group's devices come out of the whole status tree, filtered by id; a group without devices
  // leaves the list empty and has_devices false.
  for (const GroupRow& tg : ReadStatusTree(lease.conn())) {
    if (tg.id != id) continue;
    for (const DeviceRow& dev : tg.devices) {
      Data row;
      row.SetNumber("id", dev.id);
      row.Set("name", dev.display());
      devices.Push(std::move(row));
    }
  }
  Data d;
  d.SetNumber("id", id);
  d.Set("label", g->label);
  // A refused form shows what was submitted, so the user can correct it; the heading and the title
  // keep the stored label.
  d.Set("f", check != nullptr ? check->Fields() : FieldsFrom({{"Group_Label", g->label}}));
  // The size has to be read before the next line moves the list away.
  d.Set("has_devices", devices.size() > 0);
  d.Set("devices", std::move(devices));
  return RenderPage(ctx, status, "Group " + g->label, Nav::kConfig, "config_group", std::move(d));
}

http::Response GroupPage(PageContext& ctx) {
  const auto id = RouteId(ctx);
  return id ? RenderGroup(ctx, *id, 200, nullptr) : NoSuchId(ctx, "group");
}

// Malformed forms are answered first, with a page of their own; refused values bring the form back
// with 422. The database is written after both tests, and an UpdateGroup that reports false ends
// as an unknown group.
http::Response GroupPost(PageContext& ctx) {
  const auto id = RouteId(ctx);
  if (!id) return NoSuchId(ctx, "group");
  FormCheck f(ctx.request.form);
  const GroupInput in = CheckGroup(f);
  if (!f.malformed().empty()) return MalformedForm(ctx, f);
  if (!f.ok()) return RenderGroup(ctx, *id, 422, &f);
  store::Database::Lease lease = ctx.db.Acquire();
  if (!UpdateGroup(lease.conn(), *id, in)) return NoSuchId(ctx, "group");
  return Redirect(ctx, "/config/group/" + Id(*id), "Group saved.");
}

// A GET changes nothing here: it counts what hangs on the group and asks. The POST to the same
// path, GroupDeletePost, does the deleting.
http::Response GroupDeletePage(PageContext& ctx) {
  const auto id = RouteId(ctx);
  if (!id) return NoSuchId(ctx, "group");
  store::Database::Lease lease = ctx.db.Acquire();
  const std::optional<GroupRow> g = ReadGroup(lease.conn(), *id);
  if (!g) return NoSuchId(ctx, "group");
  return ConfirmPage(ctx, "Delete group " + g->label,
                     "Delete the group " + g->label + " and everything in it?",
                     Consequences(GroupDependents(lease.conn(), *id)), "/config/group/" + Id(*id));
}

http::Response GroupDeletePost(PageContext& ctx) {
  const auto id = RouteId(ctx);
  if (!id) return NoSuchId(ctx, "group");
  store::Database::Lease lease = ctx.db.Acquire();
  // The row is read before the delete because the message after the redirect names the group by
  // its label, which can't be looked up afterwards.
  const std::optional<GroupRow> g = ReadGroup(lease.conn(), *id);
  if (!g || !DeleteGroup(lease.conn(), *id)) return NoSuchId(ctx, "group");
  return Redirect(ctx, "/config", "Group " + g->label + " deleted with its devices and ports.");
}

// ---- Devices and their ports ----

Data PortRows(const DeviceRow& d, const std::vector<TemplateRow>& templates) {
  Data rows = Data::List();
  for (const PortRow& p : d.ports) {
    Data row;
    row.SetNumber("id", p.port_id);
    row.Set("label", p.label());
    row.Set("notify", p.notify);
    std::string tmpl = "none";
    if (p.template_id) {
      tmpl = Id(*p.template_id);
      // A port can hold the id of a template that has no row. With id 7 the cell then reads "7
      // (missing!)" instead of looking like a working choice.
      bool found = false;
      for (const TemplateRow& t : templates) found = found || t.id == *p.template_id;
      if (!found) tmpl += " (missing!)";
    }
    row.Set("template", tmpl);
    // A status row counts as good when it exists and carries the same device id as the port
    // itself; a row that names another device shows as a fault.
    row.Set("status_ok", p.has_status && p.status_device_id == p.device_id);
    rows.Push(std::move(row));
  }
  return rows;
}

// The device's page; `which` names the form a refused `check` belongs to ("device" or
// "port").
http::Response RenderDevice(PageContext& ctx, int32_t id, int status, const std::string& which,
                            const FormCheck* check) {
  store::Database::Lease lease = ctx.db.Acquire();
  const std::optional<DeviceRow> dev = ReadDevice(lease.conn(), id);
  if (!dev) return NoSuchId(ctx, "device");
  const std::vector<GroupRow> groups = ReadGroups(lease.conn());
  const std::vector<TemplateRow> templates = ReadTemplates(lease.conn());
  Data d;
  d.SetNumber("id", id);
  d.Set("name", dev->display());
  d.Set("monitored", dev->monitored());
  // The page holds two forms, the device's own and the one that adds a port. Just the form named
  // by `which` takes its values from the check; the other one falls back to stored or default
  // values.
  Data f = check != nullptr && which == "device" ? check->Fields() : FieldsFrom(FieldsOf(*dev));
  // FieldValue reads from f, so the options are built before f is moved into the page data further
  // down.
  d.Set("group_options", GroupOptions(groups, FieldValue(f, "Group_ID")));
  // The parents: as submitted when the form is shown again, else as stored.
  std::vector<int32_t> chosen;
  if (check != nullptr && which == "device") {
    // The field comes once per chosen parent, so the loop goes through all items of the form
    // instead of asking for a single value.
    for (const auto& [name, value] : ctx.request.form.items()) {
      if (name == "Parent_Device_ID") chosen.push_back(platform::Variant(value).ToLong());
    }
  } else {
    for (const DeviceLink& p : ReadFamily(lease.conn(), id).parents) chosen.push_back(p.id);
  }
  Data parent_options = Data::List();
  for (const DeviceName& n : ReadDeviceNames(lease.conn())) {
    // A device can't be its own parent, so it is not offered.
    if (n.id == id) continue;
    Data o;
    o.SetNumber("value", n.id);
    o.Set("label", n.display);
    o.Set("selected", std::find(chosen.begin(), chosen.end(), n.id) != chosen.end());
    parent_options.Push(std::move(o));
  }
  d.Set("has_parent_options", parent_options.size() > 0);
  d.Set("parent_options", std::move(parent_options));
  d.Set("f", std::move(f));
  std::map<std::string, std::string> new_port = PortCheckFieldsOf(std::nullopt);
  // insert leaves keys that are already in the map alone, so these defaults add to the fields of
  // PortCheckFieldsOf and don't replace them. An empty string stands for an unticked box or a
  // blank field; the new port starts as TCP without mail.
  new_port.insert({{"Port_Type", "TCP"},
                   {"Port_Email_Notify", ""},
                   {"Email_Template_ID", ""},
                   {"Port_Warn_RTT", ""},
                   {"Port_Warn_Loss", ""}});
  Data pf = check != nullptr && which == "port" ? check->Fields() : FieldsFrom(new_port);
  // These three read pf and must stay ahead of the move into "pf".
  d.Set("template_options", TemplateOptions(templates, FieldValue(pf, "Email_Template_ID")));
  d.Set("check_kind_options", CheckKindOptions(FieldValue(pf, "Check_Kind")));
  d.Set("icmp_selected", FieldValue(pf, "Port_Type") == "ICMP");
  d.Set("pf", std::move(pf));
  d.Set("has_ports", !dev->ports.empty());
  d.Set("ports", PortRows(*dev, templates));
  return RenderPage(ctx, status, "Device " + dev->display(), Nav::kConfig, "config_device",
                    std::move(d));
}

http::Response DeviceConfigPage(PageContext& ctx) {
  const auto id = RouteId(ctx);
  return id ? RenderDevice(ctx, *id, 200, "", nullptr) : NoSuchId(ctx, "device");
}

// Saves the device and its parents together. Both checks run before f.ok() is asked, so the form
// comes back with the refusals of the fields and of the parents at once.
http::Response DeviceConfigPost(PageContext& ctx) {
  const auto id = RouteId(ctx);
  if (!id) return NoSuchId(ctx, "device");
  FormCheck f(ctx.request.form);
  {
    // The block ends the lease before RenderDevice acquires its own for the 422 page; without it
    // one request would hold two leases.
    store::Database::Lease lease = ctx.db.Acquire();
    const DeviceInput in = CheckDevice(f, lease.conn());
    const std::optional<std::vector<int32_t>> parents =
        CheckParents(f, ctx.request.form, lease.conn(), *id);
    if (f.ok()) {
      if (!UpdateDevice(lease.conn(), *id, in, parents)) return NoSuchId(ctx, "device");
      return Redirect(ctx, "/config/device/" + Id(*id), "Device saved.");
    }
  }
  if (!f.malformed().empty()) return MalformedForm(ctx, f);
  return RenderDevice(ctx, *id, 422, "device", &f);
}

// Adds a port from the second form on the device's page. Refusals go back to RenderDevice as
// "port", so the device form above shows its stored values.
http::Response AddPortPost(PageContext& ctx) {
  const auto id = RouteId(ctx);
  if (!id) return NoSuchId(ctx, "device");
  FormCheck f(ctx.request.form);
  {
    store::Database::Lease lease = ctx.db.Acquire();
    // Asked before the fields are checked, so that an unknown device answers 404 and not a list of
    // form errors.
    if (!Exists(lease.conn(), "tblDevices", "Device_ID", *id)) return NoSuchId(ctx, "device");
    const PortInput in = CheckPort(f, lease.conn());
    // CheckPort comes first because the check of the probe fields depends on whether the port is
    // ICMP.
    const PortCheckInput app = CheckPortCheckFields(f, ctx.request.form, in.icmp);
    const PortWarnInput warn = CheckPortWarnFields(f, ctx.request.form);
    // The search for a duplicate waits for valid fields: a refused port number arrives here as 0
    // and would be compared as if it were a port. A duplicate refuses the form in turn, which is
    // why f.ok() is asked a second time below.
    if (f.ok()) {
      if (const auto same = SamePort(lease.conn(), *id, in)) {
        // The refusal goes to the field the user has to change: an ICMP port has no number, so
        // there it is the type.
        f.Refuse(in.icmp ? "Port_Type" : "Port_Num",
                 in.icmp ? "This device is checked by ICMP echo already."
                         : "This device has TCP port " + Id(in.num) + " already.");
      }
    }
    if (f.ok()) {
      // The port goes in first, since the two saves after it need the new id.
      const int32_t port_id = InsertPort(lease.conn(), *id, in);
      SavePortCheck(lease.conn(), port_id, app);
      SavePortWarn(lease.conn(), port_id, warn);
      return Redirect(ctx, "/config/device/" + Id(*id),
                      std::string(in.icmp ? "ICMP echo" : "TCP port " + Id(in.num)) +
                          " added: the next check shows whether it answers.");
    }
  }
  if (!f.malformed().empty()) return MalformedForm(ctx, f);
  return RenderDevice(ctx, *id, 422, "port", &f);
}

http::Response DeviceDeletePage(PageContext& ctx) {
  const auto id = RouteId(ctx);
  if (!id) return NoSuchId(ctx, "device");
  store::Database::Lease lease = ctx.db.Acquire();
  const std::optional<DeviceRow> dev = ReadDevice(lease.conn(), *id);
  if (!dev) return NoSuchId(ctx, "device");
  Dependents deps = DeviceDependents(lease.conn(), *id);
  // The question already names the device, so its own count is dropped; ports and stored results
  // stay in the list.
  deps.devices = 0;
  return ConfirmPage(ctx, "Delete device " + dev->display(),
                     "Delete the device " + dev->display() + " and its ports?", Consequences(deps),
                     "/config/device/" + Id(*id));
}

// Reads the device before deleting it, for the name in the message. A device that is missing at
// either step, for instance because the confirmation was sent twice, answers 404.
http::Response DeviceDeletePost(PageContext& ctx) {
  const auto id = RouteId(ctx);
  if (!id) return NoSuchId(ctx, "device");
  store::Database::Lease lease = ctx.db.Acquire();
  const std::optional<DeviceRow> dev = ReadDevice(lease.conn(), *id);
  if (!dev || !DeleteDevice(lease.conn(), *id)) return NoSuchId(ctx, "device");
  return Redirect(ctx, "/config#devices", "Device " + dev->display() + " deleted with its ports.");
}

// ---- One port ----

struct PortOfDevice {
  // A copy of the entry of device.ports that was asked for, so port and device come from the same
  // read and remain usable after the rows are deleted.
  PortRow port;
  DeviceRow device;
};

// Looks up the device id of the port, reads that device with its ports and picks the port out of
// them. It gives nullopt when the port has no row, when its device can't be read, or when the
// device's list lacks the port; the callers turn each of these into a 404.
std::optional<PortOfDevice> FindPort(platform::Connection& conn, int32_t port_id) {
  // QueryCount serves here to fetch one integer, not to count: the value is the device id, and 0
  // or less is taken as no such port.
  const int64_t device_id = store::QueryCount(
      conn, "SELECT Device_ID FROM tblPortMain WHERE Port_ID = ?", {platform::Variant(port_id)});
  if (device_id <= 0) return std::nullopt;
  std::optional<DeviceRow> dev = ReadDevice(conn, static_cast<int32_t>(device_id));
  if (!dev) return std::nullopt;
  for (const PortRow& p : dev->ports) {
    if (p.port_id == port_id) return PortOfDevice{p, *dev};
  }
  return std::nullopt;
}

http::Response RenderPort(PageContext& ctx, int32_t id, int status, const FormCheck* check) {
  store::Database::Lease lease = ctx.db.Acquire();
  const std::optional<PortOfDevice> p = FindPort(lease.conn(), id);
  if (!p) return NoSuchId(ctx, "port");
  const std::vector<TemplateRow> templates = ReadTemplates(lease.conn());
  Data d;
  d.SetNumber("id", id);
  d.SetNumber("device_id", p->device.id);
  d.Set("device", p->device.display());
  d.Set("label", p->port.label());
  std::map<std::string, std::string> stored = FieldsOf(p->port);
  // merge keeps the entry already in `stored` when a key occurs twice, so the port's own fields
  // win over those of the check and warning rows.
  stored.merge(PortCheckFieldsOf(ReadPortCheckRow(lease.conn(), id)));
  stored.merge(PortWarnFieldsOf(lease.conn(), id));
  Data f = check != nullptr ? check->Fields() : FieldsFrom(stored);
  d.Set("icmp_selected", FieldValue(f, "Port_Type") == "ICMP");
  d.Set("check_kind_options", CheckKindOptions(FieldValue(f, "Check_Kind")));
  d.Set("template_options", TemplateOptions(templates, FieldValue(f, "Email_Template_ID")));
  // f is moved here, after the three lines that read from it.
  d.Set("pf", std::move(f));
  d.Set("has_status", p->port.has_status);
  // The icon means something just when a status row exists, so has_status is tested first.
  d.Set("paused", p->port.has_status && p->port.icon == kPortIconNotTracked);
  return RenderPage(ctx, status, p->device.display() + " " + p->port.label(), Nav::kConfig,
                    "config_port", std::move(d));
}

http::Response PortPage(PageContext& ctx) {
  const auto id = RouteId(ctx);
  return id ? RenderPort(ctx, *id, 200, nullptr) : NoSuchId(ctx, "port");
}

// Works as AddPortPost does, but on an existing port: FindPort answers 404 first and also gives
// the device, whose id the duplicate search and the redirect need.
http::Response PortPost(PageContext& ctx) {
  const auto id = RouteId(ctx);
  if (!id) return NoSuchId(ctx, "port");
  FormCheck f(ctx.request.form);
  {
    store::Database::Lease lease = ctx.db.Acquire();
    const std::optional<PortOfDevice> p = FindPort(lease.conn(), *id);
    if (!p) return NoSuchId(ctx, "port");
    const PortInput in = CheckPort(f, lease.conn());
    const PortCheckInput app = CheckPortCheckFields(f, ctx.request.form, in.icmp);
    const PortWarnInput warn = CheckPortWarnFields(f, ctx.request.form);
    // The port being saved is itself among the device's ports, so its id goes along; AddPortPost
    // has no such id to pass.
    if (f.ok() && SamePort(lease.conn(), p->device.id, in, *id)) {
      f.Refuse(in.icmp ? "Port_Type" : "Port_Num", "The device has such a port already.");
    }
    if (f.ok()) {
      UpdatePort(lease.conn(), *id, in);
      SavePortCheck(lease.conn(), *id, app);
      SavePortWarn(lease.conn(), *id, warn);
      return Redirect(ctx, "/config/device/" + Id(p->device.id), "Port saved.");
    }
  }
  if (!f.malformed().empty()) return MalformedForm(ctx, f);
  return RenderPort(ctx, *id, 422, &f);
}

// Takes a port out of the check's accounting (Port_Icon 13: the monitor still probes it but
// drops its results, writes no event and sends no mail for it) or brings it back (5). Only
// the icon changes, so the counters and dates stand as they were when it was paused.
http::Response PortPausePost(PageContext& ctx) {
  const auto id = RouteId(ctx);
  if (!id) return NoSuchId(ctx, "port");
  const http::Params& form = ctx.request.form;
  const std::string icon = form.Get("Port_Icon");
  // The value is compared as text with the two permitted numbers, so "013" or a second Port_Icon
  // field is refused before the database is touched.
  if (form.Count("Port_Icon") != 1 ||
      (icon != std::to_string(kPortIconNotTracked) && icon != std::to_string(kPortIconUp))) {
    return ErrorPage(ctx, 400, "Bad request",
                     "Port_Icon must be given once: 13 (stop checking) or 5 (resume).");
  }
  const bool pause = icon == std::to_string(kPortIconNotTracked);
  store::Database::Lease lease = ctx.db.Acquire();
  const std::optional<PortOfDevice> p = FindPort(lease.conn(), *id);
  if (!p) return NoSuchId(ctx, "port");
  const std::string name = p->device.display() + " " + p->port.label();
  // Without a status row the UPDATE below would match nothing, yet the user would read that the
  // port was paused.
  if (!p->port.has_status) {
    return ErrorPage(ctx, 409, "No status row",
                     name + " has no status row, so there is nothing to pause: add the missing "
                            "status rows under Configuration first.");
  }
  // Pausing overwrites whatever icon is there, and the earlier icon is not kept. Pausing twice
  // writes the same value again.
  if (pause) {
    lease.conn().Execute("UPDATE tblPortStatus SET Port_Icon = ? WHERE Port_ID = ?",
                         {platform::Variant(kPortIconNotTracked), platform::Variant(*id)});
  } else {
    // The second condition limits the resume to a port that is paused. If it shows some other
    // state, for example after a stale page was submitted, no row matches and that state stays.
    lease.conn().Execute(
        "UPDATE tblPortStatus SET Port_Icon = ? WHERE Port_ID = ? AND Port_Icon = ?",
        {platform::Variant(kPortIconUp), platform::Variant(*id),
         platform::Variant(kPortIconNotTracked)});
  }
  // The form's "back" merely selects between two paths built here; its text does not enter the
  // redirect, so it can't lead to another site.
  const std::string back = form.Get("back") == "device" ? "/device/" + Id(p->device.id)
                                                         : "/config/port/" + Id(*id);
  return Redirect(ctx, back,
                  pause ? name + " is no longer checked: the monitor leaves its status, "
                                 "counters and mails alone until you resume."
                        : name + " is checked again from the next check on.");
}

http::Response PortDeletePage(PageContext& ctx) {
  const auto id = RouteId(ctx);
  if (!id) return NoSuchId(ctx, "port");
  store::Database::Lease lease = ctx.db.Acquire();
  const std::optional<PortOfDevice> p = FindPort(lease.conn(), *id);
  if (!p) return NoSuchId(ctx, "port");
  Dependents deps = PortDependents(lease.conn(), *id);
  // Dropping the ports count also drops the mention of the status row that Consequences ties to
  // it, so the next lines put one in by hand at the top of the list.
  deps.ports = 0;
  std::vector<std::string> c = Consequences(deps);
  c.insert(c.begin(), "its status row and counters");
  return ConfirmPage(
      ctx, "Delete " + p->port.label() + " of " + p->device.display(),
      "Stop checking " + p->port.label() + " of " + p->device.display() + " and delete it?", c,
      "/config/device/" + Id(p->device.id));
}

// The label and the device id for the redirect come from p, which was copied out before the rows
// went.
http::Response PortDeletePost(PageContext& ctx) {
  const auto id = RouteId(ctx);
  if (!id) return NoSuchId(ctx, "port");
  store::Database::Lease lease = ctx.db.Acquire();
  const std::optional<PortOfDevice> p = FindPort(lease.conn(), *id);
  if (!p || !DeletePort(lease.conn(), *id)) return NoSuchId(ctx, "port");
  return Redirect(ctx, "/config/device/" + Id(p->device.id), p->port.label() + " deleted.");
}

}  // namespace

// A GET shows a page and the POST to the same path acts on it. Adding and pausing a port have just
// a POST, as their forms sit on other pages.
void AddConfigEditRoutes(PageRouter& routes) {
  routes.Add("GET", "/config/group/{id}", GroupPage);
  routes.Add("POST", "/config/group/{id}", GroupPost);
  routes.Add("GET", "/config/group/{id}/delete", GroupDeletePage);
  routes.Add("POST", "/config/group/{id}/delete", GroupDeletePost);
  routes.Add("GET", "/config/device/{id}", DeviceConfigPage);
  routes.Add("POST", "/config/device/{id}", DeviceConfigPost);
  routes.Add("POST", "/config/device/{id}/port", AddPortPost);
  routes.Add("GET", "/config/device/{id}/delete", DeviceDeletePage);
  routes.Add("POST", "/config/device/{id}/delete", DeviceDeletePost);
  routes.Add("GET", "/config/port/{id}", PortPage);
  routes.Add("POST", "/config/port/{id}", PortPost);
  routes.Add("POST", "/config/port/{id}/pause", PortPausePost);
  routes.Add("GET", "/config/port/{id}/delete", PortDeletePage);
  routes.Add("POST", "/config/port/{id}/delete", PortDeletePost);
  // The mail template and SMTP server pages register through this call, so a caller needs no
  // second one for them.
  AddMailConfigRoutes(routes);
}

}  // namespace web::pages
