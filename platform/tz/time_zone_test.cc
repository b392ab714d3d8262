/*
 * Checks zone names and abbreviations against the installed zone database, around both yearly
 * changes of Berlin and for a host zone set through TZ.
 */
#include "platform/tz/time_zone.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_time_zone.h"

namespace platform {
namespace {

TEST(TimeZoneTest, AbbreviationsFollowTheChangesOfTheZone) {
  const std::optional<TimeZone> berlin = TimeZone::Load("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value());
  EXPECT_EQ(berlin->Name(), "Europe/Berlin");
  // 01:59:59 and 03:00:00 are neighbouring seconds on the spring day, so the two rows pin the
  // change to its exact second. 02:30 in October occurs at 00:30 and 01:30 UTC; CEST belongs to
  // the former.
  const struct {
    DateTime local;
    const char* abbr;
  } cases[] = {
      {DateTime::FromParts(2026, 1, 5, 9, 0, 0), "CET"},
      {DateTime::FromParts(2026, 7, 1, 12, 0, 0), "CEST"},
      {DateTime::FromParts(2026, 3, 29, 1, 59, 59), "CET"},   // the second before the change
      {DateTime::FromParts(2026, 3, 29, 3, 0, 0), "CEST"},
      {DateTime::FromParts(2026, 10, 25, 2, 30, 0), "CEST"},  // repeated: the first of the two
  };
  for (const auto& c : cases) EXPECT_EQ(berlin->AbbreviationAt(c.local), c.abbr) << c.local.ToDbText();
  EXPECT_EQ(TimeZone::Load("UTC")->AbbreviationAt(DateTime::FromParts(2026, 1, 5, 9, 0, 0)), "UTC");
}

TEST(TimeZoneTest, TheHostsZoneIsNamedByTz) {
  // Must precede Load, which reads TZ when it looks up the host's zone.
  const wctest::ScopedTimeZone tz("America/New_York");
  const std::optional<TimeZone> host = TimeZone::Load("");
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->Name(), "America/New_York");
  EXPECT_EQ(host->AbbreviationAt(DateTime::FromParts(2026, 1, 5, 9, 0, 0)), "EST");
}

}  // namespace
}  // namespace platform
