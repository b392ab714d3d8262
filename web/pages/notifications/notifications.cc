// The Notifications part of the configuration: the webhooks (add, edit, delete, send a test
// message and show the receiver's answer) and which mail templates use which hooks.
#include "web/pages/notifications/notifications.h"

#include <set>

#include "platform/base/local_time.h"
#include "platform/webhook/http_post.h"
#include "shared/hook_body.h"
#include "web/pages/form_check.h"
#include "web/pages/notifications/notifications_queries.h"
#include "web/view/format.h"

namespace web::pages {
namespace {

using view::Data;

// CheckHook passes these limits to the form reader for the label, the address, the template and
// the secret.
constexpr size_t kMaxLabel = 100;
constexpr size_t kMaxUrl = 2000;
constexpr size_t kMaxTemplate = 20000;
constexpr size_t kMaxSecret = 500;

std::string Id(int64_t id) { return std::to_string(id); }

// The address as lists show it: scheme and host only, since the rest often is the token.
std::string ShownUrl(const std::string& url) {
  // An address without "://" is returned whole, as there is no host part to find in it.
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t end = url.find_first_of("/?#", scheme + 3);
  std::string host = url.substr(0, end);
  const size_t at = host.rfind('@');
  if (at != std::string::npos) host = host.substr(0, scheme + 3) + host.substr(at + 1);
  // The ellipsis appears only when a path, query or fragment was cut off.
  return end == std::string::npos ? host : host + "/…";
}

// Builds the choices for the kind list in the order HookKinds gives. When `selected` is not one of
// those kinds, no choice is marked.
Data KindOptions(const std::string& selected) {
  Data list = Data::List();
  for (const std::string& k : shared::HookKinds()) {
    Data o;
    o.Set("value", k);
    o.Set("selected", k == selected);
    list.Push(std::move(o));
  }
  return list;
}

// Puts a stored hook under the names the form posts, so one set of form fields serves a stored
// hook and a refused form alike. The secret is left blank, and a checkbox is "on" or empty.
std::map<std::string, std::string> FieldsOf(const HookRow& h) {
  return {{"Hook_Label", h.label},
          {"Hook_URL", h.url},
          {"Hook_Kind", h.kind},
          {"Hook_Template", h.json_template},
          {"Hook_Secret", ""},
          {"Hook_Timeout", Id(h.timeout_ms)},
          {"Hook_Status", h.in_use ? "on" : ""}};
}


// Picks what the form is filled with: the refused input if there is any, else the stored hook,
// else the defaults for a new one (10000 ms, in use, json).
Data HookFields(const FormCheck* check, const HookRow* h) {
  // A refused form never shows the secret that was typed: it is asked for again.
  Data f =
      check != nullptr
          ? check->Fields()
          : FieldsFrom(h != nullptr ? FieldsOf(*h)
                                    : std::map<std::string, std::string>{{"Hook_Timeout", "10000"},
                                                                         {"Hook_Status", "on"},
                                                                         {"Hook_Kind", "json"}});
  return f;
}

// Draws the list page for a plain GET (`check` is null) and for a refused add (`check` holds the
// input). It takes its own lease, and AddHookPost calls it before taking one itself.
http::Response RenderNotifications(PageContext& ctx, int status, const FormCheck* check) {
  store::Database::Lease lease = ctx.db.Acquire();
  Data d;
  // Without the hook tables the queries below would fail, so the page is drawn with the no_tables
  // mark alone.
  if (!HasHookTables(lease.conn())) {
    d.Set("no_tables", true);
    return RenderPage(ctx, status, "Notifications", Nav::kConfig, "pages/notifications/notifications",
                      std::move(d));
  }
  const std::vector<HookRow> hooks = ReadHooks(lease.conn());
  const auto links = ReadLinks(lease.conn());
  const auto templates = ReadTemplateChoices(lease.conn());
  Data list = Data::List();
  for (const HookRow& h : hooks) {
    Data r;
    r.SetNumber("id", h.id);
    r.Set("label", h.label);
    r.Set("kind", h.kind);
    r.Set("url", ShownUrl(h.url));
    r.Set("signed", h.has_secret);
    r.Set("in_use", h.in_use);
    // ReadHooks counts dead messages among the waiting ones, so they are taken off here: 5 waiting
    // with 2 dead shows 3 and 2.
    r.SetNumber("waiting", h.waiting - h.dead);
    r.SetNumber("dead", h.dead);
    list.Push(std::move(r));
  }
  d.Set("has_hooks", !hooks.empty());
  d.Set("hooks", std::move(list));
  Data tlist = Data::List();
  for (const auto& [tid, subject] : templates) {
    Data t;
    t.SetNumber("id", tid);
    t.Set("subject", subject);
    Data choices = Data::List();
    // Each template gets one checkbox per hook, so 3 templates and 4 hooks make 12 choices.
    for (const HookRow& h : hooks) {
      Data c;
      c.SetNumber("hook", h.id);
      c.SetNumber("template", tid);
      c.Set("label", h.label);
      // Links are (template, hook) pairs, so the pair looked for must be built in that order.
      c.Set("checked",
            std::find(links.begin(), links.end(), std::make_pair(tid, h.id)) != links.end());
      choices.Push(std::move(c));
    }
    t.Set("choices", std::move(choices));
    tlist.Push(std::move(t));
  }
  d.Set("has_templates", !templates.empty());
  d.Set("templates", std::move(tlist));
  Data f = HookFields(check, nullptr);
  // The kind is read out of `f` before the next line moves `f` away.
  d.Set("kind_options", KindOptions(FieldValue(f, "Hook_Kind")));
  d.Set("hook_f", std::move(f));
  return RenderPage(ctx, status, "Notifications", Nav::kConfig, "pages/notifications/notifications",
                    std::move(d));
}

http::Response NotificationsPage(PageContext& ctx) {
  return RenderNotifications(ctx, 200, nullptr);
}

// Adds a hook from the posted form. A malformed form is turned away first; a form with refused
// fields comes back with status 422 and its input; only a form that passes both reaches the
// database.
http::Response AddHookPost(PageContext& ctx) {
  FormCheck f(ctx.request.form);
  const HookInput in = CheckHook(f, /*editing=*/false);
  if (!f.malformed().empty()) return MalformedForm(ctx, f);
  if (!f.ok()) {
    ShowRefused(ctx, f, "h");
    return RenderNotifications(ctx, 422, &f);
  }
  store::Database::Lease lease = ctx.db.Acquire();
  const int32_t id = InsertHook(lease.conn(), in);
  return Redirect(
      ctx, "/config/notifications#hooks",
      "Hook " + in.label + " added as hook " + Id(id) + ": link it to templates below to use it.");
}

// Replaces the hooks of one template with the boxes checked in the form. Browsers leave unchecked
// boxes out of a post, so a hook not found in the form is unlinked, and a form without checked
// boxes unlinks them all.
http::Response LinksPost(PageContext& ctx) {
  FormCheck f(ctx.request.form);
  const std::optional<int32_t> template_id = f.Number("Email_Template_ID", 1, INT32_MAX);
  store::Database::Lease lease = ctx.db.Acquire();
  std::set<int32_t> chosen;
  // The stored hooks tell which box names to look for: hook 3 has the box Hook_3.
  for (const HookRow& h : ReadHooks(lease.conn())) {
    if (f.Checkbox("Hook_" + Id(h.id))) chosen.insert(h.id);
  }
  if (!f.malformed().empty()) return MalformedForm(ctx, f);
  // SetTemplateLinks looks each hook up again in its own transaction, which covers a hook deleted
  // since ReadHooks ran.
  if (!template_id || !SetTemplateLinks(lease.conn(), *template_id, chosen)) {
    return NotFound(ctx, "There is no such template, or a hook is gone: nothing was changed.");
  }
  return Redirect(ctx, "/config/notifications",
                  "Template " + Id(*template_id) + " now uses " +
                      view::Plural(static_cast<int64_t>(chosen.size()), "hook", "hooks") + ".");
}

// Draws the page of one hook. `check` holds a refused edit and `test` the outcome of a test
// message; either may be null. The hook is read afresh, so an id that no longer exists gives the
// "no such" answer here.
http::Response RenderHook(PageContext& ctx, int32_t id, int status, const FormCheck* check,
                          const Data* test) {
  store::Database::Lease lease = ctx.db.Acquire();
  const std::optional<HookRow> h = ReadHook(lease.conn(), id);
  if (!h) return NoSuchId(ctx, "hook");
  Data d;
  d.SetNumber("id", id);
  // Heading and title use the stored label, even while the form below shows a refused new one.
  d.Set("label", h->label);
  d.Set("has_secret", h->has_secret);
  Data f = HookFields(check, &*h);
  d.Set("kind_options", KindOptions(FieldValue(f, "Hook_Kind")));
  d.Set("hook_f", std::move(f));
  if (test != nullptr) d.Set("test", *test);
  return RenderPage(ctx, status, "Hook " + h->label, Nav::kConfig, "pages/notifications/hook",
                    std::move(d));
}

http::Response HookPage(PageContext& ctx) {
  const auto id = ParseId(ctx.request.route.Get("id"));
  return id ? RenderHook(ctx, *id, 200, nullptr, nullptr) : NoSuchId(ctx, "hook");
}

// Saves an edit, in the same order of checks as AddHookPost. An unknown id is found out late: by
// RenderHook when the form is refused, else by UpdateHook changing no row.
http::Response HookPost(PageContext& ctx) {
  const auto id = ParseId(ctx.request.route.Get("id"));
  if (!id) return NoSuchId(ctx, "hook");
  FormCheck f(ctx.request.form);
  const HookInput in = CheckHook(f, /*editing=*/true);
  if (!f.malformed().empty()) return MalformedForm(ctx, f);
  if (!f.ok()) {
    ShowRefused(ctx, f, "h");
    return RenderHook(ctx, *id, 422, &f, nullptr);
  }
  store::Database::Lease lease = ctx.db.Acquire();
  if (!UpdateHook(lease.conn(), *id, in)) return NoSuchId(ctx, "hook");
  return Redirect(ctx, "/config/hook/" + Id(*id), "Hook " + in.label + " saved.");
}

// Posts a test message the way the mail control posts (the same body, signature, bounds)
// and shows what the receiver answered. Nothing is queued or stored.
http::Response TestPost(PageContext& ctx) {
  const auto id = ParseId(ctx.request.route.Get("id"));
  if (!id) return NoSuchId(ctx, "hook");
  std::optional<HookRow> h;
  std::string secret;
  {
    // The lease ends with this block. The post below may wait up to 60000 ms for the receiver, and
    // a connection should not be held that long; RenderHook takes a lease of its own afterwards.
    store::Database::Lease lease = ctx.db.Acquire();
    h = ReadHook(lease.conn(), *id);
    if (!h) return NoSuchId(ctx, "hook");
    secret = ReadHookSecret(lease.conn(), *id);
  }
  Data test;
  // The address and kind come from the database here, not from a form just checked, so both are
  // tested again before anything is sent.
  if (auto why = shared::HookUrlError(h->url)) {
    test.Set("ok", false);
    test.Set("outcome", "Not sent: the hook's address is not usable: " + *why + ".");
  } else if (!shared::IsHookKind(h->kind)) {
    test.Set("ok", false);
    test.Set("outcome", "Not sent: the hook's kind is not one this monitor knows.");
  } else {
    shared::HookFacts facts;
    facts.type = "Test";
    facts.group = "Notifications";
    facts.device = "test message";
    facts.port = "ICMP Ping";
    facts.reason = "sent from the Notifications page";
    facts.date = platform::LocalZone().ToIso8601(ctx.clock.LocalNow());
    const std::string body = shared::HookBody(h->kind, h->json_template, h->url, facts);
    // A stored timeout outside the range the form accepts is replaced: 500 or 90000 becomes 10000,
    // while 1000 and 60000 are kept.
    const int32_t timeout = h->timeout_ms >= 1000 && h->timeout_ms <= 60000 ? h->timeout_ms : 10000;
    platform::HttpPoster poster(ctx.hook_ca_file);
    const platform::HttpPostReply reply =
        poster.Post(shared::HookPostUrl(h->kind, h->url), body, secret, timeout);
    // Only 200 to 299 counts as delivered. A 302 is an answer too, but is shown as not accepted,
    // with its target if the receiver named one.
    const bool ok = reply.answered && reply.status >= 200 && reply.status < 300;
    test.Set("ok", ok);
    if (reply.answered) {
      test.Set(
          "outcome",
          std::string(ok ? "Delivered" : "Not accepted") + ": the receiver answered HTTP " +
              Id(reply.status) +
              (reply.status >= 300 && reply.status < 400
                   ? " (a redirect, which is not followed" +
                         (reply.location.empty() ? std::string() : " to " + reply.location) + ")"
                   : std::string()) +
              ".");
      // An answer that was cut short ends with an ellipsis on a line of its own.
      test.Set("answer", reply.answer + (reply.answer_cut ? "\n…" : ""));
    } else {
      test.Set("outcome", "Not delivered: " + reply.error + ".");
    }
    // The body is shown for each attempt to send, failed ones included, but not when the address
    // or kind stopped the test.
    test.Set("body", body);
  }
  // The status is 200 even when the test failed, because the page itself did its work.
  return RenderHook(ctx, *id, 200, nullptr, &test);
}

// Only asks; nothing is deleted on this GET. The count of queued messages includes the dead ones,
// as DeleteHook removes both.
http::Response HookDeletePage(PageContext& ctx) {
  const auto id = ParseId(ctx.request.route.Get("id"));
  if (!id) return NoSuchId(ctx, "hook");
  store::Database::Lease lease = ctx.db.Acquire();
  const std::optional<HookRow> h = ReadHook(lease.conn(), *id);
  if (!h) return NoSuchId(ctx, "hook");
  return ConfirmPage(
      ctx, "Delete hook " + h->label, "Delete the hook " + h->label + "?",
      {"the hook and its links to templates", view::Plural(h->waiting, "message", "messages") +
                                                  " still queued for it, which will not be sent"},
      "/config/hook/" + Id(*id));
}

http::Response HookDeletePost(PageContext& ctx) {
  const auto id = ParseId(ctx.request.route.Get("id"));
  if (!id) return NoSuchId(ctx, "hook");
  store::Database::Lease lease = ctx.db.Acquire();
  // A second post of the same confirmation finds no row and gets the "no such" answer.
  if (!DeleteHook(lease.conn(), *id)) return NoSuchId(ctx, "hook");
  return Redirect(ctx, "/config/notifications", "Hook deleted.");
}

}  // namespace

// Reads and checks the form in one pass, so that all refusals show together. Reasons are gathered
// in `f`, not in the result: a caller must look at f.malformed() and f.ok() before it uses the
// returned input.
HookInput CheckHook(FormCheck& f, bool editing) {
  HookInput in;
  in.label = f.Line("Hook_Label", kMaxLabel, FormCheck::Need::kRequired);
  in.url = f.Line("Hook_URL", kMaxUrl, FormCheck::Need::kRequired);
  // The address is judged only when the field itself was accepted, so a field does not get a
  // second reason on top of the first.
  if (!f.HasError("Hook_URL") && !in.url.empty()) {
    if (auto why = shared::HookUrlError(in.url)) f.Refuse("Hook_URL", "Not usable: " + *why + ".");
  }
  // The kind must be read before the template, whose check depends on it.
  in.kind = f.Line("Hook_Kind", 20, FormCheck::Need::kRequired);
  if (!f.HasError("Hook_Kind") && !shared::IsHookKind(in.kind)) {
    f.Refuse("Hook_Kind", "Choose one of the kinds offered.");
  }
  in.json_template = f.Text("Hook_Template", kMaxTemplate);
  // An empty template is accepted for any kind; only a filled one needs the json kind and the
  // template check.
  if (!f.HasError("Hook_Template") && !in.json_template.empty()) {
    if (in.kind != "json") {
      f.Refuse("Hook_Template",
               "Only a json hook takes a template; the chat kinds post their "
               "service's own message.");
    } else if (auto why = shared::CheckHookTemplate(in.json_template)) {
      f.Refuse("Hook_Template", "Refused: " + *why + ".");
    }
  }
  const std::string secret = f.Line("Hook_Secret", kMaxSecret);
  const bool remove_secret = editing && f.Checkbox("Remove_Secret");
  // A typed secret wins even if Remove_Secret is checked. With no typed secret, a new hook or a
  // checked removal gives an empty text. An edit with neither leaves nullopt, which UpdateHook
  // takes as "keep the stored one".
  if (!secret.empty()) {
    in.secret = secret;
  } else if (!editing || remove_secret) {
    in.secret = std::string();
  }
  // The 10000 fills in when the form yields no number between 1000 and 60000.
  in.timeout_ms = f.Number("Hook_Timeout", 1000, 60000).value_or(10000);
  in.in_use = f.Checkbox("Hook_Status");
  return in;
}

// Binds each path to its handler. The same path is registered for GET and POST: GET shows a page,
// POST makes the change or sends the test.
void AddNotificationRoutes(PageRouter& routes) {
  routes.Add("GET", "/config/notifications", NotificationsPage);
  routes.Add("POST", "/config/notifications", AddHookPost);
  routes.Add("POST", "/config/notifications/links", LinksPost);
  routes.Add("GET", "/config/hook/{id}", HookPage);
  routes.Add("POST", "/config/hook/{id}", HookPost);
  routes.Add("POST", "/config/hook/{id}/test", TestPost);
  routes.Add("GET", "/config/hook/{id}/delete", HookDeletePage);
  routes.Add("POST", "/config/hook/{id}/delete", HookDeletePost);
}

}  // namespace web::pages
