// Calendar dates in UTC for instants given as Unix seconds: how certificate ends are shown
// ("2027-01-08") and how many days away they are.
//
// Thread safety: pure functions.
#ifndef PLATFORM_BASE_UTC_DATE_H_
#define PLATFORM_BASE_UTC_DATE_H_

#include <cstdint>
#include <string>

namespace platform {

// "2027-01-08" for a time in seconds since 1970, UTC.
std::string UtcDate(int64_t seconds);
// Whole calendar days (UTC) from `now` to `then`, negative when `then` has passed.
int64_t DaysBetween(int64_t now, int64_t then);

}  // namespace platform

#endif  // PLATFORM_BASE_UTC_DATE_H_
