// The database layer on PostgreSQL alone, against a real server (tests/support/pg_server.h):
// logins and masked passwords, a server that is down or goes away, a database without the
// schema, the advisory lock of the exclusive mode, row locks against a second connection.
// What both engines share is in database_test.cc.
#include "platform/database/pg_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/database/database.h"
#include "platform/database/database_test_util.h"
#include "platform/database/statement_cache.h"
#include "tests/support/pg_server.h"
#include "tests/support/test_db.h"

namespace platform {
namespace {

using wctest::PgServer;
using wctest::TempPgDatabase;

// The URI stands where a Jet connection string has its file path. Mode 3 opens shared, 12
// exclusive and 1 read-only.
std::string ConnectionStringFor(const std::string& uri, int mode = 3) {
  return "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + uri + ";Mode=" + std::to_string(mode);
}

// An empty `part` is found in every text, so a caller checking that something is absent must skip
// the empty case first.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// True when `text` contains one of the parts of `alternatives`, separated by '|'.
bool ContainsOneOf(const std::string& text, const std::string& alternatives) {
  size_t from = 0;
  for (;;) {
    // For "a|b" the first round finds the bar at 1 and tries "a"; the second starts at 2, finds no
    // bar, tries "b" and ends the search.
    const size_t bar = alternatives.find('|', from);
    // After the last '|', `bar` is npos and the count passed is huge; substr cuts it to the rest
    // of the text, so the last alternative needs no case of its own.
    if (Contains(text, alternatives.substr(from, bar - from))) return true;
    if (bar == std::string::npos) return false;
    from = bar + 1;
  }
}

// Waits (bounded) until `n` sessions of the database wait for a lock.
bool WaitForLockWaiters(const TempPgDatabase& db, int n) {
  // 1000 rounds of 10 ms: some ten seconds plus the time of the queries, then the caller gets
  // false rather than a hang.
  for (int i = 0; i < 1000; ++i) {
    // pg_stat_activity lists the sessions of the whole server, so the filter on datname keeps out
    // waiters in other databases.
    if (db.QueryInt("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                    "AND wait_event_type = 'Lock'") >= n) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Each case opens with a password in another place (URI, query parameter, argument of Open) and
// checks both the error raised and the one kept in Errors(). The masked URI must keep everything
// but the password, so that the message still tells which database was meant.
TEST(PostgresLoginTest, APasswordNeverAppearsInAnError) {
  WC_REQUIRE_POSTGRES(server);
  TempPgDatabase db(*server);
  // The cases that log in write an event row as wcsecret, which needs rights on tables that
  // another user created.
  db.Exec("GRANT ALL ON ALL TABLES IN SCHEMA public TO wcsecret");
  // Nothing stands between '@' and '/', so the host comes from the query part: a directory, which
  // libpq takes as the place of the server's Unix socket. The last case drops the '@' with
  // substr(1) to get a URI without a user.
  const std::string host = "@/" + db.name() + "?host=" + server->dir();
  // In the case of the unencoded '/', libpq ends the host part at that '/', before it has seen an
  // '@', and so reads "wcsecret" as the host and "Sekret-42" as the port. That is why the reason
  // speaks of a port, and why the mask has to reach up to the '@' instead of stopping at the '/'.
  struct Case {
    const char* name;
    std::string uri;
    std::string user, password;  // given to Open
    // For the right password this is the part before its '/', which reads the same percent-encoded
    // and decoded, so one search finds either form.
    std::string secret;          // what must not show
    std::string source;          // how the error names the data source
    const char* reason;          // a part of the reason; nullptr: opens
  } cases[] = {
      {"wrong password in the URI", "postgresql://wcsecret:Wrong-Guess-9" + host, "", "",
       "Wrong-Guess-9", "postgresql://wcsecret:***" + host,
       "password authentication failed for user \"wcsecret\""},
      {"wrong password as a parameter",
       "postgres://wcsecret" + host + "&password=Wrong-Guess-9&connect_timeout=5", "", "",
       "Wrong-Guess-9", "postgres://wcsecret" + host + "&password=***&connect_timeout=5",
       "password authentication failed"},
      {"wrong password given to Open", "postgresql://wcsecret" + host, "", "Wrong-Guess-9",
       "Wrong-Guess-9", "postgresql://wcsecret" + host, "password authentication failed"},
      {"no password at all", "postgresql://wcsecret" + host, "", "", "",
       "postgresql://wcsecret" + host, "no password supplied"},
      {"a malformed URI that libpq quotes back", "postgresql://wcsecret:my%zzSecret" + host, "", "",
       "my%zzSecret", "postgresql://wcsecret:***" + host, "invalid percent-encoded token"},
      {"a '/' left unencoded in the password", "postgresql://wcsecret:Sekret-42/Pass" + host, "",
       "", "Sekret-42", "postgresql://wcsecret:***" + host, "for connection option \"port\""},
      {"the right password, percent-encoded", "postgresql://wcsecret:Sekret-42%2FPass" + host, "",
       "", "Sekret-42", "", nullptr},
      {"the right password given to Open", "postgresql://" + host.substr(1), "wcsecret",
       wctest::kSecretPassword, "Sekret-42", "", nullptr},
  };
  for (const Case& c : cases) {
    Connection conn;
    const auto e = ErrorOf([&] { conn.Open(ConnectionStringFor(c.uri), c.user, c.password); });
    if (c.reason == nullptr) {
      ASSERT_FALSE(e.has_value()) << c.name << ": " << e->description();
      conn.Execute("INSERT INTO tblEventLog (Event) VALUES ('logged in')");
      // A successful open must not show the password either: path() is checked for it just as an
      // error is.
      EXPECT_FALSE(Contains(conn.path(), c.secret)) << c.name << ": " << conn.path();
      continue;
    }
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(e->number(), kErrDatabase) << c.name;
    // rfind from position 0 can match at the start alone, so this checks that the description
    // begins with the operation and the masked source.
    EXPECT_EQ(e->description().rfind("open " + c.source + ": ", 0), 0u)
        << c.name << ": " << e->description();
    EXPECT_TRUE(Contains(e->description(), c.reason)) << c.name << ": " << e->description();
    // The case without a password has nothing to look for, and an empty secret would be "found" in
    // any text.
    if (!c.secret.empty()) {
      EXPECT_FALSE(Contains(e->description(), c.secret)) << c.name << ": " << e->description();
    }
    ASSERT_EQ(conn.Errors().Count(), 1) << c.name;
    EXPECT_EQ(conn.Errors().Item(0).description, e->description()) << c.name;
    EXPECT_FALSE(conn.IsOpen()) << c.name;
  }
  // One row from each of the two cases that log in.
  EXPECT_EQ(db.QueryInt("SELECT count(*) FROM tblEventLog"), 2);
}

TEST(PostgresServerTest, AServerThatIsDownFailsTheOpen) {
  WC_REQUIRE_POSTGRES(server);
  // The subdirectory does not exist, so the socket cannot be found. This looks like a server that
  // is down without stopping the one the other tests use.
  const std::string uri = "postgresql://wctest@/monitoring?host=" + server->dir() + "/nowhere";
  Connection conn;
  const auto e = ErrorOf([&] { conn.Open(ConnectionStringFor(uri)); });
  ASSERT_TRUE(e.has_value());
  // The whole text is compared: the one line with the cause, without the hint libpq adds on a line
  // of its own asking whether the server is running.
  EXPECT_EQ(e->description(), "open " + uri + ": connection to server on socket \"" +
                                  server->dir() +
                                  "/nowhere/.s.PGSQL.5432\" failed: No such file or directory");
  EXPECT_FALSE(conn.IsOpen());
  EXPECT_EQ(conn.Errors().Count(), 1);
}

// Follows one connection through the loss of its server: the open transaction fails and is lost,
// calls fail while the server is down, and the first call after the restart connects anew by
// itself.
TEST(PostgresServerTest, AServerThatGoesAwayFailsTheCallAndIsReconnectedLater) {
  WC_REQUIRE_POSTGRES(server);
  TempPgDatabase db(*server);
  Connection conn;
  conn.Open(db.ConnectionString());
  Connection reader;  // read-only (Mode 1)
  reader.Open(db.ConnectionString(1));
  const std::string insert = "INSERT INTO tblEventLog (Event) VALUES (?)";
  // Runs outside a transaction, so it is committed at once and must survive; the insert after
  // BeginTrans must not.
  conn.Execute(insert, {Variant("before")});
  conn.BeginTrans();
  conn.Execute(insert, {Variant("in the lost transaction")});

  server->Stop();
  struct Case {
    const char* name;
    std::function<void()> call;
    // The first case has two forms because the client may still read the server's parting message
    // or may find just the closed socket.
    const char* reason;  // a part of it, or of one of its forms separated by '|'
  } while_down[] = {
      {"a statement in the open transaction", [&] { conn.Execute(insert, {Variant("lost")}); },
       "terminating connection due to administrator command|server closed the connection"},
      {"its commit", [&] { conn.CommitTrans(); },
       "the connection to the server was lost; nothing was committed"},
      {"a statement while the server is down", [&] { conn.Execute(insert, {Variant("x")}); },
       "No such file or directory"},
      {"a read while the server is down",
       [&] {
         Recordset rs;
         rs.Open("SELECT count(*) AS n FROM tblEventLog", conn);
       },
       "No such file or directory"},
  };
  // The order of the cases counts. The first finds the connection broken inside the transaction,
  // the commit then ends that transaction, and from there on each call tries to connect and fails
  // on the missing socket.
  for (const Case& c : while_down) {
    const auto e = ErrorOf(c.call);
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(e->number(), kErrDatabase) << c.name;
    EXPECT_TRUE(ContainsOneOf(e->description(), c.reason)) << c.name << ": " << e->description();
    // Four failures follow each other and the count stays at 1, so the error of one call does not
    // pile up on that of the call before.
    EXPECT_EQ(conn.Errors().Count(), 1) << c.name;
    EXPECT_TRUE(conn.IsOpen()) << c.name << ": the connection stays the caller's to close";
  }
  EXPECT_FALSE(conn.InTransaction());

  server->Start();
  // The same text as before the stop: the new session knows none of the old one's prepared
  // statements, so it has to be prepared again.
  conn.Execute(insert, {Variant("after")});
  Recordset rs;
  rs.Open("SELECT Event FROM tblEventLog ORDER BY Event_ID", conn);
  std::vector<std::string> events;
  // The guard ends the loop after ten rows should the end never be reached; two are expected.
  for (int guard = 0; !rs.Eof() && guard < 10; ++guard, rs.MoveNext()) {
    events.push_back(rs.Field("Event").ToText());
  }
  EXPECT_EQ(events, (std::vector<std::string>{"before", "after"}))
      << "nothing of the lost transaction was written";

  // The read-only connection's session went with the server; the new one is read-only too.
  EXPECT_TRUE(ErrorOf([&] { reader.Execute("SELECT 1"); }).has_value());
  // The call before this one failed on the lost session. This one runs on the new session, so its
  // error has to be the refusal of the write and not the broken connection.
  const auto e = ErrorOf([&] { reader.Execute(insert, {Variant("by the reader")}); });
  ASSERT_TRUE(e.has_value());
  EXPECT_NE(e->description().find("read-only transaction"), std::string::npos) << e->description();
  EXPECT_EQ(db.QueryInt("SELECT count(*) FROM tblEventLog"), 2);
}

// Opening does not look for the tables, so it succeeds, and each statement reports the missing
// table by itself.
TEST(PostgresServerTest, ADatabaseWithoutTheSchemaFailsEachStatement) {
  WC_REQUIRE_POSTGRES(server);
  TempPgDatabase db(*server, /*with_schema=*/false);
  Connection conn;
  conn.Open(db.ConnectionString());
  const auto e = ErrorOf([&] { conn.Execute("INSERT INTO tblEventLog (Event) VALUES ('x')"); });
  ASSERT_TRUE(e.has_value());
  // The statement says tblEventLog, but PostgreSQL folds unquoted names to lower case, and its
  // message shows the folded name.
  EXPECT_EQ(e->description(), "execute " + db.Uri() + ": relation \"tbleventlog\" does not exist");
  Recordset rs;
  const auto read = ErrorOf([&] {
    rs.Open("SELECT * FROM tblPortStatus WHERE Port_ID = 1", conn, CursorType::kStatic,
            LockType::kPessimistic);
  });
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->description(),
            "query " + db.Uri() + ": relation \"tblportstatus\" does not exist");
  // The pessimistic read failed before it had a row to hold, and must not leave a transaction open
  // behind it.
  EXPECT_FALSE(conn.InTransaction());
}

TEST(PostgresServerTest, ANulInATextIsRefusedRatherThanCut) {
  WC_REQUIRE_POSTGRES(server);
  TempPgDatabase db(*server);
  Connection conn;
  conn.Open(db.ConnectionString());
  // The length 10 (3 + 1 + 6) is needed: built from the literal alone, the string would end at the
  // NUL and hold "nul", and nothing would be refused.
  const auto e = ErrorOf([&] {
    conn.Execute("INSERT INTO tblEventLog (Event) VALUES (?)",
                 {Variant(std::string("nul\0inside", 10))});
  });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->description(), "execute " + db.Uri() +
                                  ": a text holds a NUL character, which PostgreSQL cannot store");
  // Not even the part before the NUL was stored.
  EXPECT_EQ(db.QueryInt("SELECT count(*) FROM tblEventLog"), 0);
}

TEST(PostgresServerTest, ACommitTheServerRefusesFailsAndKeepsNothing) {
  // A constraint checked at the commit (deferred) refuses the COMMIT itself while the
  // connection stays up: the caller hears of it.
  WC_REQUIRE_POSTGRES(server);
  TempPgDatabase db(*server);
  db.Exec(
      "CREATE TABLE tblDeferred (Item integer, CONSTRAINT Once UNIQUE (Item) DEFERRABLE "
      "INITIALLY DEFERRED)");
  Connection conn;
  conn.Open(db.ConnectionString());
  conn.BeginTrans();
  conn.Execute("INSERT INTO tblDeferred (Item) VALUES (1)");
  // The duplicate passes here because the constraint is deferred; the server first checks it at
  // the COMMIT.
  conn.Execute("INSERT INTO tblDeferred (Item) VALUES (1)");
  const auto e = ErrorOf([&] { conn.CommitTrans(); });
  ASSERT_TRUE(e.has_value()) << "a refused commit was reported as done";
  EXPECT_TRUE(Contains(e->description(), "duplicate key value violates unique constraint"))
      << e->description();
  // A refused COMMIT rolls back on the server, so the transaction is over on both sides and the
  // next insert commits by itself.
  EXPECT_FALSE(conn.InTransaction());
  EXPECT_EQ(db.QueryInt("SELECT count(*) FROM tblDeferred"), 0);
  conn.Execute("INSERT INTO tblDeferred (Item) VALUES (2)");
  EXPECT_EQ(db.QueryInt("SELECT count(*) FROM tblDeferred"), 1);
}

// Every refused open waits the busy time-out first; the two refusals of one state run at once.
TEST(PostgresLockTest, TheExclusiveModeIsAnAdvisoryLockForTheConnectionsLife) {
  WC_REQUIRE_POSTGRES(server);
  TempPgDatabase db(*server);
  // Tries to open in `mode` on a thread of its own and gives the error's text, or "opened".
  // std::launch::async matters: a deferred task would start at get(), and the two refusals would
  // wait one after the other. `mode` is captured by value because the parameter is gone once this
  // lambda has returned.
  auto refusal = [&](int mode) {
    return std::async(std::launch::async, [&db, mode] {
      Connection other;
      const auto e = ErrorOf([&] { other.Open(db.ConnectionString(mode)); });
      return e ? e->description() : std::string("opened");
    });
  };
  const std::string locked = "open " + db.Uri() + ": database is locked";
  {
    Connection exclusive;
    exclusive.Open(db.ConnectionString(12));
    // For an advisory lock taken with two keys, pg_locks shows the first in classid.
    EXPECT_EQ(db.QueryText("SELECT mode FROM pg_locks WHERE locktype = 'advisory' AND classid = " +
                           std::to_string(database_internal::kAdvisoryLockClass)),
              "ExclusiveLock");
    // Both attempts are started before either result is asked for, so their waits overlap.
    auto second_exclusive = refusal(12);
    auto shared = refusal(3);
    EXPECT_EQ(second_exclusive.get(), locked);
    EXPECT_EQ(shared.get(), locked);
    // The refused openers did not disturb the holder. The count at the end of the test finds this
    // row.
    exclusive.Execute("INSERT INTO tblEventLog (Event) VALUES ('still usable')");
  }
  {
    Connection shared;
    shared.Open(db.ConnectionString(3));
    Connection front_end;  // shared openers do not keep each other out
    front_end.Open(db.ConnectionString(3));
    auto exclusive = refusal(12);
    EXPECT_EQ(exclusive.get(), locked);
  }
  Connection exclusive;
  // The server may drop the locks of the closed sessions a moment late; the wait for the lock
  // during the open covers that.
  exclusive.Open(db.ConnectionString(12));  // everyone else has gone
  EXPECT_EQ(db.QueryInt("SELECT count(*) FROM tblEventLog"), 1);
}

TEST(PostgresLockTest, FileOpenElsewhereCountsTheOtherConnections) {
  WC_REQUIRE_POSTGRES(server);
  TempPgDatabase db(*server);
  // Advisory locks belong to one database, so the same keys held in this one must not count for
  // the other.
  TempPgDatabase another_database(*server);
  Connection own;
  own.Open(db.ConnectionString());
  EXPECT_FALSE(own.FileOpenElsewhere()) << "alone on the database";
  Connection elsewhere;
  elsewhere.Open(another_database.ConnectionString());
  EXPECT_FALSE(own.FileOpenElsewhere()) << "a connection to another database does not count";
  {
    Connection other;
    other.Open(db.ConnectionString());
    EXPECT_TRUE(own.FileOpenElsewhere()) << "another connection";
  }
  // The server ends the closed session's process, and so its lock, a moment after the
  // close: bounded wait.
  bool open_elsewhere = true;
  // At most 100 pauses of 50 ms, some five seconds.
  for (int i = 0; i < 100 && open_elsewhere; ++i) {
    open_elsewhere = own.FileOpenElsewhere();
    if (open_elsewhere) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(open_elsewhere) << "the other connection has closed";
  own.Execute("INSERT INTO tblEventLog (Event) VALUES ('still usable')");
  EXPECT_EQ(db.QueryInt("SELECT count(*) FROM tblEventLog"), 1);
}

// A pessimistic recordset holds the row it read until it is closed. A second connection adding to
// the same row has to wait and then add to the new value, so neither increment is lost.
TEST(PostgresLockTest, AHeldRowMakesASecondConnectionWait) {
  WC_REQUIRE_POSTGRES(server);
  TempPgDatabase db(*server);
  db.Exec(
      "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Success) VALUES (7, 1, 0), (8, 1, 0)");
  Connection conn;
  conn.Open(db.ConnectionString());
  Connection other;
  other.Open(db.ConnectionString());

  Recordset rs;
  rs.Open("SELECT * FROM tblPortStatus WHERE Port_ID = 7 AND Port_Icon <> 13", conn,
          CursorType::kStatic, LockType::kPessimistic);
  const int32_t read = rs.Field("Port_Success").ToLong();
  // Only the row read is held: another row is written at once.
  other.Execute("UPDATE tblPortStatus SET Port_Success = Port_Success + 100 WHERE Port_ID = 8");
  // Set by the writer's thread and read by this one while both run, hence atomic.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    other.Execute("UPDATE tblPortStatus SET Port_Success = Port_Success + 10 WHERE Port_ID = 7");
    done = true;
  });
  // Without waiting for the blocked session, `done` could be false just because the thread had not
  // begun yet.
  const bool waiting = WaitForLockWaiters(db, 1);
  // An EXPECT and not an ASSERT: returning here would destroy a thread not yet joined, which ends
  // the whole process.
  EXPECT_TRUE(waiting) << "the second connection waits for the row";
  EXPECT_FALSE(done);
  rs.SetField("Port_Success", Variant(read + 1));
  rs.Update();
  rs.Close();
  writer.join();
  // 0 + 1 from the recordset, then + 10 by the writer. A lost increment would leave 10 or 1.
  EXPECT_EQ(db.QueryText("SELECT Port_Success FROM tblPortStatus WHERE Port_ID = 7"), "11")
      << "both increments are kept";
}

// The batched status update with another session writing the same rows and another table
// meanwhile: nothing lost, and no statement fails on a lock the busy time-out absorbs.
TEST(PostgresLockTest, ABatchLosesNothingToASecondConnectionWritingMeanwhile) {
  WC_REQUIRE_POSTGRES(server);
  constexpr int kPorts = 1000;
  constexpr int kRounds = 10;
  constexpr int kOtherWrites = 1000;
  TempPgDatabase db(*server);
  db.Exec("INSERT INTO tblPortStatus (Port_ID, Device_ID) SELECT i, i FROM generate_series(1, " +
          std::to_string(kPorts) + ") AS i");
  // Written by the other thread and read after join(), so it needs no lock.
  std::string other_error;
  std::thread other([&] {
    // An exception leaving a thread's function would end the process, so the error is kept as text
    // and checked after the join.
    try {
      Connection front_end;
      front_end.Open(db.ConnectionString());
      for (int k = 0; k < kOtherWrites; ++k) {
        // k % 1000 + 1 runs through 1 to 1000, so the 1000 writes reach every port exactly once.
        front_end.Execute(
            "UPDATE tblPortStatus SET Port_Success = Port_Success + 1 WHERE Port_ID = ?",
            {Variant(int32_t{k % kPorts + 1})});
        front_end.Execute("INSERT INTO tblEventLog (Event_Type, Event) VALUES (?, ?)",
                          {Variant("Message"), Variant("front end")});
      }
    } catch (const RunTimeError& e) {
      other_error = e.description();
    }
  });
  Connection conn;
  conn.Open(db.ConnectionString());
  IncrementInBatches(conn, kPorts, kRounds, 20);
  other.join();
  EXPECT_EQ(other_error, "");
  // 1000 ports * 10 rounds + 1000 single writes = 11000.
  EXPECT_EQ(db.QueryInt("SELECT sum(Port_Success) FROM tblPortStatus"),
            kPorts * kRounds + kOtherWrites);
  // Each port gets 10 increments from the batches and one from the other session. With a sum of
  // 11000 over 1000 rows, a minimum of 11 means that every row stands at exactly 11.
  EXPECT_EQ(db.QueryInt("SELECT min(Port_Success) FROM tblPortStatus"), kRounds + 1);
  EXPECT_EQ(db.QueryInt("SELECT count(*) FROM tblEventLog"), kOtherWrites);
}

// The two schema files describe the same tables: the same columns, the same defaults and
// the same indexes, whatever their letter case.
TEST(PostgresSchemaTest, TheSchemaFilesHaveTheSameColumnsDefaultsAndIndexes) {
  WC_REQUIRE_POSTGRES(server);
  TempPgDatabase pg(*server);
  wctest::TempDatabase sqlite;
  // SQLite keeps the letter case of the schema file while PostgreSQL folds it, hence lower().
  // SQLite's own tables, whose names begin with "sqlite", are left out.
  const std::vector<std::string> sqlite_columns = sqlite.QueryColumn(
      "SELECT lower(m.name || '.' || c.name) FROM sqlite_master m, pragma_table_info(m.name) c "
      "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite%' ORDER BY 1");
  const std::vector<std::string> pg_columns = pg.QueryColumn(
      "SELECT table_name || '.' || column_name FROM information_schema.columns "
      "WHERE table_schema = 'public' ORDER BY 1");
  EXPECT_EQ(pg_columns, sqlite_columns);
  // The nine tables, tblStatusPage, tblPortCheck, the two of the device parents, the three
  // of planned work and the three of the webhooks.
  EXPECT_EQ(sqlite_columns.size(), 157u);
  // The indexes SQLite makes by itself for keys and unique constraints have no SQL text. They are
  // left out here, as the '%pkey' indexes are on the PostgreSQL side.
  const std::vector<std::string> sqlite_indexes = sqlite.QueryColumn(
      "SELECT lower(name) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY 1");
  const std::vector<std::string> pg_indexes = pg.QueryColumn(
      "SELECT indexname FROM pg_indexes WHERE schemaname = 'public' AND indexname NOT LIKE "
      "'%pkey' ORDER BY 1");
  EXPECT_EQ(pg_indexes, sqlite_indexes);
  // The defaults: a row of each table inserted with nothing but its key reads the same.
  for (const char* table :
       {"tblGroup", "tblDevices", "tblPortMain", "tblPortStatus", "tblPortResults", "tblEventLog",
        "tblPortEmailTemplate", "tblSMTPServers", "tblStatusPage", "tblPortCheck",
        "tblDeviceUnreachable", "tblMaintenance", "tblPortAck", "tblPortFlap",
        "tblWebhooks", "tblPortSamples", "tblPortDegraded", "tblAudit"}) {
    // cid 0 is the first column, so each table in this list must have its key there.
    const std::string key = sqlite.QueryText(std::string("SELECT name FROM pragma_table_info('") +
                                             table + "') WHERE cid = 0");
    const std::string insert = std::string("INSERT INTO ") + table + " (" + key + ") VALUES (1)";
    sqlite.Exec(insert);
    pg.Exec(insert);
  }
  // The tables filled from here on have statements of their own. Each table needs its row, or the
  // comparison below would have no default to read.
  sqlite.Exec("INSERT INTO tblDeviceParent (Device_ID, Parent_Device_ID) VALUES (1, 2)");
  pg.Exec("INSERT INTO tblDeviceParent (Device_ID, Parent_Device_ID) VALUES (1, 2)");
  sqlite.Exec("INSERT INTO tblMailQueue (Mail_To) VALUES (NULL)");
  pg.Exec("INSERT INTO tblMailQueue (Mail_To) VALUES (NULL)");
  for (const char* insert :
       {"INSERT INTO tblTemplateHooks (Email_Template_ID, Hook_ID) VALUES (1, 1)",
        "INSERT INTO tblHookQueue (Hook_ID) VALUES (1)"}) {
    sqlite.Exec(insert);
    pg.Exec(insert);
  }
  // Goes through the columns and not the tables, so a difference is reported with the name of the
  // column, as "table.column".
  for (const std::string& column : sqlite_columns) {
    const std::string table = column.substr(0, column.find('.'));
    const std::string name = column.substr(column.find('.') + 1);
    const std::string sql = "SELECT " + name + " FROM " + table;
    std::string a = sqlite.QueryText(sql);
    std::string b = pg.QueryText(sql);
    if (a == "0.0") a = "0";  // a real zero, as each engine writes it
    EXPECT_EQ(b, a) << column;
  }
}

TEST(PostgresPlanTest, StatementsPlannedForTheirValuesKeepNoPlanOnTheServer) {
  WC_REQUIRE_POSTGRES(server);
  TempPgDatabase db(*server);
  // Of 5000 rows, those numbered 1000, 2000, 3000, 4000 and 5000 are 'Rare' and the other 4995
  // 'Debug'. ANALYZE gives the planner this uneven spread to plan by.
  db.Exec(
      "INSERT INTO tblEventLog (Event_Type, Event) SELECT CASE WHEN i % 1000 = 0 THEN 'Rare' "
      "ELSE 'Debug' END, 'e' || i FROM generate_series(1, 5000) AS i; ANALYZE tblEventLog");
  Connection conn;
  conn.Open(db.ConnectionString());
  const std::string by_type =
      "SELECT count(*) AS n FROM tblEventLog WHERE Event_Type = ? AND Event <> ''";
  auto count = [&](const std::string& sql, std::vector<Variant> params) {
    Recordset rs;
    rs.Open(sql, conn, CursorType::kForwardOnly, LockType::kReadOnly, params);
    return rs.Field("n").ToLong();
  };
  // The view shows the prepared statements of the session that asks, so this has to run on `conn`
  // itself.
  const std::string kept = "SELECT count(*) AS n FROM pg_prepared_statements";
  conn.PlanForValues(true);
  // Eight runs go past the five after which PostgreSQL may settle on one generic plan for a named
  // statement.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(count(by_type, {Variant("Debug")}), 4995);
  EXPECT_EQ(count(by_type, {Variant("Rare")}), 5);
  EXPECT_EQ(count(kept, {}), 0) << "each run was planned on its own, nothing kept";
  conn.PlanForValues(false);
  EXPECT_EQ(count(by_type, {Variant("Rare")}), 5);
  // The count includes itself, since it is already prepared under a name when it runs.
  EXPECT_EQ(count(kept, {}), 2) << "the statement and the count itself, kept as usual";
}

// Texts run once each (a number written into the text), far more than the cache keeps: the
// statements it lets go are deallocated on the server too, inside a transaction and out of
// one, so the session's prepared statements stay within the cache's bound.
TEST(PostgresPlanTest, StatementsEvictedFromTheCacheAreDeallocated) {
  WC_REQUIRE_POSTGRES(server);
  TempPgDatabase db(*server);
  db.Exec("INSERT INTO tblPortStatus (Port_ID) VALUES (0), (1), (2)");
  Connection conn;
  conn.Open(db.ConnectionString());
  // Asks through the connection under test, because another session would see its own statements.
  // The text does not change, so it takes one place in the cache.
  const auto kept = [&] {
    Recordset rs;
    rs.Open("SELECT count(*) AS n FROM pg_prepared_statements", conn);
    return rs.Field("n").ToLong();
  };
  constexpr int kTexts = 3 * static_cast<int>(database_internal::kStatementCacheCapacity);
  for (int i = 0; i < kTexts; ++i) {
    // Rounds 0 to 24 run outside a transaction and 25 to 49 inside one, begun at 25 and committed
    // at 49; then the pattern repeats.
    const bool in_transaction = i % 50 >= 25;
    if (in_transaction && i % 25 == 0) conn.BeginTrans();
    // The number in the text makes it new to the cache in every round, as does the SELECT below,
    // so each round brings two statements not seen before.
    conn.Execute("UPDATE tblPortStatus SET Port_Cur = " + std::to_string(i) + " WHERE Port_ID = ?",
                 {Variant(1)});
    Recordset rs;
    rs.Open("SELECT " + std::to_string(i) + " AS n FROM tblPortStatus", conn);
    // A statement that fails as it runs, after it was prepared.
    const std::string divide =
        "UPDATE tblPortStatus SET Port_Cur = 1 / (Port_ID - ?) WHERE Port_ID = " +
        std::to_string(i % 3);
    // Port_ID equals the value passed, so the division is by zero. The table holds the rows 0, 1
    // and 2, so one is always matched and the error comes at execution. Inside a transaction the
    // following statements must still work.
    EXPECT_THROW(conn.Execute(divide, {Variant(i % 3)}), platform::RunTimeError);
    conn.Errors().Clear();
    if (in_transaction && i % 25 == 24) conn.CommitTrans();
    // An evicted statement is deallocated with the next call, so the server may hold one more than
    // the cache allows.
    ASSERT_LE(kept(), static_cast<int32_t>(database_internal::kStatementCacheCapacity) + 1)
        << "after " << i + 1 << " texts";
  }
  // The upper bound would also hold if nothing were kept at all; this shows that statements do
  // stay prepared.
  EXPECT_GE(kept(), 100) << "the cache is used";
}

TEST(PostgresTypesTest, ExpressionsReadByTheirTypes) {
  WC_REQUIRE_POSTGRES(server);
  TempPgDatabase db(*server);
  db.Exec("INSERT INTO tblPortStatus (Port_ID, Port_Avg) VALUES (1, 2.25)");
  Connection conn;
  conn.Open(db.ConnectionString());
  // The sum 3000000001 is too large for 32 bits and is read as a double. The fraction of the
  // timestamp is cut and not rounded: 58.6 seconds read as 58.
  struct Case {
    const char* expression;
    Variant read;
  } cases[] = {
      {"Port_ID IS NULL", Variant(false)},
      {"count(*) + 3000000000", Variant(3000000001.0)},
      {"avg(Port_Avg)::numeric", Variant(2.25)},
      {"DATE '2024-02-29'", Variant(DateTime::FromParts(2024, 2, 29))},
      {"TIMESTAMP '2024-02-29 23:59:58.6'", Variant(DateTime::FromParts(2024, 2, 29, 23, 59, 58))},
      {"'text'::varchar", Variant("text")},
      {"NULL", Variant::MakeNull()},
  };
  for (const Case& c : cases) {
    Recordset rs;
    // Grouping by Port_ID lets plain expressions and aggregates stand in the same query. The
    // single row makes one group, so each case gives one value.
    rs.Open(std::string("SELECT ") + c.expression + " AS v FROM tblPortStatus GROUP BY Port_ID",
            conn);
    EXPECT_EQ(rs.Field("v"), c.read) << c.expression;
  }
}

}  // namespace
}  // namespace platform
