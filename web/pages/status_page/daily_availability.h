// Availability day by day, for the public pages' bars: each calendar day's share up,
// measured as the device page measures a window (web/pages/availability.h), over the part of
// the day that lies after the event log's first row and before now. A day with no such part
// has no data.
//
// Thread safety: pure functions.
#ifndef WEB_PAGES_STATUS_PAGE_DAILY_AVAILABILITY_H_
#define WEB_PAGES_STATUS_PAGE_DAILY_AVAILABILITY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace web::pages {

inline constexpr int64_t kSecondsPerDay = 86400;

struct DayFigure {
  int64_t start = 0;              // midnight, seconds
  std::optional<double> percent;  // nullopt: no data
};

// `days` days from the midnight `first_day` on; `down` the intervals in which the whole (a
// device: any of its ports) was down; `reach` the oldest event's time (nullopt: no events,
// so no day has data).
std::vector<DayFigure> DailyAvailability(const std::vector<std::pair<int64_t, int64_t>>& down,
                                         int64_t first_day, int days, int64_t now,
                                         std::optional<int64_t> reach);

// The availability over all the days that have data; nullopt when none has.
std::optional<double> OverallAvailability(const std::vector<std::pair<int64_t, int64_t>>& down,
                                          int64_t first_day, int days, int64_t now,
                                          std::optional<int64_t> reach);

// The colour class of a day: "day-100" (green, nothing down), "day-99", "day-97", "day-95"
// (shades towards red), "day-low" (red, below 95 %), "day-none" (grey, no data).
const char* DayClass(std::optional<double> percent);

}  // namespace web::pages

#endif  // WEB_PAGES_STATUS_PAGE_DAILY_AVAILABILITY_H_
