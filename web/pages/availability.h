// Availability from the event table: a port counts as down from a Failure event to the next
// Recovered event of the same port (or to now), and as up otherwise. A window starts in the
// state the port's last Failure or Recovered event before it left.
//
// Only the time a port was monitored counts: from its first check (tblPortStatus
// Port_First_Check) when that is inside the window, nothing for a port never checked. A
// port checked before the database kept that date counts over the whole window.
//
// The computation is pure; ReadAvailabilityEvents reads what it needs with index walks of
// the device's events.
//
// Thread safety: pure functions, and one connection on the caller's thread.
#ifndef WEB_PAGES_AVAILABILITY_H_
#define WEB_PAGES_AVAILABILITY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/base/variant.h"
#include "platform/database/database.h"

namespace web::pages {

struct StateChange {
  int64_t at = 0;  // seconds (DateTime::seconds)
  bool down = false;
};

// One port's history: its state when the window opens and its changes inside it, in order.
struct PortHistory {
  bool down_at_start = false;
  std::vector<StateChange> changes;
};

// [start, end) intervals in which the port was down, clipped to the window.
std::vector<std::pair<int64_t, int64_t>> DownIntervals(const PortHistory& h, int64_t start,
                                                       int64_t end);

struct Availability {
  double percent = 100;  // of the counted part of the window, the port up
  int64_t down_seconds = 0;
  std::vector<bool> slot_down;         // per slot of the window: down at any moment of it
  std::vector<bool> slot_unmonitored;  // per slot: wholly before the counted part
};

// The availability of the union of `intervals` (down when any is down) over [start, end),
// with `slots` equal slots.
Availability Measure(const std::vector<std::pair<int64_t, int64_t>>& intervals, int64_t start,
                     int64_t end, int slots);
// The same, counted over [from, end) only (start <= from < end); the slots still divide
// [start, end), and those wholly before `from` are marked unmonitored.
Availability Measure(const std::vector<std::pair<int64_t, int64_t>>& intervals, int64_t start,
                     int64_t end, int slots, int64_t from);

// Where a port's monitored time begins.
struct MonitoredSince {
  enum class Kind {
    kNever,     // no status row, or never checked: there is nothing to count
    kFrom,      // from its first check, `at`
    kAllAlong,  // checked before the database kept the date: the whole window counts
  };
  Kind kind = Kind::kNever;
  int64_t at = 0;  // seconds (DateTime::seconds), for kFrom
};

// What several ports together count from (a device: any of its ports monitored): the
// earliest of them; kNever when none was ever checked.
MonitoredSince Earliest(const std::vector<MonitoredSince>& ports);

// The start of the counted part of [start, end): `start`, or the first check when that is
// later; nullopt when no moment of the window was monitored.
std::optional<int64_t> CountedFrom(const MonitoredSince& since, int64_t start, int64_t end);

// When each of `port_ids` began to be monitored, from its first status row. A database
// without Port_First_Check reads every checked port as kAllAlong.
std::map<int32_t, MonitoredSince> ReadMonitoredSince(platform::Connection& conn,
                                                     const std::vector<int32_t>& port_ids);

// Adds Port_First_Check to tblPortStatus in a database made before it, on either engine.
// Returns true when it added the column, false when it was there. Raises when the column
// cannot be added (the database read-only, no right to alter the table).
bool EnsurePortFirstCheck(platform::Connection& conn, bool on_server);

// The Failure and Recovered history of each port of device `device_id` over [start, now):
// keyed by Port_ID.
std::map<int32_t, PortHistory> ReadAvailabilityEvents(platform::Connection& conn, int32_t device_id,
                                                      const std::vector<int32_t>& port_ids,
                                                      platform::DateTime start);

}  // namespace web::pages

#endif  // WEB_PAGES_AVAILABILITY_H_
