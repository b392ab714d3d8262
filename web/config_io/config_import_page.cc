/*
 * Turns CSV lines pasted into a page and YAML sent by programs into import plans, shows them and
 * applies them. Preview and application are separate requests with nothing kept on the server
 * between them: both rebuild the plan from the submitted CSV with Plan, and ApplyPost goes on only
 * if the text of its plan equals the one the form sends back. ImportApi plans and applies within
 * one request, answering in plain text for a form and in JSON for a YAML body. The writes go
 * through ApplyPlanAudited, on the same leased connection that made the plan.
 */
#include "web/config_io/config_import_page.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "web/api/status_json.h"
#include "web/config_io/bulk_csv.h"
#include "web/config_io/config_import.h"
#include "web/config_io/config_read.h"
#include "web/view/format.h"

namespace web::config_io {
namespace {

using pages::PageContext;
using view::Data;

constexpr const char* kTemplate = "config_io/config_import";

// Who an import's audit row names: the user or the token of the request.
std::string Importer(const PageContext& ctx) {
  // An empty user would leave the audit row without a name, so a fixed text takes its place.
  return ctx.user.empty() ? std::string("(no login)") : ctx.user;
}

// The kind is matched with the space behind it at the very start of the object, so "port" counts
// "port Core/sw1 22" but not a device whose name contains "port".
int Count(const std::vector<Change>& changes, char op, const std::string& kind) {
  int n = 0;
  for (const Change& c : changes) n += c.op == op && c.object.rfind(kind + " ", 0) == 0 ? 1 : 0;
  return n;
}

// Serves three states of one page: a null `plan` gives the bare form, a plan with errors the error
// list, any other plan the preview. The CSV is put back each time, so a refused text can be
// corrected in place.
http::Response Render(PageContext& ctx, int status, const std::string& csv,
                      const ImportPlan* plan) {
  Data d;
  d.Set("csv", csv);
  if (plan != nullptr && !plan->ok()) {
    Data errors = Data::List();
    for (const InputError& e : plan->errors) {
      Data row;
      row.Set("text", ErrorText(e));
      errors.Push(std::move(row));
    }
    d.Set("has_errors", true);
    d.Set("errors", std::move(errors));
  } else if (plan != nullptr) {
    Data changes = Data::List();
    for (const Change& c : plan->changes) {
      Data row;
      // Only '+' and '~' can occur here, because Plan never prunes; a '-' would be shown as a
      // change.
      row.Set("op", c.op == '+' ? "add" : "change");
      row.Set("object", c.object);
      std::string details;
      for (const std::string& s : c.details) details += (details.empty() ? "" : "; ") + s;
      row.Set("details", details);
      changes.Push(std::move(row));
    }
    d.Set("preview", true);
    d.Set("has_changes", !plan->changes.empty());
    d.Set("changes", std::move(changes));
    // ApplyPost compares the form's `plan` field with PlanText of its own plan, so the preview has
    // to carry exactly that text.
    d.Set("plan", PlanText(*plan));
    // Additions are counted by kind, changes of all kinds together: one new group, two new devices
    // and one changed port give the counts 1, 2, 0 and 1.
    d.Set("summary",
          view::Plural(Count(plan->changes, '+', "group"), "group", "groups") + ", " +
              view::Plural(Count(plan->changes, '+', "device"), "device", "devices") + " and " +
              view::Plural(Count(plan->changes, '+', "port"), "port", "ports") + " to add, " +
              view::Plural(
                  static_cast<int64_t>(std::count_if(plan->changes.begin(), plan->changes.end(),
                                                     [](const Change& c) { return c.op == '~'; })),
                  "change", "changes"));
  }
  return pages::RenderPage(ctx, status, "Import devices", pages::Nav::kConfig, kTemplate,
                           std::move(d));
}

ImportPlan Plan(platform::Connection& conn, const std::string& csv) {
  ImportPlan plan;
  // The reader adds its errors straight to the plan; with any of them, the configuration it
  // returned is dropped and the database is not asked.
  Config wanted = ReadBulkCsv(csv, &plan.errors);
  if (!plan.ok()) return plan;
  // Without pruning, a text with no lines would otherwise pass as a plan with nothing to change.
  // The error has an empty place because no line can be named.
  if (wanted.groups.empty()) {
    plan.errors.push_back({{}, "No lines: give one device per line as group,device,alias,ports."});
    return plan;
  }
  // The CSV gives only groups, devices and their ports, so pruning by it would delete every
  // template, server and webhook.
  return PlanConfig(conn, std::move(wanted), /*prune=*/false);
}

http::Response ImportPage(PageContext& ctx) { return Render(ctx, 200, "", nullptr); }

http::Response PreviewPost(PageContext& ctx) {
  const std::string csv = ctx.request.form.Get("csv");
  store::Database::Lease lease = ctx.db.Acquire();
  const ImportPlan plan = Plan(lease.conn(), csv);
  return Render(ctx, plan.ok() ? 200 : 422, csv, &plan);
}

http::Response ApplyPost(PageContext& ctx) {
  const std::string csv = ctx.request.form.Get("csv");
  store::Database::Lease lease = ctx.db.Acquire();
  const ImportPlan plan = Plan(lease.conn(), csv);
  if (!plan.ok()) return Render(ctx, 422, csv, &plan);
  // What is applied is what the preview showed; if the database changed since, the new
  // preview is shown instead.
  // A browser sends the line breaks of a form's values as CR LF.
  std::string previewed = ctx.request.form.Get("plan");
  std::erase(previewed, '\r');
  // Covers changes made between the preview and this request. Those made between this plan and its
  // transaction are caught by ApplyPlanAudited, which refuses a plan that no longer fits.
  if (PlanText(plan) != previewed) {
    ctx.flash = "The configuration changed since the preview: check the new one.";
    // The page now carries the new plan's text, so sending it again can succeed.
    return Render(ctx, 409, csv, &plan);
  }
  if (const std::vector<InputError> errors =
          ApplyPlanAudited(lease.conn(), plan, Importer(ctx), ctx.clock.LocalNow());
      !errors.empty()) {
    // Render takes its errors from a plan, so those of the application are wrapped in one that has
    // nothing else.
    ImportPlan refused;
    refused.errors = errors;
    return Render(ctx, 422, csv, &refused);
  }
  // Answering with a redirect keeps a reload of the page from posting the import again.
  return pages::Redirect(
      ctx, "/config#devices",
      "Imported: " + view::Plural(static_cast<int64_t>(plan.changes.size()), "change", "changes") +
          " applied; the next check shows whether the new ports answer.");
}

http::Response Plain(int status, const std::string& text) {
  return http::Response::Text(status, text);
}

http::Response ExportApi(PageContext& ctx) {
  store::Database::Lease lease = ctx.db.Acquire();
  try {
    http::Response r = http::Response::Text(200, ExportConfigYaml(lease.conn()));
    r.content_type = "application/yaml; charset=utf-8";
    r.AddHeader("Content-Disposition", "attachment; filename=\"wcweb-configuration.yaml\"");
    return r;
  } catch (const ConfigError& e) {
    // Happens when names cannot serve as keys, for example when two groups share the label "A".
    return Plain(409, std::string("The configuration cannot be exported: ") + e.what() + ".\n");
  }
}

bool IsYamlBody(const http::Request& request) {
  const std::string* type = request.FindHeader("Content-Type");
  if (type == nullptr) return false;
  // Without a ';' the whole value is kept, as find then returns npos. "Application/YAML ;
  // charset=utf-8" becomes "application/yaml" after the cut, the trimming and the lower-casing.
  std::string media = type->substr(0, type->find(';'));
  while (!media.empty() && media.back() == ' ') media.pop_back();
  for (char& c : media) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return media == "application/yaml" || media == "text/yaml";
}

// A query option given as 1 or true; 0, false or absent is off. Anything else is refused.
std::optional<bool> QueryOption(const http::Params& query, const char* name) {
  if (query.Count(name) == 0) return false;
  if (query.Count(name) > 1) return std::nullopt;
  const std::string& v = *query.Find(name);
  if (v == "1" || v == "true") return true;
  if (v == "0" || v == "false") return false;
  return std::nullopt;
}

http::Response JsonAnswer(int status, const api::Json& body) {
  http::Response r = http::Response::Text(status, api::Serialize(body));
  r.content_type = "application/json";
  return r;
}

http::Response JsonErrors(const std::vector<InputError>& errors) {
  api::Json list = api::Json::array();
  for (const InputError& e : errors) {
    list.push_back(api::Json{{"line", e.at.line == 0 ? api::Json(nullptr) : api::Json(e.at.line)},
                             {"column", e.at.line == 0 ? api::Json(nullptr) : api::Json(e.at.column)},
                             {"reason", e.message}});
  }
  return JsonAnswer(422, api::Json{{"errors", std::move(list)}});
}

// The YAML file as the body: answered in JSON, the plan's lines and whether it was applied.
http::Response ImportYamlBody(PageContext& ctx) {
  const std::optional<bool> dry_run = QueryOption(ctx.request.query, "dry_run");
  const std::optional<bool> prune = QueryOption(ctx.request.query, "prune");
  // `!dry_run` asks whether the option was refused, not whether it is off: "dry_run=0" holds false
  // and passes, "dry_run=yes" holds nothing and is answered with 400.
  if (!dry_run || !prune) {
    return JsonAnswer(400, api::Json{{"error", "Give dry_run and prune at most once each, as 1 or 0."}});
  }
  // An empty body is a client that lost its file (curl's --data-binary @ a path that does not
  // exist sends nothing), not the wish for an empty configuration, which is "{}": with prune
  // it would delete everything.
  if (ctx.request.body.find_first_not_of(" \t\r\n") == std::string::npos) {
    return JsonErrors({{{}, "the body is empty: send the YAML file (an empty configuration is {})"}});
  }
  store::Database::Lease lease = ctx.db.Acquire();
  const ImportPlan plan = PlanImport(lease.conn(), ctx.request.body, *prune);
  if (!plan.ok()) return JsonErrors(plan.errors);
  api::Json lines = api::Json::array();
  for (const Change& c : plan.changes) lines.push_back(ChangeText(c));
  if (!*dry_run && !plan.changes.empty()) {
    if (const std::vector<InputError> errors =
            ApplyPlanAudited(lease.conn(), plan, Importer(ctx), ctx.clock.LocalNow());
        !errors.empty()) {
      return JsonErrors(errors);
    }
  }
  // A failed application has returned its errors above, so `applied` is true only after a commit.
  return JsonAnswer(200, api::Json{{"plan", std::move(lines)},
                             {"applied", !*dry_run && !plan.changes.empty()}});
}

http::Response ImportApi(PageContext& ctx) {
  if (ctx.read_only) return Plain(403, "wcweb runs read-only: nothing can be imported.\n");
  // A browser's session cookie alone does not carry a change here: such a POST has no form
  // token, so a program must authenticate with the request itself.
  if (ctx.logins && ctx.request.FindHeader("Authorization") == nullptr) {
    return Plain(401, "Authenticate the request itself (basic authentication) to import.\n");
  }
  if (IsYamlBody(ctx.request)) return ImportYamlBody(ctx);
  const http::Params& form = ctx.request.form;
  // Exactly one `yaml` field is needed for the dereference of Find below.
  if (form.Count("yaml") != 1) return Plain(400, "Give the YAML text once, in the field yaml.\n");
  store::Database::Lease lease = ctx.db.Acquire();
  // In the form, `prune` and `dry_run` count by being present, whatever their value; the reading
  // of 1 and 0 by QueryOption applies to the YAML body's query only.
  const ImportPlan plan =
      PlanImport(lease.conn(), *form.Find("yaml"), form.Find("prune") != nullptr);
  if (!plan.ok()) return Plain(422, PlanText(plan) + "Nothing was changed.\n");
  if (form.Find("dry_run") != nullptr || plan.changes.empty()) {
    // A plan without changes ends here even when no dry run was asked for, and then without the
    // dry run line.
    return Plain(200,
                 PlanText(plan) + (plan.changes.empty() ? "" : "Dry run: nothing was changed.\n"));
  }
  if (const std::vector<InputError> errors =
          ApplyPlanAudited(lease.conn(), plan, Importer(ctx), ctx.clock.LocalNow());
      !errors.empty()) {
    ImportPlan refused;
    refused.errors = errors;
    return Plain(422, PlanText(refused) + "Nothing was changed.\n");
  }
  return Plain(200, PlanText(plan) + "Applied.\n");
}

}  // namespace

void AddConfigImportRoutes(pages::PageRouter& routes) {
  routes.Add("GET", "/config/import", ImportPage);
  routes.Add("POST", "/config/import/preview", PreviewPost);
  routes.Add("POST", "/config/import", ApplyPost);
}

// The caller's flags are handed to both routes alike, unlike the page routes above, which take the
// router's default.
void AddConfigApiRoutes(pages::PageRouter& routes, unsigned flags) {
  routes.Add("GET", "/api/v1/export", ExportApi, flags);
  routes.Add("POST", "/api/v1/import", ImportApi, flags);
}

}  // namespace web::config_io
