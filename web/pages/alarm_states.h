// What the monitor holds back for a port, as its tables say: in an open maintenance
// window (as the last check found the windows: tblMaintenance.Maint_Open), acknowledged
// (a tblPortAck row), flapping (tblPortFlap.Flap_State). A database without those tables
// has none.
//
// Thread safety: one connection, one thread.
#ifndef WEB_PAGES_ALARM_STATES_H_
#define WEB_PAGES_ALARM_STATES_H_

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/database/database.h"
#include "web/pages/status_queries.h"

namespace web::pages {

struct AlarmStates {
  std::unordered_set<int32_t> in_maintenance, acknowledged, flapping;
  // Who acknowledged, when, and what they wrote: "ana (2026-01-05 09:00:00): on it".
  std::unordered_map<int32_t, std::string> ack_notes;
  bool empty() const { return in_maintenance.empty() && acknowledged.empty() && flapping.empty(); }
};

// Raises on a database error.
AlarmStates ReadAlarmStates(platform::Connection& conn);

// The words of what the monitor holds back for the port, as the pages add them to its state:
// "in maintenance", "acknowledged" (with its note when `with_note`), "flapping", joined by
// " · "; empty for none.
std::string HeldWords(const PortRow& p, bool with_note = false);
// `more` with the held words added after a " · ".
std::string WithHeldWords(std::string more, const PortRow& p, bool with_note = false);

}  // namespace web::pages

#endif  // WEB_PAGES_ALARM_STATES_H_
