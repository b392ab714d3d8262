/*
 * Checks MeasureOutside with a table of down and maintenance intervals, comparing the percent, the
 * down seconds left and the maintenance seconds for each case.
 */
#include "web/pages/maintenance_time.h"

#include <gtest/gtest.h>

namespace web::pages {
namespace {

// A day of 1,000 s: down time inside maintenance does not count, and the percent is of the
// time outside it.
TEST(MaintenanceTimeTest, MaintenanceLeavesTheDenominator) {
  // The percent follows from the other two numbers: (1000 - maintenance - down) / (1000 -
  // maintenance). With 500 s of maintenance and 100 s down that is 400 / 500, or 80.
  const struct {
    const char* name;
    Intervals down, maintenance;
    double percent;
    int64_t down_seconds, maintenance_seconds;
  } cases[] = {
      {"nothing", {}, {}, 100, 0, 0},
      {"down, no maintenance", {{0, 100}}, {}, 90, 100, 0},
      {"down inside maintenance", {{100, 200}}, {{0, 500}}, 100, 0, 500},
      {"down half inside", {{400, 600}}, {{0, 500}}, 80, 100, 500},
      {"maintenance beyond the window", {{900, 1000}}, {{-500, 500}}, 80, 100, 500},
      {"overlapping windows count once", {{800, 900}}, {{0, 300}, {200, 500}}, 80, 100, 500},
      {"down across two windows", {{100, 900}}, {{0, 200}, {400, 600}, {800, 1000}}, 0, 400, 600},
      {"all maintenance", {{0, 1000}}, {{0, 1000}}, 100, 0, 1000},
  };
  for (const auto& c : cases) {
    // The period is [0, 1000), so maintenance from -500 to 500 must count as 500 s and not 1000.
    const OutsideMaintenance o = MeasureOutside(c.down, c.maintenance, 0, 1000, 10);
    EXPECT_DOUBLE_EQ(o.availability.percent, c.percent) << c.name;
    EXPECT_EQ(o.availability.down_seconds, c.down_seconds) << c.name;
    EXPECT_EQ(o.maintenance_seconds, c.maintenance_seconds) << c.name;
  }
}

}  // namespace
}  // namespace web::pages
