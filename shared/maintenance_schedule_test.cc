/*
 * Checks repeats, rows and opening times against instants worked out by hand. The schedule tests
 * build their windows from text through the row reader, so they cover the path from columns to
 * occurrences. Expected moments are written in UTC, which keeps the offset of the window's zone
 * visible in each case. Edges are tested in pairs, just inside and just outside an occurrence.
 */
#include "shared/maintenance_schedule.h"

#include <gtest/gtest.h>

#include <string>

namespace shared {
namespace {

using platform::DateTime;

// UTC has no offset and no clock changes, so the parts given name exactly one instant.
int64_t Utc(int y, int mo, int d, int h, int mi, int s = 0) {
  return platform::TimeZone::Load("UTC")->ToUnix(DateTime::FromParts(y, mo, d, h, mi, s));
}

// Builds a window without a scope and with mode 0, leaving only the four columns that shape the
// schedule to the caller.
MaintenanceWindow Window(const std::string& start, const std::string& minutes,
                         const std::string& repeat, const std::string& tz) {
  std::string error;
  const std::optional<MaintenanceWindow> w =
      ReadMaintenanceWindow({"1", "Patch", "", "", "", start, minutes, repeat, tz, "0"}, &error);
  // An EXPECT, since a gtest ASSERT can only be used in a function that returns void.
  EXPECT_TRUE(w.has_value()) << error;
  return w.value_or(MaintenanceWindow{});
}

// Bits count from Monday, so "Mon,Thu" sets bits 0 and 3, and "sun" sets bit 6. "weekly:" and
// "weekly:Mon," each leave an empty day name, "Monday" is longer than the three letters compared,
// and " daily" fails because blanks are not trimmed.
TEST(MaintenanceRepeatTest, ParsesTheFourFormsAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    MaintenanceRepeat::Kind kind;
    uint8_t weekdays;
    int day;
  } cases[] = {
      {"", true, MaintenanceRepeat::kOnce, 0, 0},
      {"daily", true, MaintenanceRepeat::kDaily, 0, 0},
      {"Daily", true, MaintenanceRepeat::kDaily, 0, 0},
      {"weekly:Mon,Thu", true, MaintenanceRepeat::kWeekly, 0b0001001, 0},
      {"weekly:sun", true, MaintenanceRepeat::kWeekly, 0b1000000, 0},
      {"monthly:15", true, MaintenanceRepeat::kMonthly, 0, 15},
      {"monthly:31", true, MaintenanceRepeat::kMonthly, 0, 31},
      {"monthly:0", false, {}, 0, 0},
      {"monthly:32", false, {}, 0, 0},
      {"monthly:", false, {}, 0, 0},
      {"weekly:", false, {}, 0, 0},
      {"weekly:Mon,", false, {}, 0, 0},
      {"weekly:Monday", false, {}, 0, 0},
      {"hourly", false, {}, 0, 0},
      {" daily", false, {}, 0, 0},
  };
  for (const Case& c : cases) {
    const std::optional<MaintenanceRepeat> r = ParseMaintenanceRepeat(c.text);
    // Must stop the test on a mismatch, because the lines below dereference the result.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    // The kind and day of a refused case are only fillers and are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(r->kind, c.kind) << c.text;
    EXPECT_EQ(r->weekdays, c.weekdays) << c.text;
    EXPECT_EQ(r->month_day, c.day) << c.text;
  }
}

// The reader reports the first bad column it meets, so each refused row has a single fault and its
// message is certain. The minutes 0 and 525601 lie one outside the range on either side.
TEST(MaintenanceWindowTest, ABadRowIsRefusedWithItsReason) {
  const MaintenanceRow good{"7", "Patch", "", "", "", "2026-03-01 02:00:00", "60", "daily",
                            "Europe/Berlin", "1"};
  struct Case {
    const char* name;
    MaintenanceRow row;
    const char* reason;  // nullptr: accepted
  } cases[] = {
      {"good", good, nullptr},
      {"zone", {"7", "P", "", "", "", "2026-03-01 02:00:00", "60", "", "Mars/Olympus", "0"},
       "Maint_TZ (Mars/Olympus) is not a known time zone"},
      {"path as zone", {"7", "P", "", "", "", "2026-03-01 02:00:00", "60", "", "/etc/localtime", "0"},
       "Maint_TZ (/etc/localtime) is not a known time zone"},
      {"repeat", {"7", "P", "", "", "", "2026-03-01 02:00:00", "60", "weekly:Xyz", "", "0"},
       "Maint_Repeat (weekly:Xyz) is not empty, daily, weekly:<days> or monthly:<day>"},
      {"too short", {"7", "P", "", "", "", "2026-03-01 02:00:00", "0", "", "", "0"},
       "Maint_Minutes (0) is not between 1 and 525600"},
      {"too long", {"7", "P", "", "", "", "2026-03-01 02:00:00", "525601", "", "", "0"},
       "Maint_Minutes (525601) is not between 1 and 525600"},
      {"two scopes", {"7", "P", "1", "2", "", "2026-03-01 02:00:00", "60", "", "", "0"},
       "more than one of Group_ID, Device_ID and Port_ID is set"},
      {"start", {"7", "P", "", "", "", "soon", "60", "", "", "0"},
       "Maint_Start (soon) is not a date and time"},
      {"mode", {"7", "P", "", "", "", "2026-03-01 02:00:00", "60", "", "", "2"},
       "Maint_Mode (2) is not 0 or 1"},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::optional<MaintenanceWindow> w = ReadMaintenanceWindow(c.row, &error);
    if (c.reason == nullptr) {
      ASSERT_TRUE(w.has_value()) << c.name << ": " << error;
      // The good row sets mode 1 because 0 is also the default, and would not show that the column
      // was read.
      EXPECT_EQ(w->mode, kMaintSkip);
      EXPECT_EQ(MaintenanceScopeText(*w), "every port");
    } else {
      EXPECT_FALSE(w.has_value()) << c.name;
      EXPECT_EQ(error, c.reason) << c.name;
    }
  }
}

// A Sunday 02:00 window in Berlin opens at 02:00 wall-clock time in winter (01:00 UTC) and
// in summer (00:00 UTC); on the day the clocks skip 02:00 it opens at the same instant as
// 02:00 winter time would be; on the day 02:00 comes twice, at the first.
TEST(MaintenanceWindowTest, AWeeklyWindowKeepsItsWallClockTimeAcrossDaylightSaving) {
  // 1 March 2026 is itself a Sunday, so it is the first occurrence; 22 February, also a Sunday,
  // lies before it and stays closed. On 29 March the start is 01:00 UTC as in winter, and from 5
  // April it is 00:00 UTC. On 25 October the first 02:00 is still summer time, so the window runs
  // from 00:00 to 01:00 UTC and does not open again for the second.
  const MaintenanceWindow w = Window("2026-03-01 02:00:00", "60", "weekly:Sun", "Europe/Berlin");
  struct Case {
    int64_t at;
    bool open;
  } cases[] = {
      {Utc(2026, 3, 1, 0, 59, 59), false},  {Utc(2026, 3, 1, 1, 0), true},
      {Utc(2026, 3, 22, 0, 59, 59), false}, {Utc(2026, 3, 22, 1, 0), true},
      {Utc(2026, 3, 22, 1, 59, 59), true},  {Utc(2026, 3, 22, 2, 0), false},
      {Utc(2026, 3, 23, 1, 30), false},  // a Monday
      {Utc(2026, 3, 29, 0, 59, 59), false}, {Utc(2026, 3, 29, 1, 0), true},
      {Utc(2026, 3, 29, 2, 0), false},
      {Utc(2026, 4, 4, 23, 59, 59), false}, {Utc(2026, 4, 5, 0, 0), true},
      {Utc(2026, 4, 5, 0, 59, 59), true},   {Utc(2026, 4, 5, 1, 0), false},
      {Utc(2026, 10, 25, 0, 0), true},      {Utc(2026, 10, 25, 0, 59, 59), true},
      {Utc(2026, 10, 25, 1, 0), false},     {Utc(2026, 11, 1, 1, 0), true},
      {Utc(2026, 2, 22, 1, 30), false},  // before the first occurrence
  };
  for (const Case& c : cases) {
    // Shows the failing moment as a date, since the bare Unix number would tell a reader little.
    EXPECT_EQ(IsMaintenanceOpen(w, c.at), c.open) << platform::TimeZone::Load("UTC")
                                                          ->FromUnix(c.at)
                                                          .ToDbText();
  }
}

// The daily window at 23:30 is open at 00:15 on 2 June only through the occurrence of 1 June,
// which needs the walk to look back a day. With 4320 minutes, three days, the occurrences overlap:
// on 12 May at noon those of 10, 11 and 12 May are all running.
TEST(MaintenanceWindowTest, OccurrencesFollowTheirRepeat) {
  struct Case {
    const char* name;
    // Windows are built while the table is set up, so a refused row is reported before the first
    // case is checked.
    MaintenanceWindow w;
    int64_t at;
    bool open;
  } cases[] = {
      {"once, inside", Window("2026-05-10 10:00:00", "30", "", "UTC"), Utc(2026, 5, 10, 10, 29), true},
      {"once, after", Window("2026-05-10 10:00:00", "30", "", "UTC"), Utc(2026, 5, 10, 10, 30), false},
      {"once, a day later", Window("2026-05-10 10:00:00", "30", "", "UTC"), Utc(2026, 5, 11, 10, 5), false},
      {"daily, past midnight", Window("2026-05-10 23:30:00", "60", "daily", "UTC"),
       Utc(2026, 6, 2, 0, 15), true},
      {"daily, long", Window("2026-05-10 00:00:00", "4320", "daily", "UTC"), Utc(2026, 5, 12, 12, 0), true},
      {"weekly Mon,Thu on Thu", Window("2026-05-01 08:00:00", "60", "weekly:Mon,Thu", "UTC"),
       Utc(2026, 5, 14, 8, 30), true},
      {"weekly Mon,Thu on Wed", Window("2026-05-01 08:00:00", "60", "weekly:Mon,Thu", "UTC"),
       Utc(2026, 5, 13, 8, 30), false},
      {"monthly 15", Window("2026-01-15 03:00:00", "120", "monthly:15", "UTC"),
       Utc(2026, 7, 15, 4, 59), true},
      {"monthly 15, the 16th", Window("2026-01-15 03:00:00", "120", "monthly:15", "UTC"),
       Utc(2026, 7, 16, 4, 0), false},
      {"monthly 31 in March", Window("2026-01-31 03:00:00", "60", "monthly:31", "UTC"),
       Utc(2026, 3, 31, 3, 30), true},
      {"monthly 31: April has none", Window("2026-01-31 03:00:00", "60", "monthly:31", "UTC"),
       Utc(2026, 5, 1, 3, 30), false},
      {"in another zone", Window("2026-05-10 09:00:00", "60", "daily", "America/New_York"),
       Utc(2026, 5, 20, 13, 30), true},
  };
  // The monthly window of 120 minutes from 03:00 is still open at 04:59. In New York 09:00 is
  // 13:00 UTC in May, so 13:30 falls inside.
  for (const Case& c : cases) EXPECT_EQ(IsMaintenanceOpen(c.w, c.at), c.open) << c.name;
}

TEST(MaintenanceWindowTest, TheNextOccurrencesBeginWithTheOneOpenNow) {
  const MaintenanceWindow w = Window("2026-03-01 02:00:00", "60", "weekly:Sun", "Europe/Berlin");
  // 01:30 UTC is half an hour into the occurrence of 22 March, which must come first. The third
  // start is an hour earlier in UTC because summer time has begun by then.
  EXPECT_EQ(NextMaintenanceStarts(w, Utc(2026, 3, 22, 1, 30), 3),
            (std::vector<int64_t>{Utc(2026, 3, 22, 1, 0), Utc(2026, 3, 29, 1, 0),
                                  Utc(2026, 4, 5, 0, 0)}));
  const MaintenanceWindow once = Window("2026-05-10 10:00:00", "30", "", "UTC");
  // Three are asked for, but a window without a repeat has only one to give.
  EXPECT_EQ(NextMaintenanceStarts(once, Utc(2026, 5, 1, 0, 0), 3),
            (std::vector<int64_t>{Utc(2026, 5, 10, 10, 0)}));
  // 10:30 is the exact end, and an occurrence that ends at the asked moment no longer counts.
  EXPECT_TRUE(NextMaintenanceStarts(once, Utc(2026, 5, 10, 10, 30), 3).empty());
}

// The column name is cut from the front of the message, so this test also guards the wording. Two
// scopes have no single column to blame and are reported under Port_ID.
TEST(MaintenanceWindowTest, ARefusedRowNamesItsField) {
  const struct {
    MaintenanceRow row;
    const char* field;
  } cases[] = {
      {{"1", "P", "", "", "", "2026-03-01 02:00:00", "60", "", "Mars/Olympus", "0"}, "Maint_TZ"},
      {{"1", "P", "1", "2", "", "2026-03-01 02:00:00", "60", "", "", "0"}, "Port_ID"},
      {{"1", "P", "", "", "", "x", "60", "", "", "0"}, "Maint_Start"},
      {{"1", "P", "", "", "", "2026-03-01 02:00:00", "0", "", "", "0"}, "Maint_Minutes"},
      {{"1", "P", "", "", "", "2026-03-01 02:00:00", "60", "yearly", "", "0"}, "Maint_Repeat"},
  };
  for (const auto& c : cases) {
    std::string error, field;
    EXPECT_FALSE(ReadMaintenanceWindow(c.row, &error, &field).has_value());
    // The message is printed on a mismatch because the field is derived from it.
    EXPECT_EQ(field, c.field) << error;
  }
}

}  // namespace
}  // namespace shared
