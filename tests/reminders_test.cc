// Reminders and acknowledgements through the real wchost on a real TCP port on loopback:
// a failure mailed again every Renotify_Checks checks, no reminder while someone has
// acknowledged it, and the acknowledgement removed by the monitor when it expires and when
// the port recovers.
#include <gtest/gtest.h>

#include <string>

#include "tests/child_process.h"
#include "tests/system_fixture.h"
#include "tests/wchost_fixture.h"

namespace wctest {
namespace {

class RemindersTest : public WchostTest {
 protected:
  void AddPort(const SwitchableListener& port) {
    db_.Exec(
        "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Lab');"
        "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (1, 1, '127.0.0.1');"
        "INSERT INTO tblPortEmailTemplate VALUES (1, 'noc@example.com', 'ops@example.com', "
        "  '<DEVICE> <PORT> <REASON>', 'down: <REASON>', 'up again');"
        "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, Port_Email_Notify, "
        "Email_Template_ID) VALUES (1, 1, 'TCP', " + std::to_string(port.port()) + ", -1, 1);"
        "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (1, 1);");
  }
  int64_t Count(const std::string& sql) { return db_.QueryInt(sql); }
  int64_t FailedMails() { return Count("SELECT COUNT(*) FROM tblMailQueue WHERE Queue_Type = 'Failed'"); }
  int Checks() { return CountLines(Out(), "cPelorinWC CheckComplete"); }
  bool MoreChecks(int n) {
    const int target = Checks() + n;
    return WaitFor([&] { return Checks() >= target; }, 60000);
  }
  int64_t Reminder(int k) {
    return Count("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = 'Email' AND Event LIKE "
                 "'% has failed (reminder " + std::to_string(k) + ").'");
  }
};

TEST_F(RemindersTest, RemindersStopWhileAcknowledgedAndTheAcknowledgementGoesAtExpiryAndRecovery) {
  SwitchableListener port;
  AddPort(port);
  port.Close();
  WriteProps("Monitoring=1\nSendOnActivity=1\nFailure_Count=2\nMin_Between_Checks=0\n"
             "Probe_Pause=0\nRenotify_Checks=3\n");
  ASSERT_NO_FATAL_FAILURE(StartHost(200));
  // The failure mail where the flag reaches -2, reminders at -5 and -8.
  ASSERT_TRUE(WaitFor([&] { return Reminder(2) == 1; }, 60000)) << Out();
  EXPECT_EQ(Reminder(1), 1);
  EXPECT_EQ(FailedMails(), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tblMailQueue WHERE Mail_Body = 'down: connection "
                  "refused (reminder 1)\r\n'"), 1);

  db_.Exec("INSERT INTO tblPortAck (Port_ID, Ack_User, Ack_Text, Ack_Date) VALUES (1, 'ana', "
           "'replacing the switch', datetime('now', 'localtime'))");
  ASSERT_TRUE(MoreChecks(1));
  const int64_t mails = FailedMails();
  ASSERT_TRUE(MoreChecks(7));
  EXPECT_EQ(FailedMails(), mails) << "no reminder while acknowledged";

  // Expired: removed with its event, and the reminders come again.
  db_.Exec("UPDATE tblPortAck SET Ack_Until = '2000-01-01 00:00:00'");
  ASSERT_TRUE(WaitFor([&] { return Count("SELECT COUNT(*) FROM tblPortAck") == 0; }, 30000));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = 'Information' AND "
                  "Port_ID = 1 AND Event LIKE 'Acknowledgement of Lab - 127.0.0.1 port % by "
                  "ana removed: it expired.'"), 1);
  ASSERT_TRUE(WaitFor([&] { return FailedMails() > mails; }, 30000));

  // Recovered: removed with its event; the recovery is mailed as ever.
  db_.Exec("INSERT INTO tblPortAck (Port_ID, Ack_User, Ack_Text, Ack_Date) VALUES (1, 'ana', "
           "'again', datetime('now', 'localtime'))");
  std::string error;
  ASSERT_TRUE(port.Open(&error)) << error;
  ASSERT_TRUE(WaitFor([&] { return Count("SELECT COUNT(*) FROM tblPortAck") == 0; }, 30000));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = 'Information' AND "
                  "Event LIKE '% by ana removed: the port recovered.'"), 1);
  ASSERT_TRUE(WaitFor(
      [&] { return Count("SELECT COUNT(*) FROM tblMailQueue WHERE Queue_Type = 'Recovered'") == 1; },
      30000));
  const int64_t after = FailedMails();
  ASSERT_TRUE(MoreChecks(4));
  EXPECT_EQ(StopHost(), 0);
  EXPECT_EQ(FailedMails(), after) << "no reminder after the recovery";
}

}  // namespace
}  // namespace wctest
