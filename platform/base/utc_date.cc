#include "platform/base/utc_date.h"

#include <ctime>

namespace platform {

std::string UtcDate(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm parts{};
  gmtime_r(&t, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

int64_t DaysBetween(int64_t now, int64_t then) {
  // Floor division, so that an instant before 1970 falls on its own day.
  auto day = [](int64_t s) { return s >= 0 ? s / 86400 : -((-s + 86399) / 86400); };
  return day(then) - day(now);
}

}  // namespace platform
