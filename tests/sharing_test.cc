// The database shared at full speed: while both controls of one wchost check and send as
// fast as their timers allow, a second process plays the front end (the engine's shell,
// sqlite3 or psql, started fresh, with its own connection and the same 5 s wait for a lock)
// and inserts and edits configuration rows and reads status every few milliseconds. No
// statement of either side may fail on a lock (every lock here is far shorter than the
// busy time-out), and no write of either side may be lost. On an SQLite file and on a
// PostgreSQL database.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/child_process.h"
#include "tests/support/net_test_util.h"
#include "tests/support/smtp_server.h"
#include "tests/support/test_db.h"
#include "tests/system_fixture.h"

namespace wctest {
namespace {

constexpr int kTickMs = 300;
constexpr int kWaitMs = 90000;
constexpr auto kFrontEndTime = std::chrono::seconds(12);
constexpr int kMaxFrontEndSteps = 4000;  // a second bound, should the steps be very fast
constexpr auto kFlipEvery = std::chrono::seconds(2);
constexpr int kFirstFrontEndDevice = 1000;

int Lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

class SharingTest : public SystemTest {
 protected:
  SharingTest() : SystemTest(kTickMs) {}

  void SetUp() override {
    SystemTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // One device with three mailed ports: ICMP, a TCP port the test switches on and off,
    // and a TCP port that stays closed. Group 2 receives the front end's devices.
    db_.Exec(
        "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Shared'), (2, 'Front end');"
        "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias) "
        "  VALUES (1, 1, '127.0.0.1', 'web1');"
        "INSERT INTO tblPortEmailTemplate VALUES (1, 'noc@example.com', 'ops@example.com', "
        "  '<DEVICE> <PORT> <REASON>', 'down: <REASON>', 'up again');"
        "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, Port_Email_Notify, "
        "  Email_Template_ID) VALUES (1, 1, 'ICMP', 0, -1, 1), (2, 1, 'TCP', " +
        std::to_string(listener_.port()) + ", -1, 1), (3, 1, 'TCP', " +
        std::to_string(closed_.port()) +
        ", -1, 1);"
        "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (1, 1), (2, 1), (3, 1);"
        "INSERT INTO tblSMTPServers (SMTP_ID, SMTPServer_Name, SMTPServer_Timeout, "
        "SMTPServer_Port, SMTP_Status) VALUES (1, '127.0.0.1', 10000, " +
        std::to_string(smtp_->port()) + ", -1);");
    WritePropertySets({{"Debugging", "2"},
                       {"Failure_Count", "1"},
                       {"Min_Between_Checks", "0"},
                       {"Monitoring", "1"},
                       {"SendOnActivity", "1"},
                       {"Enable_Results_History", "1"}},
                      {{"SMTP_Checking", "1"}, {"Min_Between_Checks", "0"}});
  }

  int64_t Queued() const { return db_.QueryInt("SELECT COUNT(*) FROM tblMailQueue"); }

  SwitchableListener listener_;
  const platform::nettest::ClosedPort closed_;
};

WC_ON_BOTH_ENGINES(SharingTest);

TEST_P(SharingTest, FrontEndAndBothControlsShareTheFileWithoutFailingOrLosingWrites) {
  std::string error;
  ASSERT_TRUE(host_.Start(&error)) << error;
  ASSERT_TRUE(host_.WaitForChecks(1, kWaitMs));

  std::string why_not;
  const std::unique_ptr<SqlShell> shell = FrontEnd(&why_not);
  if (!shell) GTEST_SKIP() << why_not;
  SqlShell& front_end = *shell;
  std::string front_end_output;
  // What the front end wrote last, to be found in the end.
  std::map<int, std::string> device_alias;  // its own devices
  std::string web1_alias = "web1";
  std::string subject = "<DEVICE> <PORT> <REASON>";
  int reads = 0;
  int bad_reads = 0;

  const auto start = std::chrono::steady_clock::now();
  auto flipped = start;
  bool listening = true;
  for (int i = 0; i < kMaxFrontEndSteps && std::chrono::steady_clock::now() - start < kFrontEndTime;
       ++i) {
    if (std::chrono::steady_clock::now() - flipped >= kFlipEvery) {
      // Failures and recoveries of port 2 keep the mail queue busy.
      if (listening) {
        listener_.Close();
      } else {
        ASSERT_TRUE(listener_.Open(&error)) << error;
      }
      listening = !listening;
      flipped = std::chrono::steady_clock::now();
    }
    const std::string n = std::to_string(i);
    std::string output;
    switch (i % 5) {
      case 0: {  // a new device with its port and status row, saved as one form
        const std::string id = std::to_string(kFirstFrontEndDevice + i);
        output = front_end.Run(
            std::string(pg() ? "BEGIN;" : "BEGIN IMMEDIATE;") +
            "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Icon) VALUES (" + id +
            ", 2, 'host" + id +
            "', 12);"
            "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES (" +
            id + ", " + id +
            ", 'TCP', 80);"
            "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (" +
            id + ", " + id +
            ");"
            "COMMIT;");
        device_alias[kFirstFrontEndDevice + i] = "";
        break;
      }
      case 1:  // the monitored device's row, which the roll-up writes too
        output = front_end.Run("UPDATE tblDevices SET Device_Alias = 'web1-" + n +
                               "' WHERE Device_ID = 1;");
        web1_alias = "web1-" + n;
        break;
      case 2:
        output = front_end.Run(
            "UPDATE tblPortEmailTemplate SET Email_Subject = "
            "'<DEVICE> <PORT> <REASON> v" +
            n + "' WHERE Email_Template_ID = 1;");
        subject = "<DEVICE> <PORT> <REASON> v" + n;
        break;
      case 3: {  // the status page
        const std::string page = front_end.Run(
            "SELECT Port_ID, Port_Status, Port_Mode FROM tblPortStatus WHERE Port_ID <= 3 "
            "ORDER BY Port_ID;"
            "SELECT Device_Icon, Device_Status FROM tblDevices WHERE Device_ID = 1;"
            "SELECT COUNT(*) FROM tblMailQueue;");
        ++reads;
        bad_reads += Lines(page) != 5;
        output = page;
        break;
      }
      case 4: {  // an edit of one of its own devices, inserted a while ago
        const int id = kFirstFrontEndDevice + (i / 10) * 5;
        output = front_end.Run("UPDATE tblDevices SET Device_Alias = 'edited " + n +
                               "' WHERE Device_ID = " + std::to_string(id) + ";");
        device_alias[id] = "edited " + n;
        break;
      }
    }
    front_end_output += output;
    if (i % 5 != 3) {
      EXPECT_EQ(output, "") << "step " << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }

  // The front end is done: port 2 answers again, the last mails go out, wchost stops.
  ASSERT_TRUE(listener_.Open(&error)) << error;
  const int checks_so_far = host_.Checks();
  ASSERT_TRUE(host_.WaitForChecks(checks_so_far + 2, kWaitMs));
  ASSERT_TRUE(WaitFor([&] { return Queued() == 0; }, kWaitMs)) << "queued: " << Queued();
  EXPECT_EQ(host_.Stop(), 0) << host_.Err();
  const int checks = host_.Checks();

  // The front end's side: no statement failed, every row and every edit is there.
  std::istringstream lines(front_end_output);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find("rror"), std::string::npos) << line;
    EXPECT_EQ(line.find("locked"), std::string::npos) << line;
  }
  EXPECT_GT(reads, 50) << "the front end read the status every few milliseconds";
  EXPECT_EQ(bad_reads, 0);
  std::map<int, std::string> stored;
  for (const auto& row : QueryRows(db_, {"Device_ID", "Device_Alias"},
                                   "FROM tblDevices WHERE Group_ID = 2 ORDER BY Device_ID")) {
    stored[std::stoi(row[0])] = row[1];
  }
  EXPECT_EQ(stored, device_alias);
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM tblPortMain WHERE Device_ID >= 1000"),
            static_cast<int64_t>(device_alias.size()));
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM tblPortStatus WHERE Device_ID >= 1000"),
            static_cast<int64_t>(device_alias.size()));
  EXPECT_EQ(db_.QueryText("SELECT Device_Alias FROM tblDevices WHERE Device_ID = 1"), web1_alias);
  EXPECT_EQ(db_.QueryText("SELECT Email_Subject FROM tblPortEmailTemplate"), subject);

  // The controls' side: every check applied one result to each port and kept its history,
  // the roll-up's last word stands beside the front end's alias, every queued mail was
  // sent exactly once, and no statement failed.
  for (int port = 1; port <= 3; ++port) {
    const std::string where = " WHERE Port_ID = " + std::to_string(port);
    EXPECT_EQ(db_.QueryInt("SELECT Port_Success + Port_Failure FROM tblPortStatus" + where), checks)
        << "port " << port;
    EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM tblPortResults" + where), checks)
        << "port " << port;
  }
  EXPECT_EQ(db_.QueryText("SELECT Device_Icon || ' ' || Device_Status FROM tblDevices "
                          "WHERE Device_ID = 1"),
            "4 Problems Detected");
  const std::vector<EventRow> events = ReadEvents(db_);
  int queued_events = 0;
  for (const EventRow& e : events) {
    queued_events += e.type == "Email";
    EXPECT_NE(e.type, "Warning") << e.text;
    EXPECT_NE(e.type, "SMTP Error") << e.text;
  }
  EXPECT_GE(queued_events, 3) << "port 2 failed and came back while the front end worked";
  EXPECT_EQ(EverQueued(db_), queued_events);
  EXPECT_EQ(static_cast<int>(smtp_->Received().size()), queued_events);
  EXPECT_EQ(host_.AppLog().find("Un unexpected error"), std::string::npos) << host_.AppLog();
  EXPECT_EQ(host_.ErrBesideRangeWarnings(), "");
}

}  // namespace
}  // namespace wctest
