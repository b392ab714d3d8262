// When a maintenance window is open: one row of tblMaintenance, checked and read into a
// window, and the test whether a moment falls into one of its occurrences.
//
// Each occurrence starts at the wall-clock time of Maint_Start in the window's own zone, on
// every day its repeat names from Maint_Start's day on, and lasts Maint_Minutes of real
// time. So a window at 02:00 in Europe/Berlin opens at 02:00 local time in winter and in
// summer; on the spring day, when 02:00 does not exist, it opens at 03:00 summer time (the
// same instant as 02:00 winter time).
//
// Thread safety: values only; any thread.
#ifndef SHARED_MAINTENANCE_SCHEDULE_H_
#define SHARED_MAINTENANCE_SCHEDULE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/variant.h"
#include "platform/tz/time_zone.h"

namespace shared {

// Maint_Mode values.
constexpr int32_t kMaintMute = 0;  // probed and recorded, no mails
constexpr int32_t kMaintSkip = 1;  // not probed, the status rows left as they are

constexpr int32_t kMaxMaintMinutes = 525'600;

struct MaintenanceRepeat {
  enum Kind { kOnce, kDaily, kWeekly, kMonthly } kind = kOnce;
  uint8_t weekdays = 0;  // weekly: bit 0 Monday ... bit 6 Sunday
  int month_day = 0;     // monthly: 1..31
};

// Parses Maint_Repeat: empty, "daily", "weekly:Mon,Thu" (English three-letter days, any
// letter case), "monthly:15". Nullopt for anything else.
std::optional<MaintenanceRepeat> ParseMaintenanceRepeat(const std::string& text);

// A row as read, every column as its text ("" for Null).
struct MaintenanceRow {
  std::string id, label, group_id, device_id, port_id, start, minutes, repeat, tz, mode;
};

struct MaintenanceWindow {
  int32_t id = 0;
  std::string label;
  // The scope: at most one is not 0; none is every port.
  int32_t group_id = 0, device_id = 0, port_id = 0;
  platform::DateTime start;
  int32_t minutes = 0;
  MaintenanceRepeat repeat;
  std::optional<platform::TimeZone> zone;
  int32_t mode = kMaintMute;
};

// The window of a row, or in `error` the reason it cannot be one ("Maint_TZ
// (Mars/Olympus) is not a known time zone") and, when `field` is given, the column it
// concerns ("Maint_TZ"; "Port_ID" for two scopes).
std::optional<MaintenanceWindow> ReadMaintenanceWindow(const MaintenanceRow& row,
                                                       std::string* error,
                                                       std::string* field = nullptr);

// Whether the window is open at `unix_seconds`.
bool IsMaintenanceOpen(const MaintenanceWindow& w, int64_t unix_seconds);

// The Unix times at which the next `n` occurrences begin that have not ended at
// `unix_seconds` (the one open then first), looking at most 400 days ahead.
std::vector<int64_t> NextMaintenanceStarts(const MaintenanceWindow& w, int64_t unix_seconds,
                                           int n);

// "group 3", "device 5", "port 7" or "every port".
std::string MaintenanceScopeText(const MaintenanceWindow& w);

}  // namespace shared

#endif  // SHARED_MAINTENANCE_SCHEDULE_H_
