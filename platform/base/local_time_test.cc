#include "platform/base/local_time.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_time_zone.h"

namespace platform {
namespace {

constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kNewfoundland = "NST3:30NDT,M3.2.0,M11.1.0";

DateTime At(const char* text) {
  DateTime d;
  EXPECT_TRUE(DateTime::Parse(text, &d)) << text;
  return d;
}

TEST(LocalZoneTest, PlacesLocalTimesOnTheTimeLine) {
  struct Case {
    const char* tz;
    const char* local;
    int64_t unix_seconds;
    const char* iso;
  } cases[] = {
      {"UTC0", "2026-01-05 09:00:00", 1767603600, "2026-01-05T09:00:00+00:00"},
      {kBerlin, "2026-01-05 09:00:00", 1767600000, "2026-01-05T09:00:00+01:00"},
      {kBerlin, "2026-07-01 12:00:00", 1782900000, "2026-07-01T12:00:00+02:00"},
      // The last second before the clocks go forward, and the first after.
      {kBerlin, "2026-03-29 01:59:59", 1774745999, "2026-03-29T01:59:59+01:00"},
      {kBerlin, "2026-03-29 03:00:00", 1774746000, "2026-03-29T03:00:00+02:00"},
      // Once the clocks have gone back, the winter offset again.
      {kBerlin, "2026-10-25 03:00:00", 1792893600, "2026-10-25T03:00:00+01:00"},
      {kNewfoundland, "2026-01-05 09:00:00", 1767616200, "2026-01-05T09:00:00-03:30"},
      {kBerlin, "1969-12-31 23:00:00", -7200, "1969-12-31T23:00:00+01:00"},
  };
  for (const Case& c : cases) {
    const wctest::ScopedTimeZone tz(c.tz);
    LocalZone zone;
    EXPECT_EQ(zone.ToUnix(At(c.local)), c.unix_seconds) << c.tz << " " << c.local;
    EXPECT_EQ(zone.ToIso8601(At(c.local)), c.iso) << c.tz << " " << c.local;
    EXPECT_EQ(UtcOffsetAt(At(c.local)), At(c.local).seconds() - c.unix_seconds)
        << c.tz << " " << c.local;
  }
}

// What the zone remembers per hour must never differ from asking mktime afresh, across both
// changes of the clocks, a zone whose changes fall on the half hour included.
TEST(LocalZoneTest, RememberedHoursAgreeWithMktimeAcrossTheChanges) {
  for (const char* tz : {kBerlin, kNewfoundland}) {
    const wctest::ScopedTimeZone in_zone(tz);
    LocalZone zone;
    for (const char* day : {"2026-03-07 00:00:00", "2026-03-28 00:00:00", "2026-10-24 00:00:00",
                            "2026-10-31 00:00:00"}) {
      const DateTime start = At(day);
      // Twice, so that the second pass reads what the first remembered.
      for (int pass = 0; pass < 2; ++pass) {
        for (int64_t s = 0; s < 3 * 86400; s += 450) {
          const DateTime t = start.AddSeconds(s);
          ASSERT_EQ(zone.OffsetAt(t), UtcOffsetAt(t)) << tz << " " << t.ToDbText();
        }
      }
    }
  }
}

}  // namespace
}  // namespace platform
