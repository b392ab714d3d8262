/*
 * Shows the audit trail as a page that can be filtered by user, action, object and a range of
 * dates. The query string is checked first, and the database is read only if every filter is
 * acceptable. The rows found are then copied into the page's data, newest ones up to a fixed
 * limit, with a hint when there are more.
 */
#include "web/pages/audit/audit.h"

#include "web/pages/audit/audit_queries.h"
#include "web/pages/form_check.h"
#include "web/view/format.h"

namespace web::pages {
namespace {

using view::Data;

constexpr int kShownRows = 500;

// A date filter: "YYYY-MM-DD" or "YYYY-MM-DD HH:MM[:SS]"; a bare date `to` means its whole day.
std::optional<platform::DateTime> ParseFilterDate(const std::string& text, bool end_of_day) {
  platform::DateTime d;
  std::string t = text;
  // Only minutes were given: "2027-01-03 14:00" has 16 characters and gets ":00" for its seconds.
  if (t.size() == 16) t += ":00";
  if (!platform::DateTime::Parse(t, &d)) return std::nullopt;
  // The length of the original text tells a bare date from one with a time. As an end,
  // "2027-01-03" becomes 2027-01-03 23:59:59, while a given time is kept as it is.
  if (end_of_day && text.size() == 10) d = d.AddDays(1).AddSeconds(-1);
  return d;
}

http::Response AuditPage(PageContext& ctx) {
  FormCheck f(ctx.request.query);
  AuditFilter filter;
  filter.user = f.Line("user", 64, FormCheck::Need::kOptional, false);
  filter.action = f.Line("action", 32, FormCheck::Need::kOptional, false);
  filter.object = f.Line("object", 200, FormCheck::Need::kOptional, false);
  const std::string from = f.Line("from", 19, FormCheck::Need::kOptional, false);
  const std::string to = f.Line("to", 19, FormCheck::Need::kOptional, false);
  // The condition also assigns: the parsed date goes into the filter, and an empty result refuses
  // the field. An empty field is not parsed and leaves that end of the range open.
  if (!from.empty() && !(filter.from = ParseFilterDate(from, false))) {
    f.Refuse("from", "A date such as 2027-01-03, or a date and time such as 2027-01-03 14:00.");
  }
  if (!to.empty() && !(filter.to = ParseFilterDate(to, true))) {
    f.Refuse("to", "A date such as 2027-01-03, or a date and time such as 2027-01-03 14:00.");
  }
  if (!f.malformed().empty()) return MalformedForm(ctx, f);
  Data d;
  // Set before the branches below, so each of them shows the filters as they were entered.
  d.Set("f", f.Fields());
  if (!f.ok()) {
    return RenderPage(ctx, 400, "Audit trail", Nav::kNone, "pages/audit/audit", std::move(d));
  }
  std::vector<AuditRow> rows;
  {
    // The block gives the connection back before the rows are formatted and the page is rendered.
    store::Database::Lease lease = ctx.db.Acquire();
    if (!HasAuditTable(lease.conn())) {
      d.Set("no_table", true);
      return RenderPage(ctx, 200, "Audit trail", Nav::kNone, "pages/audit/audit", std::move(d));
    }
    // One row more than is shown, 501 for 500, tells whether others exist without a separate
    // count.
    rows = ReadAudit(lease.conn(), filter, kShownRows + 1);
  }
  const bool more = rows.size() > static_cast<size_t>(kShownRows);
  // Drops the extra row. What stays is the newest 500 only as long as ReadAudit returns the newest
  // first.
  if (more) rows.pop_back();
  Data list = Data::List();
  for (const AuditRow& r : rows) {
    Data row;
    row.Set("id", std::to_string(r.id));
    // An entry without a date shows an empty cell.
    row.Set("date", r.date ? view::FormatDate(*r.date) : std::string());
    row.Set("user", r.entry.user);
    row.Set("action", r.entry.action);
    row.Set("object", r.entry.object);
    row.Set("before", r.entry.before);
    row.Set("after", r.entry.after);
    list.Push(std::move(row));
  }
  d.Set("has_rows", !rows.empty());
  d.Set("rows", std::move(list));
  d.Set("more", more ? "The newest " + std::to_string(kShownRows) +
                           " are shown: narrow the filter to see older ones."
                     : std::string());
  return RenderPage(ctx, 200, "Audit trail", Nav::kNone, "pages/audit/audit", std::move(d));
}

}  // namespace

void AddAuditRoutes(PageRouter& routes) { routes.Add("GET", "/audit", AuditPage); }

}  // namespace web::pages
