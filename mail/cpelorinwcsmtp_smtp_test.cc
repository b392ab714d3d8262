// The dispatcher with the real SMTP sender against real servers on loopback: Debian's
// aiosmtpd (which no one here wrote), a port where nothing listens, and a listener that
// accepts and never says a word. Each test runs one dispatcher run on the system clock;
// the sender's own Timeout bounds every wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "mail/mail_test_fixture.h"
#include "tests/support/net_test_util.h"
#include "tests/support/smtp_server.h"

namespace mail::testing {
namespace {

using platform::nettest::ClosedPort;
using platform::nettest::SilentListener;
using Strings = std::vector<std::string>;

// The header block of a raw message, each line with its CRLF.
std::string HeaderBlock(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n") + 2); }

// Only a match at position 0 counts, because rfind(prefix, 0) can't search further along. "Bcc"
// inside the value of a Subject line is therefore not taken for a Bcc header.
bool HasHeader(const std::vector<std::string>& headers, const std::string& prefix) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const std::string& h) { return h.rfind(prefix, 0) == 0; });
}

class SmtpDeliveryTest : public MailTest {
 protected:
  // The sender waits on real sockets here, so the loop has to follow the system clock; a manual
  // clock would jump ahead to the time-out before the server could answer.
  SmtpDeliveryTest() : MailTest(/*manual=*/false) {}

  void SetUp() override {
    // A non-empty text is the reason why the server can't run on this machine. GTEST_SKIP in SetUp
    // keeps the test body from running at all.
    if (const std::string why = wctest::SmtpServer::Unavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }

  // Starts a server; nullptr (with a test failure) when it does not come up.
  std::unique_ptr<wctest::SmtpServer> StartServer(wctest::SmtpServer::Options options = {}) {
    std::string error;
    auto server = wctest::SmtpServer::Start(options, &error);
    // ASSERT_TRUE needs a function that returns void, so the failure is only recorded here and
    // each test stops itself with its own ASSERT_TRUE(server).
    EXPECT_TRUE(server) << error;
    return server;
  }

  // A control with the real sender, the database open and sending on.
  cPelorinWCSMTP& CreateReal() {
    return CreateSending(std::make_unique<platform::cTessikSMTP>(loop_));
  }
};

TEST_F(SmtpDeliveryTest, QueuedRowIsDeliveredAsStoredAndDeleted) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  cPelorinWCSMTP& c = CreateReal();
  AddServer(1, "127.0.0.1", 10000, server->port());
  // Port 0 marks a ping check: the event below names it "port ICMP Ping", whereas a row with port
  // 80 is reported as "port 80".
  const int64_t row = Queue({"router", 0, "monitor@example.com", "noc@example.com",
                             "Gerät router ist ausgefallen", "Line one\nLine 'two'\n\nThe end"});
  c.ProcessMailQue();

  // The mails are read straight after the call, so ProcessMailQue must not return before the
  // delivery has ended.
  const auto mails = server->Received();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].mail_from, "monitor@example.com");
  EXPECT_EQ(mails[0].rcpt_to, Strings{"noc@example.com"});
  wctest::DecodedMail decoded;
  std::string error;
  ASSERT_TRUE(wctest::SmtpServer::Decode(mails[0].file, &decoded, &error)) << error;
  EXPECT_EQ(decoded.defects, 0);
  EXPECT_EQ(decoded.subject, "Gerät router ist ausgefallen");
  // The stored text has no line break at its end, but the message does, so "The end" comes back as
  // "The end\n". The empty line and the quotes must survive unchanged.
  EXPECT_EQ(decoded.body, "Line one\nLine 'two'\n\nThe end\n");
  // Date and Message-ID differ from run to run, so only their names and the start of the value are
  // compared.
  for (const char* header : {"From: monitor@example.com", "To: noc@example.com",
                             "Date: ", "Message-ID: <", "MIME-Version: 1.0"}) {
    EXPECT_TRUE(HasHeader(decoded.headers, header)) << header;
  }
  EXPECT_FALSE(Queued(row));
  EXPECT_EQ(Events(), Strings{"SMTP: Email notification sent for router port ICMP Ping."});
}

TEST_F(SmtpDeliveryTest, FailuresAreLoggedAndTheRowStays) {
  // One server serves the whole table. Its refusal applies to this address only, and that is the
  // recipient of all three cases.
  wctest::SmtpServer::Options rejecting;
  rejecting.reject_recipients = {"nobody@example.com"};
  auto server = StartServer(rejecting);
  ASSERT_TRUE(server);
  SilentListener silent;
  const ClosedPort closed;
  const struct {
    const char* name;
    int port;
    // The text is compared as the event shows it, in lower case, between "because " and the full
    // stop that is added below.
    const char* reason;
  } cases[] = {
      {"recipient refused", server->port(),
       "the server refused the recipient: 550 5.1.1 <nobody@example.com>: recipient address "
       "rejected"},
      {"closed port", closed.port(), "couldn't connect to server"},
      // The shortest usable time-out; the server takes the connection and never greets.
      {"silent server", silent.port(), "timeout was reached"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A failed row stays queued, so without this the next case would try the mail of the case
    // before as well, and server 1 would be there twice.
    db_.Exec("DELETE FROM tblSMTPServers; DELETE FROM tblMailQueue;");
    cPelorinWCSMTP& c = CreateReal();
    AddServer(1, "127.0.0.1", 10000, tc.port);
    QueuedMail m;
    m.device = "web";
    m.port = 80;
    m.to = "nobody@example.com";
    const int64_t row = Queue(m);
    c.ProcessMailQue();
    EXPECT_TRUE(Queued(row));
    // The whole event list is compared, so a second attempt at the row or a line left from another
    // case would fail here too.
    EXPECT_EQ(Events(), Strings{std::string("SMTP Error: The notification email for web port 80 "
                                            "was not sent because ") +
                                tc.reason + "."});
    // -1 is the status of a server that is still switched on; failing to deliver a mail must not
    // change it.
    EXPECT_EQ(ServerStatus(1), -1);
  }
  // The refused recipient ended the first case before a message was taken over, and the other two
  // cases used different ports.
  EXPECT_TRUE(server->Received().empty());
}

TEST_F(SmtpDeliveryTest, SecondServerByNameDeliversWhatTheFirstCouldNot) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  cPelorinWCSMTP& c = CreateReal();
  // The lower id delivers; name order puts the failing server first.
  const ClosedPort closed;
  AddServer(1, "localhost", 10000, server->port());
  AddServer(2, "127.0.0.1", 10000, closed.port());
  const int64_t row = Queue();
  c.ProcessMailQue();
  // The order of the two events proves the order of the attempts. The row survives the first
  // failure and is deleted only after the second server has accepted the mail.
  EXPECT_EQ(Events(),
            (Strings{"SMTP Error: The notification email for router port ICMP Ping was not sent "
                     "because couldn't connect to server.",
                     "SMTP: Email notification sent for router port ICMP Ping."}));
  EXPECT_EQ(server->Received().size(), 1u);
  EXPECT_FALSE(Queued(row));
}

TEST_F(SmtpDeliveryTest, LineBreaksInTextsNeverMakeHeadersOrCommands) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  cPelorinWCSMTP& c = CreateReal();
  AddServer(1, "127.0.0.1", 10000, server->port());
  QueuedMail subject;
  // Sent as it stands, the part after the line break would be a header line of its own and add a
  // hidden recipient.
  subject.subject = "router down\r\nBcc: victim@example.com";
  const int64_t sent = Queue(subject);
  QueuedMail recipient;
  // Here the break would end the RCPT command and start a second one, so this row must fail before
  // its address reaches the server.
  recipient.to = "noc@example.com\r\nRCPT TO:<victim@example.com>";
  const int64_t refused = Queue(recipient);
  c.ProcessMailQue();

  const auto mails = server->Received();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_to, Strings{"noc@example.com"});
  // A line break is put in front so that a Bcc in the very first header line would be found as
  // well.
  EXPECT_EQ(("\r\n" + HeaderBlock(mails[0].raw)).find("\r\nBcc:"), std::string::npos)
      << mails[0].raw;
  wctest::DecodedMail decoded;
  std::string error;
  ASSERT_TRUE(wctest::SmtpServer::Decode(mails[0].file, &decoded, &error)) << error;
  // The CRLF pair becomes a single space: the text stays readable in the subject, but it no longer
  // starts a line.
  EXPECT_EQ(decoded.subject, "router down Bcc: victim@example.com");
  EXPECT_FALSE(HasHeader(decoded.headers, "Bcc"));
  EXPECT_FALSE(Queued(sent));

  EXPECT_TRUE(Queued(refused)) << "an address that is not one is refused, and stays queued";
  // The mail that was sent also wrote an event, so the list is narrowed to the errors.
  const Strings events = Events("Event_Type = 'SMTP Error'");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rfind("SMTP Error: The notification email for router port ICMP Ping was "
                            "not sent because invalid recipient address",
                            0),
            0u)
      << events[0];
  // The refused address may be quoted in the reason, but its line break must not split the event
  // text.
  EXPECT_EQ(events[0].find_first_of("\r\n"), std::string::npos) << events[0];
}

TEST_F(SmtpDeliveryTest, SeveralRecipientsGetOneMessage) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  cPelorinWCSMTP& c = CreateReal();
  AddServer(1, "127.0.0.1", 10000, server->port());
  QueuedMail m;
  // Both separators, and the blank after the semicolon, must be dropped from the addresses. The
  // server then sees three recipients in the order written, within one message.
  m.to = "a@example.com; b@example.com,c@example.com";
  const int64_t row = Queue(m);
  c.ProcessMailQue();
  const auto mails = server->Received();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_to, (Strings{"a@example.com", "b@example.com", "c@example.com"}));
  EXPECT_FALSE(Queued(row));
}

}  // namespace
}  // namespace mail::testing
