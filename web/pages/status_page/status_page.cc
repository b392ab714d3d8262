/*
 * Answers a public status page request. StatusPage checks the slug and asks the cache, if there is
 * one; on a miss DrawStatusPage reads all that is needed into a StatusPageInput, BuildStatusPage
 * turns that into template data, and the template gives the HTML. BuildStatusPage has no
 * connection or clock of its own, so whatever it shows must already be in the input. Device rows,
 * incidents and planned work are all found by walking the input's groups, which makes that list
 * the limit of what a page can reveal.
 */
#include "web/pages/status_page/status_page.h"

#include <algorithm>

#include "platform/tz/time_zone.h"
#include "web/pages/maintenance_time.h"
#include "web/pages/port_text.h"
#include "web/pages/status_page/daily_availability.h"
#include "web/view/format.h"
#include "web/view/templates.h"

namespace web::pages {
namespace {

using platform::DateTime;
using view::Data;

// Cell i starts at 6 * i and is drawn 5 wide, which leaves a gap of one: the 90th cell starts at
// 534 in a bar 540 wide.
constexpr int kDayCellWidth = 6;

std::string DayTitle(const DayFigure& f) {
  const std::string day = view::FormatDate(DateTime::FromSeconds(f.start)).substr(0, 10);
  return day + ": " + (f.percent ? view::FormatPercent(*f.percent) : std::string("no data"));
}

// The intervals in which any port of the device was down, from `start` to `end`.
std::vector<std::pair<int64_t, int64_t>> DeviceDown(const DeviceRow& d,
                                                    const std::map<int32_t, PortHistory>* history,
                                                    int64_t start, int64_t end) {
  // Intervals are appended port by port, so the list can overlap and step back in time where one
  // port's end and the next one's begin.
  std::vector<std::pair<int64_t, int64_t>> all;
  if (history == nullptr) return all;
  for (const PortRow& p : d.ports) {
    const auto h = history->find(p.port_id);
    if (h == history->end()) continue;
    const auto down = DownIntervals(h->second, start, end);
    all.insert(all.end(), down.begin(), down.end());
  }
  return all;
}

// When the device's oldest current failure began; nullopt when none is known.
std::optional<DateTime> DownSinceDate(const DeviceRow& d) {
  std::optional<DateTime> since;
  for (const PortRow& p : d.ports) {
    // A port that is down without a recorded date is passed over, so a device can be down and
    // still give nullopt here.
    if (PortState(p.codes(), d.monitored()) != State::kDown || !p.fail_date) continue;
    if (!since || *p.fail_date < *since) since = p.fail_date;
  }
  return since;
}

}  // namespace

// The body is a constant and never repeats the slug asked for, so a malformed name and an unused
// one get the same answer.
http::Response PublicNotFound() {
  http::Response r;
  r.status = 404;
  r.body =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Not found</title>"
      "</head><body><h1>Not found</h1><p>There is nothing here.</p></body></html>\n";
  return r;
}

// Goes back 89 days, not 90, because today takes a cell too: on 31 March of a non-leap year the
// first cell is 1 January.
DateTime FirstBarDay(DateTime now) { return now.Date().AddDays(-(kStatusPageDays - 1)); }

namespace {

// The occurrences of the next kPlannedWorkAheadS of each window that touches a device of the
// page (one of its groups, devices or ports, or every port), soonest first: the window's
// label, what it covers by the names the page shows, and its start and end in wcweb's zone.
Data PlannedWork(const StatusPageInput& in) {
  struct Item {
    int64_t start, end;
    std::string label, scope;
  };
  std::vector<Item> items;
  // Without a zone the start and end cannot be written as local times, so no planned work is
  // listed.
  if (!in.zone) return Data::List();
  for (const shared::MaintenanceWindow& w : in.windows) {
    // The scope doubles as the match flag: still empty after the loops, the window touches nothing
    // on this page and is skipped. An id of 0 means the window does not name that kind of target,
    // hence the tests against 0. A later match overwrites an earlier one.
    std::string scope;
    for (const GroupRow& g : in.groups) {
      if (w.group_id != 0 && w.group_id == g.id) scope = g.label.empty() ? "Devices" : g.label;
      for (const DeviceRow& d : g.devices) {
        if (w.device_id != 0 && w.device_id == d.id) scope = PublicDeviceName(d);
        for (const PortRow& p : d.ports) {
          if (w.port_id != 0 && w.port_id == p.port_id) scope = PublicDeviceName(d);
        }
      }
    }
    if (w.group_id == 0 && w.device_id == 0 && w.port_id == 0) scope = "all systems";
    if (scope.empty()) continue;
    // Widened before multiplying, so a large number of minutes cannot overflow 32 bits.
    const int64_t length = static_cast<int64_t>(w.minutes) * 60;
    // The break relies on the starts coming soonest first. An occurrence exactly seven days ahead
    // is already left out, and one window adds at most 50 entries.
    for (int64_t at : shared::NextMaintenanceStarts(w, in.now_unix, 50)) {
      if (at >= in.now_unix + kPlannedWorkAheadS) break;
      items.push_back({at, at + length, w.label, scope});
    }
  }
  // Items were gathered window by window, so they need one common order; windows that start
  // together keep the order of the input.
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.start < b.start; });
  Data list = Data::List();
  for (const Item& i : items) {
    Data d;
    d.Set("label", i.label.empty() ? std::string("Maintenance") : i.label);
    d.Set("scope", i.scope);
    d.Set("start", view::FormatDate(in.zone->FromUnix(i.start)));
    d.Set("end", view::FormatDate(in.zone->FromUnix(i.end)));
    d.Set("now", i.start <= in.now_unix);
    list.Push(std::move(d));
  }
  return list;
}

}  // namespace

Data BuildStatusPage(const StatusPageInput& in) {
  // These seconds come from the local DateTime, the scale on which event and failure dates are
  // compared. in.now_unix is a Unix time and serves the maintenance windows only; mixing the two
  // would shift results by the zone's offset.
  const int64_t now = in.now.seconds();
  const int64_t first_day = FirstBarDay(in.now).seconds();
  const std::optional<int64_t> reach =
      in.oldest_event ? std::optional<int64_t>(in.oldest_event->seconds()) : std::nullopt;

  Data out;
  out.Set("title", in.page.title.empty() ? std::string("Status") : in.page.title);
  out.Set("has_note", !in.page.note.empty());
  out.Set("note", in.page.note);
  out.SetNumber("width", kDayCellWidth * kStatusPageDays);

  int64_t devices = 0, with_problems = 0;
  Data groups = Data::List(), incidents = Data::List();
  for (const GroupRow& g : in.groups) {
    // Sorts pointers, since the input is const and device rows are costly to copy. The key is the
    // public name without regard to case, so the order matches what visitors read.
    std::vector<const DeviceRow*> sorted;
    for (const DeviceRow& d : g.devices) sorted.push_back(&d);
    std::stable_sort(sorted.begin(), sorted.end(), [](const DeviceRow* a, const DeviceRow* b) {
      return platform::LCase(PublicDeviceName(*a)) < platform::LCase(PublicDeviceName(*b));
    });
    Data list = Data::List();
    for (const DeviceRow* d : sorted) {
      const State state = DeviceState(d->icon, d->status);
      const std::string name = PublicDeviceName(*d);
      const auto h = in.history.find(d->id);
      // A device without history gets an empty list and so counts as up for all the time the log
      // covers.
      const auto down =
          DeviceDown(*d, h != in.history.end() ? &h->second : nullptr, first_day, now);
      Data row;
      row.Set("name", name);
      SetBadge(row, state, Level::kDevice);
      const std::optional<double> overall =
          OverallAvailability(down, first_day, kStatusPageDays, now, reach);
      row.Set("percent", overall ? view::FormatPercent(*overall) : std::string("no data"));
      Data cells = Data::List();
      int i = 0;
      for (const DayFigure& f : DailyAvailability(down, first_day, kStatusPageDays, now, reach)) {
        Data c;
        c.SetNumber("x", static_cast<int64_t>(i++) * kDayCellWidth);
        c.SetNumber("w", kDayCellWidth - 1);
        c.Set("cls", DayClass(f.percent));
        c.Set("title", DayTitle(f));
        cells.Push(std::move(c));
      }
      row.Set("days", std::move(cells));
      ++devices;
      // Only kDown makes an incident and spoils the "operational" line; a device in another state
      // shows it in its badge alone.
      if (state == State::kDown) {
        ++with_problems;
        Data incident;
        incident.Set("name", name);
        // When no failure date is known, "since" and "for" stay unset and the incident carries the
        // name alone.
        if (const std::optional<DateTime> since = DownSinceDate(*d)) {
          incident.Set("since", view::FormatDate(*since));
          incident.Set("for", view::FormatDuration(now - since->seconds()));
        }
        incidents.Push(std::move(incident));
      }
      list.Push(std::move(row));
    }
    Data gd;
    gd.Set("label", g.label.empty() ? std::string("Devices") : g.label);
    // Must come before the next line, which moves the list away.
    gd.Set("has_devices", list.size() > 0);
    gd.Set("devices", std::move(list));
    groups.Push(std::move(gd));
  }
  out.Set("operational", with_problems == 0);
  out.Set("overall", with_problems == 0 ? std::string("All systems operational")
                                        : view::FormatCount(with_problems) + " of " +
                                              view::Plural(devices, "system", "systems") + " down");
  Data planned = PlannedWork(in);
  out.Set("has_planned", planned.size() > 0);
  out.Set("planned", std::move(planned));
  out.Set("has_incidents", incidents.size() > 0);
  out.Set("incidents", std::move(incidents));
  out.Set("groups", std::move(groups));
  out.Set("as_of", view::FormatDate(in.now));
  return out;
}

namespace {

// The page's HTML, or nullopt when there is no such page.
std::optional<std::string> DrawStatusPage(PageContext& ctx, const std::string& slug) {
  StatusPageInput in;
  in.now = ctx.clock.LocalNow();
  {
    // The block gives the connection back before the page is rendered.
    store::Database::Lease lease = ctx.db.Acquire();
    platform::Connection& conn = lease.conn();
    std::optional<StatusPageRow> page = ReadStatusPage(conn, slug);
    if (!page) return std::nullopt;
    in.page = std::move(*page);
    std::vector<GroupRow> tree = ReadStatusTree(conn, StatusDetail::kSummary);
    // The outer loop runs over the page's ids, which gives the page's order and drops ids whose
    // group is gone. Moving a group out of the tree is sound because ParseGroupList removed
    // repeats, so each is taken once.
    for (int32_t id : in.page.groups) {
      for (GroupRow& g : tree) {
        if (g.id == id && id != 0) in.groups.push_back(std::move(g));
      }
    }
    // Frees the groups this page does not publish before the histories are read.
    tree.clear();
    // Same function and same in.now as in BuildStatusPage, so the events read reach back exactly
    // to the first cell.
    const DateTime first_day = FirstBarDay(in.now);
    for (const GroupRow& g : in.groups) {
      for (const DeviceRow& d : g.devices) {
        std::vector<int32_t> ids;
        for (const PortRow& p : d.ports) ids.push_back(p.port_id);
        in.history[d.id] = ReadAvailabilityEvents(conn, d.id, ids, first_day);
      }
    }
    in.oldest_event = OldestEventDate(conn);
    in.zone = platform::TimeZone::Load("");
    // Without a zone now_unix stays 0, which does no harm as PlannedWork then returns before using
    // it.
    if (in.zone) in.now_unix = in.zone->ToUnix(in.now);
    for (const shared::MaintenanceRow& r : ReadMaintenanceRows(conn)) {
      std::string error;
      // A row that does not read as a window is left out, and its error text goes nowhere near the
      // public page.
      if (std::optional<shared::MaintenanceWindow> w = shared::ReadMaintenanceWindow(r, &error)) {
        in.windows.push_back(std::move(*w));
      }
    }
  }
  return view::Render("pages/status_page/status_page", BuildStatusPage(in));
}

}  // namespace

http::Response StatusPage(PageContext& ctx) {
  const std::string slug = ctx.request.route.Get("slug");
  // A slug that cannot exist is answered before the cache or the database is asked.
  if (!IsValidSlug(slug)) return PublicNotFound();
  // Captures by reference, which holds because the cache calls it, if at all, before Get returns.
  auto draw = [&] { return DrawStatusPage(ctx, slug); };
  const std::optional<std::string> page =
      ctx.status_pages != nullptr ? ctx.status_pages->Get(slug, draw) : draw();
  if (!page) return PublicNotFound();
  http::Response r;
  r.body = *page;
  // A browser may keep the answer this long on top of the time the page has already spent in the
  // server's cache.
  r.AddHeader("Cache-Control", "public, max-age=" + std::to_string(kStatusPageMaxAgeS));
  return r;
}

void AddStatusPageRoutes(PageRouter& routes) {
  routes.Add("GET", "/status/{slug}", StatusPage, kPublic | kNoSession);
}

}  // namespace web::pages
