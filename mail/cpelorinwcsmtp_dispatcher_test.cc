// The dispatcher with a scripted sender on a manual clock: which mail goes to which server
// in which order, what the outcomes do to the queue and the event table, and how unusable
// or missing servers are handled. Each test runs one or two dispatcher runs directly, on an
// SQLite file and on a PostgreSQL database (where each mail is claimed while it is sent).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/mail_test_fixture.h"

namespace mail::testing {
namespace {

using Strings = std::vector<std::string>;

// The skip notice after the server's name, as ProcessMailQue words it. Tests compare the whole
// text, double blanks included, so a change of wording there has to be made here too.
constexpr const char* kSkipTail =
    " because the values are not valid.  The server name must be greater than 1 character.  "
    "The timeout values must be between 10,000 and 60,000 milliseconds.  The SMTP port must be "
    "between 1 and 65,000.";
// The whole notice without its event type: the event table is compared with "SMTP Error: " in
// front of it, the log with this text alone.
constexpr const char* kNoServer =
    "SMTP mail notification is being disabled because no SMTP server information was found in "
    "the database.";

// The engine is the test parameter, so each body runs once per engine and its expectations must
// hold with and without row claims. Tests where the two differ ask db_.IsPostgres().
class DispatcherTest : public MailTest, public ::testing::WithParamInterface<platform::Engine> {
 protected:
  DispatcherTest() : MailTest(/*manual=*/true, GetParam()) {}
};

WC_ON_BOTH_ENGINES(DispatcherTest);

// Which server each mail was handed to, as "server:subject".
Strings Deliveries(const FakeSender& fake) {
  // A mail whose outcome was an error is listed too, so one that fails on alpha and is then
  // offered to Zulu appears twice, in the order of the offers.
  Strings out;
  for (const SentMail& m : fake.sent) out.push_back(m.server + ":" + m.subject);
  return out;
}

// What is stored must reach the sender unchanged: the body mixes CR LF, quotes and a bare LF, and
// the list of two recipients travels as one string. Only the server's name is trimmed on the way.
TEST_P(DispatcherTest, SendsEveryRowAsStoredAndDeletesIt) {
  cPelorinWCSMTP& c = CreateSending();
  AddServer(1, "  mx.example.com  ", 20000, 2525);
  const int64_t first = Queue({"router", 0, "monitor@example.com", "noc@example.com",
                               "router is down", "Line one\r\nLine 'two'\n"});
  const int64_t second =
      Queue({"web", 25, "a@example.com", "b@example.com; c@example.com", "web is up", ""});
  c.ProcessMailQue();

  ASSERT_EQ(fake_->sent.size(), 2u);
  const SentMail& m = fake_->sent[0];
  EXPECT_EQ(m.server, "mx.example.com") << "the name is trimmed";
  EXPECT_EQ(m.port, 2525);
  EXPECT_EQ(m.timeout, 20000);
  EXPECT_EQ(m.from, "monitor@example.com");
  EXPECT_EQ(m.to, "noc@example.com");
  EXPECT_EQ(m.subject, "router is down");
  EXPECT_EQ(m.body, "Line one\r\nLine 'two'\n");
  EXPECT_EQ(fake_->sent[1].to, "b@example.com; c@example.com");
  EXPECT_EQ(fake_->resets, 2) << "every mail starts from a reset sender";
  EXPECT_FALSE(Queued(first));
  EXPECT_FALSE(Queued(second));
  // Events follow Queue_ID order. Port 0 reads as "ICMP Ping" in the label, while port 25 keeps
  // its number.
  EXPECT_EQ(Events(), (Strings{"SMTP: Email notification sent for router port ICMP Ping.",
                               "SMTP: Email notification sent for web port 25."}));
  // ProcessMailQue sets both values before each send and does not clear them after the last one.
  EXPECT_EQ(c.CurrentQueueID(), std::to_string(second)) << "the last mail stays in view";
  EXPECT_EQ(c.CurrentDevice(), "web port 25");
}

// Each refusal counts in the mail's row, with the sender's reason and the time; the events
// stay as they are written; a sent mail goes with its row.
TEST_P(DispatcherTest, RefusedAttemptsAreCountedInTheRowWithTheLastReason) {
  cPelorinWCSMTP& c = CreateSending();
  AddServer(1, "alpha");
  AddServer(2, "bravo");
  QueuedMail refused_mail;
  refused_mail.subject = "refused";
  const int64_t refused = Queue(refused_mail);
  const int64_t sent = Queue();
  // Joins count, reason and time into one text. A Null would turn the whole concatenation into
  // Null, so COALESCE shows it as "-".
  const auto row = [&](int64_t id) {
    return db_.QueryText(
        "SELECT Mail_Attempts || '|' || COALESCE(Mail_Last_Error, '-') || '|' || "
        "COALESCE(CAST(Mail_Last_Try AS TEXT), '-') FROM tblMailQueue WHERE Queue_ID = " +
        std::to_string(id));
  };
  EXPECT_EQ(row(refused), "0|-|-") << "not tried yet";
  // The scripted outcome is the sender's error text; an empty string means the server took the
  // mail.
  fake_->outcome = [](const SentMail& m) {
    if (m.subject != "refused") return std::string();
    return m.server == "alpha" ? std::string("Connection REFUSED by MX")
                               : std::string("550 Mailbox unavailable");
  };
  // The manual clock stands still between the two runs, so the time stored by the second run
  // equals this one as well.
  const platform::DateTime first = manual_clock_->LocalNow();
  c.ProcessMailQue();
  // Alpha's refusal makes the count 1 and bravo's makes it 2, replacing alpha's reason. The second
  // run adds two more, hence 4 below.
  EXPECT_EQ(row(refused), "2|550 Mailbox unavailable|" + first.ToDbText())
      << "one attempt per server, the last reason as the sender gave it";
  EXPECT_FALSE(Queued(sent));
  c.ProcessMailQue();
  EXPECT_EQ(row(refused), "4|550 Mailbox unavailable|" + first.ToDbText());
  // The first run gives alpha's refusal, alpha's delivery of the other mail and bravo's refusal;
  // the second run finds only the refused mail. Events carry the reason in lower case, while the
  // row keeps the sender's own spelling.
  EXPECT_EQ(Events(),
            (Strings{"SMTP Error: The notification email for router port ICMP Ping was not sent "
                     "because connection refused by mx.",
                     "SMTP: Email notification sent for router port ICMP Ping.",
                     "SMTP Error: The notification email for router port ICMP Ping was not sent "
                     "because 550 mailbox unavailable.",
                     "SMTP Error: The notification email for router port ICMP Ping was not sent "
                     "because connection refused by mx.",
                     "SMTP Error: The notification email for router port ICMP Ping was not sent "
                     "because 550 mailbox unavailable."}));
}

// A database made before the attempt columns gets them when the mail control opens it.
TEST_P(DispatcherTest, AQueueMadeBeforeTheAttemptColumnsGetsThem) {
  // The columns must be gone before CreateSending opens the database, since opening is what adds
  // them.
  db_.Exec(
      "ALTER TABLE tblMailQueue DROP COLUMN Mail_Attempts; "
      "ALTER TABLE tblMailQueue DROP COLUMN Mail_Last_Error; "
      "ALTER TABLE tblMailQueue DROP COLUMN Mail_Last_Try");
  // Queued while the columns are absent, so the row is older than they are and must still count
  // its first refusal as 1.
  const int64_t id = Queue();
  cPelorinWCSMTP& c = CreateSending();
  AddServer(1, "alpha");
  fake_->outcome = [](const SentMail&) { return std::string("timed out"); };
  c.ProcessMailQue();
  EXPECT_EQ(db_.QueryText("SELECT Mail_Attempts || ' ' || Mail_Last_Error FROM tblMailQueue "
                          "WHERE Queue_ID = " +
                          std::to_string(id)),
            "1 timed out");
}

// Zulu has the lower id and would also come first in a byte-wise sort, as 'Z' sorts before 'a'.
// Alpha going first therefore shows that the order comes from the name, without regard to case.
TEST_P(DispatcherTest, ServersAreTriedInNameOrderWhateverTheirIds) {
  const struct {
    const char* name;
    // "*" makes both servers fail.
    const char* failing_server;  // nullptr: none fails
    Strings deliveries;
    Strings events;
    // Rows still queued after the run: a mail stays only when both servers failed it.
    int64_t left;
  } cases[] = {
      {"first fails, second delivers",
       "alpha",
       {"alpha:one", "alpha:two", "Zulu:one", "Zulu:two"},
       {"SMTP Error: The notification email for router port ICMP Ping was not sent because "
        "connection refused by mx.",
        "SMTP Error: The notification email for router port ICMP Ping was not sent because "
        "connection refused by mx.",
        "SMTP: Email notification sent for router port ICMP Ping.",
        "SMTP: Email notification sent for router port ICMP Ping."},
       0},
      {"first delivers, second sees an empty queue",
       nullptr,
       {"alpha:one", "alpha:two"},
       {"SMTP: Email notification sent for router port ICMP Ping.",
        "SMTP: Email notification sent for router port ICMP Ping."},
       0},
      {"both fail",
       "*",
       {"alpha:one", "alpha:two", "Zulu:one", "Zulu:two"},
       Strings(4,
               "SMTP Error: The notification email for router port ICMP Ping was not sent "
               "because connection refused by mx."),
       2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    db_.Exec("DELETE FROM tblSMTPServers; DELETE FROM tblMailQueue;");
    cPelorinWCSMTP& c = CreateSending();
    // Names compare without regard to case, as the front end's database does.
    AddServer(1, "Zulu");
    AddServer(2, "alpha");
    QueuedMail one;
    one.subject = "one";
    QueuedMail two;
    two.subject = "two";
    Queue(one);
    Queue(two);
    // A null failing_server becomes a name neither server has, so both mails are accepted. The
    // callback below copies the string because it stays in the fake sender after this local is
    // gone.
    const std::string failing = tc.failing_server ? tc.failing_server : "";
    fake_->outcome = [failing](const SentMail& m) {
      return failing == "*" || m.server == failing ? std::string("Connection REFUSED by MX")
                                                   : std::string();
    };
    c.ProcessMailQue();
    EXPECT_EQ(Deliveries(*fake_), tc.deliveries);
    EXPECT_EQ(Events(), tc.events);
    EXPECT_EQ(QueueCount(), tc.left);
    // -1 is the status of a server in use here. Only settings outside the valid ranges make the
    // dispatcher set it to 0; a failed delivery does not.
    EXPECT_EQ(ServerStatus(1), -1) << "failing to deliver never disables a server";
    EXPECT_EQ(ServerStatus(2), -1);
    EXPECT_EQ(c.SMTP_Checking(), 1) << "nor switches the control off";
  }
}

// MAX(Queue_ID) over an empty table is Null, so LastQueued returns nothing and no pass starts.
// Each server's settings are still checked, which is why the only traces are the run's own and one
// IsValidSMTPServer per server.
TEST_P(DispatcherTest, EmptyQueueSendsNothingAndSaysNothing) {
  cPelorinWCSMTP& c = CreateSending();
  AddServer(1, "a");
  AddServer(2, "b");
  // The "Entered" traces are written at level 5, so a lower level would leave the list of debug
  // events empty.
  c.Debugging(5);
  c.ProcessMailQue();
  EXPECT_TRUE(fake_->sent.empty());
  EXPECT_EQ(Events("Event_Type <> 'Debug'"), Strings{});
  EXPECT_EQ(DebugEvents(), (Strings{"Debug: Entered SMTP ProcessMailQue Sub.",
                                    "Debug: Entered SMTP IsValidSMTPServer Sub.",
                                    "Debug: Entered SMTP IsValidSMTPServer Sub."}));
}

// Each pass stops at the highest Queue_ID read when it began. With the first mail as row 1 and the
// late one as row 2, the first server's pass ends at 1, and the second server reads the maximum
// anew and gets 2.
TEST_P(DispatcherTest, RowQueuedDuringTheRunGoesToTheNextServer) {
  cPelorinWCSMTP& c = CreateSending();
  AddServer(1, "first");
  AddServer(2, "second");
  Queue();
  // The callback also runs for the late mail. Without this flag that send would queue one more
  // row, which no later server would take, and the final count would be 1.
  bool queued = false;
  fake_->on_send = [&](const SentMail&) {
    if (queued) return;
    queued = true;
    QueuedMail late;
    late.subject = "late";
    Queue(late);  // as the monitor control does through its own connection
  };
  c.ProcessMailQue();
  EXPECT_EQ(Deliveries(*fake_), (Strings{"first:router is down", "second:late"}));
  EXPECT_EQ(QueueCount(), 0);
}

// Rows removed while a run is under way (the queue cleared, a front end deleting a row) are
// not sent: only the mail already with the sender goes. Nothing is logged for the others.
// On PostgreSQL the row in flight is claimed, so a clear waits for its outcome (in
// cpelorinwcsmtp_claim_test.cc); this test's removal runs on the dispatcher's thread.
TEST_P(DispatcherTest, RowsRemovedDuringTheRunAreNotSent) {
  // In the first case nothing is left after "one" is refused, so the second server has no mail. In
  // the second case the first server goes from "one" straight to "three", and the second server
  // then gets the refused "one".
  const struct {
    const char* name;
    const char* removal;
    Strings deliveries;
    // True when the removal also hits the mail being sent, whose row is locked on PostgreSQL.
    bool removes_the_row_in_flight;
  } cases[] = {
      {"queue cleared", "DELETE FROM tblMailQueue", {"first:one"}, true},
      {"one row deleted",
       "DELETE FROM tblMailQueue WHERE Mail_Subject = 'two'",
       {"first:one", "first:three", "second:one"},
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The removal would wait for the claim's commit, which can only come from this same thread
    // once the callback returns, so it could never get the row.
    if (tc.removes_the_row_in_flight && db_.IsPostgres()) continue;
    db_.Exec("DELETE FROM tblSMTPServers; DELETE FROM tblMailQueue; DELETE FROM tblEventLog;");
    cPelorinWCSMTP& c = CreateSending();
    AddServer(1, "first");
    AddServer(2, "second");
    for (const char* subject : {"one", "two", "three"}) {
      QueuedMail m;
      m.subject = subject;
      Queue(m);
    }
    // The removal belongs to the first send only; by then "one" has been read and handed over, and
    // the other rows have not been read yet.
    bool removed = false;
    // The first server fails the first mail, so the second server's turn would offer it again.
    fake_->on_send = [&](const SentMail&) {
      if (!removed) db_.Exec(tc.removal);
      removed = true;
    };
    fake_->outcome = [](const SentMail& m) {
      return m.server == "first" && m.subject == "one" ? std::string("refused") : std::string();
    };
    c.ProcessMailQue();
    EXPECT_EQ(Deliveries(*fake_), tc.deliveries);
    // All deliveries but the first, which the first server refuses, end in a sent event: 1 - 1 = 0
    // for the cleared queue, 3 - 1 = 2 for the single row.
    EXPECT_EQ(CountEvents("SMTP", "Email notification sent for router port ICMP Ping."),
              static_cast<int64_t>(tc.deliveries.size()) - 1);
    EXPECT_EQ(QueueCount(), 0);
  }
}

// A mail the server accepted is never offered again, also when its row cannot be deleted
// (a full disk, a lock held too long): only the delete is tried again, in the same run
// and the next ones, until it succeeds; then it is logged as sent.
TEST_P(DispatcherTest, AcceptedMailWhoseDeleteFailsIsNeverSentAgain) {
  cPelorinWCSMTP& c = CreateSending();
  AddServer(1, "first");
  AddServer(2, "second");
  const int64_t stuck = Queue();
  QueuedMail other;
  other.subject = "other";
  // A different device gives the two mails different event texts, so their sent events can be
  // counted apart.
  other.device = "web";
  const int64_t later = Queue(other);
  // Stands in for the failing disk: the row of the first mail refuses to go.
  RefuseDeletes("database or disk is full", stuck);

  // The failed delete leaves the mail in accepted_. The second server's pass reads the row again
  // but skips it, and the second run does the same for both servers.
  c.ProcessMailQue();
  c.ProcessMailQue();
  EXPECT_EQ(Deliveries(*fake_), (Strings{"first:router is down", "first:other"}));
  EXPECT_TRUE(Queued(stuck));
  EXPECT_FALSE(Queued(later));
  // Retries in FinishAcceptedDeletes report under this name too, so the number of failures depends
  // on how often the delete was tried.
  EXPECT_GE(ErrorsFrom("cTessikSMTP1_SendComplete"), 1);
  // The sent event is written after the delete has succeeded, so an owed delete has no event yet.
  EXPECT_EQ(CountEvents("SMTP", "Email notification sent for router port ICMP Ping."), 0);

  AllowDeletes();
  // The run begins with FinishAcceptedDeletes, which now deletes the row and writes the event held
  // back until then.
  c.ProcessMailQue();
  EXPECT_EQ(fake_->sent.size(), 2u) << "the accepted mail was offered again";
  EXPECT_FALSE(Queued(stuck));
  EXPECT_EQ(CountEvents("SMTP", "Email notification sent for router port ICMP Ping."), 1);
  EXPECT_EQ(CountEvents("SMTP", "Email notification sent for web port ICMP Ping."), 1);
  // One more run shows that the mail has left accepted_; otherwise its delete would succeed again
  // on no row and log a second event.
  c.ProcessMailQue();
  EXPECT_EQ(CountEvents("SMTP", "Email notification sent for router port ICMP Ping."), 1);
}

// The host closing the database finishes a delete still owed, so a restart does not send
// the mail again.
TEST_P(DispatcherTest, ClosingTheDatabaseFinishesADeleteStillOwed) {
  cPelorinWCSMTP& c = CreateSending();
  AddServer(1, "first");
  const int64_t stuck = Queue();
  RefuseDeletes("busy", std::nullopt);
  c.ProcessMailQue();
  ASSERT_TRUE(Queued(stuck));
  AllowDeletes();
  c.SMTP_Checking(0);
  EXPECT_TRUE(c.DB_Close());
  // The test starts no run after AllowDeletes, so the delete comes from closing and not from the
  // retry at the start of a run.
  EXPECT_FALSE(Queued(stuck));
  EXPECT_EQ(fake_->sent.size(), 1u);
}

// The host closing the database while a mail is with the sender, and maybe opening it again
// before the outcome, loses nothing and sends nothing twice: the mail the server took is
// deleted through the connection open then, or by the next run.
TEST_P(DispatcherTest, DatabaseClosedDuringASendLosesNothing) {
  for (const bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "opened again before the outcome" : "closed at the outcome");
    db_.Exec("DELETE FROM tblSMTPServers; DELETE FROM tblMailQueue; DELETE FROM tblEventLog;");
    cPelorinWCSMTP& c = CreateSending();
    AddServer(1, "first");
    const int64_t one = Queue();
    // Limits the closing to the first send, so a mail wrongly offered again would show up as a
    // second entry in sent.
    bool closed = false;
    fake_->on_send = [&](const SentMail&) {
      if (closed) return;
      closed = true;
      c.SMTP_Checking(0);
      // Closing has to succeed even though a mail is still with the sender.
      EXPECT_TRUE(c.DB_Close());
      if (reopened) {
        EXPECT_TRUE(c.DB_Initialize());
      }
    };
    c.ProcessMailQue();
    // With the database still closed, the delete at the outcome fails and the row stays, owed
    // through accepted_. Opened again in time, the delete goes through the new connection.
    EXPECT_EQ(Queued(one), !reopened);
    if (!reopened) {
      EXPECT_TRUE(c.DB_Initialize());
    }
    c.SMTP_Checking(1);
    // Deletes the row still owed in the closed case and finds nothing to do in the other; both
    // must end with one send and one sent event.
    c.ProcessMailQue();
    EXPECT_EQ(fake_->sent.size(), 1u) << "the accepted mail was offered again";
    EXPECT_FALSE(Queued(one));
    EXPECT_EQ(CountEvents("SMTP", "Email notification sent for router port ICMP Ping."), 1);
  }
}

// A stop requested while a mail is with the sender ends the run after that mail: the
// others stay queued for the next start.
TEST_P(DispatcherTest, StopRequestEndsTheRunAfterTheMailInFlight) {
  cPelorinWCSMTP& c = CreateSending();
  AddServer(1, "first");
  AddServer(2, "second");
  for (int i = 0; i < 3; ++i) Queue();
  // Quit makes StopRequested true while the mail is in flight. The dispatcher asks only before
  // each server and each mail, so this mail still gets its outcome.
  fake_->on_send = [&](const SentMail&) { loop_.Quit(); };
  fake_->outcome = [](const SentMail&) { return std::string("refused"); };
  c.ProcessMailQue();
  EXPECT_EQ(Deliveries(*fake_), Strings{"first:router is down"});
  // The refused mail stays as well as the two that were never offered.
  EXPECT_EQ(QueueCount(), 3);
  EXPECT_EQ(CountEvents("SMTP Error",
                        "The notification email for router port ICMP Ping was not sent because "
                        "refused."),
            1);
}

// Both ends of each range are usable: 10000 to 60000 for the timeout and 1 to 65000 for the port.
// Each end is paired with the value just outside it, and "m" shows that a single character is
// enough for a name.
TEST_P(DispatcherTest, ServerSettingsAtAndBeyondTheEndsOfEachRange) {
  const struct {
    const char* name;
    int32_t timeout;
    int32_t port;
    bool usable;
  } cases[] = {
      {"mx", 9999, 25, false},    {"mx", 10000, 25, true},     {"mx", 60000, 25, true},
      {"mx", 60001, 25, false},   {"mx", 30000, 0, false},     {"mx", 30000, 1, true},
      {"mx", 30000, 65000, true}, {"mx", 30000, 65001, false}, {"   ", 30000, 25, false},
      {"", 30000, 25, false},     {"m", 30000, 25, true},
  };
  for (const auto& tc : cases) {
    const std::string label = std::string("'") + tc.name + "' " + std::to_string(tc.timeout) + " " +
                              std::to_string(tc.port);
    SCOPED_TRACE(label);
    db_.Exec("DELETE FROM tblSMTPServers; DELETE FROM tblMailQueue;");
    cPelorinWCSMTP& c = CreateSending();
    AddServer(7, tc.name, tc.timeout, tc.port);
    const int64_t row = Queue();
    c.ProcessMailQue();
    std::string trimmed = tc.name;
    // For a name of blanks only, find_first_not_of returns npos and erase removes everything,
    // which matches the dispatcher's own trimming. No other name in the table has blanks to
    // remove.
    trimmed.erase(0, trimmed.find_first_not_of(' '));
    const std::string skip = "Skipping using SMTP server:  " + trimmed + kSkipTail;
    if (tc.usable) {
      EXPECT_EQ(fake_->sent.size(), 1u);
      EXPECT_FALSE(Queued(row));
      EXPECT_EQ(ServerStatus(7), -1);
      EXPECT_EQ(CountEvents("SMTP Error", skip), 0);
    } else {
      EXPECT_TRUE(fake_->sent.empty());
      EXPECT_TRUE(Queued(row));
      // Status 0 takes the server out of the query for servers in use, so later runs do not look
      // at it again.
      EXPECT_EQ(ServerStatus(7), 0) << "the server is switched off for good";
      EXPECT_EQ(Events(), Strings{"SMTP Error: " + skip});
      EXPECT_EQ(LogCount(skip, platform::kLogInformation), 1);
    }
  }
}

// The last argument is the server's status; 0 keeps it out of ReadServers, so the list is empty
// although a server row exists.
TEST_P(DispatcherTest, NoServerInUseSwitchesTheControlOff) {
  cPelorinWCSMTP& c = CreateSending();
  AddServer(1, "retired", 30000, 25, 0);
  Queue();
  c.ProcessMailQue();
  EXPECT_EQ(c.SMTP_Checking(), 0);
  // The notice is written before SMTP_Checking(0) reports the switch, and this order is part of
  // the check.
  EXPECT_EQ(Events(), (Strings{std::string("SMTP Error: ") + kNoServer,
                               "Information: SMTP checking is OFF."}));
  EXPECT_EQ(LogCount(kNoServer, platform::kLogInformation), 1);
  EXPECT_EQ(LogCount("SMTP checking is OFF.", platform::kLogInformation), 1);
  EXPECT_EQ(site_.changed, Strings{"SMTP_Checking"}) << "the host saves the new state";
  EXPECT_EQ(QueueCount(), 1);
}

// A timeout of 5000 is below 10000 and port 70000 is above 65000. The first run still reads two
// servers and disables both as it goes; only the second run finds an empty list and switches the
// control off.
TEST_P(DispatcherTest, AllServersUnusableDisablesThemThenSwitchesOff) {
  cPelorinWCSMTP& c = CreateSending();
  AddServer(1, "a", 5000);
  AddServer(2, "b", 30000, 70000);
  Queue();
  c.ProcessMailQue();
  EXPECT_EQ(ServerStatus(1), 0);
  EXPECT_EQ(ServerStatus(2), 0);
  EXPECT_EQ(c.SMTP_Checking(), 1) << "the first run only disables";
  c.ProcessMailQue();
  EXPECT_EQ(c.SMTP_Checking(), 0);
  EXPECT_EQ(CountEvents("SMTP Error", kNoServer), 1);
}

// All servers are read at the start, but their values are converted only when each has its turn.
// The missing timeout of b therefore fails after a has been offered the mail, and the error ends
// the whole run.
TEST_P(DispatcherTest, ServerRowThatDoesNotConvertStopsTheRunAtItsTurn) {
  cPelorinWCSMTP& c = CreateSending();
  AddServer(1, "a");
  AddServer(2, "b", std::nullopt);
  AddServer(3, "c");
  Queue();
  // A refusal keeps the mail queued, so there would be something for c to send if its turn came.
  fake_->outcome = [](const SentMail&) { return std::string("no"); };
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // Cleared so that the deliveries of each run are checked on their own.
    fake_->sent.clear();
    c.ProcessMailQue();
    EXPECT_EQ(Deliveries(*fake_), Strings{"a:router is down"}) << "c never has its turn";
  }
  // One failed conversion per run: nothing corrects or disables b, so the second run stops at the
  // same place.
  EXPECT_EQ(ErrorsFrom("ProcessMailQue"), 2);
  EXPECT_EQ(ServerStatus(2), -1) << "a broken row is not disabled";
  EXPECT_EQ(QueueCount(), 1);
}

TEST_P(DispatcherTest, SenderRefusingAMailSkipsOnlyThatMail) {
  cPelorinWCSMTP& c = CreateSending();
  AddServer(1, "mx");
  QueuedMail bad;
  bad.to = "bad";
  const int64_t refused = Queue(bad);
  const int64_t good = Queue();
  // Unlike outcome, refuse makes the hand-over itself fail inside SendEmailMessage. Its guard
  // reports the error and returns, so the loop goes on to the next row.
  fake_->refuse = [](const SentMail& m) { return m.to == "bad"; };
  c.ProcessMailQue();
  EXPECT_EQ(ErrorsFrom("SendEmailMessage"), 1);
  EXPECT_TRUE(Queued(refused));
  EXPECT_FALSE(Queued(good));
}

// A Null port cannot become text, so GetPort reports an error and returns an empty string. The
// mail still goes out, with the label ending in "port ".
TEST_P(DispatcherTest, DeviceLabelFromThePort) {
  const struct {
    std::optional<int32_t> port;
    const char* event;
    int get_port_errors;
  } cases[] = {
      {0, "SMTP: Email notification sent for web port ICMP Ping.", 0},
      {8080, "SMTP: Email notification sent for web port 8080.", 0},
      {std::nullopt, "SMTP: Email notification sent for web port .", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.event);
    db_.Exec("DELETE FROM tblSMTPServers; DELETE FROM tblMailQueue;");
    cPelorinWCSMTP& c = CreateSending();
    AddServer(1, "mx");
    QueuedMail m;
    m.device = "web";
    m.port = tc.port;
    Queue(m);
    c.ProcessMailQue();
    // Drops the six characters of "SMTP: ", since CountEvents takes the event type and the text
    // separately.
    EXPECT_EQ(CountEvents("SMTP", std::string(tc.event).substr(6)), 1);
    EXPECT_EQ(ErrorsFrom("GetPort"), tc.get_port_errors);
  }
}

// A text that holds a number passes the comparison with 0 and is returned as it is. Null fails at
// the conversion to text and "abc" already at the comparison; each counts as one error and gives
// an empty result.
TEST_P(DispatcherTest, GetPortTexts) {
  cPelorinWCSMTP& c = Create();
  EXPECT_EQ(c.GetPort(platform::Variant(int32_t{0})), "ICMP Ping");
  EXPECT_EQ(c.GetPort(platform::Variant(int32_t{443})), "443");
  EXPECT_EQ(c.GetPort(platform::Variant("25")), "25");
  EXPECT_EQ(c.GetPort(platform::Variant::MakeNull()), "");
  EXPECT_EQ(c.GetPort(platform::Variant("abc")), "");
  EXPECT_EQ(ErrorsFrom("GetPort"), 2);
}

TEST_P(DispatcherTest, CompleteWithNoMailHandedOverDeletesNothing) {
  cPelorinWCSMTP& c = CreateSending();
  Queue();
  // No mail has been loaded, so CurrentQueueID does not convert to a number. The handler fails on
  // that conversion, before it notes a mail as accepted or reaches the delete.
  fake_->RaiseLateComplete();
  EXPECT_EQ(QueueCount(), 1);
  EXPECT_EQ(ErrorsFrom("cTessikSMTP1_SendComplete"), 1);
  EXPECT_EQ(CountEvents("Warning",
                        "Un unexpected error occured in cPelorinWCSMTP!  Error "
                        "Number: 13  Error Description: Type mismatch  Error Source: "
                        "cTessikSMTP1_SendComplete"),
            1);
  EXPECT_EQ(c.CurrentQueueID(), "");
}

// The sender's status texts are traced at level 2, so level 1 must write none and level 2 exactly
// one for the single mail.
TEST_P(DispatcherTest, StatusTextsAreDebugLinesFromLevelTwo) {
  for (int32_t level : {1, 2}) {
    SCOPED_TRACE(level);
    db_.Exec("DELETE FROM tblSMTPServers; DELETE FROM tblMailQueue;");
    cPelorinWCSMTP& c = CreateSending();
    AddServer(1, "mx.example.com");
    Queue();
    c.Debugging(level);
    c.ProcessMailQue();
    EXPECT_EQ(CountEvents("Debug", "Connecting to mx.example.com"), level >= 2 ? 1 : 0);
  }
}

TEST_P(DispatcherTest, TracesOfOneMailAtLevelFive) {
  cPelorinWCSMTP& c = CreateSending();
  AddServer(1, "mx");
  Queue();
  fake_->outcome = [](const SentMail&) { return std::string("Timeout was reached"); };
  c.Debugging(5);
  // Removes the events written while setting up, so that the list below starts with the run
  // itself.
  db_.Exec("DELETE FROM tblEventLog");
  c.ProcessMailQue();
  EXPECT_EQ(
      Events("1 = 1"),
      (Strings{
          "Debug: Entered SMTP ProcessMailQue Sub.", "Debug: Entered SMTP IsValidSMTPServer Sub.",
          "Debug: Entered SMTP GetPort Subroutine.", "Debug: Entered SMTP SendEmailMessage Sub.",
          "Debug: Connecting to mx", "Debug: Entered SMTP cTessikSMTP1_SendError Sub.",
          "SMTP Error: The notification email for router port ICMP Ping was not sent "
          "because timeout was reached."}));
}

// Each method catches its own database error and reports it under its own name. ProcessMailQue
// already fails while reading the servers, so it never gets as far as judging the list empty.
TEST_P(DispatcherTest, DisableSMTPServerOnAClosedDatabaseIsReported) {
  cPelorinWCSMTP& c = Create();
  c.DisableSMTPServer(1);
  c.ProcessMailQue();
  EXPECT_EQ(ErrorsFrom("DisableSMTPServer"), 1);
  EXPECT_EQ(ErrorsFrom("ProcessMailQue"), 1);
}

}  // namespace
}  // namespace mail::testing
