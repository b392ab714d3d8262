#include "web/config_io/config_import_page.h"

#include <algorithm>

#include "web/config_io/bulk_csv.h"
#include "web/config_io/config_import.h"
#include "web/config_io/config_read.h"
#include "web/view/format.h"

namespace web::config_io {
namespace {

using pages::PageContext;
using view::Data;

constexpr const char* kTemplate = "config_io/config_import";

int Count(const std::vector<Change>& changes, char op, const std::string& kind) {
  int n = 0;
  for (const Change& c : changes) n += c.op == op && c.object.rfind(kind + " ", 0) == 0 ? 1 : 0;
  return n;
}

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
    d.Set("plan", PlanText(*plan));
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
  Config wanted = ReadBulkCsv(csv, &plan.errors);
  if (!plan.ok()) return plan;
  if (wanted.groups.empty()) {
    plan.errors.push_back({{}, "No lines: give one device per line as group,device,alias,ports."});
    return plan;
  }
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
  if (PlanText(plan) != previewed) {
    ctx.flash = "The configuration changed since the preview: check the new one.";
    return Render(ctx, 409, csv, &plan);
  }
  if (const std::vector<InputError> errors = ApplyPlan(lease.conn(), plan); !errors.empty()) {
    ImportPlan refused;
    refused.errors = errors;
    return Render(ctx, 422, csv, &refused);
  }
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
    return Plain(409, std::string("The configuration cannot be exported: ") + e.what() + ".\n");
  }
}

http::Response ImportApi(PageContext& ctx) {
  if (ctx.read_only) return Plain(403, "wcweb runs read-only: nothing can be imported.\n");
  // A browser's session cookie alone does not carry a change here: such a POST has no form
  // token, so a program must authenticate with the request itself.
  if (ctx.logins && ctx.request.FindHeader("Authorization") == nullptr) {
    return Plain(401, "Authenticate the request itself (basic authentication) to import.\n");
  }
  const http::Params& form = ctx.request.form;
  if (form.Count("yaml") != 1) return Plain(400, "Give the YAML text once, in the field yaml.\n");
  store::Database::Lease lease = ctx.db.Acquire();
  const ImportPlan plan =
      PlanImport(lease.conn(), *form.Find("yaml"), form.Find("prune") != nullptr);
  if (!plan.ok()) return Plain(422, PlanText(plan) + "Nothing was changed.\n");
  if (form.Find("dry_run") != nullptr || plan.changes.empty()) {
    return Plain(200,
                 PlanText(plan) + (plan.changes.empty() ? "" : "Dry run: nothing was changed.\n"));
  }
  if (const std::vector<InputError> errors = ApplyPlan(lease.conn(), plan); !errors.empty()) {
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

void AddConfigApiRoutes(pages::PageRouter& routes, unsigned flags) {
  routes.Add("GET", "/api/v1/export", ExportApi, flags);
  routes.Add("POST", "/api/v1/import", ImportApi, flags);
}

}  // namespace web::config_io
