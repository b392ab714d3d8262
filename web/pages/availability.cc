/*
 * Turns Failure and Recovered events into down intervals, and these into a percentage, a number of
 * seconds and flags per slot. ReadAvailabilityEvents supplies a history per port, DownIntervals
 * converts one history, and Measure merges the intervals it is given, from one port or several,
 * before it counts. ReadMonitoredSince, Earliest and CountedFrom work out separately where
 * counting begins, which is the `from` of the longer Measure. Times are whole seconds, intervals
 * are half-open, and nothing is kept between calls.
 */
#include "web/pages/availability.h"

#include <algorithm>

#include "shared/runtime.h"
#include "web/pages/row_values.h"
#include "web/pages/states.h"

namespace web::pages {

using platform::Recordset;
using platform::Variant;

std::vector<std::pair<int64_t, int64_t>> DownIntervals(const PortHistory& h, int64_t start,
                                                       int64_t end) {
  std::vector<std::pair<int64_t, int64_t>> out;
  bool down = h.down_at_start;
  // Has a meaning only while `down` is true: the start of the interval still open. A port already
  // down when the window opens is counted from `start`.
  int64_t since = start;
  for (const StateChange& c : h.changes) {
    const int64_t at = std::clamp(c.at, start, end);
    // Only a real change of state acts. A second failure keeps the time of the first, and a
    // recovery while up is ignored.
    if (c.down && !down) {
      down = true;
      since = at;
    } else if (!c.down && down) {
      down = false;
      // A failure and a recovery in the same second, or both clamped to the same edge, would make
      // an empty interval.
      if (at > since) out.emplace_back(since, at);
    }
  }
  if (down && end > since) out.emplace_back(since, end);
  return out;
}

Availability Measure(const std::vector<std::pair<int64_t, int64_t>>& intervals, int64_t start,
                     int64_t end, int slots) {
  return Measure(intervals, start, end, slots, start);
}

Availability Measure(const std::vector<std::pair<int64_t, int64_t>>& intervals, int64_t start,
                     int64_t end, int slots, int64_t from) {
  Availability a;
  a.slot_down.assign(static_cast<size_t>(std::max(slots, 0)), false);
  a.slot_unmonitored.assign(a.slot_down.size(), false);
  // An empty window keeps the defaults, 100 percent and no seconds down, and never reaches the
  // divisions by its length.
  if (end <= start) return a;
  from = std::clamp(from, start, end);
  for (int s = 0; s < slots; ++s) {
    // The slot's end, as the page labels it: start + window * (s + 1) / slots.
    a.slot_unmonitored[static_cast<size_t>(s)] = start + (end - start) * (s + 1) / slots <= from;
  }
  // Reached when `from` was clamped to `end`: every slot is marked unmonitored by now, and percent
  // stays at its default of 100 although no time was counted.
  if (end <= from) return a;
  std::vector<std::pair<int64_t, int64_t>> sorted = intervals;
  std::sort(sorted.begin(), sorted.end());
  // The union, so that two ports down at once count once.
  std::vector<std::pair<int64_t, int64_t>> merged;
  // In order of start, an interval can overlap or touch only the last merged one, so one pass is
  // enough. Clipping the starts to `from` does not disturb that order.
  for (const auto& iv : sorted) {
    const int64_t b = std::max(iv.first, from), e = std::min(iv.second, end);
    if (e <= b) continue;
    if (!merged.empty() && b <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, e);
    } else {
      merged.emplace_back(b, e);
    }
  }
  // Slots divide the whole window, not just the counted part, so that both slot vectors use the
  // same index. The max avoids a division by zero when no slots are wanted.
  const double slot_len = static_cast<double>(end - start) / std::max(slots, 1);
  for (const auto& [b, e] : merged) {
    a.down_seconds += e - b;
    if (slots <= 0) continue;
    // With a window of 0 to 100 and 10 slots, [15, 30) gives first 1 and last 2: slot 3 begins at
    // 30, which is no longer down.
    const int first = static_cast<int>((b - start) / slot_len);
    // The slot of the interval's last moment, e - 1.
    const int last = static_cast<int>((e - 1 - start) / slot_len);
    for (int s = std::max(first, 0); s <= std::min(last, slots - 1); ++s) {
      a.slot_down[static_cast<size_t>(s)] = true;
    }
  }
  // Relative to the counted part: a window of 0 to 100 counted from 50 with 20 s down gives 60,
  // not 80.
  a.percent =
      100.0 * static_cast<double>((end - from) - a.down_seconds) / static_cast<double>(end - from);
  return a;
}

MonitoredSince Earliest(const std::vector<MonitoredSince>& ports) {
  MonitoredSince out;
  for (const MonitoredSince& p : ports) {
    // No date can be earlier than the whole window, so the remaining ports need no look.
    if (p.kind == MonitoredSince::Kind::kAllAlong) return p;
    if (p.kind == MonitoredSince::Kind::kFrom &&
        (out.kind == MonitoredSince::Kind::kNever || p.at < out.at)) {
      out = p;
    }
  }
  return out;
}

std::optional<int64_t> CountedFrom(const MonitoredSince& since, int64_t start, int64_t end) {
  switch (since.kind) {
    case MonitoredSince::Kind::kNever:
      return std::nullopt;
    case MonitoredSince::Kind::kAllAlong:
      return start < end ? std::optional<int64_t>(start) : std::nullopt;
    case MonitoredSince::Kind::kFrom:
      break;
  }
  const int64_t from = std::max(start, since.at);
  // A first check exactly at `end` leaves nothing to count, since the window excludes its end.
  if (from >= end) return std::nullopt;
  return from;
}

std::map<int32_t, MonitoredSince> ReadMonitoredSince(platform::Connection& conn,
                                                     const std::vector<int32_t>& port_ids) {
  std::map<int32_t, MonitoredSince> out;
  if (port_ids.empty()) return out;
  // Gives each port its kNever entry, which stays when the port has no status row.
  for (int32_t id : port_ids) out[id];
  // Selecting a literal NULL when the column is absent keeps the date at index 2, so one loop
  // serves both layouts.
  const bool kept = conn.HasColumn("tblPortStatus", "Port_First_Check");
  std::string sql = std::string("SELECT Port_ID, Port_Status, ") +
                    (kept ? "Port_First_Check" : "NULL") + " FROM tblPortStatus WHERE Port_ID IN (";
  std::vector<Variant> params;
  for (int32_t id : port_ids) {
    sql += params.empty() ? "?" : ", ?";
    params.emplace_back(id);
  }
  sql += ") ORDER BY rowid";
  Recordset rs;
  rs.Open(sql, conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly, params);
  std::map<int32_t, bool> seen;  // the first status row of a port is the one the monitor updates
  for (; !rs.Eof(); rs.MoveNext()) {
    const int32_t id = LongAt(rs, 0);
    if (seen[id]) continue;
    seen[id] = true;
    const std::string status = TextAt(rs, 1);
    const std::optional<platform::DateTime> first = AsDate(rs.Field(2));
    MonitoredSince& m = out[id];
    if (first) {
      m = {MonitoredSince::Kind::kFrom, first->seconds()};
    } else if (!status.empty() && status != kNotCheckedStatus) {
      // A status other than empty or not checked proves that a check took place, though its date
      // is unknown.
      m.kind = MonitoredSince::Kind::kAllAlong;
    }
  }
  return out;
}

bool EnsurePortFirstCheck(platform::Connection& conn, bool on_server) {
  if (conn.HasColumn("tblPortStatus", "Port_First_Check")) return false;
  conn.Execute(std::string("ALTER TABLE tblPortStatus ADD COLUMN Port_First_Check ") +
               (on_server ? "timestamp(0) without time zone" : "DATETIME"));
  return true;
}

std::map<int32_t, PortHistory> ReadAvailabilityEvents(platform::Connection& conn, int32_t device_id,
                                                      const std::vector<int32_t>& port_ids,
                                                      platform::DateTime start) {
  std::map<int32_t, PortHistory> out;
  // A port without events still gets an entry: up at the start, no changes. The keys also decide
  // below which events are taken.
  for (int32_t id : port_ids) out[id];
  const Variant failure(shared::kEventFailure), recovered(shared::kEventRecovered);
  // The state each port was in when the window opens.
  for (int32_t id : port_ids) {
    Recordset rs;
    // Event_ID settles events of the same second. The strict < here and the >= in the second query
    // put an event on the edge into the window, never into both.
    rs.Open(
        "SELECT Event_Type FROM tblEventLog WHERE Device_ID = ? AND Event_Date < ? AND "
        "Port_ID = ? AND Event_Type IN (?, ?) ORDER BY Event_Date DESC, Event_ID DESC LIMIT 1",
        conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
        {Variant(device_id), Variant(start), Variant(id), failure, recovered});
    if (!rs.Eof()) out[id].down_at_start = TextAt(rs, 0) == shared::kEventFailure;
  }
  Recordset rs;
  rs.Open(
      "SELECT Port_ID, Event_Type, Event_Date FROM tblEventLog WHERE Device_ID = ? AND "
      "Event_Date >= ? AND Event_Type IN (?, ?) ORDER BY Event_Date, Event_ID",
      conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
      {Variant(device_id), Variant(start), failure, recovered});
  for (; !rs.Eof(); rs.MoveNext()) {
    const auto it = out.find(LongAt(rs, 0));
    const std::optional<platform::DateTime> at = AsDate(rs.Field(2));
    // The query covers the whole device, so events of ports that were not asked for are dropped
    // here, as are those without a readable date.
    if (it == out.end() || !at) continue;
    it->second.changes.push_back({at->seconds(), TextAt(rs, 1) == shared::kEventFailure});
  }
  return out;
}

}  // namespace web::pages
