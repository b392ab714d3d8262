/*
 * Checks the interval arithmetic on plain numbers and the event reader against a database. The
 * arithmetic tests use a window of 0 to 100, so that seconds and percent are the same figures. The
 * database test is parameterized by engine and puts events on both sides of the window's start, to
 * tell the opening state from the changes.
 */
#include "web/pages/availability.h"

#include <gtest/gtest.h>

#include "platform/database/database_test_util.h"
#include "tests/support/test_db.h"

namespace web::pages {
namespace {

using Intervals = std::vector<std::pair<int64_t, int64_t>>;

// Each history is written as the state at the start, then the changes as {second, down}.
TEST(AvailabilityTest, DownFromAFailureToTheNextRecovery) {
  struct Case {
    const char* name;
    PortHistory history;
    Intervals down;
  } cases[] = {
      {"never failed", {false, {}}, {}},
      {"down all along", {true, {}}, {{0, 100}}},
      {"failed and came back", {false, {{10, true}, {30, false}}}, {{10, 30}}},
      {"down at the start, back inside", {true, {{40, false}}}, {{0, 40}}},
      {"failed and still down", {false, {{90, true}}}, {{90, 100}}},
      {"a second failure event while down",
       {false, {{10, true}, {20, true}, {50, false}}},
       {{10, 50}}},
      {"a recovery without a failure", {false, {{10, false}}}, {}},
      {"two failures",
       {false, {{10, true}, {20, false}, {60, true}, {70, false}}},
       {{10, 20}, {60, 70}}},
  };
  for (const Case& c : cases) EXPECT_EQ(DownIntervals(c.history, 0, 100), c.down) << c.name;
}

// The first two intervals merge into {15, 35}, so 20 + 10 = 30 s are down. The last moments of the
// outages, 34 and 99, lie in slots 3 and 9, which marks slots 1 to 3 and slot 9.
TEST(AvailabilityTest, MeasuresTheUnionAndMarksEverySlotTouched) {
  // Two ports down at overlapping times count once; slots of 10 s.
  const Availability a = Measure({{15, 25}, {20, 35}, {90, 100}}, 0, 100, 10);
  EXPECT_EQ(a.down_seconds, 30);
  EXPECT_DOUBLE_EQ(a.percent, 70.0);
  const std::vector<bool> slots = {false, true,  true,  true,  false,
                                   false, false, false, false, true};
  EXPECT_EQ(a.slot_down, slots);

  const Availability up = Measure({}, 0, 100, 4);
  EXPECT_DOUBLE_EQ(up.percent, 100.0);
  EXPECT_EQ(up.slot_down, std::vector<bool>(4, false));

  // Clipped to {0, 10} and {95, 100}, which makes 10 + 5 = 15 s, with one outage in each slot of
  // 50 s.
  const Availability clipped = Measure({{-50, 10}, {95, 500}}, 0, 100, 2);
  EXPECT_EQ(clipped.down_seconds, 15);
  EXPECT_EQ(clipped.slot_down, (std::vector<bool>{true, true}));
}

// On each engine, with a fresh database each time.
using AvailabilityEventsTest = platform::EngineTest;
WC_ON_BOTH_ENGINES(AvailabilityEventsTest);

TEST_P(AvailabilityEventsTest, ReadsTheStateAtTheWindowAndTheChangesInIt) {
  db().Exec(
      "INSERT INTO tblEventLog (Event_Date, Event_Type, Group_ID, Device_ID, Port_ID, Event) "
      "VALUES "
      "('2026-01-04 08:00:00', 'Failure', 1, 7, 1, 'x'),"    // port 1 down before the window
      "('2026-01-04 09:00:00', 'Failure', 1, 7, 2, 'x'),"    // port 2 down, then back
      "('2026-01-04 09:30:00', 'Recovered', 1, 7, 2, 'x'),"  // ... before the window
      "('2026-01-05 10:00:00', 'Recovered', 1, 7, 1, 'x'),"
      "('2026-01-05 11:00:00', 'Failure', 1, 7, 2, 'x'),"
      "('2026-01-05 11:00:00', 'Debug', 0, 7, 2, 'x'),"     // other types do not count
      "('2026-01-05 11:00:00', 'Failure', 1, 8, 2, 'x')");  // nor other devices
  platform::Connection conn;
  conn.Open(db().ConnectionString());
  const auto start = platform::DateTime::FromParts(2026, 1, 5, 0, 0, 0);
  // Port 3 has no events, yet it has to come back with an empty history.
  const auto h = ReadAvailabilityEvents(conn, 7, {1, 2, 3}, start);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_TRUE(h.at(1).down_at_start);
  ASSERT_EQ(h.at(1).changes.size(), 1u);
  EXPECT_FALSE(h.at(1).changes[0].down);
  // The recovery at 09:30 is the latest event before the window, so it decides over the failure at
  // 09:00.
  EXPECT_FALSE(h.at(2).down_at_start);
  // One change only: the Debug event and the failure of device 8 carry the same time and must not
  // appear.
  ASSERT_EQ(h.at(2).changes.size(), 1u);
  EXPECT_TRUE(h.at(2).changes[0].down);
  EXPECT_EQ(h.at(2).changes[0].at, platform::DateTime::FromParts(2026, 1, 5, 11, 0, 0).seconds());
  EXPECT_FALSE(h.at(3).down_at_start);
  EXPECT_TRUE(h.at(3).changes.empty());
}

}  // namespace
}  // namespace web::pages
