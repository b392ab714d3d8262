// The whole system end to end: one wchost with the monitor control and the mail control on
// one database made from the schema (an SQLite file, and a PostgreSQL database), a device on
// 127.0.0.1 with an ICMP port and a TCP port on a listener that the test closes and opens again,
// and a real SMTP server on loopback. It follows one failure and its recovery from the probe to the
// mail in the server.
//
// The monitor control runs with Debugging 2, so every check leaves "Monitor begin." in the
// event table; the rows are cut into checks by it, and each assertion on "which check"
// reads the table, never the clock.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/support/smtp_server.h"
#include "tests/support/test_db.h"
#include "tests/system_fixture.h"

namespace wctest {
namespace {

constexpr int kTickMs = 300;
constexpr int kStageMs = 60000;  // bound of each wait; a stage takes a few checks

using Rows = std::vector<std::vector<std::string>>;

std::string BodyOf(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }

std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "\"" : ", \"") + t + "\"";
  return out;
}

class EndToEndTest : public SystemTest {
 protected:
  EndToEndTest() : SystemTest(kTickMs) {}

  void SetUp() override {
    SystemTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    port_ = std::to_string(listener_.port());

    // The front end's configuration: one group, one device shown as "web1", its ICMP port
    // and its TCP port, both mailed with one template, and the SMTP server.
    db_.Exec(
        "INSERT INTO tblGroup (Group_ID, Group_Label, Group_Icon) VALUES (1, 'Servers', 14);"
        "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias, "
        "  MSAgent_Referr_Device, Device_Icon) VALUES (1, 1, '127.0.0.1', 'web1', 0, 2);"
        "INSERT INTO tblPortEmailTemplate VALUES (1, 'noc@example.com', 'ops@example.com', "
        "  '<GROUP>: <DEVICE> port <PORT> - <REASON>', "
        "  '<DEVICE> in <GROUP>: port <PORT> failed at <DATE> (<REASON>).', "
        "  '<DEVICE> in <GROUP>: port <PORT> is back at <DATE> (<REASON>).');"
        "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, Port_Email_Notify, "
        "  Email_Template_ID) VALUES (1, 1, 'ICMP', 0, -1, 1), (2, 1, 'TCP', " +
        port_ +
        ", -1, 1);"
        "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (1, 1), (2, 1);"
        "INSERT INTO tblSMTPServers (SMTP_ID, SMTPServer_Name, SMTPServer_Timeout, "
        "SMTPServer_Port, SMTP_Status) VALUES (1, '127.0.0.1', 10000, " +
        std::to_string(smtp_->port()) + ", -1);");
    // Restored sets are taken as they stand: Min_Between_Checks 0 makes the mail control
    // run at every tick.
    WritePropertySets({{"Debugging", "2"},
                       {"Failure_Count", "2"},
                       {"Recovered_Icon_Reset", "128"},
                       {"Min_Between_Checks", "1"},
                       {"Monitoring", "1"},
                       {"SendOnActivity", "1"}},
                      {{"SMTP_Checking", "1"}, {"Min_Between_Checks", "0"}});
  }

  Rows Ports() const {
    return QueryRows(db_, {"Port_ID", "Port_Status", "Port_Mode", "Port_Icon"},
                     "FROM tblPortStatus ORDER BY Port_ID");
  }
  // Device icon and status text, then the group icon.
  std::vector<std::string> Icons() const {
    return QueryRows(db_, {"Device_Icon", "Device_Status", "Group_Icon"},
                     "FROM tblDevices JOIN tblGroup USING (Group_ID) WHERE Device_ID = 1")
        .at(0);
  }
  int64_t Queued() const { return db_.QueryInt("SELECT COUNT(*) FROM tblMailQueue"); }
  bool HasEvent(const std::string& type, const std::string& text) const {
    return !Find(ReadEvents(db_), type, text).empty();
  }
  // Waits until the `n`-th mail has arrived, nothing is left in the queue and the mail
  // control has logged the `n`-th mail as sent: it deletes the row first and logs after,
  // so an empty queue alone does not yet say that the event is there.
  bool WaitForDelivery(size_t n) const {
    const std::string sent = "Email notification sent for web1 port " + port_ + ".";
    return WaitFor(
        [&] {
          return smtp_->Received().size() >= n && Queued() == 0 &&
                 Find(ReadEvents(db_), "SMTP", sent).size() >= n;
        },
        kStageMs);
  }
  DecodedMail Decode(const ReceivedMail& mail) const {
    DecodedMail decoded;
    std::string error;
    EXPECT_TRUE(SmtpServer::Decode(mail.file, &decoded, &error)) << error;
    return decoded;
  }

  SwitchableListener listener_;
  std::string port_;
};

WC_ON_BOTH_ENGINES(EndToEndTest);

TEST_P(EndToEndTest, FailureAndRecoveryFromProbeToMailbox) {
  const std::string label = "Servers - web1 port " + port_;
  const std::string failed_mail = "Email queued:  " + label + " has failed.";
  const std::string recovered_mail = "Email queued:  " + label + " has recovered.";
  const std::string sent = "Email notification sent for web1 port " + port_ + ".";
  const std::regex date(R"(\d{1,2}/\d{1,2}/\d{4} \d{1,2}:\d{2}:\d{2} [AP]M)");
  std::string error;
  ASSERT_TRUE(host_.Start(&error)) << error;

  // Healthy: both ports answer; nothing is logged as failed and nothing is mailed.
  ASSERT_TRUE(host_.WaitForChecks(2, kStageMs)) << host_.Out();
  EXPECT_EQ(Ports(), (Rows{{"1", "Connected", "0", "5"}, {"2", "Connected", "0", "5"}}))
      << "the last errors: "
      << Joined(db_.QueryColumn("SELECT Port_Last_Error FROM tblPortStatus ORDER BY Port_ID"));
  EXPECT_EQ(Icons(), (std::vector<std::string>{"2", "No Problems Detected", "14"}));
  // The listener's thread accepts the probes' connections after the kernel has completed
  // them, so its count may trail the checks a little.
  EXPECT_TRUE(WaitFor([&] { return listener_.accepted() >= 2; }, kStageMs)) << listener_.accepted();
  EXPECT_EQ(Queued(), 0);
  EXPECT_TRUE(smtp_->Received().empty());

  // The listener goes away: the Failure event in the first failed check, the mail queued
  // in the second (Failure_Count 2), then delivered by the mail control and dequeued.
  listener_.Close();
  ASSERT_TRUE(WaitFor([&] { return HasEvent("Email", failed_mail); }, kStageMs)) << host_.Out();
  ASSERT_TRUE(WaitForDelivery(1)) << "queued: " << Queued();
  std::vector<EventRow> events = ReadEvents(db_);
  const auto failures = Find(events, "Failure", label + " because connection refused.");
  ASSERT_EQ(failures.size(), 1u);
  const int first_failed = failures[0].check;
  EXPECT_GE(first_failed, 3) << "after the two healthy checks";
  EXPECT_EQ((std::vector<int64_t>{failures[0].group, failures[0].device, failures[0].port}),
            (std::vector<int64_t>{1, 1, 2}));
  const auto queued_failure = Find(events, "Email", failed_mail);
  ASSERT_EQ(queued_failure.size(), 1u);
  EXPECT_EQ(queued_failure[0].check, first_failed + 1);
  EXPECT_EQ(Find(events, "SMTP", sent).size(), 1u);
  EXPECT_EQ(Ports(), (Rows{{"1", "Connected", "0", "5"}, {"2", "Failed", "-1", "7"}}));
  EXPECT_EQ(db_.QueryText("SELECT Port_Last_Error FROM tblPortStatus WHERE Port_ID = 2"),
            "connection refused");
  EXPECT_EQ(Icons(), (std::vector<std::string>{"4", "Problems Detected", "16"}));

  std::vector<ReceivedMail> mails = smtp_->Received();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].mail_from, "noc@example.com");
  EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"ops@example.com"});
  EXPECT_EQ(Decode(mails[0]).subject, "Servers: web1 port " + port_ + " - connection refused");
  const std::string failure_body = BodyOf(mails[0].raw);
  EXPECT_TRUE(
      std::regex_match(failure_body, std::regex("web1 in Servers: port " + port_ + " failed at " +
                                                R"(\S+ \S+ [AP]M \(connection refused\)\.\r\n)")))
      << failure_body;
  EXPECT_TRUE(std::regex_search(failure_body, date)) << failure_body;

  // The listener is back: the Recovered event and the recovery mail in the same check.
  ASSERT_TRUE(listener_.Open(&error)) << error;
  ASSERT_TRUE(WaitFor([&] { return HasEvent("Email", recovered_mail); }, kStageMs)) << host_.Out();
  ASSERT_TRUE(WaitForDelivery(2)) << "queued: " << Queued();
  events = ReadEvents(db_);
  const auto recoveries = Find(events, "Recovered", label + ".");
  ASSERT_EQ(recoveries.size(), 1u);
  const int recovered = recoveries[0].check;
  const auto queued_recovery = Find(events, "Email", recovered_mail);
  ASSERT_EQ(queued_recovery.size(), 1u);
  EXPECT_EQ(queued_recovery[0].check, recovered);
  EXPECT_EQ(Find(events, "SMTP", sent).size(), 2u);
  EXPECT_EQ(Ports(), (Rows{{"1", "Connected", "0", "5"}, {"2", "Connected", "2", "6"}}));
  EXPECT_EQ(Icons(), (std::vector<std::string>{"3", "Recovered", "15"}));
  // Every check from the first failed one up to the recovery failed, and no other did.
  EXPECT_EQ(db_.QueryInt("SELECT Port_Failure FROM tblPortStatus WHERE Port_ID = 2"),
            recovered - first_failed);

  mails = smtp_->Received();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(Decode(mails[1]).subject, "Servers: web1 port " + port_ + " - device recovered");
  const std::string recovery_body = BodyOf(mails[1].raw);
  EXPECT_TRUE(
      std::regex_match(recovery_body, std::regex("web1 in Servers: port " + port_ + " is back at " +
                                                 R"(\S+ \S+ [AP]M \(device recovered\)\.\r\n)")))
      << recovery_body;
  EXPECT_TRUE(std::regex_search(recovery_body, date)) << recovery_body;

  // A graceful stop: the queue is empty, two mails were ever queued, every check applied one
  // result to each port, and nothing went wrong on the way.
  EXPECT_EQ(host_.Stop(), 0) << host_.Err();
  const int checks = host_.Checks();
  EXPECT_EQ(Queued(), 0);
  EXPECT_EQ(EverQueued(db_), 2);
  EXPECT_EQ(smtp_->Received().size(), 2u);
  EXPECT_EQ(
      QueryRows(db_, {"Port_Success", "Port_Failure"}, "FROM tblPortStatus WHERE Port_ID = 1")[0],
      (std::vector<std::string>{std::to_string(checks), "0"}));
  EXPECT_EQ(db_.QueryInt("SELECT Port_Success + Port_Failure FROM tblPortStatus WHERE Port_ID = 2"),
            checks);
  events = ReadEvents(db_);
  for (const EventRow& e : events) {
    if (e.type == "Failure" || e.type == "Recovered") {
      EXPECT_EQ(e.port, 2) << "the ICMP port never failed: " << e.text;
    }
    EXPECT_NE(e.type, "Warning") << e.text;
    EXPECT_NE(e.type, "SMTP Error") << e.text;
  }
  EXPECT_EQ(host_.AppLog().find("Un unexpected error"), std::string::npos) << host_.AppLog();
  EXPECT_EQ(host_.ErrBesideRangeWarnings(), "");
}

}  // namespace
}  // namespace wctest
