/*
 * Reads maintenance windows from the database and takes their time out of an availability figure.
 * ReadMaintenanceRows fetches the rows as text, ReadMaintenanceIntervals expands them into
 * occurrences for each port, and MeasureOutside subtracts such intervals from the down time before
 * measuring. The expanded intervals may overlap or run past the period; MeasureOutside sorts,
 * clips and merges them itself, so callers need not.
 */
#include "web/pages/maintenance_time.h"

#include <algorithm>
#include <optional>
#include <string>

#include "platform/tz/time_zone.h"
#include "shared/maintenance_schedule.h"

namespace web::pages {
namespace {

using platform::Variant;

// The union of `intervals` clipped to [start, end), sorted.
Intervals Union(Intervals intervals, int64_t start, int64_t end) {
  // Sorted by start, an interval can only meet the last merged one, so a single pass is enough.
  std::sort(intervals.begin(), intervals.end());
  Intervals merged;
  for (const auto& iv : intervals) {
    const int64_t b = std::max(iv.first, start), e = std::min(iv.second, end);
    // Drops what clipping has emptied: [-500, 0) within [0, 1000) becomes b = 0, e = 0.
    if (e <= b) continue;
    // Touching intervals are joined as well as overlapping ones. [0, 300) and [200, 500) become
    // [0, 500), so the shared 100 s count once.
    if (!merged.empty() && b <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, e);
    } else {
      merged.emplace_back(b, e);
    }
  }
  return merged;
}

// Dates take the database's text form, and a double is cut to its whole part so that a number
// column reads as "12" without decimals.
std::string Text(const Variant& v) {
  if (v.type() == Variant::Type::kDate) return v.ToDate().ToDbText();
  if (v.type() == Variant::Type::kDouble) return std::to_string(static_cast<int64_t>(v.ToDouble()));
  return v.ToTextOrEmpty();
}

}  // namespace

std::vector<shared::MaintenanceRow> ReadMaintenanceRows(platform::Connection& conn,
                                                        std::optional<int32_t> id) {
  std::vector<shared::MaintenanceRow> rows;
  // Checked first because the SELECT would fail on a database without the table.
  if (!conn.HasColumn("tblMaintenance", "Maint_ID")) return rows;
  platform::Recordset rs;
  rs.Open(std::string("SELECT Maint_ID, Maint_Label, Group_ID, Device_ID, Port_ID, Maint_Start,"
                      " Maint_Minutes, Maint_Repeat, Maint_TZ, Maint_Mode FROM tblMaintenance") +
              (id ? " WHERE Maint_ID = ?" : "") + " ORDER BY Maint_ID",
          conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
          id ? std::vector<platform::Variant>{platform::Variant(*id)}
             : std::vector<platform::Variant>{});
  for (; !rs.Eof(); rs.MoveNext()) {
    shared::MaintenanceRow r;
    // These pointers follow the order of the SELECT list, and the loop below relies on there being
    // ten of both.
    std::string* const fields[] = {&r.id,    &r.label,   &r.group_id, &r.device_id, &r.port_id,
                                   &r.start, &r.minutes, &r.repeat,   &r.tz,        &r.mode};
    for (int32_t i = 0; i < 10; ++i) *fields[i] = Text(rs.Field(i));
    rows.push_back(std::move(r));
  }
  return rows;
}

std::map<int32_t, Intervals> ReadMaintenanceIntervals(platform::Connection& conn, int32_t group_id,
                                                      int32_t device_id,
                                                      const std::vector<int32_t>& port_ids,
                                                      int64_t start, int64_t end) {
  std::map<int32_t, Intervals> out;
  if (port_ids.empty() || !conn.HasColumn("tblMaintenance", "Maint_ID")) return out;
  const std::optional<platform::TimeZone> here = platform::TimeZone::Load("");
  // The period arrives in local seconds but the schedule works in Unix time, so both ends are
  // converted here and each occurrence is converted back below.
  const int64_t start_unix = here->ToUnix(platform::DateTime::FromSeconds(start));
  const int64_t end_unix = here->ToUnix(platform::DateTime::FromSeconds(end));
  for (const shared::MaintenanceRow& r : ReadMaintenanceRows(conn)) {
    std::string error;
    const std::optional<shared::MaintenanceWindow> w = shared::ReadMaintenanceWindow(r, &error);
    if (!w) continue;
    // A group or device of 0 in the window matches any; a value other than 0 must be equal.
    if ((w->group_id != 0 && w->group_id != group_id) ||
        (w->device_id != 0 && w->device_id != device_id)) {
      continue;
    }
    Intervals occurrences;
    const int64_t length = static_cast<int64_t>(w->minutes) * 60;
    for (int64_t at : shared::NextMaintenanceStarts(*w, start_unix, 400)) {
      // Relies on the starts coming in ascending order: the first at or past the end finishes the
      // window.
      if (at >= end_unix) break;
      // The length is added in Unix time before converting, so an occurrence across a clock change
      // keeps its true duration.
      occurrences.emplace_back(here->FromUnix(at).seconds(), here->FromUnix(at + length).seconds());
    }
    if (occurrences.empty()) continue;
    for (int32_t port : port_ids) {
      if (w->port_id != 0 && w->port_id != port) continue;
      // The map entry is created only here, after a match with at least one occurrence, which
      // keeps ports without maintenance absent.
      Intervals& mine = out[port];
      mine.insert(mine.end(), occurrences.begin(), occurrences.end());
    }
  }
  return out;
}

// Cuts the maintenance out of each down interval and measures what remains. Down [400, 600) with
// maintenance [0, 500) leaves [500, 600): 100 s down of 500 counted, so 80 percent.
OutsideMaintenance MeasureOutside(const Intervals& down, const Intervals& maintenance,
                                  int64_t start, int64_t end, int slots) {
  const Intervals maint = Union(maintenance, start, end);
  // The down time outside maintenance.
  Intervals outside;
  for (const auto& [b0, e0] : Union(down, start, end)) {
    // `b` is where the part not yet handled begins. For down [100, 900) and maintenance [0, 200),
    // [400, 600), [800, 1000) it moves to 200, 600 and 1000, leaving [200, 400) and [600, 800).
    int64_t b = b0;
    for (const auto& [mb, me] : maint) {
      if (me <= b || mb >= e0) continue;
      if (mb > b) outside.emplace_back(b, mb);
      b = std::max(b, me);
    }
    if (b < e0) outside.emplace_back(b, e0);
  }
  OutsideMaintenance o;
  o.availability = Measure(outside, start, end, slots);
  for (const auto& [b, e] : maint) o.maintenance_seconds += e - b;
  const int64_t counted = (end - start) - o.maintenance_seconds;
  // Replaces the percent from Measure, which was given the whole period. With nothing left to
  // count the result is 100, which also avoids dividing by zero.
  o.availability.percent =
      counted > 0 ? 100.0 * static_cast<double>(counted - o.availability.down_seconds) /
                        static_cast<double>(counted)
                  : 100.0;
  return o;
}

}  // namespace web::pages
