/*
 * Derives UTC offsets from mktime and formats local times with them. LocalZone asks mktime about
 * both ends of an hour once, then answers from its map while the offset is constant there.
 */
#include "platform/base/local_time.h"

#include <time.h>

#include <cstdio>

namespace platform {

int32_t UtcOffsetAt(DateTime local) {
  tm parts{};
  parts.tm_year = local.year() - 1900;
  parts.tm_mon = local.month() - 1;
  parts.tm_mday = local.day();
  parts.tm_hour = local.hour();
  parts.tm_min = local.minute();
  parts.tm_sec = local.second();
  // Negative leaves it to mktime to decide whether summer time applies.
  parts.tm_isdst = -1;
  // With a 64-bit time_t every year a DateTime holds is in range, so mktime does not fail.
  const time_t unix_seconds = mktime(&parts);
  // local.seconds() counts the local fields as if they were UTC: 09:00 local at 08:00 UTC gives
  // 3600.
  return static_cast<int32_t>(local.seconds() - static_cast<int64_t>(unix_seconds));
}

int32_t LocalZone::OffsetAt(DateTime local) {
  const int64_t s = local.seconds();
  // Division truncates toward zero: -1 / 3600 is 0, and the negative remainder corrects it to hour
  // -1.
  const int64_t hour = s / 3600 - (s % 3600 < 0 ? 1 : 0);  // rounded down, before 1970 too
  const auto it = by_hour_.find(hour);
  if (it != by_hour_.end() && it->second != kChanging) return it->second;
  if (it != by_hour_.end()) return UtcOffsetAt(local);
  const int32_t first = UtcOffsetAt(DateTime::FromSeconds(hour * 3600));
  const int32_t last = UtcOffsetAt(DateTime::FromSeconds(hour * 3600 + 3599));
  // Storing kChanging spares later calls the two probes; they go straight to UtcOffsetAt.
  by_hour_.emplace(hour, first == last ? first : kChanging);
  return first == last ? first : UtcOffsetAt(local);
}

std::string LocalZone::ToIso8601(DateTime local) {
  const int32_t offset = OffsetAt(local);
  // The sign is printed separately, so -12600 becomes 210 minutes and "-03:30".
  const int32_t minutes = (offset < 0 ? -offset : offset) / 60;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", local.year(),
                local.month(), local.day(), local.hour(), local.minute(), local.second(),
                offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return buf;
}

}  // namespace platform
