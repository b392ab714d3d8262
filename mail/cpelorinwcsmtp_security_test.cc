// How the dispatcher treats a server's SMTPServer_Security with a scripted sender: the mode
// each mail is sent with, a database made before the column existed, values that are no
// mode, and which send errors reach the application log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/mail_test_fixture.h"

namespace mail::testing {
namespace {

using Strings = std::vector<std::string>;

class SecurityTest : public MailTest {
 protected:
  void SetSecurity(int32_t id, const std::string& sql_value) {
    db_.Exec("UPDATE tblSMTPServers SET SMTPServer_Security = " + sql_value +
             " WHERE SMTP_ID = " + std::to_string(id));
  }
  // Every application log entry of the mail control, as "type: text".
  Strings AppLog() {
    Strings out;
    for (const auto& e : site_.log().entries())
      out.push_back(std::to_string(e.type) + ": " + e.text);
    return out;
  }
};

TEST_F(SecurityTest, EachServersModeGoesWithItsMails) {
  const struct {
    const char* sql_value;
    int32_t mode;
  } cases[] = {{"0", 0}, {"1", 1}, {"2", 2}, {"NULL", 0}, {"'1'", 1}, {"' 2 '", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql_value);
    db_.Exec("DELETE FROM tblSMTPServers; DELETE FROM tblMailQueue;");
    cPelorinWCSMTP& control = CreateSending();
    AddServer(1, "mx.example.com", 30000, 587);
    SetSecurity(1, c.sql_value);
    const int64_t row = Queue();
    control.ProcessMailQue();
    ASSERT_EQ(fake_->sent.size(), 1u);
    EXPECT_EQ(fake_->sent[0].security, c.mode);
    EXPECT_FALSE(Queued(row));
  }
}

// A file made before the column existed: the same statement reads it, every server plain.
TEST_F(SecurityTest, DatabaseWithoutTheColumnSendsPlainAsBefore) {
  db_.Exec("ALTER TABLE tblSMTPServers DROP COLUMN SMTPServer_Security");
  cPelorinWCSMTP& c = CreateSending();
  AddServer(1, "mx.example.com", 30000, 25);
  AddServer(2, "relay.example.com", 30000, 25);
  fake_->outcome = [](const SentMail& m) {
    return m.server == "mx.example.com" ? std::string("Connection refused") : std::string();
  };
  const int64_t row = Queue();
  c.ProcessMailQue();
  ASSERT_EQ(fake_->sent.size(), 2u);
  EXPECT_EQ(fake_->sent[0].server, "mx.example.com") << "name order as ever";
  EXPECT_EQ(fake_->sent[0].security, 0);
  EXPECT_EQ(fake_->sent[1].security, 0);
  EXPECT_FALSE(Queued(row));
  EXPECT_EQ(ErrorsFrom("ProcessMailQue"), 0);
  EXPECT_EQ(Events(),
            (Strings{"SMTP Error: The notification email for router port ICMP Ping was not sent "
                     "because connection refused.",
                     "SMTP: Email notification sent for router port ICMP Ping."}));
}

// A value that is no mode is never taken for plain: the server is left out of the run, its
// row as it is, and the next server by name carries the mail.
TEST_F(SecurityTest, ValueThatIsNoModeSkipsTheServerAndKeepsItInUse) {
  for (const char* value : {"3", "-1", "465", "'tls'", "1.5"}) {
    SCOPED_TRACE(value);
    db_.Exec("DELETE FROM tblSMTPServers; DELETE FROM tblMailQueue; DELETE FROM tblEventLog;");
    cPelorinWCSMTP& c = CreateSending();
    AddServer(1, "alpha.example.com", 30000, 587);
    SetSecurity(1, value);
    AddServer(2, "beta.example.com", 30000, 25);
    const int64_t row = Queue();
    c.ProcessMailQue();

    const std::string shown = db_.QueryText(
        "SELECT SMTPServer_Security FROM tblSMTPServers "
        "WHERE SMTP_ID = 1");
    const std::string notice =
        "Skipping using SMTP server:  alpha.example.com because its "
        "SMTPServer_Security value " +
        shown +
        " is not valid.  It must be 0 (plain), 1 (STARTTLS required) or 2 "
        "(implicit TLS).";
    ASSERT_EQ(fake_->sent.size(), 1u);
    EXPECT_EQ(fake_->sent[0].server, "beta.example.com");
    EXPECT_FALSE(Queued(row));
    EXPECT_EQ(ServerStatus(1), -1) << "not switched off: the row only needs mending";
    EXPECT_EQ(Events(), (Strings{"SMTP Error: " + notice,
                                 "SMTP: Email notification sent for router port ICMP Ping."}));
    EXPECT_EQ(LogCount(notice, platform::kLogError), 1);
  }
}

TEST_F(SecurityTest, OnlyMailsThatAreRefusedForTlsOrTheLoginReachTheApplicationLog) {
  const struct {
    platform::SmtpErrorKind kind;
    bool logged;
  } cases[] = {{platform::SmtpErrorKind::kSecurity, true},
               {platform::SmtpErrorKind::kDelivery, false}};
  for (const auto& c : cases) {
    db_.Exec("DELETE FROM tblSMTPServers; DELETE FROM tblMailQueue;");
    cPelorinWCSMTP& control = CreateSending();
    AddServer(1, "mx.example.com", 30000, 587);
    fake_->outcome = [](const SentMail&) { return std::string("SSL Certificate Problem"); };
    fake_->error_kind = c.kind;
    const int64_t row = Queue();
    control.ProcessMailQue();
    const std::string text =
        "The notification email for router port ICMP Ping was not sent because ssl certificate "
        "problem.";
    EXPECT_TRUE(Queued(row));
    EXPECT_EQ(CountEvents("SMTP Error", text), 1);
    EXPECT_EQ(LogCount(text, platform::kLogError), c.logged ? 1 : 0)
        << ::testing::PrintToString(AppLog());
    EXPECT_EQ(ServerStatus(1), -1);
  }
}

}  // namespace
}  // namespace mail::testing
