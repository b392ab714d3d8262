// The dispatcher with the real sender against servers that require STARTTLS or speak TLS
// from the first byte and require a login (Debian's aiosmtpd on loopback, certificates made
// with openssl): each server row's SMTPServer_Security decides, and every failure of TLS or
// the login keeps the mail queued with an event and an application log entry that say why,
// never showing the password.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mail/mail_test_fixture.h"
#include "tests/support/smtp_server.h"
#include "tests/support/test_certificates.h"

namespace mail::testing {
namespace {

namespace fs = std::filesystem;
using Tls = wctest::SmtpServer::Tls;
using Strings = std::vector<std::string>;

// The same pair goes into the server's login and into the credentials file, so a login succeeds
// unless a test rewrites the file.
constexpr const char* kUser = "noc-mailer";
constexpr const char* kPassword = "s3cr3t-Pa55word";
constexpr const char* kSentEvent = "SMTP: Email notification sent for router port ICMP Ping.";
constexpr const char* kNotSent =
    "The notification email for router port ICMP Ping was not sent because ";

class TlsDeliveryTest : public MailTest {
 protected:
  TlsDeliveryTest() : MailTest(/*manual=*/false) {}

  void SetUp() override {
    certs_ = wctest::CertificatesForTlsTest();
    // The helpers below read through certs_, so no test body may go on while it is null.
    if (certs_ == nullptr) return;
    credentials_ = folder_.path() + "/smtp.netrc";
    WriteCredentials(kPassword);
  }

  void WriteCredentials(const std::string& password) {
    // Opening the file truncates it, so a second call replaces the old password. The unnamed
    // stream is closed at the end of the statement, before the mode is set.
    std::ofstream(credentials_) << "machine 127.0.0.1 login " << kUser << " password " << password
                                << "\n";
    // The sender refuses a file that others can read. Setting the mode each time also undoes a
    // 0644 left by an earlier case.
    ASSERT_EQ(::chmod(credentials_.c_str(), 0600), 0);
  }

  std::unique_ptr<wctest::SmtpServer> StartServer(Tls tls, wctest::SmtpServer::Options options = {},
                                                  const wctest::CertificateFiles* cert = nullptr) {
    options.tls = tls;
    // Without a certificate of its own the server gets the good one, signed by the authority that
    // the sender from CreateReal trusts.
    options.cert_file = (cert ? *cert : certs_->good).cert;
    options.key_file = (cert ? *cert : certs_->good).key;
    options.login = std::string(kUser) + ":" + kPassword;
    std::string error;
    auto server = wctest::SmtpServer::Start(options, &error);
    EXPECT_TRUE(server) << error;
    return server;
  }

  // A control with the real sender trusting the test's authority and logging in from the
  // credentials file, every debug line on, the database open and sending on.
  cPelorinWCSMTP& CreateReal() {
    platform::SmtpSenderSettings settings;
    settings.ca_file = certs_->ca_file();
    settings.credentials_file = credentials_;
    cPelorinWCSMTP& c = CreateSending(std::make_unique<platform::cTessikSMTP>(loop_, settings));
    // The highest level makes the search for the password cover the most detailed traces. Events
    // and log are emptied afterwards, so that only the mail's own lines remain.
    c.Debugging(10);
    db_.Exec("DELETE FROM tblEventLog");
    site_.log().Clear();
    return c;
  }

  void AddTlsServer(int32_t id, int port, int32_t security) {
    AddServer(id, "127.0.0.1", 10000, port);
    // AddServer takes no security mode, so the row is changed after it has been added and before
    // the run reads it.
    db_.Exec("UPDATE tblSMTPServers SET SMTPServer_Security = " + std::to_string(security) +
             " WHERE SMTP_ID = " + std::to_string(id));
  }

  // No form of the password in any event row (debug lines included) or log entry.
  void ExpectNoPasswordAnywhere() {
    // This condition is true for all rows, so the debug lines, which a plain Events() leaves out,
    // are searched as well.
    const Strings rows = Events("1 = 1");
    for (const std::string& secret : wctest::SmtpServer::PasswordForms(kUser, kPassword)) {
      for (const std::string& row : rows) EXPECT_EQ(row.find(secret), std::string::npos) << row;
      for (const auto& e : site_.log().entries()) {
        EXPECT_EQ(e.text.find(secret), std::string::npos) << e.text;
      }
    }
  }

  // Only borrowed: the fixture never deletes it.
  const wctest::TestCertificates* certs_ = nullptr;
  std::string credentials_;
};

TEST_F(TlsDeliveryTest, EachServerRowsModeSecuresItsMail) {
  // The server's mode and the row's setting are paired, since a server that expects TLS from the
  // first byte can't be reached with STARTTLS, nor the other way round.
  for (const auto& [tls, security] : {std::pair{Tls::kStartTls, platform::kSmtpStartTls},
                                      std::pair{Tls::kImplicit, platform::kSmtpImplicitTls}}) {
    SCOPED_TRACE(security);
    db_.Exec("DELETE FROM tblSMTPServers; DELETE FROM tblMailQueue;");
    auto server = StartServer(tls);
    ASSERT_TRUE(server);
    cPelorinWCSMTP& c = CreateReal();
    AddTlsServer(1, server->port(), security);
    const int64_t row = Queue();
    c.ProcessMailQue();

    const auto mails = server->Received();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].login, kUser);
    // Comparing the start accepts TLSv1.2 as well as TLSv1.3, whichever the two sides agree on.
    EXPECT_EQ(mails[0].tls.rfind("TLSv1.", 0), 0u) << mails[0].tls;
    EXPECT_FALSE(Queued(row));
    // Debugging is at 10, yet the list holds one line, because debug events are not part of it.
    EXPECT_EQ(Events(), Strings{kSentEvent});
    EXPECT_EQ(CountEvents("Debug", "Logged in"), 1);
    ExpectNoPasswordAnywhere();
  }
}

TEST_F(TlsDeliveryTest, FailuresOfTlsOrTheLoginKeepTheMailAndSayWhy) {
  struct Case {
    const char* name;
    Tls tls;
    int32_t security;
    wctest::SmtpServer::Options options;
    const wctest::CertificateFiles* cert;
    std::string reason;  // as the event shows it, lower case
    // An optional step that spoils the credentials file; where it is missing, the file stays good.
    std::function<void()> before = nullptr;
  };
  wctest::SmtpServer::Options dropping;
  // The server breaks off the handshake, and the wording of that error is not fixed. The case
  // therefore leaves its reason empty, which makes the loop check only that some reason is given.
  dropping.drop_handshake = true;
  // The event shows the reason in lower case, so the path must be lowered too, or a capital letter
  // in the folder's name would make the comparison fail.
  const std::string readable_reason = "credentials file " + platform::LCase(credentials_) +
                                      " can be read by others than its owner (mode 0644)";
  const Case cases[] = {
      {"STARTTLS required, not offered",
       Tls::kNone,
       platform::kSmtpStartTls,
       {},
       nullptr,
       "the server does not offer starttls"},
      {"expired certificate",
       Tls::kStartTls,
       platform::kSmtpStartTls,
       {},
       &certs_->expired,
       "ssl certificate problem: certificate has expired"},
      {"certificate for another name",
       Tls::kImplicit,
       platform::kSmtpImplicitTls,
       {},
       &certs_->other_name,
       "ssl: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"wrong password",
       Tls::kStartTls,
       platform::kSmtpStartTls,
       {},
       nullptr,
       "the server refused the login: 535 5.7.8 authentication credentials invalid",
       [&] { WriteCredentials("not-the-password"); }},
      {"handshake broken off", Tls::kImplicit, platform::kSmtpImplicitTls, dropping, nullptr, ""},
      {"credentials file made readable to all",
       Tls::kStartTls,
       platform::kSmtpStartTls,
       {},
       nullptr,
       readable_reason,
       [&] { ::chmod(credentials_.c_str(), 0644); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    db_.Exec("DELETE FROM tblSMTPServers; DELETE FROM tblMailQueue;");
    // Puts back the right password and mode 0600, so that a case does not inherit what the one
    // before did to the file.
    WriteCredentials(kPassword);
    auto server = StartServer(tc.tls, tc.options, tc.cert);
    ASSERT_TRUE(server);
    cPelorinWCSMTP& c = CreateReal();
    AddTlsServer(1, server->port(), tc.security);
    // The sender has already been built with the path, so the change takes effect only because the
    // file is read when the mail is sent.
    if (tc.before) tc.before();
    const int64_t row = Queue();
    c.ProcessMailQue();

    EXPECT_TRUE(server->Received().empty());
    EXPECT_TRUE(Queued(row));
    EXPECT_EQ(ServerStatus(1), -1) << "a failed mail never switches a server off";
    const Strings events = Events("Event_Type = 'SMTP Error'");
    ASSERT_EQ(events.size(), 1u);
    // The event carries its type in front and the log entry does not. Without it, the same text
    // can be looked up in the log below.
    const std::string text = events[0].substr(std::string("SMTP Error: ").size());
    if (tc.reason.empty()) {
      EXPECT_EQ(text.rfind(kNotSent, 0), 0u) << text;
      // The 1 stands for the closing full stop: a text of just the opening words and that stop
      // would have no reason in it.
      EXPECT_GT(text.size(), std::string(kNotSent).size() + 1) << "a reason is given";
    } else {
      EXPECT_EQ(text, kNotSent + tc.reason + ".");
    }
    EXPECT_EQ(LogCount(text, platform::kLogError), 1) << "the operator must act";
    // The failure is reported as an undelivered mail, and handling it must not raise an error of
    // its own.
    EXPECT_EQ(ErrorsFrom("cTessikSMTP1_SendError"), 0);
    ExpectNoPasswordAnywhere();
  }
}

}  // namespace
}  // namespace mail::testing
