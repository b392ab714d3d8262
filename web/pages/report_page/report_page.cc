/*
 * Answers a report request in one pass: the query becomes a Period, the database rows are gathered
 * per device and port, BuildReport turns them into figures, and these leave as a CSV attachment or
 * as a flat row list for the template. A refused query travels as text in Period::problem rather
 * than as an exception, and the later steps test it before they measure or export. The span
 * measured is half-open and may be narrower than the days asked for: its start moves up to the
 * oldest event, its end back to now.
 */
#include "web/pages/report_page/report_page.h"

#include <algorithm>
#include <cstdio>

#include "web/pages/maintenance_time.h"
#include "web/pages/report_page/availability_report.h"
#include "web/pages/status_page/status_page_queries.h"
#include "web/view/format.h"

namespace web::pages {
namespace {

using platform::DateTime;
using view::Data;

constexpr int kMaxReportDays = 400;

// Relies on the database text starting with YYYY-MM-DD. ParseDay compares against this text, and
// the CSV link and file name are built from it.
std::string DayText(DateTime d) { return d.ToDbText().substr(0, 10); }

Data FiguresData(const ReportFigures& f) {
  Data d;
  d.Set("percent", view::FormatPercent(f.percent));
  d.Set("downtime", Minutes(f.down_seconds));
  d.Set("outages", view::FormatCount(f.outages));
  // With no outage there is no longest one, so a dash stands there instead of a zero length.
  d.Set("longest", f.outages > 0 ? Minutes(f.longest_seconds) : std::string("–"));
  d.Set("bad", f.down_seconds > 0);
  return d;
}

// What the query asked for. When `problem` is not empty the other fields hold only what was read
// before the refusal, defaults otherwise; they still fill the form again.
struct Period {
  DateTime from, to;  // whole days, both included
  std::optional<int32_t> group;
  bool csv = false;
  std::string problem;
};

// Starts from the default month and lets each parameter overwrite its part, returning at the first
// problem. An empty from or to is refused as a bad day, while an empty group means all groups and
// an empty format means HTML.
Period ReadPeriod(const http::Request& r, DateTime now) {
  Period p;
  // The last calendar month.
  const DateTime this_month = DateTime::FromParts(now.year(), now.month(), 1);
  // Stepping back one day from the first of this month gives the last day of the month before,
  // whatever its length: in March 2026 that is 2026-02-28, and `from` becomes 2026-02-01. In
  // January it lands in December of the previous year.
  p.to = this_month.AddDays(-1);
  p.from = DateTime::FromParts(p.to.year(), p.to.month(), 1);
  for (const char* name : {"from", "to", "group", "format"}) {
    if (r.query.Count(name) > 1) {
      p.problem = std::string("Give ") + name + " at most once.";
      return p;
    }
  }
  if (const std::string* t = r.query.Find("from")) {
    const auto d = ParseDay(*t);
    if (!d) {
      p.problem = "from must be a day as YYYY-MM-DD.";
      return p;
    }
    p.from = *d;
  }
  if (const std::string* t = r.query.Find("to")) {
    const auto d = ParseDay(*t);
    if (!d) {
      p.problem = "to must be a day as YYYY-MM-DD.";
      return p;
    }
    p.to = *d;
  }
  if (p.to < p.from) {
    p.problem = "to must not be before from.";
    return p;
  }
  // Both days count, so the difference is one less than the length: a difference of 399 is a
  // report of 400 days and passes, 400 would be 401 days and is refused.
  if ((p.to.seconds() - p.from.seconds()) / 86400 >= kMaxReportDays) {
    p.problem = "A report covers at most " + std::to_string(kMaxReportDays) + " days.";
    return p;
  }
  if (const std::string* t = r.query.Find("group"); t != nullptr && !t->empty()) {
    p.group = ParseId(*t);
    if (!p.group) {
      p.problem = "group must be a group id.";
      return p;
    }
  }
  const std::string format = r.query.Get("format");
  if (!format.empty() && format != "csv" && format != "html") {
    p.problem = "format must be csv or html.";
    return p;
  }
  p.csv = format == "csv";
  return p;
}

Data GroupOptions(const std::vector<GroupRow>& groups, std::optional<int32_t> chosen) {
  Data list = Data::List();
  for (const GroupRow& g : groups) {
    Data o;
    o.SetNumber("id", g.id);
    o.Set("label", g.label.empty() ? std::string("(no label)") : g.label);
    o.Set("selected", chosen && *chosen == g.id);
    list.Push(std::move(o));
  }
  return list;
}

}  // namespace

// Checks the shape by hand before parsing, so that a text with a time, a sign or another date
// order is refused whatever DateTime::Parse would accept.
std::optional<DateTime> ParseDay(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  DateTime d;
  if (!DateTime::Parse(text, &d)) return std::nullopt;
  // A day that does not exist (2026-02-30) must not roll over into the next month.
  if (DayText(d) != text) return std::nullopt;
  return d;
}

// Reads everything under a lease that ends with its block, then computes and renders from the
// copies in memory.
http::Response ReportPage(PageContext& ctx) {
  const DateTime now = ctx.clock.LocalNow();
  const Period period = ReadPeriod(ctx.request, now);

  std::vector<GroupRow> all_groups, tree;
  std::map<int32_t, std::map<int32_t, PortHistory>> history;
  std::map<int32_t, MonitoredSince> since;
  std::map<int32_t, Intervals> maintenance;  // by port
  std::optional<DateTime> oldest;
  int64_t start = period.from.seconds();
  // `to` is included, so the span ends at the next midnight; a period reaching past the present is
  // cut at now, as time to come is neither up nor down.
  const int64_t end = std::min(period.to.AddDays(1).seconds(), now.seconds());
  bool group_missing = false;
  if (period.problem.empty()) {
    store::Database::Lease lease = ctx.db.Acquire();
    platform::Connection& conn = lease.conn();
    all_groups = ReadGroups(conn);
    tree = ReadStatusTree(conn, StatusDetail::kSummary);
    if (period.group) {
      // Filtering before the loop below spares the event reads for groups that are not shown.
      std::erase_if(tree, [&](const GroupRow& g) { return g.id != *period.group; });
      group_missing = tree.empty();
    }
    oldest = OldestEventDate(conn);
    // Before the oldest event nothing is known, and counting that time as up would flatter the
    // figures. With a period from 1 June and a log from 10 June, start becomes 10 June. Without
    // events the span is made empty, which leaves `measured` false.
    if (oldest && oldest->seconds() > start) start = oldest->seconds();
    if (!oldest) start = end;
    const DateTime read_from = DateTime::FromSeconds(start);
    // Each device's windows are read only where there are windows at all.
    const bool any_windows = !ReadMaintenanceRows(conn).empty();
    for (const GroupRow& g : tree) {
      for (const DeviceRow& d : g.devices) {
        std::vector<int32_t> ids;
        for (const PortRow& p : d.ports) ids.push_back(p.port_id);
        history[d.id] = ReadAvailabilityEvents(conn, d.id, ids, read_from);
        // Entries are keyed by port id across all devices; merge keeps the entry already there if
        // an id came up twice.
        since.merge(ReadMonitoredSince(conn, ids));
        if (any_windows) {
          maintenance.merge(ReadMaintenanceIntervals(conn, g.id, d.id, ids, start, end));
        }
      }
    }
  } else {
    store::Database::Lease lease = ctx.db.Acquire();
    all_groups = ReadGroups(lease.conn());
  }
  // False for a period wholly in the future, one that ended before the log began, or an empty log.
  // BuildReport is then not called, so it gets no empty or reversed span.
  const bool measured = period.problem.empty() && end > start;
  const std::vector<ReportGroup> report =
      measured ? BuildReport(tree, history, since, start, end, maintenance)
               : std::vector<ReportGroup>{};
  tree.clear();
  history.clear();

  // A missing group falls through to the HTML page with its 404 even when CSV was asked for. An
  // unmeasured period still downloads, built from an empty report.
  if (period.csv && period.problem.empty() && !group_missing) {
    http::Response r;
    r.content_type = "text/csv; charset=utf-8; header=present";
    r.body = ReportCsv(report);
    r.AddHeader("Content-Disposition", "attachment; filename=\"availability-" +
                                           DayText(period.from) + "-to-" + DayText(period.to) +
                                           ".csv\"");
    return r;
  }

  Data d;
  d.Set("from", DayText(period.from));
  d.Set("to", DayText(period.to));
  d.Set("group_options", GroupOptions(all_groups, period.group));
  d.Set("problem", period.problem);
  d.Set("has_problem", !period.problem.empty());
  if (group_missing) {
    d.Set("problem", "There is no group " + std::to_string(*period.group) + ".");
    d.Set("has_problem", true);
  }
  // The link spells out the resolved days, so a report opened without dates exports the same month
  // even if the link is followed after the month has changed.
  std::string csv = "/report?from=" + DayText(period.from) + "&to=" + DayText(period.to);
  if (period.group) csv += "&group=" + std::to_string(*period.group);
  d.Set("csv_link", csv + "&format=csv");
  int64_t planned_seconds = 0;
  // A sum over groups, not a union: two groups with the same hour of maintenance add up to two
  // hours, hence the wording "over all groups".
  for (const ReportGroup& g : report) planned_seconds += g.figures.maintenance_seconds;
  if (planned_seconds > 0) {
    d.Set("maintenance_note", "Planned maintenance is left out of the figures: " +
                                  view::FormatDuration(planned_seconds) +
                                  " in the period over all groups.");
  }
  if (period.problem.empty() && !group_missing) {
    d.Set("shown", true);
    d.Set("measured", measured);
    d.Set("period", "from " + view::FormatDate(DateTime::FromSeconds(period.from.seconds())) +
                        " to " + view::FormatDate(DateTime::FromSeconds(end)));
    // Dereferencing `oldest` relies on `measured`: without events start equals end, so this branch
    // is not reached with an empty value.
    if (measured && start > period.from.seconds()) {
      d.Set("reach_note", "The event log begins at " + view::FormatDate(*oldest) +
                              ": the figures count from then.");
    }
    if (end < period.to.AddDays(1).seconds() && end > period.from.seconds()) {
      d.Set("until_now", true);
    }
  }
  // One flat list in which order carries the nesting: a group row, then each of its devices
  // followed by that device's ports. Sorting it here would break the hierarchy.
  Data rows = Data::List();
  for (const ReportGroup& g : report) {
    Data gr = FiguresData(g.figures);
    gr.Set("level", "group");
    gr.Set("name", g.label);
    rows.Push(std::move(gr));
    for (const ReportDevice& dev : g.devices) {
      Data dr = FiguresData(dev.figures);
      dr.Set("level", "device");
      dr.Set("name", dev.name);
      dr.SetNumber("device_id", dev.id);
      rows.Push(std::move(dr));
      for (const ReportPort& p : dev.ports) {
        Data pr = FiguresData(p.figures);
        pr.Set("level", "port");
        pr.Set("name", p.label);
        rows.Push(std::move(pr));
      }
    }
  }
  d.Set("has_rows", rows.size() > 0);
  d.Set("rows", std::move(rows));
  const int status = !period.problem.empty() ? 400 : group_missing ? 404 : 200;
  return RenderPage(ctx, status, "Availability report", Nav::kReport,
                    "pages/report_page/report_page", std::move(d));
}

}  // namespace web::pages
