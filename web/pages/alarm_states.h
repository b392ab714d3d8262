// What the monitor holds back for a port, as its tables say: in an open maintenance
// window (as the last check found the windows: tblMaintenance.Maint_Open), acknowledged
// (a tblPortAck row), flapping (tblPortFlap.Flap_State). A database without those tables
// has none.
//
// Thread safety: one connection, one thread.
#ifndef WEB_PAGES_ALARM_STATES_H_
#define WEB_PAGES_ALARM_STATES_H_

#include <cstdint>
#include <unordered_set>

#include "platform/database/database.h"

namespace web::pages {

struct AlarmStates {
  std::unordered_set<int32_t> in_maintenance, acknowledged, flapping;
  bool empty() const { return in_maintenance.empty() && acknowledged.empty() && flapping.empty(); }
};

// Raises on a database error.
AlarmStates ReadAlarmStates(platform::Connection& conn);

}  // namespace web::pages

#endif  // WEB_PAGES_ALARM_STATES_H_
