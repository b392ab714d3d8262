// The process's time zone set for a test: TZ (a POSIX rule such as
// "CET-1CEST,M3.5.0,M10.5.0/3" needs no zone database) for the life of the object, and what
// was there before put back afterwards.
//
// Thread safety: setenv is not; make one on the test's thread while no other thread runs.
#ifndef TESTS_SUPPORT_SCOPED_TIME_ZONE_H_
#define TESTS_SUPPORT_SCOPED_TIME_ZONE_H_

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace wctest {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace wctest

#endif  // TESTS_SUPPORT_SCOPED_TIME_ZONE_H_
