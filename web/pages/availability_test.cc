/*
 * Checks the availability calculation with small hand-computed windows, and its queries against
 * real databases. The first tests call the pure functions with plain second counts, mostly a
 * window of 0 to 100, so that expected values can be worked out by hand. The parameterized tests
 * insert rows through db(), open a second connection to the same database and read through that.
 * The last of them also drops a column and adds it again, so the order of its steps matters.
 */
#include "web/pages/availability.h"

#include <gtest/gtest.h>

#include "platform/database/database_test_util.h"
#include "tests/support/test_db.h"

namespace web::pages {
namespace {

using Intervals = std::vector<std::pair<int64_t, int64_t>>;

// Each row gives the state at the start, the changes, and the intervals expected in a window of 0
// to 100. The rows for a repeated failure and a stray recovery hold the rule that only changes of
// state count.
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

TEST(AvailabilityTest, MeasuresTheUnionAndMarksEverySlotTouched) {
  // Two ports down at overlapping times count once; slots of 10 s.
  const Availability a = Measure({{15, 25}, {20, 35}, {90, 100}}, 0, 100, 10);
  // The first two intervals merge into [15, 35), 20 s, and the third adds 10 s. Added up without
  // merging they would give 35.
  EXPECT_EQ(a.down_seconds, 30);
  EXPECT_DOUBLE_EQ(a.percent, 70.0);
  // [15, 35) touches slots 1 to 3. It ends in the middle of slot 3, and a slot touched at any
  // moment counts as down.
  const std::vector<bool> slots = {false, true,  true,  true,  false,
                                   false, false, false, false, true};
  EXPECT_EQ(a.slot_down, slots);

  const Availability up = Measure({}, 0, 100, 4);
  EXPECT_DOUBLE_EQ(up.percent, 100.0);
  EXPECT_EQ(up.slot_down, std::vector<bool>(4, false));

  // Both intervals reach outside the window: [0, 10) and [95, 100) remain, 10 + 5 s. With two
  // slots of 50 s, each half is touched.
  const Availability clipped = Measure({{-50, 10}, {95, 500}}, 0, 100, 2);
  EXPECT_EQ(clipped.down_seconds, 15);
  EXPECT_EQ(clipped.slot_down, (std::vector<bool>{true, true}));
}

// Counted over the monitored part only: a port down for all of its three monitored minutes
// is 0 % available, not 99.79 % of a day; the slots before the first check are unmonitored.
TEST(AvailabilityTest, CountsOnlyFromTheFirstCheck) {
  constexpr int64_t kDay = 86400;
  // The first check is 180 s before the end of the day, inside the last of 24 one-hour slots.
  const Availability never_up = Measure({{kDay - 180, kDay}}, 0, kDay, 24, kDay - 180);
  EXPECT_DOUBLE_EQ(never_up.percent, 0.0);
  EXPECT_EQ(never_up.down_seconds, 180);
  EXPECT_EQ(never_up.slot_unmonitored, [] {
    std::vector<bool> v(24, true);
    // Slot 23 runs from 82800 to 86400 and holds the first check at 86220, so it is partly
    // monitored and not marked. Slot 22 ends at 82800, before that check.
    v[23] = false;
    return v;
  }());
  EXPECT_TRUE(never_up.slot_down[23]);

  // Down before the first check (a clock set back) does not count.
  const Availability half = Measure({{0, 60}, {80, 90}}, 0, 100, 10, 50);
  // Counting from 50 cuts [0, 60) to [50, 60); with [80, 90) that makes 20 s down out of 50
  // counted, hence 60 percent.
  EXPECT_EQ(half.down_seconds, 20);
  EXPECT_DOUBLE_EQ(half.percent, 60.0);
  // Slot 4 ends exactly at 50, where counting begins, and so is still wholly unmonitored.
  EXPECT_EQ(half.slot_unmonitored,
            (std::vector<bool>{true, true, true, true, true, false, false, false, false, false}));
  // Counting from the start of the window marks no slot.
  EXPECT_EQ(Measure({}, 0, 100, 2, 0).slot_unmonitored, (std::vector<bool>{false, false}));
}

TEST(AvailabilityTest, WhereTheCountedPartOfAWindowBegins) {
  using Kind = MonitoredSince::Kind;
  // The window is 100 to 200. The rows at 40, 150 and 200 cover a first check before it, inside it
  // and at its excluded end.
  struct Case {
    const char* name;
    MonitoredSince since;
    std::optional<int64_t> from;
  } cases[] = {
      {"never checked", {Kind::kNever, 0}, std::nullopt},
      {"checked before the date was kept", {Kind::kAllAlong, 0}, 100},
      {"first check before the window", {Kind::kFrom, 40}, 100},
      {"first check inside it", {Kind::kFrom, 150}, 150},
      {"first check at its end", {Kind::kFrom, 200}, std::nullopt},
      {"first check after it", {Kind::kFrom, 260}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CountedFrom(c.since, 100, 200), c.from) << c.name;

  const MonitoredSince never{Kind::kNever, 0}, at50{Kind::kFrom, 50}, at20{Kind::kFrom, 20},
      along{Kind::kAllAlong, 0};
  // With no ports at all the answer is the same as for ports never checked.
  EXPECT_EQ(Earliest({}).kind, Kind::kNever);
  EXPECT_EQ(Earliest({never, never}).kind, Kind::kNever);
  // The expected port comes last and a never-checked one first, so neither the position nor the
  // zero `at` of kNever may decide.
  EXPECT_EQ(Earliest({never, at50, at20}).at, 20);
  EXPECT_EQ(Earliest({at50, never}).at, 50);
  // kAllAlong wins from the middle of the list, even over an earlier-looking date after it.
  EXPECT_EQ(Earliest({at50, along, at20}).kind, Kind::kAllAlong);
}

// On each engine, with a fresh database each time.
using AvailabilityEventsTest = platform::EngineTest;
WC_ON_BOTH_ENGINES(AvailabilityEventsTest);

// Port 1 enters the window down and recovers in it, port 2 enters it up and fails in it, and port
// 3 has no events at all.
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
  // The window opens at midnight on 5 January: the events of the 4th set only the starting states,
  // those of the 5th are the changes.
  const auto start = platform::DateTime::FromParts(2026, 1, 5, 0, 0, 0);
  const auto h = ReadAvailabilityEvents(conn, 7, {1, 2, 3}, start);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_TRUE(h.at(1).down_at_start);
  ASSERT_EQ(h.at(1).changes.size(), 1u);
  EXPECT_FALSE(h.at(1).changes[0].down);
  EXPECT_FALSE(h.at(2).down_at_start);
  // Of the three rows at 11:00 that name port 2, one is a Debug event and one belongs to device 8,
  // so a single change is left.
  ASSERT_EQ(h.at(2).changes.size(), 1u);
  EXPECT_TRUE(h.at(2).changes[0].down);
  EXPECT_EQ(h.at(2).changes[0].at, platform::DateTime::FromParts(2026, 1, 5, 11, 0, 0).seconds());
  EXPECT_FALSE(h.at(3).down_at_start);
  EXPECT_TRUE(h.at(3).changes.empty());
}

// A port never checked, one checked since a known moment, one checked before the date was
// kept; and the same database before the column existed, which the front end's start gives
// it.
TEST_P(AvailabilityEventsTest, ReadsWhenEachPortBeganToBeMonitored) {
  using Kind = MonitoredSince::Kind;
  // Port 4 has a status row with no status, and port 5 has no row; both must read as never
  // checked. Port 2's second row has an earlier date, so taking the minimum instead of the first
  // row would show.
  db().Exec(
      "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Status, Port_First_Check) VALUES "
      "(1, 7, 'Not checked', NULL), (2, 7, 'Failed', '2026-01-05 10:00:00'), "
      "(3, 7, 'Connected', NULL), (4, 7, NULL, NULL), "
      "(2, 7, 'Connected', '2020-01-01 00:00:00')");  // a second row of port 2 is not read
  platform::Connection conn;
  conn.Open(db().ConnectionString());
  auto m = ReadMonitoredSince(conn, {1, 2, 3, 4, 5});
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m.at(1).kind, Kind::kNever);
  EXPECT_EQ(m.at(2).kind, Kind::kFrom);
  EXPECT_EQ(m.at(2).at, platform::DateTime::FromParts(2026, 1, 5, 10, 0, 0).seconds());
  EXPECT_EQ(m.at(3).kind, Kind::kAllAlong);
  EXPECT_EQ(m.at(4).kind, Kind::kNever);
  EXPECT_EQ(m.at(5).kind, Kind::kNever) << "no status row";
  // The column is there in a fresh database, so nothing is added.
  EXPECT_FALSE(EnsurePortFirstCheck(conn, pg()));

  // Brings the table to the layout without the column, which ReadMonitoredSince must still read.
  conn.Execute("ALTER TABLE tblPortStatus DROP COLUMN Port_First_Check");
  m = ReadMonitoredSince(conn, {1, 2, 3});
  EXPECT_EQ(m.at(1).kind, Kind::kNever);
  // Port 2 had a date before the drop; without the column only its status is left to go by.
  EXPECT_EQ(m.at(2).kind, Kind::kAllAlong) << "checked, and no date kept";
  EXPECT_EQ(m.at(3).kind, Kind::kAllAlong);
  EXPECT_TRUE(EnsurePortFirstCheck(conn, pg()));
  // The second call finds the column that the first one added, so calling it again is harmless.
  EXPECT_FALSE(EnsurePortFirstCheck(conn, pg()));
  // Port 1 still has the status 'Not checked'. The result below shows that a recorded date takes
  // precedence over the status.
  conn.Execute("UPDATE tblPortStatus SET Port_First_Check = ? WHERE Port_ID = 1",
               {platform::Variant(platform::DateTime::FromParts(2026, 1, 6, 8, 30, 0))});
  m = ReadMonitoredSince(conn, {1});
  EXPECT_EQ(m.at(1).kind, Kind::kFrom);
  EXPECT_EQ(m.at(1).at, platform::DateTime::FromParts(2026, 1, 6, 8, 30, 0).seconds());
}

}  // namespace
}  // namespace web::pages
