/*
 * Reads the system's monotonic and wall clocks and converts them to the units and types of the
 * Clock interface.
 */
#include "platform/base/clock.h"

#include <time.h>

namespace platform {

int64_t SystemClock::NowMs() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

DateTime SystemClock::LocalNow() const {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  // tm counts years from 1900 and months from 0; a leap second, 60, is folded into 59.
  return DateTime::FromParts(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                             local.tm_min, local.tm_sec == 60 ? 59 : local.tm_sec);
}

SystemClock* SystemClock::Get() {
  static SystemClock clock;
  return &clock;
}

}  // namespace platform
