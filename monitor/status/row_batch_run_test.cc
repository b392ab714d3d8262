// A run of batches is timed from its first row across the batches in it, so that a long
// loop of quick batches pauses too; and a close of the database during the pause ends the
// writing there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitor/status/row_batch.h"
#include "monitor/status/status_test_fixture.h"
#include "platform/database/database.h"

namespace monitor {
namespace {

class RowBatchRunTest : public StatusTest {
 protected:
  void AddPorts(int ports) {
    for (int p = 1; p <= ports; ++p) AddStatus(p, 1);
  }
  void Count(int port) {
    rt_.Db().Execute("UPDATE tblPortStatus SET Port_Success = Port_Success + 1 WHERE Port_ID = ?",
                     {platform::Variant(port)});
  }
  int64_t CommittedSuccesses() {
    return db_.QueryInt("SELECT SUM(Port_Success) FROM tblPortStatus");
  }
};

// Rows 2 ms apart: a batch of kRowsPerBatch rows takes 40 ms, far less than a run, and the
// run of back-to-back batches reaches kMsPerRun at its 51st row, which comes after the gap.
TEST_F(RowBatchRunTest, ARunOfQuickBatchesPausesOnceItIsLong) {
  constexpr int kRows = 120;
  constexpr int64_t kMsPerRow = 2;
  static_assert(kRowsPerBatch * kMsPerRow < kMsPerRun, "each batch is shorter than a run");
  AddPorts(kRows);
  std::vector<int> paused_before;
  {
    RowBatch batch(rt_, loop_, "Test");
    for (int p = 1; p <= kRows; ++p) {
      if (p > 1) clock_.Advance(kMsPerRow);
      const int64_t before = clock_.NowMs();
      batch.Row();
      if (clock_.NowMs() - before >= kGapMs) paused_before.push_back(p);
      Count(p);
    }
  }
  const int first = static_cast<int>(kMsPerRun / kMsPerRow) + 1;
  EXPECT_EQ(paused_before, (std::vector<int>{first, 2 * first - 1}))
      << "a run is timed from its first row, not from its batch's";
  EXPECT_EQ(CommittedSuccesses(), kRows);
  EXPECT_TRUE(ReportedErrors().empty());
}

// The host closes the database while the loop runs in the gap: what was written before is
// kept, and the batch begins nothing on the closed connection (each row after it fails on
// its own, as rows always could while the database is closed).
TEST_F(RowBatchRunTest, ACloseDuringTheGapEndsTheWriting) {
  AddPorts(6);
  bool closed_in_gap = false;
  {
    RowBatch batch(rt_, loop_, "Test");
    for (int p = 1; p <= 6; ++p) {
      if (p == 4) {
        clock_.Advance(kMsPerRun);
        loop_.Post([&] { closed_in_gap = rt_.CloseDB(); });
      }
      batch.Row();
      if (rt_.DBConnection->IsOpen()) Count(p);
    }
  }
  EXPECT_TRUE(closed_in_gap);
  EXPECT_TRUE(ReportedErrors().empty()) << ReportedErrors()[0];
  EXPECT_FALSE(rt_.DBConnection->IsOpen());
  EXPECT_EQ(CommittedSuccesses(), 3);
  EXPECT_TRUE(rt_.InitializeDB());
  EXPECT_FALSE(rt_.Db().InTransaction()) << "nothing begun on the connection before it opened";
}

}  // namespace
}  // namespace monitor
