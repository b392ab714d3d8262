// Webhooks end to end: the real wchost with both controls, on an SQLite file and on a
// PostgreSQL database, posting to real receivers on loopback (Python's http.server, plain
// and over TLS with certificates made for the test). A port that the test closes and opens
// again makes the failure and the recovery; the other tests queue messages themselves.
// Every wait is bounded and polls; nothing asserts how long something took.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/hook_receiver.h"
#include "tests/support/test_certificates.h"
#include "tests/system_fixture.h"

namespace wctest {
namespace {

// Starts real wchost processes on rows written to tblWebhooks and tblHookQueue and judges them by
// what they leave behind: the requests each receiver recorded, the rows still queued, and the
// event rows or output lines. A test adds its hooks and writes the saved property sets before
// starting the host, since the controls start from them. It then polls until a state is reached
// and stops the host before the final assertions, so that nothing changes while they read. Only
// the first test lets a monitored port produce the messages.
constexpr int kTickMs = 300;
// WaitFor returns as soon as its condition holds, so only a failing test spends the whole bound,
// which is three times the fixture's default of 20000 ms.
constexpr int kWaitMs = 60000;

class HooksTest : public SystemTest {
 protected:
  HooksTest() : SystemTest(kTickMs) {}

  // The base SetUp has to succeed first, because the insert below reads the port of the SMTP
  // server in smtp_. A skip here also returns before the insert, and gtest then leaves out the
  // test body.
  void SetUp() override {
    SystemTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (auto why = HookReceiver::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    db_.Exec(
        "INSERT INTO tblSMTPServers (SMTP_ID, SMTPServer_Name, SMTPServer_Timeout, "
        "SMTPServer_Port, SMTP_Status) VALUES (1, '127.0.0.1', 10000, " +
        std::to_string(smtp_->port()) + ", -1);");
  }

  // A failed ASSERT leaves a test body before its Stop(), so the host can still be running here.
  // gtest calls TearDown after a skipped SetUp too, hence the question before the kill.
  void TearDown() override {
    if (host_.Running()) host_.Kill();
  }

  // ASSERT macros need a void function, so a failed start is recorded with EXPECT and a null
  // pointer comes back. Callers must assert the pointer before they use it.
  std::unique_ptr<HookReceiver> Receiver(HookReceiver::Options options) {
    std::string error;
    auto r = HookReceiver::Start(options, &error);
    EXPECT_TRUE(r) << error;
    return r;
  }

  // The strings go between SQL quotes unescaped, so none may contain a single quote. Hook_Status
  // is written as -1 for a hook in use and 0 for one that is not.
  void AddHook(int id, const std::string& label, const std::string& url, const std::string& kind,
               const std::string& secret = "", bool in_use = true) {
    db_.Exec(
        "INSERT INTO tblWebhooks (Hook_ID, Hook_Label, Hook_URL, Hook_Kind, Hook_Template, "
        "Hook_Secret, Hook_Timeout, Hook_Status) VALUES (" +
        std::to_string(id) + ", '" + label + "', '" + url + "', '" + kind + "', '', '" + secret +
        "', 5000, " + (in_use ? "-1" : "0") + ")");
  }

  // This is an SQL expression and not a value: the database works out the local time, in whole
  // seconds, when the insert runs. It must therefore be pasted without quotes.
  std::string Now() const { return pg() ? "LOCALTIMESTAMP(0)" : "datetime('now', 'localtime')"; }

  // A message queued by hand, due now.
  void Queue(int hook, const std::string& body) {
    // Both dates come from the same expression in one statement, so Hook_Next_Try starts equal to
    // Hook_Date. `body` is pasted unescaped and may not contain a single quote.
    db_.Exec(
        "INSERT INTO tblHookQueue (Hook_ID, Hook_Type, Hook_Group, Hook_Device, Hook_Body, "
        "Hook_Date, Hook_Attempts, Hook_Next_Try, Hook_Last_Error) VALUES (" +
        std::to_string(hook) + ", 'Failed', 'Lab', 'dev port 1', '" + body + "', " + Now() +
        ", 0, " + Now() + ", '')");
  }

  // Only the mail control's work: no check runs.
  void MailOnly() {
    WritePropertySets({{"Monitoring", "0"}}, {{"SMTP_Checking", "1"}, {"Min_Between_Checks", "0"}});
  }

  // A failed ASSERT in here only leaves this helper. Tests wrap the call in
  // ASSERT_NO_FATAL_FAILURE so that they stop as well.
  void Start() {
    std::string error;
    ASSERT_TRUE(host_.Start(&error)) << error;
  }

  // `where` is a raw SQL condition. The tests expect a delivered message to have no row left and a
  // given-up one to stay with Hook_Next_Try Null, so conditions on these rows tell the outcomes
  // apart.
  int64_t Count(const std::string& where) const {
    return db_.QueryInt("SELECT COUNT(*) FROM tblHookQueue WHERE " + where);
  }
  // Compares only the start of the text, because the ends vary from run to run: "next try at " is
  // followed by a time, and "port " by whatever port was free.
  int Events(const std::string& type, const std::string& prefix) const {
    int n = 0;
    for (const EventRow& e : ReadEvents(db_)) {
      if (e.type == type && e.text.rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }
  // Counts only requests answered with 200, whereas Received() holds the refused ones too. A
  // receiver that answers 500 and then 200 has two requests and one delivery.
  static int Delivered(const HookReceiver& r) {
    int n = 0;
    for (const HookRequest& q : r.Received()) n += q.status == "200" ? 1 : 0;
    return n;
  }
};

WC_ON_BOTH_ENGINES(HooksTest);

TEST_P(HooksTest, AFailureAndARecoveryArriveOncePerHook) {
  if (auto why = TestCertificates::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  const TestCertificates* certs = TestCertificates::Shared(&error);
  ASSERT_TRUE(certs) << error;
  // The receiver gets the same secret as hook 1, so it can report the signature as "ok". The chat
  // receiver and its hook have no secret, and the expected report there is "none".
  auto json = Receiver({.secret = "k3y"});
  auto chat = Receiver({.cert_file = certs->good.cert, .key_file = certs->good.key});
  ASSERT_TRUE(json && chat);
  SwitchableListener service;

  // Template 1 is linked to two working hooks, to hook 3, which is switched off, and to hook 99,
  // which is never added. Device 3 and port 5 have different ids so that a mix-up would show in
  // the message body.
  db_.Exec(
      "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Lab');"
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias) "
      "  VALUES (3, 1, '127.0.0.1', 'web1');"
      "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, Port_Email_Notify, "
      "  Email_Template_ID) VALUES (5, 3, 'TCP', " +
      std::to_string(service.port()) +
      ", -1, 1);"
      "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (5, 3);"
      "INSERT INTO tblPortEmailTemplate VALUES (1, 'noc@example.com', 'ops@example.com', "
      "  '<DEVICE> <REASON>', 'down: <REASON>', 'up again');"
      "INSERT INTO tblTemplateHooks (Email_Template_ID, Hook_ID) VALUES (1, 1), (1, 2), (1, 3), "
      "(1, 99);");
  AddHook(1, "Ops JSON", json->Url("/json"), "json", "k3y");
  AddHook(2, "Ops Slack", chat->Url("/slack"), "slack");
  // Shares the receiver of hook 1 under another path, so a message wrongly sent to the paused hook
  // would break the count and the path checks on `json`.
  AddHook(3, "Paused", json->Url("/paused"), "json", "", /*in_use=*/false);
  WritePropertySets({{"Failure_Count", "1"},
                     {"Min_Between_Checks", "0"},
                     {"Monitoring", "1"},
                     {"SendOnActivity", "1"}},
                    {{"SMTP_Checking", "1"}, {"Min_Between_Checks", "0"}});
  host_.SetExtraOptions({"--hook-ca", certs->ca_file(), "--public-url", "https://monitor.example/"});
  ASSERT_NO_FATAL_FAILURE(Start());

  // One check has to complete while the port is open, so that closing it is a change from a
  // working state.
  ASSERT_TRUE(host_.WaitForChecks(1, kWaitMs));
  service.Close();
  // Both failure messages must be in before the port opens again. Reopened earlier, it could be
  // back before any check had found it closed.
  ASSERT_TRUE(WaitFor([&] { return Delivered(*json) >= 1 && Delivered(*chat) >= 1; }, kWaitMs))
      << host_.Out();
  std::string open_error;
  ASSERT_TRUE(service.Open(&open_error)) << open_error;
  ASSERT_TRUE(WaitFor([&] { return Delivered(*json) >= 2 && Delivered(*chat) >= 2; }, kWaitMs))
      << host_.Out();
  // A few more checks and passes: nothing further may arrive.
  const int checks = host_.Checks();
  ASSERT_TRUE(host_.WaitForChecks(checks + 3, kWaitMs));
  EXPECT_EQ(host_.Stop(), 0);

  const auto j = json->Received();
  // Has to be fatal, as the loop below indexes both entries.
  ASSERT_EQ(j.size(), 2u);
  const char* types[] = {"Failed", "Recovered"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(j[i].path, "/json");
    EXPECT_EQ(j[i].sig, "ok");
    EXPECT_EQ(j[i].headers.at("content-type"), "application/json");
    EXPECT_NE(j[i].body.find(std::string("{\"type\":\"") + types[i] +
                             "\",\"group\":\"Lab\",\"device\":\"web1\",\"port\":\"" +
                             std::to_string(service.port()) + "\""),
              std::string::npos)
        << j[i].body;
    // The closing brace in the pattern also checks that the two ids, as plain numbers, end the
    // object.
    EXPECT_NE(j[i].body.find("\"device_id\":3,\"port_id\":5}"), std::string::npos) << j[i].body;
  }
  EXPECT_NE(j[1].body.find("\"reason\":\"device recovered\""), std::string::npos);
  const auto c = chat->Received();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].body.rfind("{\"text\":\"DOWN: Lab - web1 port ", 0), 0u) << c[0].body;
  EXPECT_NE(c[0].body.find("<https://monitor.example/device/3|Open web1>"), std::string::npos)
      << c[0].body;
  EXPECT_EQ(c[1].body.rfind("{\"text\":\"RECOVERED: Lab - web1 port ", 0), 0u) << c[1].body;
  EXPECT_EQ(c[0].sig, "none");

  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM tblHookQueue"), 0);
  EXPECT_EQ(Events("Hook", "Message delivered to Ops JSON: Failed Lab - web1 port "), 1);
  EXPECT_EQ(Events("Hook", "Message delivered to Ops Slack: Recovered Lab - web1 port "), 1);
  // The link to a hook that does not exist is reported with each mail; the mails went out.
  EXPECT_EQ(Events("Warning", "Template 1 is linked to hook 99, which does not exist"), 2);
  EXPECT_EQ(smtp_->Received().size(), 2u);
  // The secret never reaches a log.
  EXPECT_EQ(host_.Out().find("k3y"), std::string::npos);
  EXPECT_EQ(host_.AppLog().find("k3y"), std::string::npos);
}

TEST_P(HooksTest, RetriesWhatMayPassAndGivesUpTheRest) {
  // A receiver gives its listed answers in turn and 200 afterwards. "429:3600" is a 429 with a
  // Retry-After of 3600 seconds.
  auto flaky = Receiver({.answers = {"500"}});
  auto busy = Receiver({.answers = {"429:3600"}});
  auto refusing = Receiver({.answers = {"400", "400"}});
  auto moved = Receiver({.answers = {"301"}});
  ASSERT_TRUE(flaky && busy && refusing && moved);
  AddHook(1, "Flaky", flaky->Url("/"), "json");
  AddHook(2, "Busy", busy->Url("/"), "json");
  AddHook(3, "Refusing", refusing->Url("/"), "json");
  AddHook(4, "Moved", moved->Url("/"), "json");
  AddHook(5, "Broken", "ftp://127.0.0.1/", "json");
  for (int hook = 1; hook <= 5; ++hook) Queue(hook, "{\"hook\":" + std::to_string(hook) + "}");
  Queue(3, "{\"hook\":3,\"second\":true}");
  MailOnly();
  ASSERT_NO_FATAL_FAILURE(Start());

  // 500, then 200 after the back-off: delivered once.
  ASSERT_TRUE(WaitFor([&] { return Delivered(*flaky) == 1; }, kWaitMs)) << host_.Out();
  // The four dead rows are both messages of hook 3 and one each of hooks 4 and 5. The busy hook's
  // row keeps a next try, and the flaky hook's row is gone once delivered.
  ASSERT_TRUE(WaitFor([&] { return Count("Hook_Next_Try IS NULL") == 4; }, kWaitMs)) << host_.Out();
  EXPECT_EQ(host_.Stop(), 0);

  EXPECT_EQ(flaky->Received().size(), 2u);
  EXPECT_EQ(Events("Hook",
                   "Message to Flaky not delivered (Failed Lab - dev port 1) because HTTP "
                   "500: answer 500; next try at "),
            1);
  // 429 with Retry-After: an hour: kept, its next try an hour on, the answer recorded.
  ASSERT_EQ(busy->Received().size(), 1u);
  const auto busy_row =
      QueryRows(db_, {"Hook_Attempts", "Hook_Last_Error"}, "FROM tblHookQueue WHERE Hook_ID = 2");
  ASSERT_EQ(busy_row.size(), 1u);
  EXPECT_EQ(busy_row[0], (std::vector<std::string>{"1", "HTTP 429: answer 429"}));
  // Gives the seconds from queueing to the next try. The engines need different date arithmetic,
  // and both columns hold local time, so the offset from UTC cancels out.
  const std::string wait_sql =
      pg() ? "SELECT CAST(EXTRACT(EPOCH FROM Hook_Next_Try - Hook_Date) AS integer) FROM "
             "tblHookQueue WHERE Hook_ID = 2"
           : "SELECT CAST(strftime('%s', Hook_Next_Try) - strftime('%s', Hook_Date) AS integer) "
             "FROM tblHookQueue WHERE Hook_ID = 2";
  // The hour runs from the answer, which comes after Hook_Date, so about 3600 or more is expected,
  // and 3590 leaves ten seconds of slack. There is no upper bound because the time from queueing
  // to the answer varies.
  EXPECT_GE(db_.QueryInt(wait_sql), 3590);
  // 400: dead at once, and the hook's next message goes on its own (and dies the same way).
  EXPECT_EQ(refusing->Received().size(), 2u);
  EXPECT_EQ(Count("Hook_ID = 3 AND Hook_Next_Try IS NULL AND Hook_Last_Error = 'the receiver "
                  "answered HTTP 400: answer 400'"),
            2);
  EXPECT_EQ(Events("Warning",
                   "Gave up the message to hook Refusing (Failed Lab - dev port 1) "
                   "because the receiver answered HTTP 400"),
            2);
  // A redirect is not followed: the one request, reported with its target.
  EXPECT_EQ(moved->Received().size(), 1u);
  EXPECT_EQ(Events("Warning",
                   "Gave up the message to hook Moved (Failed Lab - dev port 1) because "
                   "the receiver answered HTTP 301: answer 301, a redirect to "
                   "http://127.0.0.1:1/moved, which is not followed"),
            1);
  // An address of another scheme: nothing sent, kept as dead with the reason.
  EXPECT_EQ(Count("Hook_ID = 5 AND Hook_Next_Try IS NULL AND Hook_Last_Error LIKE '%http://%'"), 1);
}

TEST_P(HooksTest, AReceiverThatWasDownGetsEverythingInOrder) {
  auto first = Receiver({});
  ASSERT_TRUE(first);
  // Read before reset() destroys the receiver; the hook's address and the later receiver both need
  // this number.
  const int port = first->port();
  first.reset();  // down: connections are refused
  AddHook(1, "Later", "http://127.0.0.1:" + std::to_string(port) + "/later", "json");
  for (int i = 0; i < 5; ++i) Queue(1, "{\"n\":" + std::to_string(i) + "}");
  // No mail server at all: a hook in use keeps the mail control on.
  db_.Exec("DELETE FROM tblSMTPServers");
  MailOnly();
  ASSERT_NO_FATAL_FAILURE(Start());
  // Waiting for a second attempt shows that the first message was retried after a failure, which
  // gave the host time to try the others had it wanted to.
  ASSERT_TRUE(WaitFor([&] { return Count("Hook_Attempts >= 2") == 1; }, kWaitMs)) << host_.Out();
  // Only the oldest is tried while the receiver is down; the others wait behind it.
  EXPECT_EQ(Count("Hook_Attempts = 0"), 4);
  EXPECT_NE(db_.QueryText("SELECT Hook_Last_Error FROM tblHookQueue WHERE Hook_Attempts >= 2"), "");

  // Taking the same port makes the address stored in the hook work again. This is a new receiver
  // with an empty record, so exactly five requests are expected.
  auto back = Receiver({.port = port});
  ASSERT_TRUE(back);
  ASSERT_TRUE(WaitFor([&] { return Delivered(*back) == 5; }, kWaitMs)) << host_.Out();
  // Asked before Stop(), as wcctl needs the running host's control socket. The output is the value
  // and a line feed.
  EXPECT_EQ(host_.Ctl("mail", "SMTP_Checking").out, "1\n");
  EXPECT_EQ(host_.Stop(), 0);
  const auto got = back->Received();
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i].body, "{\"n\":" + std::to_string(i) + "}");
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM tblHookQueue"), 0);
}

// A kill can fall after the receiver has taken a message and before its row is removed, and the
// next run then sends it again. The test therefore allows one repeat for each kill, but no loss
// and no change of order.
TEST_P(HooksTest, KilledDuringABurstDeliversEveryMessage) {
  auto r = Receiver({});
  ASSERT_TRUE(r);
  AddHook(1, "Burst", r->Url("/burst"), "json");
  constexpr int kMessages = 200;
  // One transaction makes all 200 messages appear together, with the host not yet started.
  std::string sql = "BEGIN;";
  for (int i = 0; i < kMessages; ++i) {
    sql +=
        "INSERT INTO tblHookQueue (Hook_ID, Hook_Type, Hook_Group, Hook_Device, Hook_Body, "
        "Hook_Date, Hook_Attempts, Hook_Next_Try, Hook_Last_Error) VALUES (1, 'Failed', "
        "'Lab', 'dev', '{\"n\":" +
        std::to_string(i) + "}', " + Now() + ", 0, " + Now() + ", '');";
  }
  db_.Exec(sql + "COMMIT;");
  MailOnly();
  int kills = 0;
  // The receiver lives on across the restarts, so these are running totals: the second kill comes
  // once 120 requests have arrived, with a good part of the 200 messages still queued.
  for (int at : {40, 120}) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitFor([&] { return static_cast<int>(r->Received().size()) >= at; }, kWaitMs))
        << host_.Out();
    host_.Kill();
    ++kills;
    // Must pass before the restart: on PostgreSQL it waits until the killed host's sessions have
    // ended, so their locks cannot hold up the next run.
    EXPECT_EQ(SoundAfterKill(db_), "");
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  // Waits for an empty queue and not for 200 requests, since repeats count as requests: with two
  // of them the last message is only request 202.
  ASSERT_TRUE(
      WaitFor([&] { return db_.QueryInt("SELECT COUNT(*) FROM tblHookQueue") == 0; }, kWaitMs))
      << host_.Out();
  EXPECT_EQ(host_.Stop(), 0);

  std::map<std::string, int> seen;
  std::vector<std::string> order;
  for (const HookRequest& q : r->Received()) {
    // Only the first arrival of a body enters `order`; a repeat just raises its count. With 202
    // requests for 200 messages, `seen` has 200 entries and `twice` comes to 2.
    if (++seen[q.body] == 1) order.push_back(q.body);
  }
  EXPECT_EQ(static_cast<int>(seen.size()), kMessages);
  int twice = 0;
  for (const auto& [body, n] : seen) {
    EXPECT_LE(n, 2) << body;
    twice += n - 1;
  }
  EXPECT_LE(twice, kills);
  // First arrivals are in the order of queueing.
  for (int i = 0; i < static_cast<int>(order.size()); ++i) {
    EXPECT_EQ(order[i], "{\"n\":" + std::to_string(i) + "}");
  }
}

// Two mail hosts on one PostgreSQL queue: each hook is delivered by one host at a time,
// so its messages arrive once each and in order, whichever host sends them.
TEST_P(HooksTest, TwoMailHostsShareTheQueueInOrder) {
  if (!pg()) GTEST_SKIP() << "several mail hosts share a queue on PostgreSQL only";
  auto a = Receiver({});
  auto b = Receiver({});
  ASSERT_TRUE(a && b);
  AddHook(1, "A", a->Url("/a"), "json");
  AddHook(2, "B", b->Url("/b"), "json");
  MailOnly();
  // Declared before `other` so that it is destroyed after it. If an ASSERT ends the test early,
  // the destructor of `other` kills its wchost first and the folder goes afterwards; TearDown
  // looks after host_ alone.
  TempDir other_dir;
  SystemHost other(other_dir.path(), kTickMs);
  // The copied sets name the same DB_Filename, so both hosts work on one database, while each
  // keeps its own folder, socket and output files.
  WriteFileText(other.files().mail_props, ReadFileText(host_.files().mail_props));
  WriteFileText(other.files().monitor_props, ReadFileText(host_.files().monitor_props));
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string error;
  ASSERT_TRUE(other.Start(&error)) << error;
  // Both hosts run before anything is queued, so both take part.
  constexpr int kMessages = 100;
  // The commit shows both hooks' messages to the two running hosts at once, so neither gets a head
  // start on a partly filled queue.
  std::string sql = "BEGIN;";
  for (int i = 0; i < kMessages; ++i) {
    for (int hook : {1, 2}) {
      sql +=
          "INSERT INTO tblHookQueue (Hook_ID, Hook_Type, Hook_Group, Hook_Device, Hook_Body, "
          "Hook_Date, Hook_Attempts, Hook_Next_Try, Hook_Last_Error) VALUES (" +
          std::to_string(hook) + ", 'Failed', 'Lab', 'dev', '{\"n\":" + std::to_string(i) + "}', " +
          Now() + ", 0, " + Now() + ", '');";
    }
  }
  db_.Exec(sql + "COMMIT;");
  ASSERT_TRUE(
      WaitFor([&] { return db_.QueryInt("SELECT COUNT(*) FROM tblHookQueue") == 0; }, kWaitMs))
      << host_.Out() << other.Out();
  EXPECT_EQ(host_.Stop(), 0);
  EXPECT_EQ(other.Stop(), 0);
  for (const HookReceiver* r : {a.get(), b.get()}) {
    const auto got = r->Received();
    // The exact count rules out loss and repeats, and the loop below checks the order. Here no
    // host is killed, so no repeat is allowed.
    ASSERT_EQ(got.size(), static_cast<size_t>(kMessages));
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(got[i].body, "{\"n\":" + std::to_string(i) + "}");
  }
  // The event table is shared by both hosts, so the count for each is taken from its own standard
  // output. CountLines matches whole lines, so the text must be complete.
  const int first = host_.CountLines(
                        "cPelorinWCSMTP Event Hook: Message delivered to A: Failed "
                        "Lab - dev.") +
                    host_.CountLines(
                        "cPelorinWCSMTP Event Hook: Message delivered to B: Failed "
                        "Lab - dev.");
  const int second = other.CountLines(
                         "cPelorinWCSMTP Event Hook: Message delivered to A: Failed "
                         "Lab - dev.") +
                     other.CountLines(
                         "cPelorinWCSMTP Event Hook: Message delivered to B: Failed "
                         "Lab - dev.");
  // Only the sum is fixed, at 2 * 100 = 200. How the hosts divide the work is left open, since one
  // of them may deliver everything.
  EXPECT_EQ(first + second, 2 * kMessages);
}

}  // namespace
}  // namespace wctest
