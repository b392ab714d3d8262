/*
 * Builds the page of one device and handles its stop and resume button. DevicePage loads the
 * device, its ports, 30 days of availability events, check results and control status, then turns
 * them into a Data tree for the "device" template. Each port's down intervals give its own day,
 * week and month figures and are also pooled, cut to the time the port was checked, for the
 * device's strips. A single "now" serves the windows and ages, so the figures on one page agree
 * with each other. DevicePost changes the monitoring state and redirects back to the page.
 */
#include "web/pages/device_page.h"

#include <charconv>
#include <ctime>
#include <map>

#include "web/pages/alarm_states.h"
#include "web/pages/availability.h"
#include "web/pages/control_status.h"
#include "web/pages/dependency_queries.h"
#include "web/pages/event_queries.h"
#include "web/pages/maintenance_time.h"
#include "web/pages/port_check_form.h"
#include "web/pages/port_text.h"
#include "web/pages/smoke_charts.h"
#include "web/pages/states.h"
#include "web/pages/status_queries.h"
#include "web/pages/zoned_dates.h"
#include "web/view/format.h"

namespace web::pages {
namespace {

using platform::DateTime;
using view::ClockLabel;
using view::Data;

constexpr int kRecentEvents = 20;
constexpr int kRefreshSeconds = 10;
// Used when the request names neither a known range nor valid hours.
constexpr int kDefaultChartHours = 6;
constexpr int kMaxResultsPerPort = 5000;
constexpr int64_t kDay = 86400;

// Month and day only, as "03-09"; it labels the week and month strips, whose slots are one day
// long.
std::string DayLabel(int64_t t) {
  const DateTime d = DateTime::FromSeconds(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d-%02d", d.month(), d.day());
  return buf;
}

// The chart's ranges, shortest first: ?range=15m, 1h, 6h, 24h or 7d. The older ?hours=N
// (1 to 168) of bookmarked links still works.
struct ChartRange {
  const char* key;
  const char* label;
  int minutes;
};
constexpr ChartRange kChartRanges[] = {
    {"15m", "15 min", 15}, {"1h", "1 h", 60},       {"6h", "6 h", 360},
    {"24h", "24 h", 1440}, {"7d", "7 days", 10080},
};

// A known range wins over hours: ?range=24h gives 1440 whatever hours says. Otherwise ?hours=12
// gives 720, while 0, 200 or a missing value falls back to 6 hours, that is 360.
int ChartMinutes(const http::Request& r) {
  const std::string range = r.query.Get("range");
  for (const ChartRange& c : kChartRanges) {
    if (range == c.key) return c.minutes;
  }
  const std::string text = r.query.Get("hours");
  int h = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), h);
  if (text.empty() || res.ec != std::errc() || h < 1 || h > 168) return kDefaultChartHours * 60;
  return h * 60;
}

// A missing date gives an empty Data, without "date" or "ago".
Data DateCell(const std::optional<DateTime>& d, DateTime now, const ZonedDates& zone) {
  Data c;
  if (!d) return c;
  c.Set("date", zone.Format(*d));
  c.Set("ago", view::FormatAgo(*d, now));
  return c;
}

// "monitored since <date>" when the counted part of [start, end) begins inside it.
std::string SinceText(const std::optional<int64_t>& from, int64_t start) {
  // Empty when the port was never checked, and also when counting starts at or before the window,
  // since the window is then fully covered.
  if (!from || *from <= start) return "";
  return "monitored since " + view::FormatDate(DateTime::FromSeconds(*from));
}

// The percent of the counted part [from, end) of a window, outside maintenance where there
// was some in it: "99.95 % outside 2 h of maintenance".
std::string PercentText(const Availability& a, const Intervals& down, const Intervals& maintenance,
                        int64_t from, int64_t end) {
  if (!maintenance.empty()) {
    // Zero slots, because only the total is wanted here. Maintenance that lies wholly outside the
    // counted part measures 0 seconds, and the plain percent below is used.
    const OutsideMaintenance o = MeasureOutside(down, maintenance, from, end, 0);
    if (o.maintenance_seconds > 0) {
      return view::FormatPercent(o.availability.percent) + " outside " +
             view::FormatDuration(o.maintenance_seconds) + " of maintenance";
    }
  }
  return view::FormatPercent(a.percent);
}

// A port's figure over the window of `window` seconds up to now: the percent, or "no data".
Data PortFigure(const PortHistory& history, const MonitoredSince& since, DateTime now,
                int64_t window, const Intervals& maintenance) {
  const int64_t end = now.seconds(), start = end - window;
  const std::optional<int64_t> from = CountedFrom(since, start, end);
  Data d;
  // Set before the early return, so the template finds it in both cases.
  d.Set("no_data", !from);
  if (!from) return d;
  const Intervals down = DownIntervals(history, start, end);
  const Availability a = Measure(down, start, end, 0, *from);
  d.Set("percent", PercentText(a, down, maintenance, *from, end));
  d.Set("since", SinceText(from, start));
  return d;
}

// Builds one device strip: percent, note, coloured slots with their titles, and end labels. The
// same down list serves all three windows, since Measure is given the window's own start and end.
// The label function decides how slot borders read: clock times for a day, dates for longer
// windows.
Data AvailabilityData(const std::vector<std::pair<int64_t, int64_t>>& down,
                      const MonitoredSince& since, DateTime now, int64_t window, int slots,
                      std::string (*label)(int64_t), const Intervals& maintenance) {
  const int64_t end = now.seconds(), start = end - window;
  const std::optional<int64_t> from = CountedFrom(since, start, end);
  // With no first check, the counted part starts at the end and is therefore empty.
  const Availability a = Measure(down, start, end, slots, from.value_or(end));
  std::vector<std::string> titles;
  std::vector<bool> none = a.slot_unmonitored;
  for (int i = 0; i < slots; ++i) {
    const size_t k = static_cast<size_t>(i);
    // Marks every slot as not monitored for a device that was never checked, so its strip does not
    // read as up.
    if (!from) none[k] = true;
    // For a day in 24 slots, slot 1 runs from start + 3600 to start + 7200. Multiplying before
    // dividing makes each slot end exactly where the next begins, even if the window does not
    // divide evenly.
    const int64_t b = start + window * i / slots, e = start + window * (i + 1) / slots;
    titles.push_back(label(b) + " to " + label(e) + ": " +
                     (none[k]          ? "not monitored"
                      : a.slot_down[k] ? "down"
                                       : "up"));
  }
  Data d;
  d.Set("percent", from ? PercentText(a, down, maintenance, *from, end) : std::string("no data"));
  // Three cases in order: no first check at all, some downtime, none. The "monitored since" text
  // is added only when counting began inside the window.
  std::string note = !from                ? std::string("never checked")
                     : a.down_seconds > 0 ? "down " + view::FormatDuration(a.down_seconds)
                                          : std::string("never down");
  const std::string since_text = SinceText(from, start);
  if (!since_text.empty()) note += " · " + since_text;
  d.Set("down_for", note);
  d.Set("strip", view::Strip(a.slot_down, none, titles));
  d.Set("from", label(start));
  d.Set("to", label(end));
  return d;
}

}  // namespace

http::Response DevicePage(PageContext& ctx) {
  const std::optional<int32_t> id = ParseId(ctx.request.route.Get("id"));
  if (!id) return NotFound(ctx, "There is no device " + ctx.request.route.Get("id") + ".");
  const DateTime now = ctx.clock.LocalNow();
  const int minutes = ChartMinutes(ctx.request);
  const ZonedDates zone;

  store::Database::Lease lease = ctx.db.Acquire();
  platform::Connection& conn = lease.conn();
  const std::optional<DeviceRow> device = ReadDevice(conn, *id);
  if (!device) return NotFound(ctx, "There is no device " + std::to_string(*id) + ".");
  const std::optional<GroupRow> group = ReadGroup(conn, device->group_id);
  std::vector<int32_t> port_ids;
  std::vector<std::string> labels;
  // port_ids and labels are parallel: entry i of both is the same port. ReadResults and the
  // port_labels map below depend on that.
  for (const PortRow& p : device->ports) {
    port_ids.push_back(p.port_id);
    labels.push_back(p.label());
  }
  // Thirty days is the longest window shown; the day and week figures are cut from the same
  // events.
  const auto history = ReadAvailabilityEvents(conn, *id, port_ids, now.AddDays(-30));
  const auto monitored = ReadMonitoredSince(conn, port_ids);
  const auto results =
      ReadResults(conn, port_ids, labels, now.AddSeconds(-60LL * minutes), kMaxResultsPerPort);
  EventFilter filter;
  filter.device = *id;
  const EventPage events = ReadEventPage(conn, filter, std::nullopt, std::nullopt, kRecentEvents);
  // A missing or silent control does not stop the page: the status comes back with its values
  // empty and is passed on to MailHint.
  const ControlStatus control = ReadControlStatus(ctx.control, kStatusCallTimeoutMs);

  Data d;
  d.SetNumber("id", *id);
  d.Set("name", device->display());
  d.Set("host", device->name);
  d.Set("has_alias", device->display() != device->name);
  SetBadge(d, DeviceState(device->icon, device->status), Level::kDevice);
  d.Set("status_text", device->status);
  d.Set("group",
        group ? (group->label.empty() ? "(no label)" : group->label) : std::string("no group"));
  d.Set("monitored", device->monitored());
  const DeviceFamily family = ReadFamily(conn, *id);
  // The monitored() test is needed because ReadFamily reports a stored row even for a device out
  // of monitoring. It follows SetBadge so that "unreachable" is the word that stands.
  if (family.behind && device->monitored()) {
    d.Set("word", "unreachable");
    d.Set("cls", "st-unreachable");
    d.Set("behind", family.behind->display);
    d.SetNumber("behind_id", family.behind->id);
    d.Set("behind_since", family.since ? view::FormatDate(*family.since) : std::string());
  }
  // One loop serves both lists: the key "parents" also yields "has_parents". "last" marks the
  // final link, so the template can tell where a separator is no longer needed.
  for (const auto& [key, links] :
       {std::pair{"parents", &family.parents}, std::pair{"children", &family.children}}) {
    Data list = Data::List();
    for (size_t i = 0; i < links->size(); ++i) {
      Data link;
      link.SetNumber("id", (*links)[i].id);
      link.Set("name", (*links)[i].display);
      link.Set("last", i + 1 == links->size());
      list.Push(std::move(link));
    }
    d.Set(std::string("has_") + key, !links->empty());
    d.Set(key, std::move(list));
  }

  // Planned work leaves the figures' denominators (maintenance_time.h).
  const std::map<int32_t, Intervals> maintenance = ReadMaintenanceIntervals(
      conn, device->group_id, *id, port_ids, now.seconds() - 30 * kDay, now.seconds());
  // All ports' planned intervals in one list, used for the device's strips; each port's own
  // figures use only its own entry in the map.
  Intervals all_maintenance;
  for (const auto& [port, intervals] : maintenance) {
    all_maintenance.insert(all_maintenance.end(), intervals.begin(), intervals.end());
  }
  // Declared outside the loop because "planned" refers to it for a port without maintenance.
  const Intervals none;
  Data ports = Data::List();
  std::vector<std::pair<int64_t, int64_t>> all_down;
  std::vector<MonitoredSince> all_since;
  for (const PortRow& p : device->ports) {
    Data row;
    const State s = PortState(p.codes(), device->monitored());
    row.SetNumber("port_id", p.port_id);
    row.Set("label", p.label());
    SetBadge(row, s);
    row.Set("has_status", p.has_status);
    // A port without a status yet is not called paused, whatever its icon holds.
    row.Set("paused", p.has_status && p.icon == kPortIconNotTracked);
    row.Set("can_ack", s == State::kDown && !p.acknowledged);
    row.Set("acknowledged", p.acknowledged);
    row.Set("error", p.last_error);
    if (s == State::kDown) {
      row.Set("since", DownSince(p, now));
      std::string more = FailedChecks(p);
      const std::string mail = MailHint(p, control);
      // The separator is added only when FailedChecks gave some text, so the line never starts
      // with a dot.
      if (!mail.empty()) more += (more.empty() ? "" : " · ") + mail;
      row.Set("more", WithHeldWords(std::move(more), p, /*with_note=*/true));
    } else {
      if (s == State::kRecovered) row.Set("since", BackSince(p, now));
      if (s == State::kNotTracked) row.Set("since", "left alone by the monitor");
      if (const std::string held = HeldWords(p, /*with_note=*/true); !held.empty()) {
        row.Set("more", held);
      }
    }
    // 0 stands for "no value yet" until the port has answered once; after that it is a
    // round trip under a millisecond.
    const bool measured = p.success > 0;
    // With no success, a 0 shows as a dash; after 5 successes the same 0 is formatted as a real
    // time. A value above 0 is shown either way.
    auto ms = [measured](double v) {
      return measured || v > 0 ? view::FormatRoundTrip(v) : std::string("–");
    };
    // A port that is down has no current round trip (Port_Cur keeps its last answer's).
    row.Set("cur", s == State::kDown ? std::string("–") : ms(p.cur));
    row.Set("min", ms(p.min));
    row.Set("avg", ms(p.avg));
    row.Set("max", ms(p.max));
    row.Set("success", view::FormatCount(p.success));
    row.Set("failure", view::FormatCount(p.failure));
    row.Set("fail", DateCell(p.fail_date, now, zone));
    row.Set("rec", DateCell(p.rec_date, now, zone));
    const auto h = history.find(p.port_id);
    // Must live as long as "ph", which refers to it when the port has no events; both last for
    // this pass of the loop.
    const PortHistory empty;
    const PortHistory& ph = h != history.end() ? h->second : empty;
    const auto m = monitored.find(p.port_id);
    const MonitoredSince since = m != monitored.end() ? m->second : MonitoredSince{};
    const auto pm = maintenance.find(p.port_id);
    const Intervals& planned = pm != maintenance.end() ? pm->second : none;
    // The three windows differ only in length and all end at "now".
    row.Set("day", PortFigure(ph, since, now, kDay, planned));
    row.Set("week", PortFigure(ph, since, now, 7 * kDay, planned));
    row.Set("month", PortFigure(ph, since, now, 30 * kDay, planned));
    // A port counts towards the device's figures only from its own first check.
    const int64_t start = now.seconds() - 30 * kDay;
    const std::optional<int64_t> from = CountedFrom(since, start, now.seconds());
    if (from) {
      for (const auto& iv : DownIntervals(ph, start, now.seconds())) {
        // Cuts downtime before the port's first check: with counting from 1000, an outage from 400
        // to 1500 is pooled as 1000 to 1500, and one from 400 to 900 is left out.
        if (iv.second > *from) all_down.emplace_back(std::max(iv.first, *from), iv.second);
      }
    }
    // Added for every port, even one never checked, because Earliest derives the device's own
    // start of counting from the full list.
    all_since.push_back(since);
    ports.Push(std::move(row));
  }
  d.Set("has_ports", ports.size() > 0);
  d.Set("ports", std::move(ports));
  std::map<int32_t, std::string> port_labels;
  for (size_t i = 0; i < port_ids.size(); ++i) port_labels[port_ids[i]] = labels[i];
  // Takes Unix time from std::time and not "now", which comes from the clock's LocalNow; the two
  // must not be swapped.
  Data checks =
      PortCheckDetails(conn, port_ids, port_labels, static_cast<int64_t>(std::time(nullptr)));
  d.Set("has_app_checks", checks.size() > 0);
  d.Set("app_checks", std::move(checks));
  // Must come after the loop that fills all_since, as must the strips below, which also need
  // all_down complete.
  const MonitoredSince device_since = Earliest(all_since);
  d.Set("day",
        AvailabilityData(all_down, device_since, now, kDay, 24, ClockLabel, all_maintenance));
  d.Set("week",
        AvailabilityData(all_down, device_since, now, 7 * kDay, 7, DayLabel, all_maintenance));
  d.Set("month",
        AvailabilityData(all_down, device_since, now, 30 * kDay, 30, DayLabel, all_maintenance));

  bool any_results = false;
  // One point from one port is enough for a chart; with none, only "has_chart" is set and the
  // chart keys are left out.
  for (const auto& s : results) any_results = any_results || !s.points.empty();
  d.Set("has_chart", any_results);
  if (any_results) {
    // The same span that ReadResults was asked for above, so the axis matches the points loaded.
    const int64_t t0 = now.seconds() - 60LL * minutes;
    d.Set("chart", view::LineChart(results, t0, now.seconds(), ClockLabel));
    d.Set("chart_narrow",
          view::LineChart(results, t0, now.seconds(), ClockLabel, view::kNarrowChart));
  }
  Data ranges = Data::List();
  for (const ChartRange& c : kChartRanges) {
    Data r;
    r.Set("key", c.key);
    r.Set("label", c.label);
    // Compared by minutes, not by key, so ?hours=24 also marks "24 h" as current. ?hours=12
    // matches no entry and marks none.
    r.Set("current", c.minutes == minutes);
    ranges.Push(std::move(r));
  }
  d.Set("ranges", std::move(ranges));
  // Without a zone name, neither key is set.
  if (!zone.Name().empty()) {
    d.Set("zone", zone.Name());
    d.Set("zone_abbr", zone.Abbreviation(now));
  }
  d.Set("smoke", SmokeCharts(conn, *device, now, ctx.request));

  Data ev = Data::List();
  for (const EventRow& e : events.rows) {
    Data r;
    r.Set("date", e.date ? zone.Format(*e.date) : std::string());
    r.Set("type", e.type);
    r.Set("text", e.text);
    ev.Push(std::move(r));
  }
  d.Set("has_events", ev.size() > 0);
  d.Set("events", std::move(ev));
  d.Set("as_of", zone.Format(now));

  return RenderPage(ctx, 200, device->display(), Nav::kNone, "device", std::move(d),
                    kRefreshSeconds);
}

// Takes the wanted state and not a toggle, so sending the same form twice leaves the device as the
// first one did. The value is checked before a database connection is taken.
http::Response DevicePost(PageContext& ctx) {
  const std::optional<int32_t> id = ParseId(ctx.request.route.Get("id"));
  if (!id) return NotFound(ctx, "There is no device " + ctx.request.route.Get("id") + ".");
  const http::Params& form = ctx.request.form;
  const std::string icon = form.Get("Device_Icon");
  // The count is tested as well as the value, so a form that gives the field twice, perhaps with
  // both values, is refused instead of one being picked.
  if (form.Count("Device_Icon") != 1 || (icon != "12" && icon != "2")) {
    return ErrorPage(ctx, 400, "Bad request",
                     "Device_Icon must be given once: 12 (stop monitoring) or 2 (resume).");
  }
  const bool monitored = icon == "2";
  store::Database::Lease lease = ctx.db.Acquire();
  // A false result is answered as an unknown device, so no separate lookup comes first.
  if (!SetMonitored(lease.conn(), *id, monitored)) {
    return NotFound(ctx, "There is no device " + std::to_string(*id) + ".");
  }
  return Redirect(ctx, "/device/" + std::to_string(*id),
                  monitored ? "Monitoring resumed: the next check includes the device again."
                            : "Monitoring stopped: the device is no longer checked and its "
                              "ports send no mail until you resume.");
}

}  // namespace web::pages
