// The real sender over TLS and with a login, against Debian's aiosmtpd on loopback with
// certificates the test makes with openssl: STARTTLS and implicit TLS, logins by each
// mechanism the server offers, and every way a secured transfer must fail instead of
// going on in the clear or with an unverified peer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/smtp/smtp_sender.h"
#include "tests/support/net_test_util.h"
#include "tests/support/smtp_server.h"
#include "tests/support/test_certificates.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using nettest::SilentListener;
using Tls = wctest::SmtpServer::Tls;
using Strings = std::vector<std::string>;

constexpr int64_t kSlackMs = 8000;  // beyond the sender's Timeout; only bounds a broken one
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "Tr0ub4dor-3x";

// What one Send produced.
struct Result {
  std::string kind;  // "complete", "error", or "none" when no outcome came
  std::string text;
  // Set by the error handler alone, so it keeps kDelivery after a completed mail or when no
  // outcome came. A test that expects kDelivery must therefore also check the text or the kind.
  SmtpErrorKind error_kind = SmtpErrorKind::kDelivery;
  Strings statuses;

  // Every text the sender gave out, where no password may ever appear.
  std::string AllTexts() const {
    std::string all = text;
    // The newline keeps neighbouring texts apart, so the end of one and the start of the next
    // can't join into a false match.
    for (const std::string& s : statuses) all += "\n" + s;
    return all;
  }
};

// Searches for the forms of the password that PasswordForms derives from the user and password
// together, not just the plain word. EXPECT lets the loop go on after a hit, so one run shows
// which forms leaked.
void ExpectNoPassword(const std::string& texts) {
  for (const std::string& secret : wctest::SmtpServer::PasswordForms(kUser, kPassword)) {
    EXPECT_EQ(texts.find(secret), std::string::npos) << texts;
  }
}

class SmtpTlsTest : public ::testing::Test {
 protected:
  // Prepares the certificates and a private folder for credentials files. When certs_ is null it
  // returns before making the folder, so dir_ stays empty. The test bodies use certs_ without
  // checking it, so a null result must come with a skip or fatal failure already recorded, which
  // makes gtest pass over the body.
  void SetUp() override {
    certs_ = wctest::CertificatesForTlsTest();
    if (certs_ == nullptr) return;
    std::string pattern = (fs::temp_directory_path() / "wc-tls-XXXXXX").string();
    // mkdtemp replaces the six X's in the string it is given, hence the writable local copy. dir_
    // is assigned only after success, so TearDown never tries to remove a folder that was not
    // made.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // gtest runs this even after SetUp failed fatally, so an empty dir_ must be expected here. The
  // error_code overload keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // A server with `tls` on the good certificate (or `cert`), requiring kUser's login when
  // `login`.
  std::unique_ptr<wctest::SmtpServer> StartServer(Tls tls, bool login = true,
                                                  const wctest::CertificateFiles* cert = nullptr,
                                                  wctest::SmtpServer::Options options = {}) {
    // The tls, certificate and key fields are overwritten here whatever the caller put in them.
    // Other options pass through, which is how tests choose mechanisms, rejected recipients or a
    // dropped handshake.
    options.tls = tls;
    const wctest::CertificateFiles& files = cert ? *cert : certs_->good;
    options.cert_file = files.cert;
    options.key_file = files.key;
    if (login) options.login = std::string(kUser) + ":" + kPassword;
    std::string error;
    auto server = wctest::SmtpServer::Start(options, &error);
    // ASSERT_TRUE can't be used in a function that returns a value, so a failed start is recorded
    // here and a null pointer goes back. Callers must stop on it with their own ASSERT_TRUE before
    // they ask for the port.
    EXPECT_TRUE(server) << error;
    return server;
  }

  // A netrc file with `text` and `mode` in the test's folder.
  std::string Credentials(const std::string& text, mode_t mode = 0600) {
    // The counter gives each call a new name, netrc-1, then netrc-2, so one test can hold several
    // files with different modes at once.
    const std::string path = dir_ + "/netrc-" + std::to_string(++files_);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode is set and the sender reads it.
    std::ofstream(path) << text;
    // An explicit chmod gives exactly the wanted mode, whereas the mode at creation depends on the
    // umask of whoever runs the tests.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  std::string GoodCredentials(const std::string& machine = "127.0.0.1") {
    return Credentials("machine " + machine + " login " + kUser + " password " + kPassword + "\n");
  }
  // Settings that trust the test's authority and log in with `credentials`.
  SmtpSenderSettings Trusting(const std::string& credentials = "") const {
    // Fields not set here keep their defaults, among them allow_plain_auth, which a test must turn
    // on itself. An empty `credentials` means no login is configured.
    SmtpSenderSettings s;
    s.ca_file = certs_->ca_file();
    s.credentials_file = credentials;
    return s;
  }

  // Sends one message to `host`:`port` with `security` and waits for its outcome.
  Result Send(const SmtpSenderSettings& settings, const std::string& host, int port,
              int32_t security, int32_t timeout_ms = 10000) {
    // The loop is declared before the sender that refers to it, so it is destroyed after it.
    MessageLoop loop;
    cTessikSMTP sender(loop, settings);
    Result r;
    // The handlers capture locals by reference, which is sound because this function itself runs
    // the loop until the sender is idle. They are given in the order completion, error, status.
    sender.SetEvents({
        [&](const std::string& t) { r.kind = "complete", r.text = t; },
        [&](const std::string& t) {
          r.kind = "error", r.text = t;
          // The kind is read inside the handler, while the error it belongs to is the current one.
          r.error_kind = sender.ErrorKind();
        },
        [&](const std::string& t) { r.statuses.push_back(t); },
    });
    // Reset must come before the setters, because it puts properties back to their defaults:
    // Security, for one, returns to plain, and a later Reset would turn a TLS case into a plain
    // one.
    sender.Reset();
    sender.SetTimeout(timeout_ms);
    sender.SetServerName(host);
    sender.SetPort(port);
    sender.SetSecurity(security);
    sender.SetToAddress("ops@example.com");
    sender.SetFromAddress("noc@example.com");
    sender.SetSubject("gw1 down");
    sender.SetBody("gw1 port 25 failed");
    // Marks the result as having no outcome yet. If the wait below runs out, this value is what
    // the caller sees, and its check of the kind fails too.
    r.kind = "none";
    sender.Send();
    // Waits for the sender to become idle, not for a handler to fire. With the default timeout the
    // limit is 10000 + 8000 = 18000 ms, so a working sender reports its own timeout well before
    // the wait gives up.
    EXPECT_TRUE(nettest::RunUntil(
        loop, [&] { return !sender.Busy(); }, timeout_ms + kSlackMs))
        << "no outcome";
    return r;
  }

  // Not released by the fixture; null until SetUp has run.
  const wctest::TestCertificates* certs_ = nullptr;
  std::string dir_;
  int files_ = 0;
};

TEST(SmtpSenderSecurityTest, SecurityPropertyTakesTheThreeModesOnly) {
  MessageLoop loop;
  cTessikSMTP sender(loop);
  EXPECT_EQ(sender.Security(), kSmtpPlain);
  // Plain comes last so that the setter is also seen going back from a TLS mode, not merely
  // leaving the default in place.
  for (int32_t mode : {kSmtpStartTls, kSmtpImplicitTls, kSmtpPlain}) {
    sender.SetSecurity(mode);
    EXPECT_EQ(sender.Security(), mode);
  }
  // Starts from a mode other than the default, so the check after each bad value can tell "kept
  // the old mode" from "fell back to plain".
  sender.SetSecurity(kSmtpImplicitTls);
  // -1 and 3 lie just outside the accepted range of 0 to 2.
  for (int32_t bad : {-1, 3, 465}) {
    try {
      sender.SetSecurity(bad);
      // Reached only when the setter did not throw; without it, a setter that accepts the value
      // silently would skip the checks in the catch block.
      ADD_FAILURE() << bad << " was taken";
    } catch (const RunTimeError& e) {
      EXPECT_EQ(e.number(), kErrInvalidPropertyValue);
      EXPECT_EQ(e.description(), "Invalid property value: Security " + std::to_string(bad) +
                                     " (0 plain, 1 STARTTLS, 2 implicit TLS)");
    }
    EXPECT_EQ(sender.Security(), kSmtpImplicitTls);
  }
  sender.Reset();
  EXPECT_EQ(sender.Security(), kSmtpPlain);
}

TEST_F(SmtpTlsTest, DeliversOverTlsWithALogin) {
  const struct {
    const char* name;
    Tls tls;
    int32_t security;
    std::string host;
    bool login;
    Strings mechanisms;
  } cases[] = {
      {"STARTTLS", Tls::kStartTls, kSmtpStartTls, "127.0.0.1", true, {}},
      {"STARTTLS to a host name", Tls::kStartTls, kSmtpStartTls, "localhost", true, {}},
      {"STARTTLS, AUTH LOGIN", Tls::kStartTls, kSmtpStartTls, "127.0.0.1", true, {"LOGIN"}},
      {"implicit TLS", Tls::kImplicit, kSmtpImplicitTls, "127.0.0.1", true, {}},
      {"implicit TLS, AUTH PLAIN", Tls::kImplicit, kSmtpImplicitTls, "localhost", true, {"PLAIN"}},
      {"STARTTLS, no login", Tls::kStartTls, kSmtpStartTls, "127.0.0.1", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wctest::SmtpServer::Options options;
    options.mechanisms = c.mechanisms;
    // A fresh server for each case, so the count of received mails below belongs to this case
    // alone.
    auto server = StartServer(c.tls, c.login, nullptr, options);
    ASSERT_TRUE(server);
    const Result r =
        Send(Trusting(c.login ? GoodCredentials(c.host) : ""), c.host, server->port(), c.security);
    EXPECT_EQ(r.kind, "complete") << r.text;
    const auto mails = server->Received();
    ASSERT_EQ(mails.size(), 1u);
    // rfind with position 0 tests for a prefix: "TLSv1.2" and "TLSv1.3" pass, while the empty
    // string of a plain connection does not.
    EXPECT_EQ(mails[0].tls.rfind("TLSv1.", 0), 0u) << mails[0].tls;
    EXPECT_EQ(mails[0].login, c.login ? kUser : "");
    EXPECT_EQ(mails[0].rcpt_to, Strings{"ops@example.com"});
    const bool starttls = c.security == kSmtpStartTls;
    // The status must appear exactly once with STARTTLS and not at all with implicit TLS, where
    // the connection is encrypted from its first byte and there is no upgrade to announce.
    EXPECT_EQ(std::count(r.statuses.begin(), r.statuses.end(), "Starting TLS"), starttls ? 1 : 0);
    EXPECT_EQ(std::count(r.statuses.begin(), r.statuses.end(), "Logged in"), c.login ? 1 : 0);
    ExpectNoPassword(r.AllTexts());
  }
}

TEST_F(SmtpTlsTest, CertificatesThatDoNotVerifyStopTheMail) {
  // One thing is wrong in each row: the certificate, the trust in its issuer, or the CA file
  // itself. The reasons are compared word for word, so they depend on the wording of the TLS
  // libraries installed.
  const struct {
    const char* name;
    const wctest::CertificateFiles* cert;
    bool trust_test_ca;
    std::string ca_file;  // instead of the test's authority
    const char* reason;
  } cases[] = {
      {"another host's certificate", &certs_->other_name, true, "",
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"expired", &certs_->expired, true, "", "SSL certificate problem: certificate has expired"},
      {"self-signed", &certs_->self_signed, true, "",
       "SSL certificate problem: self-signed certificate"},
      {"private authority not trusted", &certs_->good, false, "",
       "SSL certificate problem: unable to get local issuer certificate"},
      {"CA file missing", &certs_->good, true, "/nonexistent/ca.pem",
       "error setting certificate file: /nonexistent/ca.pem"},
  };
  for (Tls tls : {Tls::kStartTls, Tls::kImplicit}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls == Tls::kStartTls ? ", STARTTLS" : ", implicit"));
      auto server = StartServer(tls, true, c.cert);
      ASSERT_TRUE(server);
      // The login is a good one in every row, so the failure can come only from the certificate
      // check.
      SmtpSenderSettings settings = Trusting(GoodCredentials());
      // Clearing comes first and the replacement second, so a row with its own ca_file ends up
      // with that path whatever trust_test_ca says.
      if (!c.trust_test_ca) settings.ca_file.clear();
      if (!c.ca_file.empty()) settings.ca_file = c.ca_file;
      const Result r = Send(settings, "127.0.0.1", server->port(),
                            tls == Tls::kStartTls ? kSmtpStartTls : kSmtpImplicitTls);
      EXPECT_EQ(r.kind, "error");
      EXPECT_EQ(r.text, c.reason);
      EXPECT_EQ(r.error_kind, SmtpErrorKind::kSecurity);
      EXPECT_TRUE(server->Received().empty());
      ExpectNoPassword(r.AllTexts());
    }
  }
}

// The server offers AUTH in the clear, and would take the mail: with STARTTLS required
// nothing is sent, the login least of all.
TEST_F(SmtpTlsTest, StartTlsRequiredButNotOfferedSendsNothing) {
  wctest::SmtpServer::Options options;
  options.auth_over_plain = true;
  auto server = StartServer(Tls::kNone, true, nullptr, options);
  ASSERT_TRUE(server);
  const Result r = Send(Trusting(GoodCredentials()), "127.0.0.1", server->port(), kSmtpStartTls);
  EXPECT_EQ(r.kind, "error");
  EXPECT_EQ(r.text, "The server does not offer STARTTLS");
  EXPECT_EQ(r.error_kind, SmtpErrorKind::kSecurity);
  EXPECT_TRUE(server->Received().empty());
  EXPECT_EQ(std::count(r.statuses.begin(), r.statuses.end(), "Logged in"), 0);
}

TEST_F(SmtpTlsTest, RefusedOrMissingLoginIsASecurityFailure) {
  // The first three rows send a login that the server turns down with 535. The last two have
  // nothing to send for this host, so the server turns down the sender with 530 instead. Both
  // count as security failures, since the cause is the login and not the mail.
  const struct {
    const char* name;
    Strings mechanisms;
    std::string credentials;  // netrc text; empty: no credentials file
    const char* reason;
  } cases[] = {
      {"wrong password, PLAIN",
       {"PLAIN"},
       "machine 127.0.0.1 login alice password wrong-one\n",
       "The server refused the login: 535 5.7.8 Authentication credentials invalid"},
      {"wrong password, LOGIN",
       {"LOGIN"},
       "machine 127.0.0.1 login alice password wrong-one\n",
       "The server refused the login: 535 5.7.8 Authentication credentials invalid"},
      {"unknown user",
       {},
       std::string("machine 127.0.0.1 login mallory password ") + kPassword,
       "The server refused the login: 535 5.7.8 Authentication credentials invalid"},
      {"no entry for this server",
       {},
       "machine mx.example.com login alice password x\n",
       "The server refused the sender: 530 5.7.0 Authentication required"},
      {"no credentials file",
       {},
       "",
       "The server refused the sender: 530 5.7.0 Authentication required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wctest::SmtpServer::Options options;
    options.mechanisms = c.mechanisms;
    auto server = StartServer(Tls::kStartTls, true, nullptr, options);
    ASSERT_TRUE(server);
    // An empty text yields an empty path, which means no credentials file, as opposed to a file
    // with nothing in it.
    const Result r = Send(Trusting(c.credentials.empty() ? "" : Credentials(c.credentials)),
                          "127.0.0.1", server->port(), kSmtpStartTls);
    EXPECT_EQ(r.kind, "error");
    EXPECT_EQ(r.text, c.reason);
    EXPECT_EQ(r.error_kind, SmtpErrorKind::kSecurity);
    EXPECT_TRUE(server->Received().empty());
    ExpectNoPassword(r.AllTexts());
  }
}

TEST_F(SmtpTlsTest, HandshakeBrokenOffByTheServerFailsTheMail) {
  for (Tls tls : {Tls::kStartTls, Tls::kImplicit}) {
    SCOPED_TRACE(tls == Tls::kStartTls ? "STARTTLS" : "implicit");
    wctest::SmtpServer::Options options;
    options.drop_handshake = true;
    auto server = StartServer(tls, true, nullptr, options);
    ASSERT_TRUE(server);
    const Result r = Send(Trusting(GoodCredentials()), "127.0.0.1", server->port(),
                          tls == Tls::kStartTls ? kSmtpStartTls : kSmtpImplicitTls);
    EXPECT_EQ(r.kind, "error");
    // The kind must be the same whichever of the reasons below is reported, so a connection reset
    // during the handshake may not pass for an ordinary delivery failure.
    EXPECT_EQ(r.error_kind, SmtpErrorKind::kSecurity) << r.text;
    // Which reason libcurl gives depends on when the server's close reaches it: inside
    // the handshake ("SSL_connect: ...") or as a reset of the connection it was writing to.
    EXPECT_TRUE(r.text.find("SSL") != std::string::npos ||
                r.text.find("reset by peer") != std::string::npos)
        << r.text;
    EXPECT_TRUE(server->Received().empty());
  }
}

// A server row that says plain never logs in unless the operator allowed it, and plain
// stays plain: no STARTTLS is tried on the side.
TEST_F(SmtpTlsTest, PlainConnectionsLogInOnlyWhenAllowed) {
  wctest::SmtpServer::Options options;
  options.auth_over_plain = true;
  auto server = StartServer(Tls::kNone, true, nullptr, options);
  ASSERT_TRUE(server);
  // The same settings serve all three sends; between the first and the second only
  // allow_plain_auth changes, so that flag alone accounts for the different outcome.
  SmtpSenderSettings settings = Trusting(GoodCredentials());
  Result r = Send(settings, "127.0.0.1", server->port(), kSmtpPlain);
  EXPECT_EQ(r.kind, "error");
  EXPECT_EQ(r.text, "The server refused the sender: 530 5.7.0 Authentication required");
  EXPECT_TRUE(server->Received().empty());

  settings.allow_plain_auth = true;
  r = Send(settings, "127.0.0.1", server->port(), kSmtpPlain);
  EXPECT_EQ(r.kind, "complete") << r.text;
  const auto mails = server->Received();
  // The server is the same one as in the refused try, so a count of one also shows that the first
  // send left no mail behind.
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].login, kUser);
  EXPECT_EQ(mails[0].tls, "");
  ExpectNoPassword(r.AllTexts());

  // This server wants no login but insists on STARTTLS. The sender was told plain, so it reports
  // the refusal instead of upgrading the connection by itself.
  auto starttls = StartServer(Tls::kStartTls, false);
  ASSERT_TRUE(starttls);
  r = Send(settings, "127.0.0.1", starttls->port(), kSmtpPlain);
  EXPECT_EQ(r.kind, "error");
  EXPECT_EQ(r.text, "The server refused the sender: 530 Must issue a STARTTLS command first");
}

TEST_F(SmtpTlsTest, UnusableCredentialsFileFailsTheMailWithoutConnecting) {
  // Counts connections, so the test can show that the credentials file is checked before the
  // sender reaches for the network.
  SilentListener silent;
  // Never created: Credentials names its files netrc-N, so this path can't clash with one of them.
  const std::string missing = dir_ + "/missing";
  const std::string readable = GoodCredentials();
  ::chmod(readable.c_str(), 0644);
  const std::string group = GoodCredentials();
  ::chmod(group.c_str(), 0640);
  // Mode 0640 shows that read access for the group alone is enough to refuse the file. The folder
  // made by mkdtemp has mode 0700, so its row is refused for its type and not for its permissions.
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {missing, "credentials file " + missing + ": No such file or directory"},
      {readable,
       "credentials file " + readable + " can be read by others than its owner (mode 0644)"},
      {group, "credentials file " + group + " can be read by others than its owner (mode 0640)"},
      {dir_, "credentials file " + dir_ + " is not a regular file"},
  };
  for (int32_t security : {kSmtpStartTls, kSmtpImplicitTls}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      const Result r = Send(Trusting(c.path), "127.0.0.1", silent.port(), security);
      EXPECT_EQ(r.kind, "error");
      EXPECT_EQ(r.text, c.reason);
      EXPECT_EQ(r.error_kind, SmtpErrorKind::kSecurity);
    }
  }
  // Checked after both modes have gone through the four paths, so it covers eight sends.
  EXPECT_EQ(silent.Accepted(), 0);

  // Where no login may be sent, the file is not consulted at all: plain mail goes on.
  auto plain = StartServer(Tls::kNone, false);
  ASSERT_TRUE(plain);
  // Trusting leaves allow_plain_auth at its default, so no login may go out here, and the same
  // missing path that stopped the TLS sends does no harm.
  EXPECT_EQ(Send(Trusting(missing), "127.0.0.1", plain->port(), kSmtpPlain).kind, "complete");
}

TEST_F(SmtpTlsTest, DeliveryFailuresOverTlsStayDeliveryFailures) {
  wctest::SmtpServer::Options options;
  // The login is good and the handshake succeeds, so the refusal comes from the mail dialogue
  // itself and must not be classed as a security failure.
  options.reject_recipients = {"ops@example.com"};
  auto server = StartServer(Tls::kStartTls, true, nullptr, options);
  ASSERT_TRUE(server);
  const Result refused =
      Send(Trusting(GoodCredentials()), "127.0.0.1", server->port(), kSmtpStartTls);
  EXPECT_EQ(refused.text,
            "The server refused the recipient: 550 5.1.1 <ops@example.com>: Recipient address "
            "rejected");
  EXPECT_EQ(refused.error_kind, SmtpErrorKind::kDelivery);
  // Kept as a named object so that it lives through the send below.
  const nettest::ClosedPort closed;
  const Result unreachable =
      Send(Trusting(GoodCredentials()), "127.0.0.1", closed.port(), kSmtpImplicitTls);
  // The TCP connection fails before any handshake begins, so the error is a delivery failure even
  // though implicit TLS was asked for.
  EXPECT_EQ(unreachable.text, "Couldn't connect to server");
  EXPECT_EQ(unreachable.error_kind, SmtpErrorKind::kDelivery);
}

}  // namespace
}  // namespace platform
