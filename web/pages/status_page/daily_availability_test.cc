#include "web/pages/status_page/daily_availability.h"

#include <gtest/gtest.h>

namespace web::pages {
namespace {

constexpr int64_t kDay = kSecondsPerDay;

TEST(DailyAvailabilityTest, EachDayIsMeasuredAfterTheLogBeginsAndBeforeNow) {
  // Four days from 0; now is noon of the fourth; the log begins at noon of the first.
  const int64_t now = 3 * kDay + kDay / 2;
  const std::vector<std::pair<int64_t, int64_t>> down = {
      {kDay + 3600, kDay + 2 * 3600},             // day 2: one hour
      {2 * kDay - 1800, 2 * kDay + 1800},         // across midnight into day 3: half an hour each
      {3 * kDay + 6 * 3600, 3 * kDay + 9 * 3600}  // day 4: 3 h of its 12 h so far
  };
  const auto days = DailyAvailability(down, 0, 5, now, kDay / 2);
  ASSERT_EQ(days.size(), 5u);
  EXPECT_EQ(days[1].start, kDay);
  ASSERT_TRUE(days[0].percent);
  EXPECT_DOUBLE_EQ(*days[0].percent, 100);  // measured from noon only
  EXPECT_NEAR(*days[1].percent, 100.0 * (kDay - 5400) / kDay, 1e-9);
  EXPECT_NEAR(*days[2].percent, 100.0 * (kDay - 1800) / kDay, 1e-9);
  EXPECT_DOUBLE_EQ(*days[3].percent, 75);
  EXPECT_FALSE(days[4].percent) << "a day still to come has no data";

  const auto before_log = DailyAvailability(down, 0, 2, now, 2 * kDay);
  EXPECT_FALSE(before_log[0].percent);
  EXPECT_FALSE(before_log[1].percent);
  EXPECT_FALSE(DailyAvailability({}, 0, 1, now, std::nullopt)[0].percent) << "an empty log";

  const auto overall = OverallAvailability(down, 0, 5, now, kDay / 2);
  ASSERT_TRUE(overall);
  EXPECT_NEAR(*overall, 100.0 * (3 * kDay - (3600 + 3600 + 3 * 3600)) / (3 * kDay), 1e-9);
}

TEST(DailyAvailabilityTest, ColoursGoFromGreenToRedBelowNinetyFivePercent) {
  struct Case {
    std::optional<double> percent;
    const char* cls;
  } cases[] = {{100.0, "day-100"}, {99.99, "day-99"},         {99.0, "day-99"}, {98.9, "day-97"},
               {97.0, "day-97"},   {96.0, "day-95"},          {95.0, "day-95"}, {94.99, "day-low"},
               {0.0, "day-low"},   {std::nullopt, "day-none"}};
  for (const Case& c : cases) EXPECT_STREQ(DayClass(c.percent), c.cls) << c.percent.value_or(-1);
}

}  // namespace
}  // namespace web::pages
