// The event table ("/events"): newest first, filtered by type, device and date range, a
// page at a time; each page is one walk of an index however large the table is.
#include "web/pages/events_page.h"

#include <charconv>
#include <unordered_map>

#include "web/http/url.h"
#include "web/pages/event_queries.h"
#include "web/pages/find.h"
#include "web/pages/form_check.h"
#include "web/pages/states.h"
#include "web/pages/status_queries.h"
#include "web/pages/zoned_dates.h"
#include "web/view/format.h"

namespace web::pages {
namespace {

using platform::DateTime;
using view::Data;

constexpr int kPageRows = 50;
// The first page follows the log: its rows are fetched again this often by the page's script.
constexpr int kRefreshSeconds = 5;
// Past this many devices the filter takes a Device_ID instead of offering a list.
constexpr size_t kMaxDeviceChoices = 2000;

const char* TypeClass(const std::string& type) {
  if (type == "Failure") return "st-down";
  if (type == "Recovered") return "st-recovered";
  if (type == "Unreachable") return "st-unreachable";
  if (type == "Warning" || type == "SMTP Error") return "st-warn";
  return "st-grey";
}

std::optional<int64_t> EventId(const std::string& text) {
  // Eighteen digits always fit in an int64_t, so a longer text is turned away before it is parsed.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number of at least 1: "12x", "0" and "-5" give nullopt, and the page
  // then opens as if no id had been passed.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < 1) return std::nullopt;
  return v;
}

}  // namespace

http::Response EventsPage(PageContext& ctx) {
  const http::Params& q = ctx.request.query;
  FormCheck check(q);
  EventFilter filter;
  filter.type = check.Line("Event_Type", 64, FormCheck::Need::kOptional, false);
  filter.device = check.Number("Device_ID", 1, INT32_MAX, FormCheck::Need::kOptional, false);
  filter.text =
      TrimFindText(check.Line("q", kMaxFindText, FormCheck::Need::kOptional, false));
  for (const char* name : {"from", "to"}) {
    const std::string text = check.Line(name, 10, FormCheck::Need::kOptional, false);
    if (text.empty()) continue;
    DateTime d;
    // Four-digit years only: dates are compared as text on SQLite, and PostgreSQL has no
    // year 0 (it refused the whole query, which read as an unusable database).
    if (!DateTime::Parse(text, &d) || d.year() < 1000) {
      check.Refuse(name, "A date as YYYY-MM-DD, from 1000-01-01 to 9999-12-31.");
      continue;
    }
    if (std::string(name) == "from") {
      filter.from = d.Date();
    } else if (d.year() < 9999 || d.month() < 12 || d.day() < 31) {
      filter.until = d.Date().AddDays(1);  // the whole of the last day
    }
  }
  if (!check.malformed().empty()) {
    return ErrorPage(ctx, 400, "Bad request",
                     "The filter cannot be read: " + check.malformed() + ".");
  }
  const std::optional<int64_t> before = EventId(q.Get("before"));
  const std::optional<int64_t> after = EventId(q.Get("after"));

  store::Database::Lease lease = ctx.db.Acquire();
  EventPage page;
  if (check.ok()) page = ReadEventPage(lease.conn(), filter, before, after, kPageRows);
  const std::vector<DeviceName> devices = ReadDeviceNames(lease.conn());

  Data d = Data();
  d.Set("f", check.Fields());
  Data types = Data::List();
  for (const std::string& t : EventTypes()) {
    Data o;
    o.Set("value", t);
    o.Set("selected", t == filter.type);
    types.Push(std::move(o));
  }
  d.Set("types", std::move(types));
  d.Set("device_list", devices.size() <= kMaxDeviceChoices);
  Data device_choices = Data::List();
  std::unordered_map<int32_t, std::string> names;
  for (const DeviceName& n : devices) {
    names.emplace(n.id, n.display);
    if (devices.size() > kMaxDeviceChoices) continue;
    Data o;
    o.SetNumber("value", n.id);
    o.Set("label", n.display);
    o.Set("selected", filter.device && *filter.device == n.id);
    device_choices.Push(std::move(o));
  }
  d.Set("devices", std::move(device_choices));

  const ZonedDates zone;
  d.Set("zone", zone.Name());
  Data rows = Data::List();
  for (const EventRow& e : page.rows) {
    Data r;
    r.Set("date", e.date ? zone.Format(*e.date) : std::string());
    r.Set("type", e.type);
    r.Set("cls", TypeClass(e.type));
    r.Set("text", e.text);
    if (e.device_id > 0) {
      r.SetNumber("device_id", e.device_id);
      const auto it = names.find(e.device_id);
      r.Set("device", it != names.end() ? it->second : "device " + std::to_string(e.device_id));
    }
    rows.Push(std::move(r));
  }
  d.Set("has_rows", rows.size() > 0);
  d.Set("rows", std::move(rows));

  // The links keep the filter and move the start.
  std::string base = "/events?";
  for (const char* name : {"q", "Event_Type", "Device_ID", "from", "to"}) {
    const std::string v = q.Get(name);
    if (!v.empty()) base += std::string(name) + "=" + http::QueryEscape(v) + "&";
  }
  // A text search that read its window without filling the page goes on from where it
  // stopped; other pages go on from their last row.
  const bool searched_newer = after.has_value() && page.searched_to.has_value();
  const bool searched_older = !after.has_value() && page.searched_to.has_value();
  if (page.has_older && (searched_older || !page.rows.empty())) {
    d.Set("older", base + "before=" +
                       std::to_string(searched_older ? *page.searched_to : page.rows.back().id));
  }
  if (page.has_newer && (searched_newer || !page.rows.empty())) {
    d.Set("newer", base + "after=" +
                       std::to_string(searched_newer ? *page.searched_to : page.rows.front().id));
    d.Set("newest", base.substr(0, base.size() - 1));
  }
  if (page.searched_to) {
    d.Set("searched", view::FormatCount(kSearchWindow) + " events searched" +
                          (page.searched_to_date
                               ? std::string(searched_newer ? " up to " : " back to ") +
                                     view::FormatDate(*page.searched_to_date)
                               : std::string()));
  }
  d.Set("q", filter.text);
  d.Set("filtered", !filter.type.empty() || filter.device || filter.from || filter.until ||
                        !filter.text.empty());
  // Only the first page follows the log; a page further back stays as it was read.
  const bool first_page = !before && !after;
  return RenderPage(ctx, check.ok() ? 200 : 422, "Events", Nav::kEvents, "events", std::move(d),
                    first_page && check.ok() ? kRefreshSeconds : 0);
}

}  // namespace web::pages
