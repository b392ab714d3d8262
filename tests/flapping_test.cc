// Flapping through the real wchost on a real TCP port on loopback that the test opens and
// closes between checks: one start event and mail at Flap_High, no failure or recovery
// mail while it flaps, one stop event and mail at Flap_Low.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/child_process.h"
#include "tests/system_fixture.h"
#include "tests/wchost_fixture.h"

namespace wctest {
namespace {

class FlappingTest : public WchostTest {
 protected:
  int Checks() { return CountLines(Out(), "cPelorinWC CheckComplete"); }
  // Waits for the next completed check.
  bool NextCheck() {
    const int target = Checks() + 1;
    return WaitFor([&] { return Checks() >= target; }, 30000);
  }
  int64_t Count(const std::string& sql) { return db_.QueryInt(sql); }
  // The percent an event names ("... (46.3% state change).").
  double PercentOf(const std::string& like) {
    const std::string text =
        db_.QueryText("SELECT Event FROM tblEventLog WHERE Event LIKE '" + like + "'");
    const size_t open = text.rfind('(');
    return open == std::string::npos ? -1 : std::atof(text.c_str() + open + 1);
  }
};

TEST_F(FlappingTest, APortStartsAndStopsFlappingAtTheThresholds) {
  SwitchableListener port;
  std::string error;
  db_.Exec(
      "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Lab');"
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (1, 1, '127.0.0.1');"
      "INSERT INTO tblPortEmailTemplate VALUES (1, 'noc@example.com', 'ops@example.com', "
      "  '<DEVICE> <PORT> <REASON>', 'down: <REASON>', 'up again');"
      "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, Port_Email_Notify, "
      "Email_Template_ID) VALUES (1, 1, 'TCP', " + std::to_string(port.port()) + ", -1, 1);"
      "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (1, 1);");
  WriteProps("Monitoring=1\nSendOnActivity=1\nFailure_Count=1\nRecovered_Icon_Reset=1\n"
             "Min_Between_Checks=0\nProbe_Pause=0\nFlap_High=40\nFlap_Low=10\n");
  ASSERT_NO_FATAL_FAILURE(StartHost(250));
  const std::string started = "Lab - 127.0.0.1 port % is flapping (% state change).";
  const std::string stopped = "Lab - 127.0.0.1 port % stopped flapping (% state change).";
  auto events = [&](const std::string& like) {
    return Count("SELECT COUNT(*) FROM tblEventLog WHERE Event LIKE '" + like + "'");
  };

  // Down and up at every check until it flaps (seven changes make 41 %).
  bool up = true;
  for (int i = 0; i < 40 && events(started) == 0; ++i) {
    ASSERT_TRUE(NextCheck()) << Out();
    if (up) {
      port.Close();
    } else {
      ASSERT_TRUE(port.Open(&error)) << error;
    }
    up = !up;
  }
  ASSERT_EQ(events(started), 1) << Out();
  EXPECT_GE(PercentOf(started), 40.0);
  ASSERT_TRUE(NextCheck());
  const int64_t start_mail = Count("SELECT MAX(Queue_ID) FROM tblMailQueue");
  EXPECT_EQ(db_.QueryText("SELECT Mail_Body FROM tblMailQueue WHERE Queue_ID = " +
                          std::to_string(start_mail)),
            "down: flapping\r\n");
  EXPECT_EQ(db_.QueryText("SELECT Event_Type FROM tblEventLog WHERE Event LIKE '" + started + "'"),
            "Warning");

  // Still bouncing: it goes on flapping, and nothing is mailed.
  for (int i = 0; i < 6; ++i) {
    if (up) {
      port.Close();
    } else {
      ASSERT_TRUE(port.Open(&error)) << error;
    }
    up = !up;
    ASSERT_TRUE(NextCheck());
  }
  EXPECT_GT(Count("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type IN ('Failure', "
                  "'Recovered') AND Event_ID > (SELECT MAX(Event_ID) FROM tblEventLog WHERE "
                  "Event LIKE '" + started + "')"),
            2)
      << "the events are written as ever";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tblMailQueue WHERE Queue_ID > " +
                  std::to_string(start_mail)),
            0);

  // Up for good: the changes age out until it stops, at or below Flap_Low.
  ASSERT_TRUE(port.Open(&error)) << error;
  ASSERT_TRUE(WaitFor([&] { return events(stopped) == 1; }, 60000)) << Out();
  EXPECT_LE(PercentOf(stopped), 10.0);
  ASSERT_TRUE(NextCheck());
  ASSERT_TRUE(NextCheck());
  EXPECT_EQ(StopHost(), 0);
  EXPECT_EQ(events(started), 1);
  EXPECT_EQ(events(stopped), 1);
  EXPECT_EQ(db_.QueryText("SELECT group_concat(Queue_Type || ':' || Mail_Body, '|') FROM "
                          "tblMailQueue WHERE Queue_ID > " + std::to_string(start_mail)),
            "Recovered:up again\r\n");
  EXPECT_EQ(Count("SELECT Flap_State FROM tblPortFlap WHERE Port_ID = 1"), 0);
}

// A start a check recorded but did not get to announce (the host killed after its status
// rows) is announced by the next check, once; with flapping switched off, a port left
// flapping stops without a word.
TEST_F(FlappingTest, AnOwedStartIsAnnouncedByTheNextCheckAndSwitchingOffForgetsIt) {
  const struct {
    const char* props;
    int64_t events, state;
  } cases[] = {
      {"Flap_High=90\nFlap_Low=10\n", 1, -1},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    SwitchableListener port;
    db_.Exec("DELETE FROM tblEventLog; DELETE FROM tblMailQueue; DELETE FROM tblPortFlap;"
             "DELETE FROM tblPortStatus; DELETE FROM tblPortMain; DELETE FROM tblDevices;"
             "DELETE FROM tblGroup; DELETE FROM tblPortEmailTemplate;"
             "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Lab');"
             "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (1, 1, '127.0.0.1');"
             "INSERT INTO tblPortEmailTemplate VALUES (1, 'noc@example.com', 'ops@example.com', "
             "  '<DEVICE> <PORT> <REASON>', 'down: <REASON>', 'up again');"
             "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, Port_Email_Notify, "
             "Email_Template_ID) VALUES (1, 1, 'TCP', " + std::to_string(port.port()) + ", -1, 1);"
             "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (1, 1);"
             "INSERT INTO tblPortFlap (Port_ID, Flap_Results, Flap_State, Flap_Announce) VALUES "
             "(1, '10101010101010101010', -1, 1)");
    WriteProps(std::string("Monitoring=1\nSendOnActivity=1\nMin_Between_Checks=0\nProbe_Pause=0\n") +
               c.props);
    ASSERT_NO_FATAL_FAILURE(StartHost(250));
    ASSERT_TRUE(NextCheck());
    ASSERT_TRUE(NextCheck());
    EXPECT_EQ(StopHost(), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM tblEventLog WHERE Event LIKE '% is flapping (%'"),
              c.events)
        << c.props;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM tblMailQueue WHERE Mail_Body = 'down: flapping\r\n'"),
              c.events)
        << c.props;
    EXPECT_EQ(Count("SELECT Flap_State FROM tblPortFlap"), c.state) << c.props;
    EXPECT_EQ(Count("SELECT Flap_Announce FROM tblPortFlap"), 0) << c.props;
  }
}

}  // namespace
}  // namespace wctest
