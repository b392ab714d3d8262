// Availability from the event table: a port counts as down from a Failure event to the next
// Recovered event of the same port (or to now), and as up otherwise. A window starts in the
// state the port's last Failure or Recovered event before it left.
//
// The computation is pure; ReadAvailabilityEvents reads what it needs with index walks of
// the device's events.
//
// Thread safety: pure functions, and one connection on the caller's thread.
#ifndef WEB_PAGES_AVAILABILITY_H_
#define WEB_PAGES_AVAILABILITY_H_

#include <cstdint>
#include <map>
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
  double percent = 100;  // of the window, the port up
  int64_t down_seconds = 0;
  std::vector<bool> slot_down;  // per slot of the window: down at any moment of it
};

// The availability of the union of `intervals` (down when any is down) over [start, end),
// with `slots` equal slots.
Availability Measure(const std::vector<std::pair<int64_t, int64_t>>& intervals, int64_t start,
                     int64_t end, int slots);

// The Failure and Recovered history of each port of device `device_id` over [start, now):
// keyed by Port_ID.
std::map<int32_t, PortHistory> ReadAvailabilityEvents(platform::Connection& conn, int32_t device_id,
                                                      const std::vector<int32_t>& port_ids,
                                                      platform::DateTime start);

}  // namespace web::pages

#endif  // WEB_PAGES_AVAILABILITY_H_
