// The dispatcher on a PostgreSQL database that several mail hosts share: each mail is
// claimed (its row locked) while it is with the sender, rows another session holds are
// passed over, and a connection lost in the middle of a send leaves the row queued and the
// mail among the accepted ones, never offered again by this host. Another mail host is
// played by a second connection of the layer, or by the test's own sessions.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mail/mail_test_fixture.h"
#include "platform/database/database.h"

namespace mail::testing {
namespace {

using Strings = std::vector<std::string>;

constexpr const char* kSent = "Email notification sent for router port ICMP Ping.";

class ClaimTest : public MailTest {
 protected:
  ClaimTest() : MailTest(/*manual=*/true, platform::Engine::kPostgres) {}

  // The rows no session holds, as another mail host's claiming read finds them.
  Strings FreeRows() const {
    return db_.QueryColumn(
        "SELECT Queue_ID FROM tblMailQueue ORDER BY Queue_ID FOR UPDATE SKIP LOCKED");
  }
  Strings AllRows() const {
    return db_.QueryColumn("SELECT Queue_ID FROM tblMailQueue ORDER BY 1");
  }
  // Sessions of the test database left inside a transaction.
  int64_t IdleInTransaction() const {
    return db_.QueryInt(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state "
        "LIKE 'idle in transaction%'");
  }
  int64_t Subject(const std::string& subject) {
    QueuedMail m;
    m.subject = subject;
    return Queue(m);
  }
};

// Whatever the outcome, the mail's row is held from its read until its outcome is known,
// and released afterwards: sent, it is gone; refused, it stays for the next try.
TEST_F(ClaimTest, TheMailInFlightIsHeldUntilItsOutcome) {
  for (const bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "accepted" : "refused");
    db_.Exec("DELETE FROM tblSMTPServers; DELETE FROM tblMailQueue; DELETE FROM tblEventLog;");
    cPelorinWCSMTP& c = CreateSending();
    AddServer(1, "first");
    const int64_t one = Subject("one");
    const int64_t two = Subject("two");
    std::vector<Strings> free_while_sending;
    fake_->on_send = [&](const SentMail&) { free_while_sending.push_back(FreeRows()); };
    fake_->outcome = [&](const SentMail&) {
      return accepted ? std::string() : std::string("mailbox unavailable");
    };
    c.ProcessMailQue();

    ASSERT_EQ(free_while_sending.size(), 2u);
    if (accepted) {
      EXPECT_EQ(free_while_sending[0], Strings{std::to_string(two)});
      EXPECT_EQ(free_while_sending[1], Strings{}) << "one was sent and deleted by then";
      EXPECT_EQ(AllRows(), Strings{});
      EXPECT_EQ(CountEvents("SMTP", kSent), 2);
    } else {
      EXPECT_EQ(free_while_sending[0], Strings{std::to_string(two)});
      EXPECT_EQ(free_while_sending[1], Strings{std::to_string(one)});
      EXPECT_EQ(FreeRows(), (Strings{std::to_string(one), std::to_string(two)}));
    }
    EXPECT_EQ(IdleInTransaction(), 0) << "no claim outlives its mail";
  }
}

// Rows another mail host has claimed are skipped, not waited for, by every server's turn;
// once released, the next run sends them.
TEST_F(ClaimTest, RowsAnotherMailHostHoldsArePassedOver) {
  cPelorinWCSMTP& c = CreateSending();
  AddServer(1, "first");
  AddServer(2, "second");
  Subject("one");
  const int64_t two = Subject("two");
  Subject("three");

  platform::Connection other;
  other.Open(db_.ConnectionString());
  other.BeginTrans();
  platform::Recordset held;
  held.Open("SELECT * FROM tblMailQueue WHERE Queue_ID = ?", other, platform::CursorType::kStatic,
            platform::LockType::kPessimistic, {platform::Variant(static_cast<int32_t>(two))});
  ASSERT_FALSE(held.Eof());
  held.Close();  // the row stays held by the open transaction

  // A wait would end in a lock time-out, which fails the run before "three".
  c.ProcessMailQue();
  EXPECT_EQ(ErrorsFrom("ProcessMailQue"), 0);
  Strings deliveries;
  for (const SentMail& m : fake_->sent) deliveries.push_back(m.server + ":" + m.subject);
  EXPECT_EQ(deliveries, (Strings{"first:one", "first:three"}));
  EXPECT_EQ(AllRows(), Strings{std::to_string(two)});

  other.CommitTrans();
  c.ProcessMailQue();
  ASSERT_EQ(fake_->sent.size(), 3u);
  EXPECT_EQ(fake_->sent[2].subject, "two");
  EXPECT_EQ(AllRows(), Strings{});
  EXPECT_EQ(CountEvents("SMTP", kSent), 3);
}

// The database connection dies while the server takes the mail: the row's delete and the
// claim's commit fail and are reported, the server ends the session and with it the claim,
// so the row is there for another host; this host never offers the mail again, and its next
// run connects anew and finishes the delete.
TEST_F(ClaimTest, AConnectionLostMidSendKeepsTheMailAcceptedAndFinishesItsDeleteLater) {
  cPelorinWCSMTP& c = CreateSending();
  AddServer(1, "first");
  const int64_t one = Subject("one");
  bool cut = false;
  fake_->on_send = [&](const SentMail&) {
    if (cut) return;
    cut = true;
    db_.Exec(
        "SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE datname = "
        "current_database() AND pid <> pg_backend_pid()");
  };
  c.ProcessMailQue();
  EXPECT_EQ(ErrorsFrom("cTessikSMTP1_SendComplete"), 1);
  EXPECT_EQ(ErrorsFrom("ProcessMailQue"), 1) << "the claim's commit";
  EXPECT_EQ(FreeRows(), Strings{std::to_string(one)}) << "left queued and free for others";
  EXPECT_EQ(CountEvents("SMTP", kSent), 0);

  Subject("two");
  c.ProcessMailQue();
  Strings subjects;
  for (const SentMail& m : fake_->sent) subjects.push_back(m.subject);
  EXPECT_EQ(subjects, (Strings{"one", "two"})) << "one is not offered again";
  EXPECT_EQ(AllRows(), Strings{});
  EXPECT_EQ(CountEvents("SMTP", kSent), 2);
  EXPECT_EQ(ErrorsFrom("ProcessMailQue"), 1);
}

// The server took the mail and the row's delete went into the claim, but the claim's commit
// fails (here a check the database makes only at commit): the delete and the mail's events
// are rolled back with it, the row stays queued, and this host still owes its delete. It
// never offers the mail again; its next run deletes the row and logs the mail as sent.
TEST_F(ClaimTest, ACommitThatFailsAfterTheServerTookTheMailKeepsItsDeleteOwed) {
  db_.Exec(
      "CREATE TABLE wc_commit_check (refuse boolean); INSERT INTO wc_commit_check VALUES (true);"
      "CREATE FUNCTION wc_commit_check() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "  IF (SELECT refuse FROM wc_commit_check) THEN "
      "    RAISE EXCEPTION 'the commit is refused'; "
      "  END IF; RETURN NULL; END $$;"
      "CREATE CONSTRAINT TRIGGER wc_commit_check AFTER DELETE ON tblMailQueue "
      "  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION wc_commit_check();");
  cPelorinWCSMTP& c = CreateSending();
  AddServer(1, "first");
  const int64_t one = Subject("one");
  c.ProcessMailQue();
  ASSERT_EQ(fake_->sent.size(), 1u);
  EXPECT_EQ(ErrorsFrom("cTessikSMTP1_SendComplete"), 0) << "the delete itself went through";
  EXPECT_EQ(ErrorsFrom("ProcessMailQue"), 1) << "the claim's commit";
  EXPECT_EQ(FreeRows(), Strings{std::to_string(one)}) << "rolled back, queued and free";
  EXPECT_EQ(CountEvents("SMTP", kSent), 0) << "rolled back with the delete";
  EXPECT_EQ(IdleInTransaction(), 0);

  c.ProcessMailQue();
  EXPECT_EQ(fake_->sent.size(), 1u) << "not offered again while its delete is owed";
  EXPECT_EQ(AllRows(), Strings{std::to_string(one)}) << "the commit is still refused";

  db_.Exec("UPDATE wc_commit_check SET refuse = false");
  Subject("two");
  c.ProcessMailQue();
  Strings subjects;
  for (const SentMail& m : fake_->sent) subjects.push_back(m.subject);
  EXPECT_EQ(subjects, (Strings{"one", "two"})) << "one went out once";
  EXPECT_EQ(AllRows(), Strings{});
  EXPECT_EQ(CountEvents("SMTP", kSent), 2);
}

// A front end or a monitor host clearing the queue while a mail is with the sender waits
// for that mail's outcome instead of failing, and then clears what is left; the mail in
// flight goes out once and nothing is left queued.
TEST_F(ClaimTest, ClearingTheQueueMeanwhileWaitsForTheMailInFlight) {
  cPelorinWCSMTP& c = CreateSending();
  AddServer(1, "first");
  Subject("one");
  Subject("two");
  std::future<std::string> clear;
  fake_->on_send = [&](const SentMail& m) {
    if (m.subject != "one") return;
    clear = std::async(std::launch::async, [this] {
      try {
        db_.Exec("SET lock_timeout = 20000; DELETE FROM tblMailQueue");
        return std::string();
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    });
    // Bounded: the clear is seen waiting for the row in flight.
    bool waiting = false;
    for (int i = 0; i < 1000 && !waiting; ++i) {
      waiting = db_.QueryInt(
                    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                    "AND wait_event_type = 'Lock' AND query LIKE 'SET lock_timeout%'") == 1;
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waiting);
  };
  c.ProcessMailQue();
  ASSERT_TRUE(clear.valid());
  EXPECT_EQ(clear.get(), "") << "the clear failed";
  EXPECT_EQ(AllRows(), Strings{});
  ASSERT_GE(fake_->sent.size(), 1u);
  EXPECT_EQ(fake_->sent[0].subject, "one");
  // Two may have been claimed before the clear reached it, and then went out too.
  EXPECT_LE(fake_->sent.size(), 2u);
  EXPECT_EQ(CountEvents("SMTP", kSent), static_cast<int64_t>(fake_->sent.size()));
}

}  // namespace
}  // namespace mail::testing
