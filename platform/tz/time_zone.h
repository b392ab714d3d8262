// A named time zone of the system's zone database (tzdata under /usr/share/zoneinfo, read
// through cctz), for what is planned in a zone's own wall-clock time: a window that opens
// at 02:00 in Europe/Berlin opens at 02:00 local time in summer and in winter.
//
// A local time names no instant by itself twice a year. In the hour the clocks skip, it is
// placed with the offset in force before the change (02:30 on the spring day reads as 03:30
// summer time); in the hour they repeat, it is the first of its two instants.
//
// Thread safety: a loaded zone is immutable and may be used from any thread.
#ifndef PLATFORM_TZ_TIME_ZONE_H_
#define PLATFORM_TZ_TIME_ZONE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/variant.h"

namespace platform {

class TimeZone {
 public:
  // The zone of an IANA name ("Europe/Berlin", "UTC"); an empty name is the host's own
  // (TZ, else /etc/localtime). Nullopt for a name the database does not know, and for a
  // name that is not a plain zone name (an absolute path, "..").
  static std::optional<TimeZone> Load(const std::string& name);

  // Seconds since 1970-01-01 00:00:00 UTC of a wall-clock time of this zone.
  int64_t ToUnix(DateTime local) const;
  // The wall-clock time of this zone at a Unix time.
  DateTime FromUnix(int64_t unix_seconds) const;
  // The abbreviation in force at a wall-clock time of this zone ("CET", "CEST"; zones
  // without one give their offset, "+03"), placed as ToUnix places it.
  std::string AbbreviationAt(DateTime local) const;
  // The IANA name ("Europe/Berlin"). The host's own zone is named by the TZ variable, else
  // by the target of /etc/localtime below zoneinfo/, else "localtime".
  std::string Name() const;

  ~TimeZone();
  TimeZone(const TimeZone&);
  TimeZone& operator=(const TimeZone&);

 private:
  struct Impl;
  explicit TimeZone(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace platform

#endif  // PLATFORM_TZ_TIME_ZONE_H_
