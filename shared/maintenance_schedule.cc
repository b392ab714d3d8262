/*
 * Turns the text columns of a maintenance row into a checked window and works out when its
 * occurrences run. Both time queries take the calendar day of the asked moment in the window's
 * zone, walk the days around it, keep those the repeat names and convert day plus time of day back
 * to Unix time. Lengths are added in Unix seconds, so a clock change can move a start but not
 * stretch or shrink an occurrence. The queries dereference the window's zone, so they need a
 * window that the reader has accepted.
 */
#include "shared/maintenance_schedule.h"

#include <array>
#include <cctype>
#include <charconv>

namespace shared {
namespace {

using platform::DateTime;

// The index is both the bit in the weekday mask and the result of Weekday, so the order must stay
// Monday first and the names lower case.
constexpr std::array<const char*, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Accepts a number only if it fills the whole text: "15 " and "+15" are refused, "-15" is read,
// and a value beyond 64 bits fails through the error code.
std::optional<int64_t> WholeNumber(const std::string& text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

// Monday 0 ... Sunday 6; 1970-01-01 was a Thursday.
int Weekday(DateTime day) {
  // Division truncates toward zero, so moments before 1970 are shifted first to round down: second
  // -1 gives day -1, a Wednesday, not day 0.
  const int64_t days = day.seconds() >= 0 ? day.seconds() / 86400 : (day.seconds() - 86399) / 86400;
  return static_cast<int>(((days + 3) % 7 + 7) % 7);
}

// Tells whether the repeat names this calendar day. A single window answers no, as both callers
// handle it before they walk any days.
bool OccursOn(const MaintenanceRepeat& r, DateTime day) {
  switch (r.kind) {
    case MaintenanceRepeat::kOnce:
      return false;
    case MaintenanceRepeat::kDaily:
      return true;
    case MaintenanceRepeat::kWeekly:
      return (r.weekdays >> Weekday(day)) & 1;
    case MaintenanceRepeat::kMonthly:
      // A month without that day simply has no occurrence: day 31 skips April and does not move to
      // 1 May.
      return day.day() == r.month_day;
  }
  return false;
}

}  // namespace

std::optional<MaintenanceRepeat> ParseMaintenanceRepeat(const std::string& text) {
  const std::string t = Lower(text);
  MaintenanceRepeat r;
  if (t.empty()) return r;
  if (t == "daily") {
    r.kind = MaintenanceRepeat::kDaily;
    return r;
  }
  if (t.rfind("weekly:", 0) == 0) {
    r.kind = MaintenanceRepeat::kWeekly;
    const std::string list = t.substr(7);
    size_t pos = 0;
    // The "<=" gives an empty piece its turn, so that "weekly:" and "weekly:mon," are refused.
    // After the last real day, pos is one past the size and the loop ends.
    while (pos <= list.size()) {
      const size_t comma = std::min(list.find(',', pos), list.size());
      const std::string day = list.substr(pos, comma - pos);
      int index = -1;
      for (int i = 0; i < 7; ++i) {
        if (day == kDays[i]) index = i;
      }
      if (index < 0) return std::nullopt;
      // Setting a bit makes a repeated day harmless: "mon,thu,mon" gives 1 + 8 = 9.
      r.weekdays |= static_cast<uint8_t>(1 << index);
      pos = comma + 1;
    }
    return r;
  }
  if (t.rfind("monthly:", 0) == 0) {
    const std::optional<int64_t> day = WholeNumber(t.substr(8));
    if (!day || *day < 1 || *day > 31) return std::nullopt;
    r.kind = MaintenanceRepeat::kMonthly;
    r.month_day = static_cast<int>(*day);
    return r;
  }
  return std::nullopt;
}

std::optional<MaintenanceWindow> ReadMaintenanceWindow(const MaintenanceRow& row,
                                                       std::string* error,
                                                       std::string* field) {
  MaintenanceWindow w;
  auto fail = [&](const std::string& why) {
    *error = why;
    if (field != nullptr) {
      // The column is taken from the first word of the message, so each new message must start
      // with its column name or get a case of its own here.
      const size_t space = why.find(' ');
      *field = why.rfind("more than one", 0) == 0 ? "Port_ID" : why.substr(0, space);
    }
    return std::nullopt;
  };
  const std::optional<int64_t> id = WholeNumber(row.id);
  if (!id) return fail("Maint_ID (" + row.id + ") is not a number");
  w.id = static_cast<int32_t>(*id);
  w.label = row.label;
  int scopes = 0;
  for (auto [text, name, out] : {std::tuple{&row.group_id, "Group_ID", &w.group_id},
                                 std::tuple{&row.device_id, "Device_ID", &w.device_id},
                                 std::tuple{&row.port_id, "Port_ID", &w.port_id}}) {
    if (text->empty()) continue;
    const std::optional<int64_t> v = WholeNumber(*text);
    // The range is checked in 64 bits, before the cast below could cut the value.
    if (!v || *v < INT32_MIN || *v > INT32_MAX) {
      return fail(std::string(name) + " (" + *text + ") is not a number");
    }
    *out = static_cast<int32_t>(*v);
    // Counts filled columns, not values, so a 0 beside another scope is refused too.
    ++scopes;
  }
  if (scopes > 1) return fail("more than one of Group_ID, Device_ID and Port_ID is set");
  if (!DateTime::Parse(row.start, &w.start)) {
    return fail("Maint_Start (" + row.start + ") is not a date and time");
  }
  const std::optional<int64_t> minutes = WholeNumber(row.minutes);
  if (!minutes || *minutes < 1 || *minutes > kMaxMaintMinutes) {
    return fail("Maint_Minutes (" + row.minutes + ") is not between 1 and 525600");
  }
  w.minutes = static_cast<int32_t>(*minutes);
  const std::optional<MaintenanceRepeat> repeat = ParseMaintenanceRepeat(row.repeat);
  if (!repeat) {
    return fail("Maint_Repeat (" + row.repeat +
                ") is not empty, daily, weekly:<days> or monthly:<day>");
  }
  w.repeat = *repeat;
  w.zone = platform::TimeZone::Load(row.tz);
  if (!w.zone) return fail("Maint_TZ (" + row.tz + ") is not a known time zone");
  const std::optional<int64_t> mode = row.mode.empty() ? std::optional<int64_t>(0)
                                                       : WholeNumber(row.mode);
  if (!mode || (*mode != kMaintMute && *mode != kMaintSkip)) {
    return fail("Maint_Mode (" + row.mode + ") is not 0 or 1");
  }
  w.mode = static_cast<int32_t>(*mode);
  return w;
}

bool IsMaintenanceOpen(const MaintenanceWindow& w, int64_t unix_seconds) {
  const int64_t length = static_cast<int64_t>(w.minutes) * 60;
  auto open_from = [&](DateTime begin) {
    const int64_t at = w.zone->ToUnix(begin);
    // The start belongs to the occurrence and the end does not: 60 minutes from 02:00 are over at
    // 03:00:00.
    return at <= unix_seconds && unix_seconds < at + length;
  };
  if (w.repeat.kind == MaintenanceRepeat::kOnce) return open_from(w.start);
  const DateTime today = w.zone->FromUnix(unix_seconds).Date();
  // Seconds since midnight of the start's own day, 84600 for 23:30; added to each day tried.
  const int64_t time_of_day = w.start.seconds() - w.start.Date().seconds();
  // An occurrence that began up to its length ago (and a day more for an offset change).
  const int64_t back = length / 86400 + 2;
  // Later days cannot have begun yet, so the walk ends today. For 4320 minutes, back is 3 + 2 = 5
  // days.
  for (int64_t d = back; d >= 0; --d) {
    const DateTime day = today.AddDays(-d);
    if (day < w.start.Date() || !OccursOn(w.repeat, day)) continue;
    if (open_from(day.AddSeconds(time_of_day))) return true;
  }
  return false;
}

std::vector<int64_t> NextMaintenanceStarts(const MaintenanceWindow& w, int64_t unix_seconds,
                                           int n) {
  std::vector<int64_t> starts;
  const int64_t length = static_cast<int64_t>(w.minutes) * 60;
  auto take = [&](DateTime begin) {
    const int64_t at = w.zone->ToUnix(begin);
    // Keeps an occurrence that is still running. The limit is tested here as well because a single
    // window does not pass through the loop below.
    if (at + length > unix_seconds && static_cast<int>(starts.size()) < n) starts.push_back(at);
  };
  if (w.repeat.kind == MaintenanceRepeat::kOnce) {
    take(w.start);
    return starts;
  }
  const DateTime today = w.zone->FromUnix(unix_seconds).Date();
  const int64_t time_of_day = w.start.seconds() - w.start.Date().seconds();
  // Days go upward, so the starts come out in time order. A window of 60 minutes begins the walk
  // two days back, to find the occurrence open now.
  for (int64_t d = -(length / 86400 + 2); d <= 400 && static_cast<int>(starts.size()) < n; ++d) {
    const DateTime day = today.AddDays(d);
    if (day < w.start.Date() || !OccursOn(w.repeat, day)) continue;
    take(day.AddSeconds(time_of_day));
  }
  return starts;
}

std::string MaintenanceScopeText(const MaintenanceWindow& w) {
  if (w.group_id != 0) return "group " + std::to_string(w.group_id);
  if (w.device_id != 0) return "device " + std::to_string(w.device_id);
  if (w.port_id != 0) return "port " + std::to_string(w.port_id);
  return "every port";
}

}  // namespace shared
