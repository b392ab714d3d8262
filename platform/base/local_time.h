// Local dates and times, as the database stores them, placed on the time line: Unix seconds
// and the offset from UTC in the system's time zone (TZ, else /etc/localtime), for what other
// programs read (Prometheus timestamps, ISO 8601 dates with their offset).
//
// A local time names no instant by itself twice a year: in the hour the clocks skip it names
// none, and in the hour they repeat it names two. Such a time is placed as mktime(3) places
// it with tm_isdst = -1 (glibc reads a skipped time with the offset in force before the
// change, and a repeated time as the second of its two instants, in standard time).
//
// LocalZone remembers the offset of every local hour it has been asked about, because a page
// of thousands of ports converts dates that mostly fall into a few hours, and mktime costs
// about a microsecond each. An hour in which the offset changes is never remembered.
//
// Thread safety: a LocalZone belongs to one thread (one request); make one per request. The
// free functions may be called from any thread.
#ifndef PLATFORM_BASE_LOCAL_TIME_H_
#define PLATFORM_BASE_LOCAL_TIME_H_

#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/base/variant.h"

namespace platform {

// The offset from UTC in seconds in force at `local` (east positive: 3600 for CET).
int32_t UtcOffsetAt(DateTime local);

class LocalZone {
 public:
  // UtcOffsetAt, remembered per local hour.
  int32_t OffsetAt(DateTime local);
  // Seconds since 1970-01-01 00:00:00 UTC.
  int64_t ToUnix(DateTime local) { return local.seconds() - OffsetAt(local); }
  // RFC 3339 / ISO 8601 with the offset: "2026-01-05T09:00:00+01:00".
  std::string ToIso8601(DateTime local);

 private:
  static constexpr int32_t kChanging = INT32_MIN;  // the offset changes within the hour
  std::unordered_map<int64_t, int32_t> by_hour_;
};

}  // namespace platform

#endif  // PLATFORM_BASE_LOCAL_TIME_H_
