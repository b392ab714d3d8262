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
#include "platform/database/database.h"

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
// has committed, kRowsPerBatch rows at a time.
TEST_F(RowBatchTest, OthersSeeAPhaseABatchAtATime) {
  // The row-by-row writing: a batch of rows, a yield before each.
  ctx_.StatusWork = DatabaseWork::kPerRow;
  AddPorts(50);
  std::vector<int64_t> seen;
  std::function<void()> look = [&] {
    seen.push_back(CommittedSuccesses());
    if (seen.size() < 50) loop_.Post(look);
  };
  loop_.Post(look);
  ResultTable results = Successes(50);
  status_.WritePortResults(results);
  // Row 20 commits rows 0 to 19 before it is written, row 40 rows 20 to 39.
  std::vector<int64_t> expected(21, 0);
  expected.resize(41, 20);
  expected.resize(50, 40);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(CommittedSuccesses(), 50);
  EXPECT_TRUE(ReportedErrors().empty());
}

// Once a run of batches is kMsPerRun long, the next row commits it and leaves the database
// free for kGapMs while the loop runs: another writer gets in then, and sees what was written.
TEST_F(RowBatchTest, ALongRunPausesWithTheDatabaseFree) {
  AddPorts(10);
  std::vector<std::string> during_gap;
  {
    RowBatch batch(rt_, loop_, "Test");
    for (int p = 1; p <= 10; ++p) {
      if (p == 4) {
        clock_.Advance(kMsPerRun);
        loop_.Post([&] {
          during_gap.push_back("committed " + std::to_string(CommittedSuccesses()));
          // Waits at most its busy time-out for the lock; it is free now.
          db_.Exec("UPDATE tblPortStatus SET Port_Failure = 7 WHERE Port_ID = 10");
        });
      }
      const int64_t before = clock_.NowMs();
      batch.Row();
      if (p == 4) {
        EXPECT_GE(clock_.NowMs() - before, kGapMs) << "the gap";
      } else {
        EXPECT_EQ(clock_.NowMs(), before) << "no pause inside a run, row " << p;
      }
      rt_.Db().Execute("UPDATE tblPortStatus SET Port_Success = Port_Success + 1 WHERE Port_ID = ?",
                       {platform::Variant(p)});
    }
  }
  EXPECT_EQ(during_gap, std::vector<std::string>{"committed 3"});
  EXPECT_EQ(CommittedSuccesses(), 10);
  EXPECT_EQ(StatusInt(10, "Port_Failure"), 7);
  EXPECT_TRUE(ReportedErrors().empty());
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
  // The row-by-row writing: a batch of rows, a yield before each.
  ctx_.StatusWork = DatabaseWork::kPerRow;
  AddPorts(30);
  int yields = 0;
  std::function<void()> look = [&] {
    ++yields;
    if (yields == 10) {
      EXPECT_TRUE(rt_.CloseDB());  // before row 9
    }
    if (yields == 13) {
      EXPECT_TRUE(rt_.InitializeDB());  // before row 12
    }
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
