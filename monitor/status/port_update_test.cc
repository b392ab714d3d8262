/*
 * Feeds result rows to the port and ping writers and reads tblPortStatus, tblPortResults,
 * tblEventLog and the reported errors back, to pin down what a result does to a port's row.
 * Several tests walk a table of cases, where a step starts from the row the step before it left,
 * so the order of steps is part of the expectation. The cases of such a test share the fixture's
 * database, settings and error log, so a case either takes a port of its own or resets what it
 * counts. The later tests cover how writing ends on bad input, when it yields to the loop, and
 * what happens when another process writes the same row.
 */
#include <string>
#include <vector>

#include "monitor/status/status_test_fixture.h"
#include "platform/database/database.h"

namespace monitor {
namespace {

constexpr int kNone = -1;  // a date column that must be Null

// One result and the row expected right after it. The step index counts from 0 within the case,
// and fail_at and rec_at must not point past the step itself, because the list of times has been
// filled only that far when they are looked up.
struct Step {
  const char* outcome;
  int mode, icon, flag;
  int fail_at;  // the step whose time Port_Fail_Date holds, or kNone
  int rec_at;   // the step whose time Port_Rec_Date holds, or kNone
};

// A row's starting state, the two settings in force and the results applied to it. The totals are
// checked once after the last step and count from 0, since each case gets a new row.
struct MachineCase {
  const char* name;
  int failure_count, recovered_reset;
  int mode, icon, flag;  // the row before the first step
  std::vector<Step> steps;
  int successes, failures;
};

// Port_Icon_Flag counts the run of equal outcomes: downwards from -1 while failing, upwards from 1
// once the port answers again. A recovery gets mode 2 if the failures before it reached
// Failure_Count and mode 1 if not. With 3 and 1 as settings, failures give -1, -2, -3; the next
// two successes give mode 2 and icon 6 with flags 1 and 2; the third gives mode 0, icon 5 and flag
// 3, and the flag then stays at 3. A failure during recovery restarts at -1, takes a new
// Port_Fail_Date and empties Port_Rec_Date.
TEST_F(StatusTest, PortStateMachine) {
  const MachineCase cases[] = {
      {"three failures then successes: a long failure, icon 6 for R + 1 checks",
       3, 1, 0, 5, 0,
       {{"Failed", -1, 7, -1, 0, kNone},
        {"Failed", -1, 7, -2, 0, kNone},
        {"Failed", -1, 7, -3, 0, kNone},
        {"Connected", 2, 6, 1, 0, 3},
        {"Connected", 2, 6, 2, 0, 3},
        {"Connected", 0, 5, 3, 0, 3},
        {"Connected", 0, 5, 3, 0, 3}},
       4, 3},
      {"two failures then a success: a short failure",
       3, 1, 0, 5, 0,
       {{"Failed", -1, 7, -1, 0, kNone},
        {"Failed", -1, 7, -2, 0, kNone},
        {"Connected", 1, 6, 1, 0, 2}},
       1, 2},
      {"a failure while back up starts a new failure",
       3, 1, 0, 5, 0,
       {{"Failed", -1, 7, -1, 0, kNone},
        {"Connected", 1, 6, 1, 0, 1},
        {"Failed", -1, 7, -1, 2, kNone},
        {"Failed", -1, 7, -2, 2, kNone}},
       1, 3},
      {"a failure while back up after a long failure",
       1, 5, 0, 5, 0,
       {{"Failed", -1, 7, -1, 0, kNone},
        {"Connected", 2, 6, 1, 0, 1},
        {"Connected", 2, 6, 2, 0, 1},
        {"Failed", -1, 7, -1, 3, kNone}},
       2, 2},
      {"R = 2 keeps icon 6 for three successes",
       3, 2, 0, 5, 0,
       {{"Failed", -1, 7, -1, 0, kNone},
        {"Connected", 1, 6, 1, 0, 1},
        {"Connected", 1, 6, 2, 0, 1},
        {"Connected", 1, 6, 3, 0, 1},
        {"Connected", 0, 5, 4, 0, 1},
        {"Connected", 0, 5, 4, 0, 1}},
       5, 1},
      {"a success while up sets icon 5 and leaves the flag",
       3, 1, 0, 6, 4,
       {{"Connected", 0, 5, 4, kNone, kNone}, {"Connected", 0, 5, 4, kNone, kNone}},
       2, 0},
      {"a status other than Connected, in any letter case, is a failure",
       3, 1, 0, 5, 0,
       {{"connected", -1, 7, -1, 0, kNone}, {"CONNECTED", -1, 7, -2, 0, kNone}},
       0, 2},
  };

  int port_id = 100;
  for (const MachineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new port for each case, so that counters and dates left by the case before cannot leak
    // into this one.
    ++port_id;
    AddStatus(port_id, 1, c.mode, c.icon, c.flag);
    ctx_.props.Failure_Count = c.failure_count;
    ctx_.props.Recovered_Icon_Reset = c.recovered_reset;
    std::vector<std::string> times;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      // Moves the clock before the result is applied, so each step has a time of its own and a
      // date column can be traced to exactly one step.
      clock_.Advance(60'000);
      times.push_back(clock_.LocalNow().ToDbText());
      // The comparison is by content and by case, as the writer's is expected to be: "connected"
      // is sent with -1 like any other failure.
      Apply(port_id, s.outcome, s.outcome == std::string("Connected") ? 20 : -1, "refused");
      EXPECT_EQ(StatusInt(port_id, "Port_Mode"), s.mode);
      EXPECT_EQ(StatusInt(port_id, "Port_Icon"), s.icon);
      EXPECT_EQ(StatusInt(port_id, "Port_Icon_Flag"), s.flag);
      // A Null date reads back as empty text, which is how kNone is checked.
      EXPECT_EQ(StatusText(port_id, "Port_Fail_Date"),
                s.fail_at == kNone ? "" : times[static_cast<size_t>(s.fail_at)]);
      EXPECT_EQ(StatusText(port_id, "Port_Rec_Date"),
                s.rec_at == kNone ? "" : times[static_cast<size_t>(s.rec_at)]);
      EXPECT_EQ(StatusText(port_id, "Port_Status"), s.outcome);
    }
    EXPECT_EQ(StatusInt(port_id, "Port_Success"), c.successes);
    EXPECT_EQ(StatusInt(port_id, "Port_Failure"), c.failures);
  }
  EXPECT_TRUE(ReportedErrors().empty());
}

// One result and the round-trip columns expected after it.
struct RttStep {
  const char* outcome;
  int rtt;
  int cur, min, max;
  double avg;
};

// The average is not a true mean: each new sample is averaged with the stored value, so 100 then
// 51 gives 75.5, and 200 after that gives (75.5 + 200) / 2 = 137.75. A stored 0 in Port_Min or
// Port_Avg means no value yet and is replaced: after 40 and 0 the minimum is 0 and the average 20,
// and a following 30 makes them 30 and 25. A failure changes none of the four columns.
TEST_F(StatusTest, RoundTripStatistics) {
  const struct {
    const char* name;
    std::vector<RttStep> steps;
  } cases[] = {
      {"the first sample fills the zeros, then the average of halves stays real",
       {{"Connected", 100, 100, 100, 100, 100.0},
        {"Connected", 51, 51, 51, 100, 75.5},
        {"Connected", 200, 200, 51, 200, 137.75},
        {"Failed", -1, 200, 51, 200, 137.75}}},
      {"an RTT of 0 counts as no value yet",
       {{"Connected", 0, 0, 0, 0, 0.0},
        {"Connected", 40, 40, 40, 40, 40.0},
        {"Connected", 0, 0, 0, 40, 20.0},
        {"Connected", 30, 30, 30, 40, 25.0}}},
  };
  int port_id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++port_id;
    AddStatus(port_id, 1);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const RttStep& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      Apply(port_id, s.outcome, s.rtt, "refused");
      EXPECT_EQ(StatusInt(port_id, "Port_Cur"), s.cur);
      EXPECT_EQ(StatusInt(port_id, "Port_Min"), s.min);
      EXPECT_EQ(StatusInt(port_id, "Port_Max"), s.max);
      // Compared as a number, so the test does not depend on how many decimals the column's text
      // has.
      EXPECT_DOUBLE_EQ(std::stod(StatusText(port_id, "Port_Avg")), s.avg);
    }
  }
}

// A failure with an empty reason and a success both keep the stored text. The last step also
// carries an apostrophe, which must reach the column unchanged.
TEST_F(StatusTest, LastErrorIsTheLowerCasedReasonOfTheLastFailureThatHadOne) {
  AddStatus(7, 1, 0, 5, 0, "old reason");
  const struct {
    const char* outcome;
    const char* error;
    const char* last_error;
  } steps[] = {
      {"Failed", "Connection exceeded custom time-out value",
       "connection exceeded custom time-out value"},
      {"Failed", "", "connection exceeded custom time-out value"},
      {"Connected", "", "connection exceeded custom time-out value"},
      {"Failed", "Host Unreachable's Reply", "host unreachable's reply"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.outcome) + " / " + s.error);
    Apply(7, s.outcome, -1, s.error);
    EXPECT_EQ(StatusText(7, "Port_Last_Error"), s.last_error);
  }
}

// Of five results, three leave a history row: both of port 1 and the one of port 4, whose status
// update then fails. Port 2, with icon 13, and port 3, without a status row, leave none, and
// neither is reported as an error.
TEST_F(StatusTest, ResultHistory) {
  AddStatus(1, 1);
  AddStatus(2, 1, 0, 13);  // left alone by the front end's choice
  AddStatus(4, 1);
  db_.Exec("UPDATE tblPortStatus SET Port_Mode = NULL WHERE Port_ID = 4");  // cannot be updated
  ctx_.props.Enable_Results_History = 1;
  ResultTable results{{"1", "Connected", "12", ""},
                      {"2", "Failed", "-1", "refused"},
                      {"3", "Failed", "-1", "no status row"},
                      {"4", "Connected", "8", ""},
                      {"1", "Failed", "-1", "refused"}};
  // The clock is not advanced during the writing, so all the history rows must carry this time.
  const std::string when = clock_.LocalNow().ToDbText();
  status_.WritePortResults(results);
  // The inner query sorts by Port_Result_ID, so the text shows the rows in the order they were
  // written.
  EXPECT_EQ(db_.QueryText("SELECT group_concat(Port_ID || ':' || Port_RTT || ':' || Port_Date, "
                          "',') FROM (SELECT * FROM tblPortResults ORDER BY Port_Result_ID)"),
            "1:12:" + when + ",4:8:" + when + ",1:-1:" + when);
  EXPECT_EQ(StatusText(2, "Port_Status"), "Not checked");
  EXPECT_EQ(StatusInt(2, "Port_Failure"), 0);
  EXPECT_EQ(StatusText(4, "Port_Status"), "Not checked");
  EXPECT_EQ(ReportedErrors().size(), 1u);

  // Drops the error reported for port 4, so that the last check sees only what the second part
  // reports.
  app_log_.Clear();
  ctx_.props.Enable_Results_History = 0;
  Apply(1, "Connected", 5);
  EXPECT_EQ(db_.QueryInt("SELECT count(*) FROM tblPortResults"), 3);
  // Two successes: the first result of the table above and the one just applied. Switching history
  // off does not stop the status update.
  EXPECT_EQ(StatusInt(1, "Port_Success"), 2);
  EXPECT_TRUE(ReportedErrors().empty());
}

// The history row is a write of its own: when it cannot be stored the report names the
// history writer, and the result still lands in the status row.
TEST_F(StatusTest, FailedHistoryInsertIsReportedAndTheStatusStillUpdated) {
  AddStatus(1, 1);
  // With the table renamed, the history insert has nothing to write to and fails, while
  // tblPortStatus is untouched.
  db_.Exec("ALTER TABLE tblPortResults RENAME TO tblPortResultsGone");
  ctx_.props.Enable_Results_History = 1;
  Apply(1, "Failed", -1, "refused");
  EXPECT_EQ(StatusInt(1, "Port_Failure"), 1);
  EXPECT_EQ(StatusInt(1, "Port_Icon_Flag"), -1);
  EXPECT_EQ(StatusText(1, "Port_Last_Error"), "refused");
  const std::vector<std::string> errors = ReportedErrors();
  ASSERT_EQ(errors.size(), 1u);
  // Takes the text from the last source label to the end, so the source must be the final item of
  // the report, with nothing after it.
  EXPECT_EQ(errors[0].substr(errors[0].rfind("  Error Source: ")), "  Error Source: UpdatePort");
}

// Both rows have the same Port_ID; reading by rowid shows that the failure was counted in the
// earlier one alone.
TEST_F(StatusTest, OnlyTheFirstOfTwoStatusRowsOfAPortIsUpdated) {
  AddStatus(5, 1);
  AddStatus(5, 1);
  Apply(5, "Failed", -1, "refused");
  EXPECT_EQ(db_.QueryText("SELECT group_concat(Port_Failure, ',') FROM "
                          "(SELECT Port_Failure FROM tblPortStatus ORDER BY rowid)"),
            "1,0");
}

// A reported error names the procedure and the error number.
bool Reported(const std::vector<std::string>& errors, const std::string& source, int number) {
  for (const std::string& e : errors) {
    // The two blanks after the number close it, so that 9 does not match 94. The source must end
    // the text, and the size is tested first because the unsigned subtraction would wrap for a
    // shorter text.
    if (e.find("Error Number: " + std::to_string(number) + "  ") != std::string::npos &&
        e.size() >= source.size() && e.compare(e.size() - source.size(), source.size(), source) == 0) {
      return true;
    }
  }
  return false;
}

// A row whose Port_ID or RTT cannot be read as a number ends the writing: the results before it
// stay applied, those after it are not, and the table keeps all its rows. A result whose status
// row cannot be updated is dropped alone, and the table is still emptied. An empty table is itself
// reported as an error. The case of 32769 rows goes past 32767, the highest value of a signed
// 16-bit counter.
TEST_F(StatusTest, FaultsInTheTableEndTheWritingFaultsInARowDropOnlyThatResult) {
  AddStatus(1, 1);
  AddStatus(2, 1);
  // The Null mode makes updates of port 2 fail, while port 1 stays usable in the same table.
  db_.Exec("UPDATE tblPortStatus SET Port_Mode = NULL WHERE Port_ID = 2");
  const ResultRow ok{"1", "Connected", "10", ""};
  const struct {
    const char* name;
    ResultTable rows;
    bool ping;
    int64_t successes;      // of port 1 afterwards, counted from 0
    size_t rows_left;       // in the table afterwards
    const char* source;     // of the one error reported, "" for none
    int number;
  } cases[] = {
      {"all rows applied empties the table", {ok, ok}, false, 2, 0, "", 0},
      {"no rows at all", {}, false, 0, 0, "WritePortResults", 9},
      {"a Port_ID that is not a number stops the rest", {ok, {"x", "Connected", "1", ""}, ok},
       false, 1, 3, "WritePortResults", 13},
      {"an RTT that is not a number stops the rest", {ok, {"1", "Connected", "", ""}, ok}, true,
       1, 3, "WritePingResults", 13},
      {"more rows than a 16-bit counter holds are all applied", ResultTable(32769, ok), false,
       32769, 0, "", 0},
      {"a row that cannot be updated drops only its result",
       {{"2", "Connected", "1", ""}, ok}, false, 1, 0, "DBPortUpdate", 94},
      {"the same from the ping phase", {{"2", "Failed", "-1", "x"}, ok}, true, 1, 0,
       "DBPingUpdate", 94},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share port 1, so its counter goes back to 0 before each one.
    db_.Exec("UPDATE tblPortStatus SET Port_Success = 0");
    app_log_.Clear();
    // A copy, since the writers may empty the table they are given and the cases are const.
    ResultTable table = c.rows;
    if (c.ping) {
      status_.WritePingResults(table);
    } else {
      status_.WritePortResults(table);
    }
    EXPECT_EQ(StatusInt(1, "Port_Success"), c.successes);
    EXPECT_EQ(table.size(), c.rows_left);
    const std::vector<std::string> errors = ReportedErrors();
    if (std::string(c.source).empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      // Not an ASSERT, so the test goes on with an empty list; the message on the next check
      // therefore tests for that before it takes the first error.
      EXPECT_EQ(errors.size(), 1u);
      EXPECT_TRUE(Reported(errors, c.source, c.number)) << (errors.empty() ? "" : errors[0]);
    }
  }
  EXPECT_EQ(StatusText(2, "Port_Status"), "Not checked");
}

TEST_F(StatusTest, YieldsToTheLoopBeforeEachRow) {
  // The row-by-row writing yields before each result; the set-based one before each set.
  ctx_.StatusWork = DatabaseWork::kPerRow;
  AddStatus(1, 1);
  // Each dispatch records what the row holds at that moment, as a host call made then reads
  // it (through the control's connection, inside the batch the rows are written in), and
  // queues the next look.
  std::vector<int64_t> seen;
  std::function<void()> look = [&] {
    platform::Recordset rs;
    rs.Open("SELECT Port_Success FROM tblPortStatus WHERE Port_ID = 1", rt_.Db());
    seen.push_back(rs.Field("Port_Success").ToLong());
    rs.Close();
    // Queues the next look while fewer than ten have run, which keeps the chain finite even if the
    // writer yields too often.
    if (seen.size() < 10) loop_.Post(look);
  };
  loop_.Post(look);
  const ResultRow ok{"1", "Connected", "10", ""};
  ResultTable results{ok, ok, ok};
  status_.WritePingResults(results);
  // The looks see 0, 1 and 2, the count before each of the three rows. A yield after each row
  // would give 1, 2, 3, and a single yield for the set just one look.
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(StatusInt(1, "Port_Success"), 3) << "committed for everyone once the phase is written";
}

// The two entry traces appear at level 5 and not at 4. The trace with the port's status appears at
// 8 but not at 5, and from the ping writer only.
TEST_F(StatusTest, DebugTraces) {
  AddStatus(7, 1);
  const struct {
    int level;
    bool ping;
    std::vector<std::string> traces;
  } cases[] = {
      {8, true,
       {"Entered WritePingResults Sub.", "Entered DBPingUpdate Sub.",
        "DBPingUpdate - PortID7Status: Connected"}},
      {8, false, {"Entered WritePortResults Sub.", "Entered DBPortUpdate Sub."}},
      {5, true, {"Entered WritePingResults Sub.", "Entered DBPingUpdate Sub."}},
      {4, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + (c.ping ? " ping" : " port"));
    // The debug events are counted over the whole table, so those of the case before must go
    // first.
    db_.Exec("DELETE FROM tblEventLog");
    rt_.DebugLevel = c.level;
    ResultTable results{{"7", "Connected", "3", ""}};
    if (c.ping) {
      status_.WritePingResults(results);
    } else {
      status_.WritePortResults(results);
    }
    std::vector<std::string> traces;
    const int64_t n = db_.QueryInt("SELECT count(*) FROM tblEventLog WHERE Event_Type = 'Debug'");
    for (int64_t i = 0; i < n; ++i) {
      traces.push_back(db_.QueryText(
          "SELECT Event FROM tblEventLog WHERE Event_Type = 'Debug' ORDER BY Event_ID LIMIT 1 "
          "OFFSET " + std::to_string(i)));
    }
    EXPECT_EQ(traces, c.traces);
  }
}

// A front end in another process writes the same status row while results are applied:
// every increment of both writers must be in the row at the end, and nothing fails.
TEST_F(StatusTest, ConcurrentWriterOnTheSameRowLosesNothing) {
  // Comes first because skipping returns from the test, before the shell is started.
  if (!wctest::SqliteShell::Available()) GTEST_SKIP() << "needs the sqlite3 shell (package sqlite3)";
  // The port starts out failing with flag -1, so each of our failures just lowers the flag by one,
  // and a lost update shows in it.
  AddStatus(1, 1, -1, 7, -1);
  constexpr int kOurs = 300;
  constexpr int kTheirs = 300;
  wctest::SqliteShell front_end(db_.path());
  // Makes the shell wait up to 5000 ms for a locked database instead of failing at once.
  front_end.Run(".timeout 5000");
  std::string script;
  for (int i = 0; i < kTheirs; ++i) {
    // Steps of 1000 keep the two writers apart in one sum: 300299 would mean one of our updates
    // was lost, 299300 one of theirs. Each statement commits by itself, so these updates can fall
    // between our batches.
    script += "UPDATE tblPortStatus SET Port_Failure = Port_Failure + 1000 WHERE Port_ID = 1;\n";
  }
  front_end.Send(script);
  for (int batch = 0; batch < kOurs / 10; ++batch) {
    ResultTable results(10, ResultRow{"1", "Failed", "-1", "refused"});
    status_.WritePortResults(results);
  }
  const std::string shell_output = front_end.Wait();
  // The shell prints errors, so empty output means that none of its updates failed.
  EXPECT_EQ(shell_output, "");
  // 300 + 1000 * 300 = 300300, and the flag must end at -1 - 300 = -301.
  EXPECT_EQ(StatusInt(1, "Port_Failure"), kOurs + 1000 * kTheirs);
  EXPECT_EQ(StatusInt(1, "Port_Icon_Flag"), -1 - kOurs);
  // The message is evaluated only if the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(ReportedErrors().empty()) << ReportedErrors().front();
}

}  // namespace
}  // namespace monitor
