/*
 * Cuts a run of days into windows for Measure, once per day for the bar cells and once as a whole
 * for the total. Both functions clip to the log's reach and to now, so the total covers the same
 * time as the cells. DayClass then picks a cell's class, testing from the highest bound down.
 */
#include "web/pages/status_page/daily_availability.h"

#include <algorithm>

#include "web/pages/availability.h"

namespace web::pages {

std::vector<DayFigure> DailyAvailability(const std::vector<std::pair<int64_t, int64_t>>& down,
                                         int64_t first_day, int days, int64_t now,
                                         std::optional<int64_t> reach) {
  std::vector<DayFigure> out;
  for (int i = 0; i < days; ++i) {
    DayFigure f;
    f.start = first_day + kSecondsPerDay * i;
    if (reach) {
      // With reach at noon of the first day, that day is measured over its last 12 hours. For a
      // day after now, e is not past b and percent stays empty.
      const int64_t b = std::max(f.start, *reach);
      const int64_t e = std::min(f.start + kSecondsPerDay, now);
      if (e > b) f.percent = Measure(down, b, e, 0).percent;
    }
    out.push_back(f);
  }
  return out;
}

std::optional<double> OverallAvailability(const std::vector<std::pair<int64_t, int64_t>>& down,
                                          int64_t first_day, int days, int64_t now,
                                          std::optional<int64_t> reach) {
  if (!reach) return std::nullopt;
  const int64_t b = std::max(first_day, *reach);
  const int64_t e = std::min(first_day + kSecondsPerDay * days, now);
  if (e <= b) return std::nullopt;
  return Measure(down, b, e, 0).percent;
}

const char* DayClass(std::optional<double> percent) {
  if (!percent) return "day-none";
  if (*percent >= 100) return "day-100";
  if (*percent >= 99) return "day-99";
  if (*percent >= 97) return "day-97";
  if (*percent >= 95) return "day-95";
  return "day-low";
}

}  // namespace web::pages
