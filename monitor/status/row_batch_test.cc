// The status accounting writes in bounded transactions: others see a phase's rows a batch
// at a time, a batch is cut by its size and by its age, a front end writing meanwhile from
// another process waits and loses nothing, and a close of the database during a yield
// keeps what was written.
#include "monitor/status/row_batch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "monitor/status/status_test_fixture.h"

namespace monitor {
namespace {

class RowBatchTest : public StatusTest {
 protected:
  // `ports` status rows, Port_ID 1 to ports, of one device.
  void AddPorts(int ports) {
    db_.Exec(
        "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'G');"
        "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (1, 1, 'd');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(ports) +
        ") INSERT INTO tblPortStatus (Port_ID, Device_ID) SELECT i, 1 FROM n");
  }
  static ResultTable Successes(int ports) {
    ResultTable t;
    for (int p = 1; p <= ports; ++p) t.push_back({std::to_string(p), "Connected", "5", ""});
    return t;
  }
  // Successes counted in every status row, as another connection sees them.
  int64_t CommittedSuccesses() {
    return db_.QueryInt("SELECT SUM(Port_Success) FROM tblPortStatus");
  }
};

// Before each row the loop yields; a reader of its own sees the rows only once their batch
// has committed: in batches of kRowsPerBatch rows, or earlier once a batch is kMsPerBatch old.
TEST_F(RowBatchTest, OthersSeeAPhaseABatchAtATime) {
  struct Case {
    const char* name;
    int age_at_row;  // the clock jumps past the age bound during the yield before this row
    std::vector<int64_t> seen;  // committed before rows 0 to 49
  } cases[] = {
      {"by size", -1,
       [] {
         std::vector<int64_t> v(21, 0);
         v.resize(41, 20);
         v.resize(50, 40);
         return v;
       }()},
      {"by age", 5,
       [] {
         // The yield before row 5 makes the batch old: row 5 commits rows 0 to 4 and begins
         // the next batch, which is full again at row 25.
         std::vector<int64_t> v(6, 0);
         v.resize(26, 5);
         v.resize(46, 25);
         v.resize(50, 45);
         return v;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Exec("DELETE FROM tblPortStatus; DELETE FROM tblDevices; DELETE FROM tblGroup");
    AddPorts(50);
    std::vector<int64_t> seen;
    std::function<void()> look = [&] {
      seen.push_back(CommittedSuccesses());
      if (static_cast<int>(seen.size()) == c.age_at_row + 1) clock_.Advance(kMsPerBatch);
      if (seen.size() < 50) loop_.Post(look);
    };
    loop_.Post(look);
    ResultTable results = Successes(50);
    status_.WritePortResults(results);
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(CommittedSuccesses(), 50);
    EXPECT_TRUE(ReportedErrors().empty());
  }
}

// A front end in another process writes the same file, statement after statement, while
// phases are written: every statement of it goes through (its busy time-out absorbs the
// batches) and every result of the control is kept.
TEST_F(RowBatchTest, AFrontEndWritingMeanwhileLosesNothing) {
  if (!wctest::SqliteShell::Available())
    GTEST_SKIP() << "needs the sqlite3 shell (package sqlite3)";
  constexpr int kPorts = 400;
  constexpr int kPhases = 20;
  AddPorts(kPorts);
  wctest::SqliteShell front_end(db_.path());
  front_end.Send(".timeout 5000");
  for (int phase = 0; phase < kPhases; ++phase) {
    // What the front end does meanwhile: its own rows, and the rows the control writes too.
    std::string writes;
    for (int k = 0; k < 50; ++k) {
      const std::string n = std::to_string(phase * 50 + k);
      writes += "INSERT INTO tblEventLog (Event_Type, Event) VALUES ('Message', 'front end " + n +
                "');UPDATE tblPortStatus SET Port_Failure = Port_Failure + 1 WHERE Port_ID = " +
                std::to_string(1 + (phase * 50 + k) % kPorts) + ";";
    }
    front_end.Send(writes);
    ResultTable results = Successes(kPorts);
    status_.WritePortResults(results);
  }
  const std::string output = front_end.Wait();
  EXPECT_EQ(output, "") << "the front end's statements all went through";
  EXPECT_TRUE(ReportedErrors().empty()) << ReportedErrors()[0];
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event LIKE 'front end %'"),
            kPhases * 50);
  EXPECT_EQ(db_.QueryInt("SELECT SUM(Port_Failure) FROM tblPortStatus"), kPhases * 50);
  EXPECT_EQ(db_.QueryInt("SELECT MIN(Port_Success) FROM tblPortStatus"), kPhases);
  EXPECT_EQ(db_.QueryInt("SELECT MAX(Port_Success) FROM tblPortStatus"), kPhases);
}

// A host call during a yield closes the database and opens it again: what the batch held
// is kept, the rows while it is closed fail one by one, the rows after the open go on.
TEST_F(RowBatchTest, ACloseAndOpenDuringTheYieldsKeepWhatWasWritten) {
  AddPorts(30);
  int yields = 0;
  std::function<void()> look = [&] {
    ++yields;
    if (yields == 10) EXPECT_TRUE(rt_.CloseDB());       // before row 9
    if (yields == 13) EXPECT_TRUE(rt_.InitializeDB());  // before row 12
    if (yields < 30) loop_.Post(look);
  };
  loop_.Post(look);
  ResultTable results = Successes(30);
  status_.WritePortResults(results);

  EXPECT_EQ(CommittedSuccesses(), 27) << "rows 9 to 11 found the database closed";
  for (int p : {10, 11, 12}) EXPECT_EQ(StatusInt(p, "Port_Success"), 0) << p;
  EXPECT_EQ(StatusInt(9, "Port_Success"), 1);
  EXPECT_EQ(StatusInt(13, "Port_Success"), 1);
  EXPECT_EQ(ReportedErrors().size(), 3u) << "one for each row that found it closed";
  EXPECT_TRUE(results.empty());
}

}  // namespace
}  // namespace monitor
