/*
 * Drives the daily pruning through CheckLogs, moving the fixture's manual clock between calls and
 * reading the tables back. The first call on a Maintenance only starts its day count, so a test
 * that expects a pruning makes that call first and then sets the clock to a later day. Seeded
 * events have the type "Message" and the pruning's own lines the type "Debug", which lets the
 * tests tell them apart in the one event table.
 */
#include <string>
#include <vector>

#include "monitor/maintenance/maintenance_test_util.h"

namespace monitor {
namespace {

// Old enough to be pruned in the tests that use it, also where they leave the history lengths at
// their defaults.
const platform::DateTime kAncient = At(2000, 1, 1, 12, 0, 0);
// The tests put "Cleaned" and the expected count in front. EventsWith compares the whole text, so
// a change of wording in CheckLogs has to be made here too.
const std::string kCleanedEvents = " records from the event log.";
const std::string kCleanedResults = " records from the port results log.";

using RetentionTest = MaintenanceTest;

// The local time the clock is set to, and whether the CheckLogs call made at that time is expected
// to prune.
struct Tick {
  platform::DateTime now;
  bool prunes;
};
// The ticks run in order on one Maintenance, so what a tick does depends on the day the earlier
// ones left in CompareDate.
struct DayCase {
  const char* name;
  std::vector<Tick> ticks;
};

// Before each tick one ancient event and one ancient result are put in place; a tick that
// prunes removes both and writes its two "Cleaned" events, one that does not leaves them.
TEST_F(RetentionTest, PrunesAtTheFirstTickOfEachNewDay) {
  // The rule is the difference in calendar days. From 23:59:00 to 00:00:01 is 61 seconds but one
  // day, so it prunes. In the set-back case CompareDate stays at 8 January: the 6th gives -2 days,
  // the 7th -1, the 8th 0, and only the 9th gives 1.
  const std::vector<DayCase> cases = {
      {"created today: no pruning on the first day, however old the rows",
       {{At(2026, 1, 5, 10, 0, 0), false},
        {At(2026, 1, 5, 10, 1, 0), false},
        {At(2026, 1, 5, 23, 59, 59), false}}},
      {"first tick after midnight prunes, the next ticks that day do not",
       {{At(2026, 1, 5, 10, 0, 0), false},
        {At(2026, 1, 6, 0, 0, 0), true},
        {At(2026, 1, 6, 0, 1, 0), false},
        {At(2026, 1, 6, 23, 59, 59), false},
        {At(2026, 1, 7, 0, 0, 30), true}}},
      {"less than 24 hours across midnight still prunes",
       {{At(2026, 1, 5, 23, 59, 0), false}, {At(2026, 1, 6, 0, 0, 1), true}}},
      {"several days without a tick prune once",
       {{At(2026, 1, 5, 10, 0, 0), false},
        {At(2026, 1, 12, 9, 0, 0), true},
        {At(2026, 1, 12, 9, 1, 0), false}}},
      {"clock set back: nothing until a day past the last pruning's day",
       {{At(2026, 1, 5, 10, 0, 0), false},
        {At(2026, 1, 8, 10, 0, 0), true},
        {At(2026, 1, 6, 10, 0, 0), false},
        {At(2026, 1, 7, 23, 59, 59), false},
        {At(2026, 1, 8, 23, 0, 0), false},
        {At(2026, 1, 9, 0, 0, 0), true}}},
  };
  for (const DayCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, as the fixture's own would carry its CompareDate over from the
    // case before.
    Maintenance m(ctx);
    db.Exec("DELETE FROM tblEventLog");
    db.Exec("DELETE FROM tblPortResults");
    int cleaned = 0;
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      SCOPED_TRACE("tick " + std::to_string(i) + " at " + c.ticks[i].now.ToDbText());
      // Only the seeded events are cleared between ticks. The "Cleaned" lines must stay, as they
      // are counted over the whole case.
      db.Exec("DELETE FROM tblEventLog WHERE Event_Type = 'Message'");
      db.Exec("DELETE FROM tblPortResults");
      AddEvent(kAncient);
      AddResult(kAncient);
      clock.SetLocal(c.ticks[i].now);
      m.CheckLogs();
      const int left = c.ticks[i].prunes ? 0 : 1;
      EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = 'Message'"), left);
      EXPECT_EQ(Results(), left);
      if (c.ticks[i].prunes) ++cleaned;
      // Counts the lines of earlier ticks too, so it needs a default Event_History above one day:
      // with one day, the pruning on 7 January at 00:00:30 would also take the lines written on 6
      // January at 00:00:00.
      EXPECT_EQ(EventsWith("Debug", "Cleaned 1" + kCleanedEvents), cleaned);
      EXPECT_EQ(EventsWith("Debug", "Cleaned 1" + kCleanedResults), cleaned);
    }
  }
}

TEST_F(RetentionTest, CutOffRowIsDeletedAndOneASecondYoungerKept) {
  ctx.props.Event_History = 30;
  ctx.props.Results_History = 2;
  maintenance.CheckLogs();  // 2026-01-05 10:00, starts the day count
  const platform::DateTime now = At(2026, 1, 6, 14, 5, 0);
  const platform::DateTime event_cut = At(2025, 12, 7, 14, 5, 0);
  const platform::DateTime result_cut = At(2026, 1, 4, 14, 5, 0);
  // Checks the date worked out by hand across the year's end: 6 days back from 6 January is 31
  // December, 24 more is 7 December.
  ASSERT_EQ(now.AddDays(-30), event_cut);
  AddEvent(event_cut.AddSeconds(-1), "older");
  AddEvent(event_cut, "at cut-off");
  AddEvent(event_cut.AddSeconds(1), "younger");
  AddResult(result_cut.AddSeconds(-1), 1);
  AddResult(result_cut, 2);
  AddResult(result_cut.AddSeconds(1), 3);
  clock.SetLocal(now);
  maintenance.CheckLogs();

  // The deletion compares with <=, so the row exactly at the cut-off goes with the older one: two
  // removed, one left, in both tables.
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = 'Message'"), 1);
  EXPECT_EQ(db.QueryText("SELECT Event FROM tblEventLog WHERE Event_Type = 'Message'"), "younger");
  EXPECT_EQ(Results(), 1);
  EXPECT_EQ(db.QueryInt("SELECT Port_ID FROM tblPortResults"), 3);
  EXPECT_EQ(EventsWith("Debug", "Cleaned 2" + kCleanedEvents), 1);
  EXPECT_EQ(EventsWith("Debug", "Cleaned 2" + kCleanedResults), 1);
}

// The samples kept beside the results go by the results' rule, and say nothing of it.
TEST_F(RetentionTest, SamplesArePrunedWithTheResultsRule) {
  ctx.props.Results_History = 2;
  maintenance.CheckLogs();
  const platform::DateTime now = At(2026, 1, 6, 14, 5, 0);
  const platform::DateTime cut = At(2026, 1, 4, 14, 5, 0);
  for (const auto& [when, port] : {std::pair{cut, 1}, std::pair{cut.AddSeconds(1), 2}}) {
    db.Exec(
        "INSERT INTO tblPortSamples (Port_ID, Sample_Date, Sample_Loss, Sample_Values) "
        "VALUES (" +
        std::to_string(port) + ", '" + when.ToDbText() + "', 0, '3 4')");
  }
  // Taken after the first call, so the difference below comes from the pruning alone.
  const int64_t events = db.QueryInt("SELECT COUNT(*) FROM tblEventLog");
  clock.SetLocal(now);
  maintenance.CheckLogs();
  // The sample at the cut-off (port 1) went and the one a second younger (port 2) stayed; the
  // joined text shows both which rows are left and how many.
  EXPECT_EQ(db.QueryText("SELECT group_concat(Port_ID) FROM tblPortSamples"), "2");
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblEventLog"), events + 2)
      << "the two Cleaned events of before, no third";
}

TEST_F(RetentionTest, HistoryChangesTakeEffectAtTheNextPruning) {
  maintenance.CheckLogs();
  AddResult(At(2026, 1, 4, 12, 0, 0));  // two days old at the next pruning
  ctx.props.Results_History = 2;
  // With two days of history the cut-off is 4 January 11:00, an hour before the row's time, so the
  // row stays.
  clock.SetLocal(At(2026, 1, 6, 11, 0, 0));
  maintenance.CheckLogs();
  EXPECT_EQ(Results(), 1);
  ctx.props.Results_History = 1;  // does not prune by itself
  // Still 6 January: the day difference is 0 and CheckLogs returns before it reads the new history
  // length.
  maintenance.CheckLogs();
  EXPECT_EQ(Results(), 1);
  // The new day applies the one-day history: the cut-off is 6 January 00:00:10 and the row goes.
  clock.SetLocal(At(2026, 1, 7, 0, 0, 10));
  maintenance.CheckLogs();
  EXPECT_EQ(Results(), 0);
}

TEST_F(RetentionTest, NothingOldEnoughWritesCountsOfZero) {
  AddEvent(At(2026, 1, 5, 9, 0, 0));
  AddResult(At(2026, 1, 5, 9, 0, 0));
  maintenance.CheckLogs();
  // The rows are about 15 hours old here, so even a history of one day would keep them.
  clock.SetLocal(At(2026, 1, 6, 0, 0, 5));
  maintenance.CheckLogs();
  EXPECT_EQ(EventsWith("Debug", "Cleaned 0" + kCleanedEvents), 1);
  EXPECT_EQ(EventsWith("Debug", "Cleaned 0" + kCleanedResults), 1);
  // The seeded event and the two "Cleaned" lines, which are written even when nothing was removed.
  EXPECT_EQ(Events(), 3);
  EXPECT_EQ(Results(), 1);
  // Event type "Debug" whatever the debug level: it is 0 here.
  EXPECT_EQ(rt.DebugLevel, 0);
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Icon = 7"), 2);
}

TEST_F(RetentionTest, TracesFollowTheDebugLevel) {
  struct Case {
    int32_t level;
    std::vector<std::string> expected;
  };
  // The date is traced before CompareDate is set, so the first call shows it empty and the second
  // shows the first call's time. The entry trace needs level 5, the date trace only level 2.
  const std::vector<Case> cases = {
      {1, {}},
      {2, {"CompareDate is .", "CompareDate is 1/5/2026 10:00:00 AM."}},
      {5,
       {"Entered CheckLogs Sub.", "CompareDate is .", "Entered CheckLogs Sub.",
        "CompareDate is 1/5/2026 10:00:00 AM."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("DebugLevel " + std::to_string(c.level));
    db.Exec("DELETE FROM tblEventLog");
    clock.SetLocal(At(2026, 1, 5, 10, 0, 0));
    rt.DebugLevel = c.level;
    Maintenance m(ctx);
    m.CheckLogs();
    // An hour later on the same day, so no pruning adds lines of its own to the expected list.
    clock.SetLocal(At(2026, 1, 5, 11, 0, 0));
    m.CheckLogs();
    std::vector<std::string> got;
    for (int i = 1; i <= Events(); ++i) {
      // Read in the order of insertion, since the expected lists also fix the order of the traces.
      got.push_back(db.QueryText("SELECT Event FROM tblEventLog ORDER BY rowid LIMIT 1 OFFSET " +
                                 std::to_string(i - 1)));
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(RetentionTest, EntryTracesOfThePruningSurviveIt) {
  rt.DebugLevel = 5;
  ctx.props.Event_History = 1;
  maintenance.CheckLogs();
  AddEvent(kAncient);
  // Late in the day on purpose: the cut-off is 5 January 23:00, after the first day's traces of
  // 10:00. The pruning's own entry traces carry the present time and so outlive the deletion that
  // follows them.
  clock.SetLocal(At(2026, 1, 6, 23, 0, 0));
  maintenance.CheckLogs();
  EXPECT_EQ(EventsWith("Debug", "Entered CleanEventLog Sub."), 1);
  EXPECT_EQ(EventsWith("Debug", "Entered CleanPortLog Sub."), 1);
  // The first day's two traces and the ancient row are older than one day.
  EXPECT_EQ(EventsWith("Debug", "Cleaned 3" + kCleanedEvents), 1);
  EXPECT_EQ(EventsWith("Debug", "Cleaned 0" + kCleanedResults), 1);
}

// A failing pruning of one table reports under its own name, counts 0 and does not stop
// the other table's pruning; the day still counts as done.
TEST_F(RetentionTest, FailedPruningOfOneTableCountsZeroAndMovesTheDayOn) {
  maintenance.CheckLogs();
  AddEvent(kAncient);
  // Makes the DELETE fail inside CleanLog, whose own Guard reports it and leaves the count at 0,
  // so CheckLogs carries on.
  db.Exec("DROP TABLE tblPortResults");
  clock.SetLocal(At(2026, 1, 6, 8, 0, 0));
  maintenance.CheckLogs();
  EXPECT_EQ(ErrorsFrom("CleanPortLog"), 1);
  EXPECT_EQ(ErrorsFrom("CleanEventLog"), 0);
  EXPECT_EQ(EventsWith("Debug", "Cleaned 1" + kCleanedEvents), 1);
  EXPECT_EQ(EventsWith("Debug", "Cleaned 0" + kCleanedResults), 1);
  clock.SetLocal(At(2026, 1, 6, 9, 0, 0));
  // A second call on the same day adds no error, which shows that CompareDate moved on despite the
  // failure.
  maintenance.CheckLogs();
  EXPECT_EQ(ErrorsFrom("CleanPortLog"), 1);  // next tried tomorrow
}

TEST_F(RetentionTest, DatabaseClosedFailsBothPruningsAndMovesTheDayOn) {
  maintenance.CheckLogs();
  AddEvent(kAncient);
  AddResult(kAncient);
  ASSERT_TRUE(rt.CloseDB());
  clock.SetLocal(At(2026, 1, 6, 8, 0, 0));
  maintenance.CheckLogs();
  EXPECT_EQ(ErrorsFrom("CleanEventLog"), 1);
  EXPECT_EQ(ErrorsFrom("CleanPortLog"), 1);
  // Each failure is caught by the Guard of its own CleanLog call and does not reach the one around
  // CheckLogs.
  EXPECT_EQ(ErrorsFrom("CheckLogs"), 0);
  ASSERT_TRUE(rt.InitializeDB());
  clock.SetLocal(At(2026, 1, 6, 9, 0, 0));
  // The database is open again, but the day already counts as done, so the old rows are still
  // there.
  maintenance.CheckLogs();
  // Matched by text as well, since opening the database can log a notice of its own.
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = 'Message' AND "
                        "Event = 'seeded'"),
            1);
  EXPECT_EQ(Results(), 1);
  clock.SetLocal(At(2026, 1, 7, 0, 0, 1));
  maintenance.CheckLogs();
  EXPECT_EQ(Results(), 0);
}

}  // namespace
}  // namespace monitor
