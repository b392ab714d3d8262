#include "platform/base/utc_date.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(UtcDateTest, DatesAndCalendarDays) {
  EXPECT_EQ(UtcDate(1799405332), "2027-01-08");  // 10:48:52 UTC
  EXPECT_EQ(UtcDate(0), "1970-01-01");
  EXPECT_EQ(UtcDate(-1), "1969-12-31");
  const struct {
    int64_t now, then, days;
  } cases[] = {
      {1799405332 - 5 * 86400, 1799405332, 5},
      {1799405332, 1799405332 - 86400, -1},
      // Calendar days, not periods of 24 hours: late on the 7th to early on the 8th is one.
      {1799366399, 1799366400, 1},
      {1799366400, 1799452799, 0},
      {-1, 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DaysBetween(c.now, c.then), c.days) << c.now << " " << c.then;
}

}  // namespace
}  // namespace platform
