// Maintenance windows through the real wchost on real TCP ports on loopback: what a mute
// window holds back and what it lets through after its end, what a skip window leaves
// alone, the rows that cannot be windows, and the wall-clock time of a weekly window on
// both sides of a daylight-saving change (wchost run under faketime at chosen dates).
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/system_fixture.h"
#include "tests/wchost_fixture.h"

namespace wctest {
namespace {

class MaintenanceTest : public WchostTest {
 protected:
  // One device with a mailed TCP port on each listener, Port_ID 1, 2, ... in their order.
  void AddPorts(const std::vector<const SwitchableListener*>& ports) {
    std::string sql =
        "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Lab');"
        "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (1, 1, '127.0.0.1');"
        "INSERT INTO tblPortEmailTemplate VALUES (1, 'noc@example.com', 'ops@example.com', "
        "  '<DEVICE> <PORT> <REASON>', 'down: <REASON>', 'up again');";
    for (size_t i = 0; i < ports.size(); ++i) {
      const std::string id = std::to_string(i + 1);
      sql += "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, "
             "Port_Email_Notify, Email_Template_ID) VALUES (" +
             id + ", 1, 'TCP', " + std::to_string(ports[i]->port()) + ", -1, 1);" +
             "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (" + id + ", 1);";
    }
    db_.Exec(sql);
  }
  int64_t Mails(const std::string& type, const SwitchableListener& port) {
    return db_.QueryInt("SELECT COUNT(*) FROM tblMailQueue WHERE Queue_Type = '" + type +
                        "' AND Device_Port = " + std::to_string(port.port()));
  }
  int64_t Events(const std::string& type, int port_id, const std::string& like = "%") {
    return db_.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = '" + type +
                        "' AND Port_ID = " + std::to_string(port_id) + " AND Event LIKE '" +
                        like + "'");
  }
  int64_t Flag(int port_id) {
    return db_.QueryInt("SELECT Port_Icon_Flag FROM tblPortStatus WHERE Port_ID = " +
                        std::to_string(port_id));
  }
  // Waits for `n` more completed checks than now.
  bool MoreChecks(int n) {
    const int target = CountLines(Out(), "cPelorinWC CheckComplete") + n;
    return WaitFor([&] { return CountLines(Out(), "cPelorinWC CheckComplete") >= target; },
                   60000);
  }
};

// Port 1 fails and recovers inside the window: no mail at all. Port 2 fails inside the
// window and still fails after it: its failure mail in the first check after the end, and
// its recovery mailed. Port 3's failure was mailed before the window: its recovery inside
// the window is mailed.
TEST_F(MaintenanceTest, AMuteWindowHidesAShortFailureAndNotOneThatOutlivesIt) {
  SwitchableListener p1, p2, p3;
  std::string error;
  AddPorts({&p1, &p2, &p3});
  p3.Close();
  WriteProps("Monitoring=1\nSendOnActivity=1\nFailure_Count=2\nMin_Between_Checks=0\n"
             "Probe_Pause=0\n");
  ASSERT_NO_FATAL_FAILURE(StartHost(300));
  ASSERT_TRUE(WaitFor([&] { return Mails("Failed", p3) == 1; }, 60000)) << Out();

  db_.Exec("INSERT INTO tblMaintenance (Maint_ID, Maint_Label, Device_ID, Maint_Start, "
           "Maint_Minutes, Maint_Mode) VALUES (4, 'Patch', 1, datetime('now', 'localtime', "
           "'-1 minutes'), 600, 0)");
  ASSERT_TRUE(WaitFor([&] { return Events("Information", 0, "Maintenance \"Patch\" began for device 1.") == 1; }, 30000))
      << Out();
  p1.Close();
  p2.Close();
  p3.Open(&error);
  ASSERT_TRUE(WaitFor([&] { return Flag(1) <= -3 && Flag(2) <= -3; }, 60000)) << Out();
  ASSERT_TRUE(p1.Open(&error)) << error;
  ASSERT_TRUE(WaitFor([&] { return Events("Recovered", 1) == 1 && Events("Recovered", 3) == 1; }, 60000));
  EXPECT_TRUE(WaitFor([&] { return Mails("Recovered", p3) == 1; }, 30000));

  // The window ends.
  db_.Exec("UPDATE tblMaintenance SET Maint_Minutes = 1, Maint_Start = '2000-01-01 00:00:00'");
  ASSERT_TRUE(WaitFor([&] { return Mails("Failed", p2) == 1; }, 60000)) << Out();
  EXPECT_EQ(Events("Information", 0, "Maintenance \"Patch\" ended for device 1."), 1);
  ASSERT_TRUE(p2.Open(&error)) << error;
  ASSERT_TRUE(WaitFor([&] { return Mails("Recovered", p2) == 1; }, 60000)) << Out();
  ASSERT_TRUE(MoreChecks(2));
  EXPECT_EQ(StopHost(), 0);

  EXPECT_EQ(Mails("Failed", p1), 0);
  EXPECT_EQ(Mails("Recovered", p1), 0);
  EXPECT_EQ(Mails("Failed", p2), 1);
  EXPECT_EQ(Mails("Failed", p3), 1);
  EXPECT_EQ(Mails("Recovered", p3), 1);
  // The events are written as ever, those of the window marked as such.
  EXPECT_EQ(Events("Failure", 1, "% because % (maintenance: Patch)"), 1);
  EXPECT_EQ(Events("Recovered", 1, "% port % (maintenance: Patch)"), 1);
  EXPECT_EQ(Events("Failure", 2, "% (maintenance: Patch)"), 1);
  EXPECT_EQ(Events("Recovered", 2, "%maintenance%"), 0);
  EXPECT_EQ(Events("Recovered", 2), 1);
  EXPECT_EQ(Events("Failure", 3, "%maintenance%"), 0);
  EXPECT_EQ(Events("Recovered", 3, "% (maintenance: Patch)"), 1);
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM tblPortStatus WHERE Port_Announce <> 0"), 0);
}

// A skip window leaves its port's status row as it was and writes no result for it; the
// port beside it is checked as ever. Rows that cannot be windows are reported once per
// check each and change nothing else.
TEST_F(MaintenanceTest, ASkipWindowLeavesItsPortAloneAndBadRowsAreReportedEachCheck) {
  SwitchableListener p1, p2;
  AddPorts({&p1, &p2});
  p1.Close();
  p2.Close();
  db_.Exec("UPDATE tblPortStatus SET Port_Status = 'Connected', Port_Success = 7, "
           "Port_Fail_Date = '2026-01-01 10:00:00' WHERE Port_ID = 1");
  db_.Exec(
      "INSERT INTO tblMaintenance (Maint_ID, Maint_Label, Port_ID, Maint_Start, Maint_Minutes, "
      "Maint_Mode) VALUES (1, 'Move', 1, '2020-01-01 00:00:00', 60, 1);"
      "INSERT INTO tblMaintenance (Maint_ID, Maint_Label, Port_ID, Maint_Start, Maint_Minutes, "
      "Maint_Repeat, Maint_Mode) VALUES (2, 'Always', 1, '2020-01-01 00:00:00', 1440, 'daily', 1);"
      "INSERT INTO tblMaintenance (Maint_ID, Maint_Label, Maint_Start, Maint_Minutes, Maint_TZ) "
      "VALUES (3, 'Zone', '2020-01-01 00:00:00', 60, 'Europe/Atlantis');"
      "INSERT INTO tblMaintenance (Maint_ID, Maint_Label, Group_ID, Device_ID, Maint_Start, "
      "Maint_Minutes) VALUES (4, 'Two', 1, 1, '2020-01-01 00:00:00', 1440);"
      "INSERT INTO tblMaintenance (Maint_ID, Maint_Label, Maint_Start, Maint_Minutes, "
      "Maint_Repeat) VALUES (5, 'Repeat', '2020-01-01 00:00:00', 60, 'fortnightly');"
      "INSERT INTO tblMaintenance (Maint_ID, Maint_Label, Maint_Start, Maint_Minutes) "
      "VALUES (6, 'Long', '2020-01-01 00:00:00', 525601);");
  const std::string before = db_.QueryText(
      "SELECT Port_Status || '|' || Port_Success || '|' || Port_Failure || '|' || Port_Mode || "
      "'|' || Port_Icon_Flag || '|' || Port_Fail_Date FROM tblPortStatus WHERE Port_ID = 1");
  WriteProps("Monitoring=1\nSendOnActivity=1\nFailure_Count=1\nMin_Between_Checks=0\n"
             "Probe_Pause=0\nEnable_Results_History=1\n");
  ASSERT_NO_FATAL_FAILURE(StartHost(300));
  ASSERT_TRUE(MoreChecks(4)) << Out();
  EXPECT_EQ(StopHost(), 0);

  const std::string after = db_.QueryText(
      "SELECT Port_Status || '|' || Port_Success || '|' || Port_Failure || '|' || Port_Mode || "
      "'|' || Port_Icon_Flag || '|' || Port_Fail_Date FROM tblPortStatus WHERE Port_ID = 1");
  EXPECT_EQ(after, before);
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM tblPortResults WHERE Port_ID = 1"), 0);
  EXPECT_GE(db_.QueryInt("SELECT COUNT(*) FROM tblPortResults WHERE Port_ID = 2"), 4);
  EXPECT_EQ(Events("Failure", 1), 0);
  EXPECT_EQ(Events("Failure", 2), 1);
  EXPECT_EQ(Mails("Failed", p1), 0);
  EXPECT_EQ(Mails("Failed", p2), 1);
  EXPECT_EQ(Events("Information", 1, "Maintenance \"Always\" began for port 1."), 1);
  EXPECT_EQ(Events("Information", 1, "%\"Move\"%"), 0);

  const int begun = CountLines(Out(), "cPelorinWC CheckBegin");
  const struct {
    const char* text;
  } warnings[] = {
      {"Maintenance window 3 skipped: Maint_TZ (Europe/Atlantis) is not a known time zone."},
      {"Maintenance window 4 skipped: more than one of Group_ID, Device_ID and Port_ID is set."},
      {"Maintenance window 5 skipped: Maint_Repeat (fortnightly) is not empty, daily, "
       "weekly:<days> or monthly:<day>."},
      {"Maintenance window 6 skipped: Maint_Minutes (525601) is not between 1 and 525600."},
  };
  for (const auto& w : warnings) {
    EXPECT_EQ(db_.QueryInt(std::string("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = "
                                       "'Warning' AND Event = '") + w.text + "'"),
              begun)
        << w.text;
  }
}

// A window every Sunday at 02:00 in Berlin, on a host whose own zone is UTC: it opens at
// 02:00 Berlin time in winter and in summer, and on the morning the clocks skip 02:00 at
// 03:00 summer time, the instant 02:00 winter time would have been.
TEST_F(MaintenanceTest, AWeeklyBerlinWindowOpensAtTwoOnBothSidesOfTheChange) {
  // libfaketime loaded into wchost itself (not through the faketime wrapper, which would
  // take the test's signals in its place); the monotonic clock of the timers left real.
  const std::string faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  if (::access(faketime.c_str(), R_OK) != 0) GTEST_SKIP() << "needs libfaketime (faketime)";
  SwitchableListener p1;
  AddPorts({&p1});
  db_.Exec("INSERT INTO tblMaintenance (Maint_ID, Maint_Label, Maint_Start, Maint_Minutes, "
           "Maint_Repeat, Maint_TZ) VALUES (1, 'Patch', '2026-03-01 02:00:00', 60, "
           "'weekly:Sun', 'Europe/Berlin')");
  WriteProps("Monitoring=1\nMin_Between_Checks=0\nProbe_Pause=0\nEnable_Results_History=1\n");
  const struct {
    const char* start_utc;  // the host's clock as it starts, 4 s before the window
    const char* open_utc;   // the minute the window opens in
  } cases[] = {
      {"2026-03-22 00:59:56", "2026-03-22 01:00"},  // winter: 02:00 CET
      {"2026-03-29 00:59:56", "2026-03-29 01:00"},  // the change: 03:00 CEST
      {"2026-04-05 23:59:56", "2026-04-06 00:00"},  // a Monday: no window
      {"2026-04-04 23:59:56", "2026-04-05 00:00"},  // summer: 02:00 CEST
  };
  for (const auto& c : cases) {
    db_.Exec("DELETE FROM tblEventLog; DELETE FROM tblPortResults; "
             "UPDATE tblMaintenance SET Maint_Open = 0");
    ASSERT_NO_FATAL_FAILURE(StartHost(200, {},
                                      {"/usr/bin/env", "TZ=UTC", "LD_PRELOAD=" + faketime,
                                       std::string("FAKETIME=@") + c.start_utc,
                                       "FAKETIME_DONT_FAKE_MONOTONIC=1"}));
    // Checks before the window and well into its first minute.
    ASSERT_TRUE(WaitFor(
        [&] {
          return db_.QueryText("SELECT MAX(Port_Date) FROM tblPortResults") >=
                 std::string(c.open_utc) + ":03";
        },
        30000))
        << c.start_utc << Out();
    EXPECT_EQ(StopHost(), 0);
    const bool opens = std::string(c.start_utc).substr(0, 10) != "2026-04-05";
    EXPECT_EQ(Events("Information", 0, "Maintenance \"Patch\" began for every port."),
              opens ? 1 : 0)
        << c.start_utc;
    if (opens) {
      const std::string at = db_.QueryText(
          "SELECT Event_Date FROM tblEventLog WHERE Event LIKE 'Maintenance%began%'");
      EXPECT_GE(at, std::string(c.open_utc) + ":00") << c.start_utc;
      EXPECT_LE(at, std::string(c.open_utc) + ":03") << c.start_utc;
    }
  }
}

}  // namespace
}  // namespace wctest
