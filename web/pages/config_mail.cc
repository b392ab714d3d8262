// Editing and deleting mail templates (with the preview for a real port and the test mail)
// and SMTP servers.
#include "web/pages/config_edit.h"
#include "web/pages/config_forms.h"
#include "web/pages/config_queries.h"
#include "web/pages/form_check.h"
#include "web/pages/mail_preview.h"
#include "web/view/format.h"

namespace web::pages {
namespace {

using view::Data;

// Handed to PreviewPorts for the select's choices. A port named by Port_ID in the query is read on
// its own, so it can be previewed even when it is not among these choices.
constexpr int kPreviewPortChoices = 300;

// Takes 64 bits because it serves both the 32-bit row ids and the number of a queued mail, which
// is an int64_t.
std::string Id(int64_t id) { return std::to_string(id); }

// The failure and the recovery mail both go through here, so the page finds the same four keys
// under either of them.
Data MailData(const FilledMail& m) {
  Data d;
  d.Set("from", m.from);
  d.Set("to", m.to);
  d.Set("subject", m.subject);
  d.Set("body", m.body);
  return d;
}

// ---- Templates ----

http::Response RenderTemplate(PageContext& ctx, int32_t id, int status, const FormCheck* check) {
  store::Database::Lease lease = ctx.db.Acquire();
  // Read even when a refused form is shown again: the count of users and the preview come from the
  // stored row, and a template deleted in the meantime ends as a 404 here.
  const std::optional<TemplateRow> t = ReadTemplate(lease.conn(), id);
  if (!t) return NoSuchId(ctx, "template");
  const auto choices = PreviewPorts(lease.conn(), id, kPreviewPortChoices);
  // The port to preview is the query's Port_ID, else the first choice. With neither, port_id stays
  // empty and the page is shown without a preview. TestMailPost redirects with ?Port_ID=, so the
  // port just tested stays chosen.
  std::optional<int32_t> port_id = ParseId(ctx.request.query.Get("Port_ID"));
  if (!port_id && !choices.empty()) port_id = choices.front().first;
  // An id that names no port gives an empty result, not an error: the page is still rendered,
  // without a preview and with no option marked.
  const std::optional<MailPort> port =
      port_id ? ReadMailPort(lease.conn(), *port_id) : std::nullopt;

  Data d;
  d.SetNumber("id", id);
  d.Set("users", view::Plural(t->users, "port uses", "ports use"));
  // A refused form fills the fields as typed, but the preview below is made from the stored text,
  // so it does not show edits that were not saved.
  d.Set("f", check != nullptr ? check->Fields() : FieldsFrom(FieldsOf(t->text)));
  Data options = Data::List();
  for (const auto& [pid, label] : choices) {
    Data o;
    o.SetNumber("value", pid);
    o.Set("label", label);
    o.Set("selected", port && port->port_id == pid);
    options.Push(std::move(o));
  }
  // The size has to be read before the next line moves the list away.
  d.Set("has_ports", options.size() > 0);
  d.Set("port_options", std::move(options));
  if (port) {
    const platform::DateTime now = ctx.clock.LocalNow();
    // A copy, because the failure mail needs a reason and a port without an error has none.
    // example_reason is set before the made-up text goes in; the other way round it would be false
    // every time.
    MailPort shown = *port;
    d.Set("example_reason", shown.last_error.empty());
    if (shown.last_error.empty()) shown.last_error = "connection refused";
    d.SetNumber("port_id", shown.port_id);
    // Both mails are filled with the same `now`, so any time in them agrees; only the flag, true
    // for failure and false for recovery, differs.
    d.Set("failure", MailData(FillMail(t->text, shown, true, now)));
    d.Set("recovery", MailData(FillMail(t->text, shown, false, now)));
    d.Set("has_preview", true);
  }
  return RenderPage(ctx, status, "Template " + Id(id), Nav::kConfig, "config_template",
                    std::move(d));
}

http::Response TemplatePage(PageContext& ctx) {
  const auto id = ParseId(ctx.request.route.Get("id"));
  return id ? RenderTemplate(ctx, *id, 200, nullptr) : NoSuchId(ctx, "template");
}

// Checks run in a fixed order: a bad id is 404, a malformed form 400, a refused value 422 with the
// form again, and only then is a row written. The lease is taken after the refusals because
// RenderTemplate acquires one of its own.
http::Response TemplatePost(PageContext& ctx) {
  const auto id = ParseId(ctx.request.route.Get("id"));
  if (!id) return NoSuchId(ctx, "template");
  FormCheck f(ctx.request.form);
  const TemplateInput in = CheckTemplate(f);
  // Asked only after CheckTemplate has run, since the FormCheck is built from the form alone and
  // learns from the checks which fields are expected.
  if (!f.malformed().empty()) return MalformedForm(ctx, f);
  if (!f.ok()) {
    ShowRefused(ctx, f, "t");
    return RenderTemplate(ctx, *id, 422, &f);
  }
  store::Database::Lease lease = ctx.db.Acquire();
  // False means that no row has this id, for example because the template was deleted while its
  // form was open.
  if (!UpdateTemplate(lease.conn(), *id, in)) return NoSuchId(ctx, "template");
  return Redirect(ctx, "/config/template/" + Id(*id), "Template saved: the next mails use it.");
}

// Queues one mail made from the stored template and the chosen port. The form is only asked for
// Port_ID, so edits to the template must be saved before a test mail shows them.
http::Response TestMailPost(PageContext& ctx) {
  const auto id = ParseId(ctx.request.route.Get("id"));
  if (!id) return NoSuchId(ctx, "template");
  FormCheck f(ctx.request.form);
  const std::optional<int32_t> port_id = f.Number("Port_ID", 1, INT32_MAX);
  if (!f.malformed().empty()) return MalformedForm(ctx, f);
  // A port number out of range gets an error page and not the form again, as there is no typed
  // text here worth keeping.
  if (!port_id) return ErrorPage(ctx, 400, "Bad request", "Port_ID must be a port's number.");
  store::Database::Lease lease = ctx.db.Acquire();
  const std::optional<TemplateRow> t = ReadTemplate(lease.conn(), *id);
  if (!t) return NoSuchId(ctx, "template");
  std::optional<MailPort> port = ReadMailPort(lease.conn(), *port_id);
  if (!port) return NotFound(ctx, "There is no port " + Id(*port_id) + ".");
  if (port->last_error.empty()) port->last_error = "connection refused";
  const int64_t queued = QueueTestMail(lease.conn(), t->text, *port, ctx.clock.LocalNow());
  return Redirect(ctx, "/config/template/" + Id(*id) + "?Port_ID=" + Id(*port_id),
                  "Test mail queued as mail " + Id(queued) +
                      ": the mail control sends it at its next run (see the mail queue).");
}

http::Response TemplateDeletePage(PageContext& ctx) {
  const auto id = ParseId(ctx.request.route.Get("id"));
  if (!id) return NoSuchId(ctx, "template");
  store::Database::Lease lease = ctx.db.Acquire();
  const std::optional<TemplateRow> t = ReadTemplate(lease.conn(), *id);
  if (!t) return NoSuchId(ctx, "template");
  // Refused before asking, so the user is not led to confirm a deletion that TemplateDeletePost
  // would turn down.
  if (t->users > 0) {
    return ErrorPage(ctx, 409, "Template in use",
                     "Template " + Id(*id) + " is named by " +
                         view::Plural(t->users, "port", "ports") +
                         ": their mails would go out empty. Give them another template first.");
  }
  return ConfirmPage(ctx, "Delete template " + Id(*id),
                     "Delete template " + Id(*id) + " (" + t->text.subject + ")?",
                     {"the template; no port uses it"}, "/config/template/" + Id(*id));
}

http::Response TemplateDeletePost(PageContext& ctx) {
  const auto id = ParseId(ctx.request.route.Get("id"));
  if (!id) return NoSuchId(ctx, "template");
  store::Database::Lease lease = ctx.db.Acquire();
  // Counted again although TemplateDeletePage did so: a port may have been given this template
  // while the question was open, and the POST can arrive without that page having been shown.
  if (TemplateUsers(lease.conn(), *id) > 0) {
    return ErrorPage(ctx, 409, "Template in use",
                     "Ports still name this template: nothing was deleted.");
  }
  if (!DeleteTemplate(lease.conn(), *id)) return NoSuchId(ctx, "template");
  return Redirect(ctx, "/config", "Template " + Id(*id) + " deleted.");
}

// ---- SMTP servers ----

http::Response RenderSmtp(PageContext& ctx, int32_t id, int status, const FormCheck* check) {
  store::Database::Lease lease = ctx.db.Acquire();
  // Databases differ in having this column. The answer decides whether ReadSmtp selects it and is
  // passed to the page as well.
  const bool has_security = HasSecurityColumn(lease.conn());
  const std::optional<SmtpRow> s = ReadSmtp(lease.conn(), id, has_security);
  if (!s) return NoSuchId(ctx, "SMTP server");
  Data d;
  d.SetNumber("id", id);
  d.Set("name", s->server.name);
  d.Set("has_security", has_security);
  // Kept in a local because the security select must mark the value of the same fields, typed or
  // stored; they are read on the next line, before the move.
  Data f = check != nullptr ? check->Fields() : FieldsFrom(FieldsOf(s->server));
  d.Set("security_options", SecurityOptions(FieldValue(f, "SMTPServer_Security")));
  d.Set("smtp_f", std::move(f));
  return RenderPage(ctx, status, "SMTP server " + s->server.name, Nav::kConfig, "config_smtp",
                    std::move(d));
}

http::Response SmtpPage(PageContext& ctx) {
  const auto id = ParseId(ctx.request.route.Get("id"));
  return id ? RenderSmtp(ctx, *id, 200, nullptr) : NoSuchId(ctx, "SMTP server");
}

http::Response SmtpPost(PageContext& ctx) {
  const auto id = ParseId(ctx.request.route.Get("id"));
  if (!id) return NoSuchId(ctx, "SMTP server");
  // The block ends the lease before RenderSmtp acquires its own. CheckSmtp runs inside it because
  // it has to be told whether the security column exists.
  FormCheck f(ctx.request.form);
  {
    store::Database::Lease lease = ctx.db.Acquire();
    const SmtpInput in = CheckSmtp(f, HasSecurityColumn(lease.conn()));
    if (f.ok()) {
      if (!UpdateSmtp(lease.conn(), *id, in)) return NoSuchId(ctx, "SMTP server");
      return Redirect(ctx, "/config", "SMTP server " + in.name + " saved.");
    }
  }
  if (!f.malformed().empty()) return MalformedForm(ctx, f);
  ShowRefused(ctx, f, "s");
  return RenderSmtp(ctx, *id, 422, &f);
}

http::Response SmtpDeletePage(PageContext& ctx) {
  const auto id = ParseId(ctx.request.route.Get("id"));
  if (!id) return NoSuchId(ctx, "SMTP server");
  store::Database::Lease lease = ctx.db.Acquire();
  // Only the name is needed for the question, so the security column is left out and no lookup for
  // it is made.
  const std::optional<SmtpRow> s = ReadSmtp(lease.conn(), *id, false);
  if (!s) return NoSuchId(ctx, "SMTP server");
  return ConfirmPage(
      ctx, "Delete SMTP server " + s->server.name, "Delete the SMTP server " + s->server.name + "?",
      {"the server; mails go to the other servers in use"}, "/config/smtp/" + Id(*id));
}

http::Response SmtpDeletePost(PageContext& ctx) {
  const auto id = ParseId(ctx.request.route.Get("id"));
  if (!id) return NoSuchId(ctx, "SMTP server");
  store::Database::Lease lease = ctx.db.Acquire();
  // No count of users comes first, unlike for a template. A second click on the button finds no
  // row and ends as a 404.
  if (!DeleteSmtp(lease.conn(), *id)) return NoSuchId(ctx, "SMTP server");
  return Redirect(ctx, "/config", "SMTP server deleted.");
}

}  // namespace

// The GET handlers only read; what changes a row or queues a mail is registered under POST. Each
// handler parses {id} itself and answers 404 when it is no id.
void AddMailConfigRoutes(PageRouter& routes) {
  routes.Add("GET", "/config/template/{id}", TemplatePage);
  routes.Add("POST", "/config/template/{id}", TemplatePost);
  routes.Add("POST", "/config/template/{id}/test", TestMailPost);
  routes.Add("GET", "/config/template/{id}/delete", TemplateDeletePage);
  routes.Add("POST", "/config/template/{id}/delete", TemplateDeletePost);
  routes.Add("GET", "/config/smtp/{id}", SmtpPage);
  routes.Add("POST", "/config/smtp/{id}", SmtpPost);
  routes.Add("GET", "/config/smtp/{id}/delete", SmtpDeletePage);
  routes.Add("POST", "/config/smtp/{id}/delete", SmtpDeletePost);
}

}  // namespace web::pages
