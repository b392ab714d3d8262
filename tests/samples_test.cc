// Latency and loss samples through the real wchost and a real network: wchost runs in a
// namespace of its own, linked to a second one whose echo host (in user space) delays and
// loses requests as the test says, and which listens on a TCP port. With Ping_Samples and
// Port_Samples on, every check stores its samples; a port whose median rises over its
// Port_Warn_RTT is degraded after Failure_Count checks and normal again after
// Recovered_Icon_Reset, with one event and one mail each, delivered by the real mail
// control to a real SMTP server; its up/down state never moves. With the samples off
// (the defaults), nothing of them is written.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/scoped_fd.h"
#include "tests/support/net_test_util.h"
#include "tests/support/smtp_server.h"
#include "tests/system_fixture.h"
#include "tests/wchost_fixture.h"

namespace wctest {
namespace {

using platform::ScopedFd;
using platform::nettest::BoundTcpSocket;
using platform::nettest::LinkedNetns;
using platform::nettest::LossyEchoHost;
using platform::nettest::NetnsUnavailableReason;

constexpr int kTcpPort = 7071;

class SamplesTest : public WchostTest {
 protected:
  void SetUp() override {
    const std::string reason = NetnsUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    net_ = std::make_unique<LinkedNetns>();
    ASSERT_TRUE(net_->ok());
    host_echo_ = std::make_unique<LossyEchoHost>(net_->there(), 0.0, 0);
    ASSERT_TRUE(host_echo_->ok());
    ASSERT_TRUE(net_->there().Run([&] {
      int port = 0;
      std::string error;
      ScopedFd fd = BoundTcpSocket(LinkedNetns::kThereAddress, &port, &error, kTcpPort);
      if (fd.valid() && ::listen(fd.get(), 64) == 0) listener_ = std::move(fd);
    }));
    ASSERT_TRUE(listener_.valid());
    // Port 1: ICMP, degraded above 30 ms; port 2: TCP; port 3: ICMP with a threshold that
    // is no number.
    db_.Exec(
        "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Lab');"
        "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias) VALUES "
        "  (1, 1, '10.77.0.2', 'far');"
        "INSERT INTO tblPortEmailTemplate VALUES (1, 'noc@example.com', 'ops@example.com', "
        "  '<DEVICE> <PORT>', 'down: <REASON>', 'up again');"
        "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, Port_Email_Notify, "
        "  Email_Template_ID, Port_Warn_RTT, Port_Warn_Loss) VALUES "
        "  (1, 1, 'ICMP', 0, -1, 1, 30, 90), (2, 1, 'TCP', " +
        std::to_string(kTcpPort) +
        ", 0, 1, NULL, NULL), (3, 1, 'ICMP', 0, 0, 1, NULL, 'much');"
        "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (1, 1), (2, 1), (3, 1);");
  }

  void Start(const std::string& extra) {
    WriteProps(
        "Monitoring=1\nSendOnActivity=1\nFailure_Count=2\nRecovered_Icon_Reset=2\n"
        "Min_Between_Checks=0\nProbe_Pause=0\nPing_Timeout=500\nPing_Parallel=4\n" +
        extra);
    StartHost(200, {}, {"/usr/bin/env", "ip", "netns", "exec", net_->here().name()});
  }
  int Checks() { return CountLines(Out(), "cPelorinWC CheckComplete"); }
  bool MoreChecks(int n) {
    const int target = Checks() + n;
    return WaitFor([&] { return Checks() >= target; }, 60000);
  }
  int64_t Count(const std::string& sql) { return db_.QueryInt(sql); }
  int64_t Events(const std::string& type, const std::string& like) {
    return Count("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = '" + type +
                 "' AND Event LIKE '" + like + "'");
  }

  std::unique_ptr<LinkedNetns> net_;
  std::unique_ptr<LossyEchoHost> host_echo_;
  ScopedFd listener_;
};

TEST_F(SamplesTest, OffByDefaultNothingOfTheSamplesIsWritten) {
  // Left degraded, with its announcement owed, from a time the samples were on.
  db_.Exec(
      "INSERT INTO tblPortDegraded (Port_ID, Degraded_State, Degraded_Announce, "
      "Degraded_Reason) VALUES (1, -1, 1, 'loss 0 %, median 50 ms')");
  ASSERT_NO_FATAL_FAILURE(Start(""));
  ASSERT_TRUE(MoreChecks(2)) << Out();
  EXPECT_EQ(StopHost(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tblPortSamples"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tblPortDegraded WHERE Degraded_State <> 0 OR "
                  "Degraded_Announce <> 0"),
            0)
      << "no port stays degraded once it is no longer sampled";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tblEventLog WHERE Event LIKE '%degraded%'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tblMailQueue"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tblPortStatus WHERE Port_Loss IS NOT NULL OR "
                  "Port_Jitter IS NOT NULL"),
            0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tblEventLog WHERE Event LIKE '%not valid%'"), 0)
      << "thresholds are not read without samples";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tblPortStatus WHERE Port_Status = 'Connected'"), 3);
  // The classic job: one request per check, ended by its reply.
  EXPECT_LE(host_echo_->received(), 2 * (Checks() + 1));
}

TEST_F(SamplesTest, ADelayedLinkIsDegradedThenNormalAgainWithEventsAndMails) {
  host_echo_->Set(0.0, 50);
  ASSERT_NO_FATAL_FAILURE(Start("Ping_Samples=10\nPort_Samples=3\nEnable_Results_History=1\n"));
  ASSERT_TRUE(
      WaitFor([&] { return Events("Warning", "Lab - far ICMP Ping is degraded:%") == 1; }, 60000))
      << Out();
  EXPECT_EQ(Events("Warning", "Lab - far ICMP Ping is degraded: loss 0 %, median __ ms."), 1);
  // Degraded from the second check over the bound, not the first.
  EXPECT_GE(Count("SELECT COUNT(*) FROM tblPortSamples WHERE Port_ID = 1"), 2);
  EXPECT_EQ(Count("SELECT Degraded_State FROM tblPortDegraded WHERE Port_ID = 1"), -1);
  host_echo_->Set(0.0, 0);
  ASSERT_TRUE(WaitFor(
      [&] { return Events("Information", "Lab - far ICMP Ping is normal again:%") == 1; }, 60000))
      << Out();
  ASSERT_TRUE(MoreChecks(2));
  EXPECT_EQ(StopHost(), 0);

  EXPECT_EQ(Events("Warning", "% is degraded:%"), 1) << "once per change";
  EXPECT_EQ(Events("Information", "% is normal again: loss 0 %, median % ms."), 1);
  EXPECT_EQ(Count("SELECT Degraded_State FROM tblPortDegraded WHERE Port_ID = 1"), 0);
  // The up/down state never moved.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tblPortStatus WHERE Port_Mode = 0 AND Port_Icon = 5 "
                  "AND Port_Status = 'Connected'"),
            3);
  EXPECT_EQ(Events("Failure", "%"), 0);
  EXPECT_EQ(Events("Recovered", "%"), 0);

  // Every check of the sampled ports stored its samples; each ICMP row holds ten answers
  // and its median is the result's time, each TCP row three.
  const int64_t icmp_rows = Count("SELECT COUNT(*) FROM tblPortSamples WHERE Port_ID = 1");
  EXPECT_EQ(icmp_rows, Count("SELECT COUNT(*) FROM tblPortResults WHERE Port_ID = 1"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tblPortSamples WHERE Port_ID = 1 AND Sample_Loss = 0 "
                  "AND length(Sample_Values) - length(replace(Sample_Values, ' ', '')) = 9"),
            icmp_rows);
  EXPECT_GE(Count("SELECT COUNT(*) FROM tblPortSamples WHERE Port_ID = 1 AND "
                  "Sample_Median >= 50 AND Sample_Median < 75 AND Sample_Min >= 50"),
            2)
      << "the link's 50 ms measured as the median";
  EXPECT_EQ(db_.QueryText("SELECT group_concat(v, ' ') FROM (SELECT CAST(round(Sample_Median) "
                          "AS INTEGER) AS v FROM tblPortSamples WHERE Port_ID = 1 ORDER BY "
                          "Sample_ID)"),
            db_.QueryText("SELECT group_concat(v, ' ') FROM (SELECT Port_RTT AS v FROM "
                          "tblPortResults WHERE Port_ID = 1 ORDER BY Port_Result_ID)"))
      << "the result's time is the median";
  EXPECT_GE(Count("SELECT COUNT(*) FROM tblPortSamples WHERE Port_ID = 2 AND Sample_Loss = 0 "
                  "AND length(Sample_Values) - length(replace(Sample_Values, ' ', '')) = 2"),
            2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tblPortStatus WHERE Port_ID IN (1, 2) AND "
                  "Port_Loss = 0 AND Port_Jitter >= 0"),
            2);
  // The threshold that is no number: a Warning per check of its port, judged without it.
  EXPECT_GE(Events("Warning",
                   "Lab - far ICMP Ping: Port_Warn_Loss is not valid (much); the "
                   "port is checked without it."),
            4);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tblPortDegraded WHERE Port_ID = 3 AND "
                  "Degraded_State <> 0"),
            0);

  // One mail each, through the failure and the recovery template, and nothing else.
  ASSERT_EQ(Count("SELECT COUNT(*) FROM tblMailQueue"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tblMailQueue WHERE Queue_Type = 'Failed' AND "
                  "Mail_Body LIKE 'down: Lab - far ICMP Ping is degraded: loss 0 %, median "
                  "__ ms.%'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tblMailQueue WHERE Queue_Type = 'Recovered'"), 1);

  // The real mail control delivers them.
  if (const std::string why = SmtpServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  auto smtp = SmtpServer::Start({}, &error);
  ASSERT_TRUE(smtp) << error;
  db_.Exec(
      "INSERT INTO tblSMTPServers (SMTP_ID, SMTPServer_Name, SMTPServer_Timeout, "
      "SMTPServer_Port, SMTP_Status) VALUES (1, '127.0.0.1', 10000, " +
      std::to_string(smtp->port()) + ", -1)");
  WriteFileText(files_.mail_props,
                "DB_Filename=" + db_.path() + "\nSMTP_Checking=1\nMin_Between_Checks=1\n");
  host_ = std::make_unique<ChildProcess>(WchostCommand(files_, {"--mail", files_.mail_props}, 100),
                                         files_.out, files_.err);
  ASSERT_TRUE(WaitUntilServing(*host_, files_.socket, "mail")) << Err();
  ASSERT_TRUE(WaitFor([&] { return Count("SELECT COUNT(*) FROM tblMailQueue") == 0; })) << Err();
  EXPECT_EQ(StopHost(), 0);
  ASSERT_EQ(smtp->Received().size(), 2u);
  int degraded_mails = 0;
  for (const auto& mail : smtp->Received()) {
    degraded_mails += mail.raw.find("is degraded: loss 0 %, median ") != std::string::npos;
  }
  EXPECT_EQ(degraded_mails, 1);
}

}  // namespace
}  // namespace wctest
