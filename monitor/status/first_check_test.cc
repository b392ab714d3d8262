// The date of a port's first result: written by the result that finds the row never
// checked, kept by every later one, and never invented for a port checked before the
// database kept it.
#include <gtest/gtest.h>

#include <string>

#include "monitor/status/status_test_fixture.h"

namespace monitor {
namespace {

using FirstCheckTest = StatusTest;

TEST_F(FirstCheckTest, TheFirstResultIsKeptAndLaterOnesLeaveIt) {
  AddStatus(1, 1);
  EXPECT_EQ(StatusText(1, "Port_First_Check"), "");
  clock_.SetLocal(platform::DateTime::FromParts(2026, 1, 5, 9, 0, 0));
  Apply(1, "Failed", -1, "Connection refused");
  EXPECT_EQ(StatusText(1, "Port_First_Check"), "2026-01-05 09:00:00");
  for (const char* outcome : {"Failed", "Connected", "Connected"}) {
    clock_.Advance(60000);
    Apply(1, outcome, 3);
  }
  EXPECT_EQ(StatusText(1, "Port_First_Check"), "2026-01-05 09:00:00");
  EXPECT_EQ(StatusInt(1, "Port_Success"), 2);

  // The counter reset makes the port "Not checked" again; it was monitored all the same.
  db_.Exec("UPDATE tblPortStatus SET Port_Status = 'Not checked', Port_Success = 0");
  clock_.Advance(60000);
  Apply(1, "Connected", 3);
  EXPECT_EQ(StatusText(1, "Port_First_Check"), "2026-01-05 09:00:00");
  EXPECT_TRUE(ReportedErrors().empty());
}

TEST_F(FirstCheckTest, ARowWithoutAStatusCountsAsNeverChecked) {
  db_.Exec("INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Status) VALUES (1, 1, NULL)");
  clock_.SetLocal(platform::DateTime::FromParts(2026, 1, 5, 10, 0, 0));
  Apply(1, "Connected", 3);
  EXPECT_EQ(StatusText(1, "Port_First_Check"), "2026-01-05 10:00:00");
}

// Checked before the column was added: when monitoring began is not known, and no check
// later on is taken for it.
TEST_F(FirstCheckTest, APortCheckedBeforeTheColumnKeepsNoDate) {
  db_.Exec(
      "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Status, Port_Failure) "
      "VALUES (1, 1, 'Failed', 4)");
  Apply(1, "Failed", -1, "Connection refused");
  EXPECT_EQ(StatusText(1, "Port_First_Check"), "");
  EXPECT_EQ(StatusInt(1, "Port_Failure"), 5);
}

// A database made before the column: results are applied as always.
TEST_F(FirstCheckTest, ADatabaseWithoutTheColumnIsWrittenAsAlways) {
  EXPECT_TRUE(rt_.CloseDB());
  db_.Exec("ALTER TABLE tblPortStatus DROP COLUMN Port_First_Check");
  EXPECT_TRUE(rt_.InitializeDB());
  AddStatus(1, 1);
  Apply(1, "Connected", 3);
  EXPECT_EQ(StatusText(1, "Port_Status"), "Connected");
  EXPECT_EQ(StatusInt(1, "Port_Success"), 1);
  EXPECT_TRUE(ReportedErrors().empty());
}

}  // namespace
}  // namespace monitor
