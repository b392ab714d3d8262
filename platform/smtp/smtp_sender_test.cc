/*
 * Checks the sender by running real transfers over loopback and comparing the events it raises
 * with the envelope and message the server took in. Load fills in the properties, SendAndWait
 * calls Send and runs the message loop until Busy drops, and Recorder, installed as the event
 * handlers, keeps the events in order for the checks. Nothing arrives unless the loop runs,
 * because the worker thread only posts to it. Delivery tests need the test SMTP server and are
 * skipped where it is unavailable; failure tests make do with a closed port, a listener that never
 * speaks, or values refused before any connection.
 */
#include "platform/smtp/smtp_sender.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/variant.h"
#include "platform/net/net_util.h"
#include "tests/support/net_test_util.h"
#include "tests/support/smtp_server.h"

namespace platform {
namespace {

using nettest::ClosedPort;
using nettest::SilentListener;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Bound on waiting for an outcome beyond the sender's own Timeout. Transfers on loopback
// end long before it; it only keeps a broken sender from hanging the test.
constexpr int64_t kSlackMs = 8000;

// GTEST_SKIP returns from the function it is expanded in, so this has to stand in the test body
// itself; inside a helper it would leave only the helper. The do/while (0) makes the macro a
// single statement that takes its own semicolon.
#define SKIP_WITHOUT_SMTP_SERVER()                                               \
  do {                                                                           \
    if (const std::string why = wctest::SmtpServer::Unavailable(); !why.empty()) \
      GTEST_SKIP() << why;                                                       \
  } while (0)

// One raised event. SendAndWait also returns one with kind "none" when no outcome came, so that
// the caller's comparison fails with a readable value.
struct Event {
  std::string kind;  // "complete", "error", "status"
  std::string text;
  bool busy;  // Busy() as the handler saw it
};

// Records the sender's events in order.
class Recorder {
 public:
  // The handlers are listed in the field order of SmtpSenderEvents: SendComplete, SendError,
  // Status. They capture this, so the recorder must stay alive and in place for as long as the
  // sender can still raise events.
  explicit Recorder(SmtpSender& sender) : sender_(sender) {
    sender.SetEvents({
        [this](const std::string& t) { Add("complete", t); },
        [this](const std::string& t) { Add("error", t); },
        [this](const std::string& t) { Add("status", t); },
    });
  }
  const std::vector<Event>& events() const { return events_; }
  // SendComplete and SendError events only, as a copy: the result does not change when later
  // events are recorded.
  std::vector<Event> Outcomes() const {
    std::vector<Event> out;
    for (const Event& e : events_) {
      if (e.kind != "status") out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> Statuses() const {
    std::vector<std::string> out;
    for (const Event& e : events_) {
      if (e.kind == "status") out.push_back(e.text);
    }
    return out;
  }
  // Optional hook, run inside the sender's own handler after the event has been recorded. A test
  // uses it to act at the moment an outcome is raised.
  std::function<void(const Event&)> on_event;

 private:
  // The hook gets a reference into events_, which a further push_back could invalidate. Calling
  // Send from the hook is fine, since Send posts its events and raises none itself; running the
  // loop from the hook would not be.
  void Add(const char* kind, const std::string& text) {
    events_.push_back({kind, text, sender_.Busy()});
    if (on_event) on_event(events_.back());
  }
  SmtpSender& sender_;
  std::vector<Event> events_;
};

// Lets the loop run until the sender is idle or the bound has passed. False on the bound.
bool WaitUntilIdle(MessageLoop& loop, const SmtpSender& sender, int64_t limit_ms) {
  // Waits on Busy rather than on an event: Busy drops only after the outcome's handler has
  // returned, so the outcome is already recorded by then. It also stays True across a message sent
  // from that handler, so one wait covers both.
  return nettest::RunUntil(
      loop, [&] { return !sender.Busy(); }, limit_ms);
}

// The + 2 keeps the line break of the last header, so whole-line searches match there too: in "A:
// b\r\n\r\nhi" the blank line is found at 4 and the result is "A: b\r\n". Both helpers require a
// raw message that has the blank line.
std::string HeaderBlock(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n") + 2); }
std::string BodyOf(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }

// True when some header line starts with the prefix. The line break put in front lets the first
// header match like the others, and text in the middle of a line, such as "Bcc:" inside a subject,
// does not count. A prefix ending in "\r\n" demands the whole line.
bool HasHeaderLine(const std::string& raw, const std::string& prefix) {
  const std::string headers = "\r\n" + HeaderBlock(raw);
  return headers.find("\r\n" + prefix) != std::string::npos;
}

// Turns CRLF into LF so that texts can be compared whatever line ends a parser left. Each round
// removes one CR, so the loop ends; because it searches from the start again, "\r\r\n" becomes
// "\r\n" and then "\n". A CR with no LF after it stays.
std::string Unix(std::string s) {
  for (size_t p; (p = s.find("\r\n")) != std::string::npos;) s.replace(p, 2, "\n");
  return s;
}

class SmtpSenderTest : public ::testing::Test {
 protected:
  // Loads a message for `host`:`port` the way the mail control does: Reset, then every
  // property.
  void Load(const std::string& host, int port, const std::string& to,
            const std::string& subject = "Router down", const std::string& body = "gw1 failed",
            const std::string& from = "noc@example.com", int32_t timeout_ms = 10000) {
    // Reset has to come first, or it would wipe the values set below. It also puts Security back
    // to plain, which nothing here changes, so these transfers use no TLS and, with default
    // settings, no login.
    sender_.Reset();
    sender_.SetTimeout(timeout_ms);
    sender_.SetServerName(host);
    sender_.SetPort(port);
    sender_.SetToAddress(to);
    sender_.SetFromAddress(from);
    sender_.SetSubject(subject);
    sender_.SetBody(body);
  }

  // Sends the loaded message and waits for its outcome, which must be the only one.
  Event SendAndWait() {
    // A test may send several messages with one recorder, so the outcome is counted against those
    // already there.
    const size_t before = recorder_.Outcomes().size();
    sender_.Send();
    // Holds for a message with a bad address as well: Send only posts that error, and Busy is True
    // until the loop has delivered it.
    EXPECT_TRUE(sender_.Busy());
    EXPECT_TRUE(WaitUntilIdle(loop_, sender_, sender_.Timeout() + kSlackMs)) << "no outcome";
    const std::vector<Event> outcomes = recorder_.Outcomes();
    EXPECT_EQ(outcomes.size(), before + 1);
    // Without a new outcome, back() would give the previous message's event, or read an empty
    // vector.
    return outcomes.size() > before ? outcomes.back() : Event{"none", "", false};
  }

  // The check is an EXPECT because ASSERT macros cannot be used in a function that returns a
  // value. The result may therefore be null, and callers assert it before use.
  std::unique_ptr<wctest::SmtpServer> StartServer(wctest::SmtpServer::Options options = {}) {
    std::string error;
    auto server = wctest::SmtpServer::Start(options, &error);
    EXPECT_TRUE(server) << error;
    return server;
  }

  // The order of these members matters: the sender needs the loop and the recorder needs the
  // sender, both when they are built and, in reverse, when they are destroyed.
  MessageLoop loop_;
  cTessikSMTP sender_{loop_};
  Recorder recorder_{sender_};
};

TEST(SmtpSenderSetupTest, LibcurlResolvesNamesOffTheTransferThread) {
  // Only an asynchronous resolver lets Timeout cut short a name server that never answers.
  EXPECT_TRUE(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ASYNCHDNS);
}

TEST(SmtpSenderPropertiesTest, RefusedValuesRaiseAndKeepTheOldValue) {
  MessageLoop loop;
  cTessikSMTP sender(loop);
  sender.SetTimeout(15000);
  sender.SetPort(2525);
  // Each name is also the text expected in the exception: SetPort(65536) must raise a description
  // containing "Port 65536".
  const struct {
    const char* name;
    std::function<void()> set;
  } cases[] = {
      {"Timeout 0", [&] { sender.SetTimeout(0); }},
      {"Timeout -1", [&] { sender.SetTimeout(-1); }},
      {"Port 0", [&] { sender.SetPort(0); }},
      {"Port -25", [&] { sender.SetPort(-25); }},
      {"Port 65536", [&] { sender.SetPort(65536); }},
  };
  for (const auto& c : cases) {
    try {
      c.set();
      // Reached only when the setter did not throw.
      ADD_FAILURE() << c.name << " was taken";
    } catch (const RunTimeError& e) {
      EXPECT_EQ(e.number(), kErrInvalidPropertyValue) << c.name;
      EXPECT_NE(e.description().find(c.name), std::string::npos) << e.description();
    }
  }
  EXPECT_EQ(sender.Timeout(), 15000);
  EXPECT_EQ(sender.Port(), 2525);
  // The smallest and largest accepted values, right beside the refused 0 and 65536.
  sender.SetTimeout(1);
  sender.SetPort(1);
  sender.SetPort(65535);
  EXPECT_EQ(sender.Timeout(), 1);
  EXPECT_EQ(sender.Port(), 65535);
}

TEST(SmtpSenderPropertiesTest, ResetRestoresEveryProperty) {
  MessageLoop loop;
  cTessikSMTP sender(loop);
  // The values differ from the defaults (12345 against 30000 ms, port 587 against 25), so a Reset
  // that left one of them alone would show below.
  sender.SetTimeout(12345);
  sender.SetServerName("mx.example.com");
  sender.SetPort(587);
  sender.SetToAddress("ops@example.com");
  sender.SetFromAddress("noc@example.com");
  sender.SetSubject("s");
  sender.SetBody("b");
  sender.Reset();
  EXPECT_EQ(sender.Timeout(), kSmtpDefaultTimeoutMs);
  EXPECT_EQ(sender.ServerName(), "");
  EXPECT_EQ(sender.Port(), kSmtpDefaultPort);
  EXPECT_EQ(sender.ToAddress(), "");
  EXPECT_EQ(sender.FromAddress(), "");
  EXPECT_EQ(sender.Subject(), "");
  EXPECT_EQ(sender.Body(), "");
  EXPECT_FALSE(sender.Busy());
}

TEST_F(SmtpSenderTest, DeliversHeadersAndBodyAsStored) {
  SKIP_WITHOUT_SMTP_SERVER();
  auto server = StartServer();
  ASSERT_TRUE(server);
  // Mixes LF, CRLF and a bare CR as line ends, and adds lines that are or begin with dots, which
  // SMTP would take for the end of the message if they were not stuffed. The body has to arrive
  // with CRLF throughout and one more after "last".
  const std::string body = "gw1 port 25 failed\nReason: Connection refused\r\n.\n..\n.dot\rlast";
  Load("127.0.0.1", server->port(), "ops@example.com", "Router gw1 port 25 down", body);

  const Event outcome = SendAndWait();
  EXPECT_EQ(outcome.kind, "complete");
  // This is the server's answer to the message itself, the reply that follows the 354, and not the
  // "250 OK" the sender falls back on when it saw none.
  EXPECT_EQ(outcome.text, "250 2.0.0 Message accepted for delivery");
  EXPECT_TRUE(outcome.busy) << "Busy must stay True while the outcome is being handled";
  EXPECT_FALSE(sender_.Busy());
  const std::string where = "127.0.0.1 port " + std::to_string(server->port());
  // "Starting TLS" and "Logged in" must be absent: the connection is plain and there are no
  // credentials.
  EXPECT_EQ(recorder_.Statuses(),
            (std::vector<std::string>{"Connecting to " + where, "Connected to " + where,
                                      "Sending message"}));
  EXPECT_EQ(recorder_.events().back().kind, "complete") << "status after the outcome";

  const auto mails = server->Received();
  ASSERT_EQ(mails.size(), 1u);
  const auto& m = mails[0];
  EXPECT_EQ(m.mail_from, "noc@example.com");
  EXPECT_EQ(m.rcpt_to, std::vector<std::string>{"ops@example.com"});
  const char* expected_headers[] = {"Date: ",
                                    "From: noc@example.com\r\n",
                                    "To: ops@example.com\r\n",
                                    "Subject: Router gw1 port 25 down\r\n",
                                    "Message-ID: <",
                                    "MIME-Version: 1.0\r\n",
                                    "Content-Type: text/plain; charset=UTF-8\r\n",
                                    "Content-Transfer-Encoding: 7bit\r\n"};
  // Each search starts where the previous header was found, which enforces the order. A missing
  // header leaves the position alone, so it is reported once and does not fail the headers after
  // it.
  size_t at = 0;
  for (const char* h : expected_headers) {
    const size_t found = HeaderBlock(m.raw).find(h, at);
    EXPECT_NE(found, std::string::npos) << h << " missing or out of order in\n" << m.raw;
    if (found != std::string::npos) at = found;
  }
  // Dot-stuffing is undone by the server: lines of dots arrive as written.
  EXPECT_EQ(BodyOf(m.raw),
            "gw1 port 25 failed\r\nReason: Connection refused\r\n.\r\n..\r\n.dot\r\nlast\r\n");

  wctest::DecodedMail decoded;
  std::string error;
  ASSERT_TRUE(wctest::SmtpServer::Decode(m.file, &decoded, &error)) << error;
  EXPECT_EQ(decoded.defects, 0) << m.raw;
  EXPECT_EQ(decoded.subject, "Router gw1 port 25 down");
  EXPECT_EQ(Unix(decoded.body), Unix(BodyOf(m.raw)));
}

TEST_F(SmtpSenderTest, EveryAddressOfTheListIsARecipientOfOneMessage) {
  SKIP_WITHOUT_SMTP_SERVER();
  auto server = StartServer();
  ASSERT_TRUE(server);
  // The lists mix commas and semicolons, leave entries empty (";;" and a trailing comma) and wrap
  // an address in angle brackets. Empty entries vanish, bare addresses lose their brackets, and
  // the To field joins the rest with a comma and a blank.
  const struct {
    const char* to;
    std::vector<std::string> recipients;
    const char* header;
  } cases[] = {
      {"ops@example.com, oncall@example.org;boss@example.net",
       {"ops@example.com", "oncall@example.org", "boss@example.net"},
       "To: ops@example.com, oncall@example.org, boss@example.net\r\n"},
      {" <ops@example.com> ;; first.last+tag@mail.example-host.org ,",
       {"ops@example.com", "first.last+tag@mail.example-host.org"},
       "To: ops@example.com, first.last+tag@mail.example-host.org\r\n"},
      {"ops@[127.0.0.1]", {"ops@[127.0.0.1]"}, "To: ops@[127.0.0.1]\r\n"},
  };
  // One server takes the mail of all cases and Received keeps growing, so the expected count rises
  // by one per case and back() is the current case's mail.
  size_t n = 0;
  for (const auto& c : cases) {
    Load("127.0.0.1", server->port(), c.to);
    EXPECT_EQ(SendAndWait().kind, "complete") << c.to;
    const auto mails = server->Received();
    ASSERT_EQ(mails.size(), ++n) << c.to;
    EXPECT_EQ(mails.back().rcpt_to, c.recipients) << c.to;
    EXPECT_TRUE(HasHeaderLine(mails.back().raw, c.header)) << mails.back().raw;
  }
}

// Templates name people and teams as mail readers show them. Only the addresses go into
// the envelope; the From and To fields read back, through an independent parser, as the
// names and addresses that were stored.
TEST_F(SmtpSenderTest, DisplayNamesGoIntoTheHeadersAndOnlyAddressesIntoTheEnvelope) {
  SKIP_WITHOUT_SMTP_SERVER();
  auto server = StartServer();
  ASSERT_TRUE(server);
  // The comma in "Ops, Team" and the semicolon in the last name are inside quotes and must not
  // split the list. Raw literals keep the quotes readable, while the \x escapes need ordinary
  // ones; the compiler joins the pieces.
  const std::string to =
      R"(Network Ops <ops@example.com>; "Ops, Team" <team@example.com>, J. Smith )"
      "<j@example.org>;J\xc3\xb6rg M\xc3\xbcller <joerg@example.de>, <plain@example.net>, "
      R"("say \"hi\"; now" <hi@example.com>)";
  Load("127.0.0.1", server->port(), to, "Router down", "gw1 failed",
       "St\xc3\xb6rungsmelder <noc@example.com>");
  EXPECT_EQ(SendAndWait().kind, "complete");
  const auto mails = server->Received();
  ASSERT_EQ(mails.size(), 1u);
  const auto& m = mails[0];
  EXPECT_EQ(m.mail_from, "noc@example.com");
  EXPECT_EQ(m.rcpt_to,
            (std::vector<std::string>{"ops@example.com", "team@example.com", "j@example.org",
                                      "joerg@example.de", "plain@example.net", "hi@example.com"}));
  // The loop variable is unsigned on purpose: where char is signed, a byte above 0x7f would be
  // negative and pass the comparison.
  for (unsigned char c : m.raw) ASSERT_LT(c, 0x80) << "the message travels 7-bit clean";

  wctest::DecodedMail decoded;
  std::string error;
  ASSERT_TRUE(wctest::SmtpServer::Decode(m.file, &decoded, &error)) << error;
  EXPECT_EQ(decoded.defects, 0) << m.raw;
  // Returns the first header of that name as a whole line, or an empty string, which then fails
  // the comparison and prints the raw message.
  auto field = [&](const std::string& name) {
    for (const std::string& h : decoded.headers) {
      if (h.starts_with(name + ": ")) return h;
    }
    return std::string();
  };
  // Python quotes a name holding specials again when it writes it out, as the sender does.
  EXPECT_EQ(field("From"), "From: St\xc3\xb6rungsmelder <noc@example.com>") << m.raw;
  // "J. Smith" was stored without quotes but comes back with them, because a dot is a special
  // character in a display name. The plain address loses its angle brackets.
  EXPECT_EQ(field("To"),
            R"(To: Network Ops <ops@example.com>, "Ops, Team" <team@example.com>, )"
            "\"J. Smith\" <j@example.org>, J\xc3\xb6rg M\xc3\xbcller <joerg@example.de>, "
            R"(plain@example.net, "say \"hi\"; now" <hi@example.com>)")
      << m.raw;
}

TEST_F(SmtpSenderTest, RecipientRefusedByTheServerIsASendErrorWithItsReply) {
  SKIP_WITHOUT_SMTP_SERVER();
  wctest::SmtpServer::Options options;
  options.reject_recipients = {"nobody@example.com"};
  auto server = StartServer(options);
  ASSERT_TRUE(server);
  for (const char* to : {"nobody@example.com", "ops@example.com; nobody@example.com"}) {
    Load("127.0.0.1", server->port(), to);
    const Event outcome = SendAndWait();
    EXPECT_EQ(outcome.kind, "error") << to;
    // Failure builds this text: the last command was RCPT, which it words as "the recipient", and
    // the 550 line follows as the server sent it.
    EXPECT_EQ(outcome.text,
              "The server refused the recipient: 550 5.1.1 <nobody@example.com>: Recipient "
              "address rejected")
        << to;
  }
  EXPECT_TRUE(server->Received().empty()) << "a refused recipient stops the whole message";
}

TEST_F(SmtpSenderTest, ClosedPortFailsWithinTheTimeout) {
  const ClosedPort closed;
  Load("127.0.0.1", closed.port(), "ops@example.com");
  const Event outcome = SendAndWait();
  EXPECT_EQ(outcome.kind, "error");
  // No server reply was seen, so the reason is libcurl's general text. Asking libcurl for it keeps
  // the test independent of the wording in the installed release.
  EXPECT_EQ(outcome.text, curl_easy_strerror(CURLE_COULDNT_CONNECT));
}

TEST_F(SmtpSenderTest, SilentServerFailsWhenTheTimeoutRunsOut) {
  SilentListener silent;
  // The connection succeeds and then nothing is said, so only the 1500 ms time-out can end the
  // transfer; the wait allows 1500 + 8000 ms.
  Load("127.0.0.1", silent.port(), "ops@example.com", "s", "b", "noc@example.com", 1500);
  const Event outcome = SendAndWait();
  EXPECT_EQ(outcome.kind, "error");
  EXPECT_EQ(outcome.text, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
  EXPECT_EQ(silent.Accepted(), 1) << "the connection was made; the greeting never came";
}

TEST_F(SmtpSenderTest, ServerThatNeverAnswersQuitCannotHoldTheOutcomeBack) {
  SKIP_WITHOUT_SMTP_SERVER();
  wctest::SmtpServer::Options options;
  options.stall_quit = true;
  auto server = StartServer(options);
  ASSERT_TRUE(server);
  // The message is accepted at once, but closing the connection then waits for the answer to QUIT.
  // Close shuts the socket down 1500 ms after Send, and since the verdict was taken before
  // closing, the outcome is still "complete".
  Load("127.0.0.1", server->port(), "ops@example.com", "s", "b", "noc@example.com", 1500);
  EXPECT_EQ(SendAndWait().kind, "complete");
  EXPECT_EQ(server->Received().size(), 1u);
}

TEST_F(SmtpSenderTest, LineBreaksInTheSubjectDoNotMakeHeaders) {
  SKIP_WITHOUT_SMTP_SERVER();
  auto server = StartServer();
  ASSERT_TRUE(server);
  Load("127.0.0.1", server->port(), "ops@example.com",
       "Alert\r\nBcc: victim@example.net\nX-Injected: yes\r\rDATA");
  EXPECT_EQ(SendAndWait().kind, "complete");
  const auto mails = server->Received();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"ops@example.com"});
  EXPECT_FALSE(HasHeaderLine(mails[0].raw, "Bcc:")) << mails[0].raw;
  EXPECT_FALSE(HasHeaderLine(mails[0].raw, "X-Injected:")) << mails[0].raw;
  wctest::DecodedMail decoded;
  std::string error;
  ASSERT_TRUE(wctest::SmtpServer::Decode(mails[0].file, &decoded, &error)) << error;
  // CRLF and the single LF each become one blank, while the two bare CRs become two, hence the
  // double blank before DATA.
  EXPECT_EQ(decoded.subject, "Alert Bcc: victim@example.net X-Injected: yes  DATA");
  EXPECT_EQ(decoded.defects, 0);
}

TEST_F(SmtpSenderTest, BadAddressesAreRefusedWithoutConnecting) {
  // Listens only to prove that nobody connects: its count must still be 0 after all the cases.
  SilentListener silent;
  // The sender is checked before the recipients, and the error names only the entry that failed,
  // not the whole list. Each control character turns into one blank, so a CRLF shows as two in the
  // expected text.
  const struct {
    const char* from;
    const char* to;
    const char* error;
  } cases[] = {
      {"noc@example.com", "bob", "Invalid recipient address: bob"},
      {"noc@example.com", "ops@example.com, bob smith@example.com",
       "Invalid recipient address: bob smith@example.com"},
      {"noc@example.com", "ops@example.com\r\nRCPT TO:<evil@example.net>",
       "Invalid recipient address: ops@example.com  RCPT TO:<evil@example.net>"},
      {"noc@example.com", "Ops <ops@example.com",
       "Invalid recipient address: Ops <ops@example.com"},
      {"noc@example.com", "ops@example.com, \"Ops\r\nBcc: evil@example.net\" <ops@example.com>",
       "Invalid recipient address: \"Ops  Bcc: evil@example.net\" <ops@example.com>"},
      {"noc@example.com", "<ops@example.com noc@example.com>",
       "Invalid recipient address: <ops@example.com noc@example.com>"},
      {"NOC\r\nBcc: evil@example.net <noc@example.com>", "ops@example.com",
       "Invalid sender address: NOC  Bcc: evil@example.net <noc@example.com>"},
      {"noc@example.com", "ops@exa_mple.com", "Invalid recipient address: ops@exa_mple.com"},
      {"noc@example.com", "", "No recipient address"},
      {"noc@example.com", " ; , ", "No recipient address"},
      {"noc@example.com\r\nBcc: evil@example.net", "ops@example.com",
       "Invalid sender address: noc@example.com  Bcc: evil@example.net"},
      {"noc", "ops@example.com", "Invalid sender address: noc"},
      {"", "ops@example.com", "No sender address"},
  };
  for (const auto& c : cases) {
    Load("127.0.0.1", silent.port(), c.to, "s", "b", c.from);
    const Event outcome = SendAndWait();
    EXPECT_EQ(outcome.kind, "error") << c.to;
    EXPECT_EQ(outcome.text, c.error);
  }
  // A worker's first act is to post "Connecting to ...", so an empty list shows that none was
  // started.
  EXPECT_TRUE(recorder_.Statuses().empty());
  EXPECT_EQ(silent.Accepted(), 0);
}

TEST_F(SmtpSenderTest, BadServerNamesAreRefusedWithoutConnecting) {
  // Blanks alone count as no name. The others fail while the URL is put together, either for a
  // control character or blank or because libcurl does not take the text as a host.
  const struct {
    const char* server;
    const char* error;
  } cases[] = {
      {"", "No server name"},
      {"   ", "No server name"},
      {"127.0.0.1/evil", "Invalid server name: 127.0.0.1/evil"},
      {"mx.example.com\r\nX", "Invalid server name: mx.example.com  X"},
      {"user@127.0.0.1", "Invalid server name: user@127.0.0.1"},
  };
  for (const auto& c : cases) {
    Load(c.server, 25, "ops@example.com");
    const Event outcome = SendAndWait();
    EXPECT_EQ(outcome.kind, "error") << c.server;
    EXPECT_EQ(outcome.text, c.error);
  }
  // There is no listener here; the absence of a "Connecting to" status is what shows that no
  // transfer began.
  EXPECT_TRUE(recorder_.Statuses().empty());
}

TEST_F(SmtpSenderTest, NonAsciiSubjectAndBodyArriveIntact) {
  SKIP_WITHOUT_SMTP_SERVER();
  auto server = StartServer();
  ASSERT_TRUE(server);
  const std::string subject =
      "St\xC3\xB6rung: Ger\xC3\xA4t \xE6\x9D\xB1\xE4\xBA\xAC-gw1 ist nicht erreichbar "
      "\xE2\x9C\x93 seit 10:00 = 5 Minuten";
  // The first literal is split because a hex escape takes every hex digit after it: "\x9Fe" would
  // swallow the e. The body holds what quoted-printable has to handle: non-ASCII bytes, an equals
  // sign, a blank at the end of a line, a line of 1200 characters, beyond SMTP's limit of 1000
  // with its CRLF, and a lone dot.
  const std::string body =
      "Gr\xC3\xBC\xC3\x9F"
      "e,\nna\xC3\xAFve caf\xC3\xA9 = ok \n" +
      std::string(1200, 'x') + "\n.\n";
  Load("127.0.0.1", server->port(), "ops@example.com", subject, body);
  EXPECT_EQ(SendAndWait().kind, "complete");
  const auto mails = server->Received();
  ASSERT_EQ(mails.size(), 1u);
  for (unsigned char c : mails[0].raw) {
    ASSERT_LT(c, 0x80) << "the message travels 7-bit clean";
  }
  // An encoded word (RFC 2047) in Base64: header fields cannot carry the raw UTF-8 bytes in a
  // 7-bit message.
  EXPECT_TRUE(HasHeaderLine(mails[0].raw, "Subject: =?UTF-8?B?")) << mails[0].raw;
  EXPECT_TRUE(HasHeaderLine(mails[0].raw, "Content-Transfer-Encoding: quoted-printable"));
  wctest::DecodedMail decoded;
  std::string error;
  ASSERT_TRUE(wctest::SmtpServer::Decode(mails[0].file, &decoded, &error)) << error;
  EXPECT_EQ(decoded.defects, 0) << mails[0].raw;
  EXPECT_EQ(decoded.subject, subject);
  EXPECT_EQ(Unix(decoded.body), Unix(body));
}

TEST_F(SmtpSenderTest, DeliversOverIpv6ToALiteralServerName) {
  SKIP_WITHOUT_SMTP_SERVER();
  {
    // Tries to bind ::1 on a port the kernel picks, since a host may support IPv6 sockets and
    // still have no loopback address. Skipping here leaves the whole test.
    ScopedFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (!probe.valid() || ::bind(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      GTEST_SKIP() << "no IPv6 loopback (::1) here";
    }
  }
  wctest::SmtpServer::Options options;
  options.host = "::1";
  auto server = StartServer(options);
  ASSERT_TRUE(server);
  // The name is given without brackets; Configure sees the colon and writes "[::1]" into the URL.
  Load("::1", server->port(), "ops@example.com");
  EXPECT_EQ(SendAndWait().kind, "complete");
  EXPECT_EQ(server->Received().size(), 1u);
}

TEST_F(SmtpSenderTest, OutcomeHandlerMaySendTheNextMessage) {
  SKIP_WITHOUT_SMTP_SERVER();
  auto server = StartServer();
  ASSERT_TRUE(server);
  Load("127.0.0.1", server->port(), "ops@example.com", "first");
  bool chained = false;
  // Runs inside SendComplete, when Finish has already joined the old worker and cleared
  // in_flight_, so Send is allowed. The flag stops the second outcome from starting a third
  // message; the other properties are still those from Load.
  recorder_.on_event = [&](const Event& e) {
    if (e.kind == "complete" && !chained) {
      chained = true;
      sender_.SetSubject("second");
      sender_.Send();
    }
  };
  sender_.Send();
  // Busy does not drop between the two messages, so this single wait needs the bound of two
  // transfers.
  ASSERT_TRUE(WaitUntilIdle(loop_, sender_, 2 * (sender_.Timeout() + kSlackMs)));
  const auto outcomes = recorder_.Outcomes();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].kind, "complete");
  EXPECT_EQ(outcomes[1].kind, "complete");
  const auto mails = server->Received();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_TRUE(HasHeaderLine(mails[0].raw, "Subject: first\r\n"));
  EXPECT_TRUE(HasHeaderLine(mails[1].raw, "Subject: second\r\n"));
}

TEST_F(SmtpSenderTest, SendWhileBusyIsRefused) {
  SilentListener silent;
  Load("127.0.0.1", silent.port(), "ops@example.com", "s", "b", "noc@example.com", 1000);
  sender_.Send();
  try {
    sender_.Send();
    ADD_FAILURE() << "a second Send was taken";
  } catch (const RunTimeError& e) {
    EXPECT_EQ(e.number(), kErrInvalidPropertyValue);
  }
  ASSERT_TRUE(WaitUntilIdle(loop_, sender_, 1000 + kSlackMs));
  // The refused call must neither disturb the first transfer nor add an outcome of its own.
  EXPECT_EQ(recorder_.Outcomes().size(), 1u);
}

TEST(SmtpSenderLifetimeTest, DestroyedWhileBusyRaisesNothingMore) {
  MessageLoop loop;
  SilentListener silent;
  int outcomes = 0;
  {
    // The inner scope destroys the sender while the loop and the counter, which its callbacks use,
    // live on.
    cTessikSMTP sender(loop);
    sender.SetEvents({[&](const std::string&) { ++outcomes; },
                      [&](const std::string&) { ++outcomes; }, nullptr});
    sender.SetServerName("127.0.0.1");
    sender.SetPort(silent.port());
    sender.SetToAddress("ops@example.com");
    sender.SetFromAddress("noc@example.com");
    sender.SetTimeout(60000);
    sender.Send();
    // Waits for the connection, so that the destructor meets a transfer that is really under way
    // and not one that has yet to open its socket.
    const auto deadline = steady_clock::now() + milliseconds(kSlackMs);
    while (silent.Accepted() == 0 && steady_clock::now() < deadline) loop.WaitForEvent(20);
    ASSERT_EQ(silent.Accepted(), 1) << "the transfer never reached the listener";
  }  // abandons the transfer: the destructor must not wait for the 60 s time-out
  // Runs whatever the worker had posted before it was cancelled. Those callbacks find the weak
  // reference expired and do nothing.
  while (loop.DoEvents() > 0) {
  }
  EXPECT_EQ(outcomes, 0);
}

// A name server that never answers must not stretch a transfer past Timeout. The sender
// runs in a network namespace of the test's own where 127.0.0.1:53 is a silent UDP socket,
// on a thread that also has a mount namespace of its own in which /etc/resolv.conf points
// there; libcurl's threads inherit both.
TEST(SmtpSenderDnsTest, UnansweredNameServerFailsWithinTheTimeout) {
  if (const std::string why = nettest::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  nettest::TestNetns netns;
  ASSERT_TRUE(netns.ok());
  // Filled in by the lambda and judged after it: GTEST_SKIP or ASSERT inside would return from the
  // lambda only, and the test would carry on.
  std::string skip, error, outcome;
  ASSERT_TRUE(netns.Run([&] {
    // Making every mount private keeps the bind mount below from spreading to the host, where it
    // would replace the real resolv.conf.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skip = "cannot make a mount namespace for a resolv.conf of the test's own";
      return;
    }
    ScopedFd dns(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is bound but never read. With nothing bound to the port, the query would be
    // turned away at once and the lookup could fail early instead of hanging.
    if (::bind(dns.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error = "cannot bind the silent name server";
      return;
    }
    // The resolver alone would wait 2 x 5 s, far longer than Timeout and the slack.
    const std::string conf = (std::filesystem::temp_directory_path() /
                              ("wc-resolv-" + std::to_string(::getpid()) + ".conf"))
                                 .string();
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before it is mounted.
    std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
    const bool mounted = ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    // A bind mount holds on to the file itself, not its name, so the name can go right away,
    // whether or not the mount worked.
    std::filesystem::remove(conf);
    if (!mounted) {
      skip = "cannot mount a resolv.conf of the test's own";
      return;
    }

    MessageLoop loop;
    cTessikSMTP sender(loop);
    // The prefix keeps an unexpected success from ever matching the time-out text checked at the
    // end.
    sender.SetEvents({[&](const std::string& t) { outcome = "complete: " + t; },
                      [&](const std::string& t) { outcome = t; }, nullptr});
    sender.SetServerName("mail.unanswered.test");
    sender.SetTimeout(1500);
    sender.SetToAddress("ops@example.com");
    sender.SetFromAddress("noc@example.com");
    sender.Send();
    // Tighter than the usual slack: 4500 ms in all is less than the resolver's first 5 s attempt,
    // so a sender that waited for the resolver thread would be caught.
    if (!WaitUntilIdle(loop, sender, 1500 + 3000)) error = "no outcome within the time-out";
  }));
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_EQ(error, "");
  EXPECT_EQ(outcome, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
}

}  // namespace
}  // namespace platform
