// The set-based writing of a phase's results: what it does differently from the row-by-row
// writing (one yield per set, not per result) and the cases where a set holds more than
// one result of a port, a result without its row, or a result whose step fails.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "monitor/status/status_test_fixture.h"

namespace monitor {
namespace {

int64_t CommittedSuccesses(const wctest::TempDatabase& db) {
  return db.QueryInt("SELECT COALESCE(SUM(Port_Success), 0) FROM tblPortStatus");
}

TEST_F(StatusTest, SetBasedWritingYieldsOncePerSet) {
  ASSERT_EQ(ctx_.StatusWork, DatabaseWork::kSetBased);
  db_.Exec(
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 300)"
      " INSERT INTO tblPortStatus (Port_ID, Device_ID) SELECT i, 1 FROM k");
  int yields = 0;
  std::function<void()> look = [&] {
    ++yields;
    if (yields < 1000) loop_.Post(look);
  };
  loop_.Post(look);
  ResultTable results;
  for (int p = 1; p <= 300; ++p) results.push_back({std::to_string(p), "Connected", "5", ""});
  status_.WritePortResults(results);
  EXPECT_EQ(yields, 2) << "300 results are two sets";
  EXPECT_EQ(CommittedSuccesses(db_), 300);
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(ReportedErrors().empty());
}

// Each result moves the row from where the one before it left it, as row by row.
TEST_F(StatusTest, SetBasedWritingAppliesEveryResultOfAPortInTurn) {
  AddStatus(1, 1);
  ctx_.props.Failure_Count = 5;
  ResultTable results{{"1", "Connected", "10", ""},
                      {"1", "Connected", "20", ""},
                      {"1", "Failed", "-1", "Connection Refused"}};
  status_.WritePortResults(results);
  EXPECT_EQ(StatusInt(1, "Port_Success"), 2);
  EXPECT_EQ(StatusInt(1, "Port_Failure"), 1);
  EXPECT_EQ(StatusInt(1, "Port_Min"), 10);
  EXPECT_EQ(StatusInt(1, "Port_Max"), 20);
  EXPECT_EQ(StatusText(1, "Port_Avg"), "15.0");
  EXPECT_EQ(StatusInt(1, "Port_Mode"), -1);
  EXPECT_EQ(StatusInt(1, "Port_Icon_Flag"), -1);
  EXPECT_EQ(StatusText(1, "Port_Last_Error"), "connection refused");
  EXPECT_TRUE(ReportedErrors().empty());
}

// A result without a status row, or for a row the monitor leaves alone, writes nothing,
// history included; a result whose counter would pass 32 bits is dropped alone and
// reported, its history row kept, and the other results of its set are written.
TEST_F(StatusTest, SetBasedWritingDropsOnlyTheResultsThatCannotBeWritten) {
  ctx_.props.Enable_Results_History = 1;
  AddStatus(1, 1);
  AddStatus(2, 1, 0, 13);
  AddStatus(3, 1);
  db_.Exec("UPDATE tblPortStatus SET Port_Success = 2147483647 WHERE Port_ID = 3");
  AddStatus(4, 1);
  ResultTable results{{"1", "Connected", "7", ""},
                      {"2", "Connected", "7", ""},
                      {"9", "Connected", "7", ""},
                      {"3", "Connected", "7", ""},
                      {"4", "Failed", "-1", "Timed out"}};
  status_.WritePortResults(results);
  EXPECT_EQ(StatusInt(1, "Port_Success"), 1);
  EXPECT_EQ(StatusInt(2, "Port_Success"), 0) << "left alone";
  EXPECT_EQ(StatusInt(3, "Port_Success"), 2147483647);
  EXPECT_EQ(StatusText(3, "Port_Status"), "Not checked") << "its step failed: the row as it was";
  EXPECT_EQ(StatusInt(4, "Port_Failure"), 1);
  EXPECT_EQ(db_.QueryText("SELECT group_concat(Port_ID) FROM (SELECT Port_ID FROM"
                          " tblPortResults ORDER BY Port_Result_ID)"),
            "1,3,4");
  const std::vector<std::string> errors = ReportedErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Error Source: DBPortUpdate"), std::string::npos) << errors[0];
  EXPECT_TRUE(results.empty());
}

}  // namespace
}  // namespace monitor
