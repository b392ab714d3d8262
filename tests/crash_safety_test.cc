// wchost killed with SIGKILL in the middle of its work, then started again on the same
// files, on an SQLite file and on a PostgreSQL database: the database stays sound, the saved
// property sets stay readable, no mail of the queue is lost (it is still queued or the server has
// it; the one in flight at the kill may arrive twice), and the checks go on.
//
// While wchost runs, a second thread keeps changing one property of each control through
// wcctl, so the kills also land while wchost rewrites the property set files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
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

using Counts = std::map<std::string, int>;

class CrashSafetyTest : public SystemTest {
 protected:
  CrashSafetyTest() : SystemTest(kTickMs) {}

  void SetUp() override {
    SystemTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db_.Exec(
        "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Crash');"
        "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias) "
        "  VALUES (1, 1, '127.0.0.1', 'dev1');"
        "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES (1, 1, 'ICMP', "
        "0);"
        "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (1, 1);"
        "INSERT INTO tblPortEmailTemplate VALUES (1, 'noc@example.com', 'ops@example.com', "
        "  '<DEVICE> <REASON>', 'down: <REASON>', 'up again');"
        "INSERT INTO tblSMTPServers (SMTP_ID, SMTPServer_Name, SMTPServer_Timeout, "
        "SMTPServer_Port, SMTP_Status) VALUES (1, '127.0.0.1', 10000, " +
        std::to_string(smtp_->port()) + ", -1);");
    WritePropertySets({{"Debugging", "2"},
                       {"Ping_Timeout", "1000"},
                       {"Failure_Count", "1"},
                       {"Min_Between_Checks", "0"},
                       {"Monitoring", "1"},
                       {"SendOnActivity", "1"}},
                      {{"Debugging", "0"}, {"SMTP_Checking", "1"}, {"Min_Between_Checks", "0"}});
  }

  void TearDown() override { StopChangingProperties(); }

  // Devices 2.. each with one notified TCP port, alternately on `up` and on `down`.
  void AddTcpDevices(int n, int up, int down) {
    std::string sql = "BEGIN;";
    for (int k = 2; k < n + 2; ++k) {
      const std::string id = std::to_string(k);
      sql += "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias) VALUES (" +
             id + ", 1, '127.0.0.1', 'dev" + id +
             "');"
             "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, "
             "Port_Email_Notify, Email_Template_ID) VALUES (" +
             id + ", " + id + ", 'TCP', " + std::to_string(k % 2 == 0 ? up : down) +
             ", -1, 1);"
             "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (" +
             id + ", " + id + ");";
    }
    db_.Exec(sql + "COMMIT;");
  }

  // Writes the properties again and again, each write a rewrite of the control's file.
  void StartChangingProperties() {
    changer_ = std::thread([this] {
      for (int i = 0; !stop_changing_; ++i) {
        host_.Ctl("monitor", "Ping_Timeout", std::to_string(1000 + i % 2));
        host_.Ctl("mail", "Debugging", std::to_string(i % 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  void StopChangingProperties() {
    stop_changing_ = true;
    if (changer_.joinable()) changer_.join();
  }

  // What must hold after every kill, before anything opens the files again.
  void ExpectFilesSound(const std::string& when) {
    EXPECT_EQ(SoundAfterKill(db_), "") << when;
    const auto monitor = ReadPropertySet(host_.files().monitor_props);
    ASSERT_TRUE(monitor) << when << ": " << ReadFileText(host_.files().monitor_props);
    EXPECT_EQ(monitor->at("DB_Filename"), db_.DataSource()) << when;
    EXPECT_EQ(monitor->at("Failure_Count"), "1") << when;
    EXPECT_EQ(monitor->at("Monitoring"), "1") << when;
    EXPECT_TRUE(monitor->at("Ping_Timeout") == "1000" || monitor->at("Ping_Timeout") == "1001")
        << when << ": " << monitor->at("Ping_Timeout");
    const auto mail = ReadPropertySet(host_.files().mail_props);
    ASSERT_TRUE(mail) << when << ": " << ReadFileText(host_.files().mail_props);
    EXPECT_EQ(mail->at("DB_Filename"), db_.DataSource()) << when;
    EXPECT_EQ(mail->at("SMTP_Checking"), "1") << when;
    EXPECT_EQ(mail->at("Min_Between_Checks"), "0") << when;
    EXPECT_TRUE(mail->at("Debugging") == "0" || mail->at("Debugging") == "1")
        << when << ": " << mail->at("Debugging");
  }

  Counts Subjects() const {
    Counts received;
    for (const ReceivedMail& m : smtp_->Received()) {
      DecodedMail decoded;
      std::string error;
      EXPECT_TRUE(SmtpServer::Decode(m.file, &decoded, &error)) << error;
      ++received[decoded.subject];
    }
    return received;
  }
  Counts QueuedSubjects() const {
    Counts queued;
    for (const auto& row : QueryRows(db_, {"Mail_Subject"}, "FROM tblMailQueue")) ++queued[row[0]];
    return queued;
  }
  int64_t Queued() const { return db_.QueryInt("SELECT COUNT(*) FROM tblMailQueue"); }
  int64_t EverQueued() const { return wctest::EverQueued(db_); }

  // Restarts wchost, lets it finish two more checks and deliver the whole queue, and stops
  // it gracefully.
  void RunToTheEnd() {
    std::string error;
    ASSERT_TRUE(host_.Start(&error)) << error;
    const int checks = host_.Checks();
    EXPECT_TRUE(host_.WaitForChecks(checks + 2, kWaitMs)) << "the checks go on after the kills";
    StopChangingProperties();
    EXPECT_TRUE(WaitFor([&] { return Queued() == 0; }, kWaitMs)) << "queued: " << Queued();
    EXPECT_EQ(host_.Stop(), 0) << host_.Err();
    ExpectFilesSound("after the last run");
    EXPECT_EQ(host_.AppLog().find("Un unexpected error"), std::string::npos) << host_.AppLog();
  }

  std::thread changer_;
  std::atomic<bool> stop_changing_{false};
};

WC_ON_BOTH_ENGINES(CrashSafetyTest);

TEST_P(CrashSafetyTest, KilledInTheMiddleOfChecks) {
  constexpr int kTcpDevices = 24;
  SwitchableListener listener;
  const platform::nettest::ClosedPort closed_port;
  const int closed = closed_port.port();
  AddTcpDevices(kTcpDevices, listener.port(), closed);
  StartChangingProperties();

  // A first run: one check fails half of the ports and queues their mails, and the kill
  // comes while the mail control sends them.
  std::string error;
  ASSERT_TRUE(host_.Start(&error)) << error;
  ASSERT_TRUE(host_.WaitForChecks(1, kWaitMs));
  host_.Kill();
  ExpectFilesSound("after the first run");

  // Each probe start waits 100 ms, so a check lasts at least this long: kills at fractions
  // of it land early (ICMP phase, first TCP attempts), half way, and near the end (the last
  // attempts and the writing of the results), however fast the machine.
  const int64_t floor_ms = (1 + kTcpDevices) * 100;
  int kills = 1;
  for (const double fraction : {0.1, 0.5, 0.9}) {
    const std::string when = "kill at " + std::to_string(fraction) + " of a check";
    // Every port changes sides, so the next complete check fails half of them and brings
    // back the other half: 24 mails to queue and send.
    db_.Exec("UPDATE tblPortMain SET Port_Num = CASE Port_Num WHEN " +
             std::to_string(listener.port()) + " THEN " + std::to_string(closed) + " ELSE " +
             std::to_string(listener.port()) + " END WHERE Port_Type = 'TCP'");
    ASSERT_TRUE(host_.Start(&error)) << error;
    // The first check of the run queues its mails; the mail control sends them while the
    // second check runs, and the kill comes in the middle of that check.
    const int checks = host_.Checks();
    ASSERT_TRUE(host_.WaitForChecks(checks + 1, kWaitMs)) << when;
    const int begins = host_.CheckBegins();
    ASSERT_TRUE(WaitFor([&] { return host_.CheckBegins() > begins; }, kWaitMs)) << when;
    std::this_thread::sleep_for(
        std::chrono::milliseconds(static_cast<int64_t>(fraction * static_cast<double>(floor_ms))));
    const bool in_check = host_.InCheck();
    host_.Kill();
    ++kills;
    EXPECT_TRUE(in_check) << when << ": the check had ended";
    ExpectFilesSound(when);
  }

  ASSERT_NO_FATAL_FAILURE(RunToTheEnd());
  // Every mail the monitor control reported as queued reached the server at least once;
  // a mail whose delivery was under way at a kill, or whose row was stored just before the
  // kill that kept its event from being written, may come once more.
  Counts expected;
  for (const EventRow& e : ReadEvents(db_)) {
    if (e.type != "Email") continue;
    const size_t dev = e.text.find("dev");
    const std::string device = e.text.substr(dev, e.text.find(' ', dev) - dev);
    ++expected[device +
               (e.text.ends_with(" has failed.") ? " connection refused" : " device recovered")];
  }
  EXPECT_GE(expected.size(), static_cast<size_t>(kTcpDevices)) << "mails were queued";
  const Counts received = Subjects();
  int extra = 0;
  for (const auto& [subject, n] : expected) {
    const int got = received.count(subject) ? received.at(subject) : 0;
    EXPECT_GE(got, n) << subject;
    extra += got - n;
  }
  int total = 0;
  for (const auto& [subject, n] : received) total += n;
  EXPECT_LE(extra, 2 * kills) << "one mail in flight and one row without its event per kill";
  EXPECT_EQ(Queued(), 0);
  // On PostgreSQL the id sequence does not roll back: a mail whose transaction a kill cut
  // off (it is queued again by the next check) leaves its id unused, one at most per kill.
  const int64_t unused_ids = db_.IsPostgres() ? kills : 0;
  EXPECT_GE(total + unused_ids, EverQueued()) << "a queue row left without being sent";
  EXPECT_LE(total, EverQueued() + kills);
}

TEST_P(CrashSafetyTest, KilledInTheMiddleOfMailRuns) {
  constexpr int kMails = 20;
  // Rows as the monitor control's queue writer stores them, each with a subject of its own.
  QueueMails(db_, kMails, [](int i) {
    return TestMail{.subject = "queued mail " + std::to_string(i), .body = "body\r\n"};
  });
  StartChangingProperties();

  int kills = 0;
  for (const size_t after : {size_t{3}, size_t{11}}) {
    const std::string when = "kill after " + std::to_string(after) + " mails";
    std::string error;
    ASSERT_TRUE(host_.Start(&error)) << error;
    ASSERT_TRUE(WaitFor([&] { return smtp_->Received().size() >= after; }, kWaitMs)) << when;
    host_.Kill();
    ++kills;
    ExpectFilesSound(when);
    // Mid-run: some mails are still to go; each one is either queued or in the server.
    const Counts queued = QueuedSubjects();
    const Counts received = Subjects();
    EXPECT_FALSE(queued.empty()) << when << ": the run had ended";
    for (int i = 0; i < kMails; ++i) {
      const std::string subject = "queued mail " + std::to_string(i);
      EXPECT_TRUE(queued.count(subject) + received.count(subject) > 0) << when << ": " << subject;
      EXPECT_LE(queued.count(subject) ? queued.at(subject) : 0, 1) << subject;
    }
  }

  ASSERT_NO_FATAL_FAILURE(RunToTheEnd());
  const Counts received = Subjects();
  int extra = 0;
  for (int i = 0; i < kMails; ++i) {
    const std::string subject = "queued mail " + std::to_string(i);
    const int got = received.count(subject) ? received.at(subject) : 0;
    EXPECT_GE(got, 1) << subject;
    EXPECT_LE(got, 2) << subject;
    extra += got - 1;
  }
  EXPECT_LE(extra, kills);
  EXPECT_EQ(EverQueued(), kMails) << "nothing else was queued: the monitored port stays up";
}

}  // namespace
}  // namespace wctest
