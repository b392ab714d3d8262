// Two mail hosts on one queue: two wchost processes with a mail control each, on one
// PostgreSQL database, sending through a real SMTP server (Debian's aiosmtpd) on loopback.
// Every mail goes out once, and a host killed (SIGKILL) in the middle of a send leaves its
// mail queued for the other.
//
// The SMTP server can hold every message at the end of its DATA, which catches each host in
// the middle of a send; the rows a host has claimed are the ones another session's
// FOR UPDATE SKIP LOCKED passes over. Every wait is a bounded poll.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/support/pg_server.h"
#include "tests/support/smtp_server.h"
#include "tests/support/test_db.h"
#include "tests/system_fixture.h"

namespace wctest {
namespace {

constexpr int kTickMs = 100;
constexpr int kWaitMs = 60000;
constexpr const char* kSentPrefix = "cPelorinWCSMTP Event SMTP: Email notification sent for ";

// One wchost with a mail control, on files in a folder of its own.
class MailHost {
 public:
  MailHost() : files_(dir_.path()) {}

  // Starts wchost on the database `uri` with SMTP_Checking `checking`, a run at every tick.
  bool Start(const std::string& uri, int checking, std::string* error) {
    WriteFileText(files_.mail_props, PropertyLines({{"DB_Filename", uri},
                                                    {"SMTP_Checking", std::to_string(checking)},
                                                    {"Min_Between_Checks", "0"}}));
    process_ = std::make_unique<ChildProcess>(
        WchostCommand(files_, {"--mail", files_.mail_props}, kTickMs), files_.out, files_.err);
    if (WaitUntilServing(*process_, files_.socket, "mail")) return true;
    *error = "wchost did not come up: " + ReadFileText(files_.err);
    return false;
  }
  RunResult Ctl(const std::string& member, const std::string& value) const {
    return Wcctl(files_.socket, "mail", member, value);
  }
  int Stop() { return process_->SignalAndWait(SIGTERM, 60000); }
  void Kill() {
    process_->Signal(SIGKILL);
    process_->Wait(10000);
  }
  // The mails this host logged as sent.
  int Sent() const {
    int n = 0;
    const std::string out = ReadFileText(files_.out);
    for (size_t at = out.find(kSentPrefix); at != std::string::npos;
         at = out.find(kSentPrefix, at + 1)) {
      ++n;
    }
    return n;
  }
  std::string AppLog() const { return ReadFileText(files_.app_log); }
  std::string Err() const { return ReadFileText(files_.err); }

 private:
  TempDir dir_;
  HostFiles files_;
  std::unique_ptr<ChildProcess> process_;
};

class MailHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = SmtpServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    WC_REQUIRE_POSTGRES(server);
    db_ = std::make_unique<TempPgDatabase>(*server);
    std::string error;
    smtp_ = SmtpServer::Start({}, &error);
    ASSERT_TRUE(smtp_) << error;
    db_->Exec(
        "INSERT INTO tblSMTPServers (SMTP_ID, SMTPServer_Name, SMTPServer_Timeout, "
        "SMTPServer_Port, SMTP_Status) VALUES (1, '127.0.0.1', 30000, " +
        std::to_string(smtp_->port()) + ", -1)");
  }
  void TearDown() override {
    if (smtp_) smtp_->Hold(false);
  }

  // Queues `n` mails with the subjects "mail 0", "mail 1", ...
  void QueueMails(int n) const {
    wctest::QueueMails(*db_, n,
                       [](int i) { return TestMail{.subject = "mail " + std::to_string(i)}; });
  }
  int64_t Queued() const { return db_->QueryInt("SELECT count(*) FROM tblMailQueue"); }
  // Rows a mail host holds: those another host's claiming read passes over.
  int64_t Claimed() const {
    return Queued() -
           static_cast<int64_t>(
               db_->QueryColumn("SELECT Queue_ID FROM tblMailQueue FOR UPDATE SKIP LOCKED").size());
  }
  // Subject to how often the server received it. The subjects are plain ASCII, which the
  // sender writes into the header as it is.
  std::map<std::string, int> Received() const {
    std::map<std::string, int> subjects;
    for (const ReceivedMail& m : smtp_->Received()) {
      const size_t at = m.raw.find("\r\nSubject: ");
      EXPECT_NE(at, std::string::npos) << m.raw;
      if (at == std::string::npos) continue;
      const size_t begin = at + 11;
      ++subjects[m.raw.substr(begin, m.raw.find("\r\n", begin) - begin)];
    }
    return subjects;
  }
  std::map<std::string, int> EachOnce(int n) const {
    std::map<std::string, int> subjects;
    for (int i = 0; i < n; ++i) subjects["mail " + std::to_string(i)] = 1;
    return subjects;
  }
  void ExpectNoErrors(const MailHost& host) const {
    EXPECT_EQ(host.AppLog().find("Un unexpected error"), std::string::npos) << host.AppLog();
    EXPECT_EQ(WithoutRangeWarnings(host.Err()), "");
  }

  std::unique_ptr<TempPgDatabase> db_;
  std::unique_ptr<SmtpServer> smtp_;
};

TEST_F(MailHostsTest, TwoHostsSendEveryMailOnce) {
  constexpr int kMails = 40;
  QueueMails(kMails);
  // Both hosts are caught with a mail each at the server: each claimed its own.
  smtp_->Hold(true);
  MailHost a, b;
  std::string error;
  ASSERT_TRUE(a.Start(db_->Uri(), 1, &error)) << error;
  ASSERT_TRUE(b.Start(db_->Uri(), 1, &error)) << error;
  ASSERT_TRUE(WaitFor([&] { return Claimed() == 2; }, kWaitMs)) << "claimed: " << Claimed();
  EXPECT_EQ(Queued(), kMails);
  smtp_->Hold(false);

  ASSERT_TRUE(WaitFor([&] { return Queued() == 0; }, kWaitMs)) << "queued: " << Queued();
  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(b.Stop(), 0);
  EXPECT_EQ(Received(), EachOnce(kMails));
  EXPECT_GE(a.Sent(), 1);
  EXPECT_GE(b.Sent(), 1);
  EXPECT_EQ(a.Sent() + b.Sent(), kMails);
  EXPECT_EQ(db_->QueryInt("SELECT count(*) FROM tblEventLog WHERE Event_Type = 'SMTP'"), kMails);
  EXPECT_EQ(db_->QueryInt("SELECT count(*) FROM tblEventLog WHERE Event_Type = 'SMTP Error'"), 0);
  ExpectNoErrors(a);
  ExpectNoErrors(b);
}

TEST_F(MailHostsTest, AHostKilledMidSendLeavesItsMailToTheOther) {
  constexpr int kMails = 5;
  QueueMails(kMails);
  smtp_->Hold(true);
  MailHost a, b;
  std::string error;
  ASSERT_TRUE(a.Start(db_->Uri(), 1, &error)) << error;
  ASSERT_TRUE(b.Start(db_->Uri(), 0, &error)) << error;
  ASSERT_TRUE(WaitFor([&] { return Claimed() == 1; }, kWaitMs)) << "a never sent";
  a.Kill();

  // The server ends the killed host's session and with it the claim; the mail it was
  // sending was never answered, so the SMTP server dropped it, and the row stays.
  ASSERT_TRUE(WaitFor([&] { return Claimed() == 0; }, kWaitMs)) << "the claim outlived a";
  EXPECT_EQ(Queued(), kMails);
  smtp_->Hold(false);
  EXPECT_EQ(b.Ctl("SMTP_Checking", "1").status, 0);
  ASSERT_TRUE(WaitFor([&] { return Queued() == 0; }, kWaitMs)) << "queued: " << Queued();
  EXPECT_EQ(b.Stop(), 0);
  EXPECT_EQ(Received(), EachOnce(kMails));
  EXPECT_EQ(b.Sent(), kMails);
  ExpectNoErrors(b);
}

}  // namespace
}  // namespace wctest
