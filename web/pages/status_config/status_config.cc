/*
 * Serves the configuration pages that list, add, edit and delete status pages. Adding and saving
 * run the form through CheckStatusPageForm, write the row, clear the public copy and redirect to
 * the list with a message. Refused input is not written but goes back through Render with status
 * 422 and the values typed, while malformed input ends in an error page. Render takes a database
 * lease of its own, so AddPage and SavePage keep theirs in a block that closes before they call
 * it.
 */
#include "web/pages/status_config/status_config.h"

#include <algorithm>

#include "web/view/format.h"

namespace web::pages {
namespace {

using view::Data;

constexpr const char* kTemplate = "pages/status_config/status_config";

// A changed page is public as changed at once, not after the public copy expires.
void Forget(PageContext& ctx) {
  // The context may carry no public copy, and then there is nothing to clear. Call this only after
  // a write has succeeded.
  if (ctx.status_pages != nullptr) ctx.status_pages->Clear();
}

// An id in `checked` that matches no group simply has no box, so saving the edit form drops groups
// that have been deleted since.
Data GroupChoices(const std::vector<GroupRow>& groups, const std::vector<int32_t>& checked) {
  Data list = Data::List();
  for (const GroupRow& g : groups) {
    Data c;
    c.SetNumber("id", g.id);
    c.Set("label", g.label.empty() ? std::string("(no label)") : g.label);
    c.Set("checked", std::find(checked.begin(), checked.end(), g.id) != checked.end());
    list.Push(std::move(c));
  }
  return list;
}

// Names a page's groups for the list, in stored order. An id without a group stays visible: with
// only group 2, labelled "Core", the ids 2 and 9 give "Core, group 9 (gone)".
std::string GroupLabels(const std::vector<GroupRow>& groups, const std::vector<int32_t>& ids) {
  std::string s;
  for (int32_t id : ids) {
    std::string label = "group " + std::to_string(id) + " (gone)";
    for (const GroupRow& g : groups) {
      if (g.id == id) label = g.label.empty() ? "(no label)" : g.label;
    }
    s += (s.empty() ? "" : ", ") + label;
  }
  return s.empty() ? std::string("none") : s;
}

// The list with the add form, or (with `editing`) the edit form of one page. `check` is the
// refused form to show again.
http::Response Render(PageContext& ctx, int status, const StatusPageRow* editing,
                      const FormCheck* check, const std::vector<int32_t>& checked_groups) {
  store::Database::Lease lease = ctx.db.Acquire();
  platform::Connection& conn = lease.conn();
  const std::vector<GroupRow> groups = ReadGroups(conn);
  Data d;
  d.Set("has_table", HasStatusPageTable(conn));
  Data pages = Data::List();
  for (const StatusPageRow& p : ReadStatusPages(conn)) {
    Data row;
    row.Set("slug", p.slug);
    row.Set("title", p.title);
    row.Set("groups", GroupLabels(groups, p.groups));
    pages.Push(std::move(row));
  }
  d.Set("has_pages", pages.size() > 0);
  d.Set("pages", std::move(pages));
  d.Set("has_groups", !groups.empty());
  d.Set("editing", editing != nullptr);
  if (editing != nullptr) d.Set("slug", editing->slug);
  // A refused form wins over the stored row, so the user sees what was typed and not what is
  // saved. Without either, the fields start empty for the add form.
  Data fields = check != nullptr ? check->Fields()
                                 : FieldsFrom({{"Page_Slug", ""},
                                               {"Page_Title", editing ? editing->title : ""},
                                               {"Page_Note", editing ? editing->note : ""}});
  d.Set("f", std::move(fields));
  d.Set("group_choices", GroupChoices(groups, checked_groups));
  const std::string title = editing ? "Status page " + editing->slug : "Status pages";
  return RenderPage(ctx, status, title, Nav::kConfig, kTemplate, std::move(d));
}

http::Response ListPage(PageContext& ctx) { return Render(ctx, 200, nullptr, nullptr, {}); }

// Checks and inserts under one lease. Falling out of the block means nothing was added, and the
// lines after it decide which answer says so.
http::Response AddPage(PageContext& ctx) {
  FormCheck f(ctx.request.form);
  std::string malformed;
  StatusPageRow page;
  {
    store::Database::Lease lease = ctx.db.Acquire();
    page = CheckStatusPageForm(f, ctx.request.form, true, ReadGroups(lease.conn()), &malformed);
    if (malformed.empty() && f.ok()) {
      // Tested only once the form is in order, so that errors in the input are reported first.
      if (!HasStatusPageTable(lease.conn())) {
        return ErrorPage(ctx, 503, "Status pages unavailable",
                         "This database has no table tblStatusPage yet: start wcweb once "
                         "without --read-only to make it. Nothing was changed.");
      }
      // A false result is taken as a slug already in use. There is no separate lookup beforehand,
      // which could go stale between the check and the insert.
      if (InsertStatusPage(lease.conn(), page)) {
        Forget(ctx);
        return Redirect(
            ctx, "/config/status-pages",
            "Status page " + page.slug + " added: it is public at /status/" + page.slug + ".");
      }
      f.Refuse("Page_Slug", "Already in use by another status page.");
    }
  }
  // Malformed requests are answered before refused ones: they get an error page, as there is no
  // sensible form to show again. What remains is input the user can correct.
  if (!malformed.empty()) return ErrorPage(ctx, 400, "Bad request", malformed);
  if (!f.malformed().empty()) return MalformedForm(ctx, f);
  ShowRefused(ctx, f, "p");
  return Render(ctx, 422, nullptr, &f, page.groups);
}

// Returns the row by value and gives the lease back, so callers can go on to Render or take
// another lease.
std::optional<StatusPageRow> FindPage(PageContext& ctx) {
  store::Database::Lease lease = ctx.db.Acquire();
  return ReadStatusPage(lease.conn(), ctx.request.route.Get("slug"));
}

http::Response NoSuchPage(PageContext& ctx) {
  return NotFound(ctx, "There is no status page " + ctx.request.route.Get("slug") + ".");
}

http::Response EditPage(PageContext& ctx) {
  const std::optional<StatusPageRow> page = FindPage(ctx);
  if (!page) return NoSuchPage(ctx);
  return Render(ctx, 200, &*page, nullptr, page->groups);
}

// Reads the stored page first, for its slug and for the heading if the form has to be shown again,
// then checks and updates under a second lease.
http::Response SavePage(PageContext& ctx) {
  std::optional<StatusPageRow> stored = FindPage(ctx);
  if (!stored) return NoSuchPage(ctx);
  FormCheck f(ctx.request.form);
  std::string malformed;
  StatusPageRow page;
  {
    store::Database::Lease lease = ctx.db.Acquire();
    page = CheckStatusPageForm(f, ctx.request.form, false, ReadGroups(lease.conn()), &malformed);
    // The edit form is checked without a slug, so it is taken from the stored row; without this
    // line the update would name an empty slug.
    page.slug = stored->slug;
    if (malformed.empty() && f.ok()) {
      // The page can be deleted between FindPage and this update, as they use separate leases; the
      // answer is then the same as for a page that was never there.
      if (!UpdateStatusPage(lease.conn(), page)) return NoSuchPage(ctx);
      Forget(ctx);
      return Redirect(ctx, "/config/status-pages", "Status page " + page.slug + " saved.");
    }
  }
  if (!malformed.empty()) return ErrorPage(ctx, 400, "Bad request", malformed);
  if (!f.malformed().empty()) return MalformedForm(ctx, f);
  ShowRefused(ctx, f, "p");
  // `stored` supplies the slug and puts Render in edit mode, while the fields come from the
  // refused form and the ticked groups from the checked page.
  return Render(ctx, 422, &*stored, &f, page.groups);
}

// Changes nothing: it only asks, and the deletion itself is the POST to the same path.
http::Response AskDelete(PageContext& ctx) {
  const std::optional<StatusPageRow> page = FindPage(ctx);
  if (!page) return NoSuchPage(ctx);
  return ConfirmPage(ctx, "Delete status page " + page->slug,
                     "Delete the status page " + page->slug + "?",
                     {"/status/" + page->slug +
                      " and the badges of its groups' ports and "
                      "devices answer \"not found\" from then on (unless another page shows "
                      "those groups)."},
                     "/config/status-pages/" + page->slug);
}

http::Response DeletePage(PageContext& ctx) {
  const std::string slug = ctx.request.route.Get("slug");
  store::Database::Lease lease = ctx.db.Acquire();
  // An invalid slug is turned away before the database is asked, and gets the same answer as an
  // unknown one.
  if (!IsValidSlug(slug) || !DeleteStatusPage(lease.conn(), slug)) return NoSuchPage(ctx);
  Forget(ctx);
  return Redirect(ctx, "/config/status-pages", "Status page " + slug + " deleted.");
}

}  // namespace

// Reads the form into a row and records refusals in `f`, going on after each so that the user sees
// them together. Only a group value that is not an id stops it early, through `malformed`; callers
// must test both before they store the returned row, which may be partial.
StatusPageRow CheckStatusPageForm(FormCheck& f, const http::Params& form, bool with_slug,
                                  const std::vector<GroupRow>& groups, std::string* malformed) {
  StatusPageRow page;
  if (with_slug) {
    page.slug = f.Line("Page_Slug", kMaxSlugBytes, FormCheck::Need::kRequired);
    // The pattern is tested only if the field has no error yet, so a missing slug is not also
    // reported for its letters.
    if (!f.HasError("Page_Slug") && !IsValidSlug(page.slug)) {
      f.Refuse("Page_Slug", "Lower-case letters a to z, digits and - only.");
    }
  }
  page.title = f.Line("Page_Title", kMaxPageTitleBytes, FormCheck::Need::kRequired);
  page.note = f.Text("Page_Note", kMaxPageNoteBytes);
  for (const auto& [name, value] : form.items()) {
    if (name != "Page_Groups") continue;
    const std::optional<int32_t> id = ParseId(value);
    if (!id) {
      *malformed = "Page_Groups must be group ids. Nothing was changed.";
      return page;
    }
    const bool exists =
        std::any_of(groups.begin(), groups.end(), [&](const GroupRow& g) { return g.id == *id; });
    if (!exists) {
      f.Refuse("Page_Groups", "Group " + std::to_string(*id) + " no longer exists.");
      // A vanished group is refused and left out of the row, so the form shown again no longer
      // holds it and can be sent once more.
      continue;
    }
    // Keeps the first of repeated ids and the order sent: 3, 5, 3 is stored as 3, 5.
    if (std::find(page.groups.begin(), page.groups.end(), *id) == page.groups.end()) {
      page.groups.push_back(*id);
    }
  }
  return page;
}

// In each pair GET shows a form or question and POST carries it out, so following a link does not
// change a page.
void AddStatusConfigRoutes(PageRouter& routes) {
  routes.Add("GET", "/config/status-pages", ListPage);
  routes.Add("POST", "/config/status-pages", AddPage);
  routes.Add("GET", "/config/status-pages/{slug}", EditPage);
  routes.Add("POST", "/config/status-pages/{slug}", SavePage);
  routes.Add("GET", "/config/status-pages/{slug}/delete", AskDelete);
  routes.Add("POST", "/config/status-pages/{slug}/delete", DeletePage);
}

}  // namespace web::pages
