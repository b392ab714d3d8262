// The database layer on both engines: what the callers see is the same whether the Data
// Source names an SQLite file or a PostgreSQL database. What belongs to one engine alone is
// in sqlite_backend_test.cc and pg_backend_test.cc.
#include "platform/database/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <numeric>
#include <optional>
#include <thread>

#include "platform/base/clock.h"
#include "platform/database/backend.h"
#include "platform/database/database_test_util.h"
#include "platform/database/statement_cache.h"

namespace platform {
namespace {

// Text that must come with error 3265, the number database_internal.h calls kErrItemNotFound. It
// is compared whole, so a change of wording in the layer fails
// FieldFindsNamesAndAliasesInAnyLetterCase.
constexpr const char* kItemNotFound =
    "Item cannot be found in the collection corresponding to the requested name or ordinal.";
// Text that goes with error 3021; ReadsRowsInOrderThenEof expects it when a field is read after
// the last row.
constexpr const char* kNoCurrentRecord =
    "Either BOF or EOF is True, or the current record has been deleted. Requested operation "
    "requires a current record.";

// Flattens a column into one string so that a single comparison checks values, order and row count
// together. A Null arrives from QueryColumn as an empty text, so the items "-1", "0" and Null give
// "-1,0," with a trailing comma.
std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ",") + s;
  return out;
}

// ---- Connections and statements --------------------------------------------------------

TEST(ConnectionTest, ClosedConnectionRefusesStatements) {
  // The connection is deliberately not opened here. Execute, Recordset::Open and BeginTrans must
  // each notice that themselves and raise 3709 (kErrConnectionUnusable) before any engine is
  // involved.
  Connection conn;
  conn.Close();  // closing a closed connection does nothing
  const auto e = ErrorOf([&] { conn.Execute("DELETE FROM tblEventLog"); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->number(), 3709);
  Recordset rs;
  EXPECT_EQ(ErrorOf([&] { rs.Open("SELECT 1", conn); })->number(), 3709);
  EXPECT_EQ(ErrorOf([&] { conn.BeginTrans(); })->number(), 3709);
}

// Gives a test two views of one database: conn_ is the connection under test, while db() seeds and
// inspects the tables independently of it. What db() reports is therefore what was really stored,
// not what conn_ believes it wrote.
class StatementTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip raised in the base SetUp returns only from that function, so this one would run on
    // and open a connection to an engine that is not there.
    if (IsSkipped()) return;
    conn_.Open(db().ConnectionString());
  }
  Connection conn_;
};
WC_ON_BOTH_ENGINES(StatementTest);

// Sends texts full of quotes, semicolons, placeholders, line breaks and multi-byte characters
// through bound parameters, then reads each back by two routes: db() with the key written into the
// SQL, and conn_ with the key bound. Comparing both tells a text damaged on the way in from one
// damaged on the way out. The NUL text is built with its explicit length of 10, because a plain C
// string would end after "nul".
TEST_P(StatementTest, BoundTextsAreStoredUnchanged) {
  std::vector<std::string> texts = {
      "O'Brien's switch",
      "say \"hello\"",
      "web1; DROP TABLE tblEventLog; --",
      "Grüße aus Köln – 東京 🙂",
      "two\nlines\ttabbed",
      "back\\slash $1 $$ ?",
      "",
      "?",
  };
  // SQLite stores a NUL inside a text; PostgreSQL cannot, and refuses it (pg_backend_test.cc).
  if (!pg()) texts.push_back(std::string("nul\0inside", 10));
  int32_t id = 0;
  for (const std::string& t : texts) {
    conn_.Execute("INSERT INTO tblEventLog (Event_ID, Event) VALUES (?, ?)",
                  {Variant(++id), Variant(t)});
  }
  // Numbering starts again so that the second loop meets each text under the key the first loop
  // gave it.
  id = 0;
  for (const std::string& t : texts) {
    ++id;
    EXPECT_EQ(
        db().QueryText("SELECT Event FROM tblEventLog WHERE Event_ID = " + std::to_string(id)), t)
        << "stored: " << t;
    Recordset rs;
    rs.Open("SELECT Event FROM tblEventLog WHERE Event_ID = ?", conn_, CursorType::kForwardOnly,
            LockType::kUnspecified, {Variant(id)});
    EXPECT_EQ(rs.Field("Event"), Variant(t)) << "read: " << t;
  }
  // After the loop id equals the number of texts, 8 on PostgreSQL and 9 on SQLite. The same count
  // in the table also shows that the text containing DROP TABLE was stored and not run.
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblEventLog"), id);
}

// Follows values through both directions of the conversion: a bound true is stored as -1, a bound
// date as the text form "2024-02-29 23:59:58", and reading must turn the stored form back into a
// Variant of the expected type. The leap day and the late hour would expose a shift of day or time
// zone.
TEST_P(StatementTest, DatesAndBooleansRoundTripInTheFilesConventions) {
  const DateTime leap = DateTime::FromParts(2024, 2, 29, 23, 59, 58);
  conn_.Execute(
      "INSERT INTO tblPortMain (Port_ID, Port_Email_Notify) VALUES (1, ?), (2, ?), (3, NULL)",
      {Variant(true), Variant(false)});
  EXPECT_EQ(Joined(db().QueryColumn("SELECT Port_Email_Notify FROM tblPortMain ORDER BY Port_ID")),
            "-1,0,");
  conn_.Execute("INSERT INTO tblPortStatus (Port_ID, Port_Fail_Date, Port_Avg) VALUES (1, ?, ?)",
                {Variant(leap), Variant(75.5)});
  EXPECT_EQ(db().QueryText("SELECT Port_Fail_Date FROM tblPortStatus"), "2024-02-29 23:59:58");
  // What a reader gets differs from what was bound: a true comes back as the integer -1, not as a
  // boolean. WhenFailed checks that a date column is still recognized under an alias, and
  // Port_Cur, which the insert leaves out, must show its default 0 instead of Null.
  struct Case {
    const char* sql;
    const char* field;
    Variant read;
  } cases[] = {
      {"SELECT Port_Email_Notify FROM tblPortMain WHERE Port_ID = 1", "Port_Email_Notify",
       Variant(int32_t{-1})},
      {"SELECT Port_Email_Notify FROM tblPortMain WHERE Port_ID = 3", "Port_Email_Notify",
       Variant::MakeNull()},
      {"SELECT Port_Fail_Date AS WhenFailed FROM tblPortStatus", "WhenFailed", Variant(leap)},
      {"SELECT Port_Rec_Date FROM tblPortStatus", "Port_Rec_Date", Variant::MakeNull()},
      {"SELECT Port_Avg FROM tblPortStatus", "Port_Avg", Variant(75.5)},
      {"SELECT Port_Cur FROM tblPortStatus", "Port_Cur", Variant(int32_t{0})},
      {"SELECT count(*) AS n FROM tblPortMain WHERE Port_Email_Notify <> 0", "n",
       Variant(int32_t{1})},
  };
  for (const Case& c : cases) {
    Recordset rs;
    rs.Open(c.sql, conn_);
    EXPECT_EQ(rs.Field(c.field), c.read) << c.sql;
  }
  // A date compares as a date when it is bound.
  int32_t n = 0;
  // The bound limit is 23:59:57, one second before the stored 23:59:58, so nothing may match. The
  // next delete binds the stored instant itself and must match through the equal part of <=.
  conn_.Execute("DELETE FROM tblPortStatus WHERE Port_Fail_Date <= ?",
                {Variant(leap.AddSeconds(-1))}, &n);
  EXPECT_EQ(n, 0);
  conn_.Execute("DELETE FROM tblPortStatus WHERE Port_Fail_Date <= ?", {Variant(leap)}, &n);
  EXPECT_EQ(n, 1);
}

TEST_P(StatementTest, ExecuteCountsTheRowsItChanged) {
  db().Exec("INSERT INTO tblEventLog (Event_ID) VALUES (1), (2), (3)");
  // The cases share one table and depend on their order. Starting from keys 1, 2 and 3, the first
  // delete leaves 3, the insert adds 7, and the last delete therefore counts 2. The SELECT stands
  // directly after a statement that changed a row, so a count carried over from it would show as
  // 1.
  struct Case {
    const char* sql;
    int32_t affected;
  } cases[] = {
      {"DELETE FROM tblEventLog WHERE Event_ID <= 2", 2},
      {"UPDATE tblEventLog SET Event = 'x' WHERE Event_ID = 99", 0},
      {"INSERT INTO tblEventLog (Event_ID) VALUES (7)", 1},
      {"SELECT * FROM tblEventLog", 0},  // changes nothing, whatever came before
      {"DELETE FROM tblEventLog", 2},
  };
  for (const Case& c : cases) {
    // A start value that no statement could report: if Execute left the variable untouched, the
    // check would see -5 instead of taking a stale 0 for a result.
    int32_t affected = -5;
    conn_.Execute(c.sql, {}, &affected);
    EXPECT_EQ(affected, c.affected) << c.sql;
  }
}

TEST_P(StatementTest, ExecuteRunsExactlyOneStatement) {
  db().Exec(
      "INSERT INTO tblGroup (Group_ID) VALUES (1); INSERT INTO tblEventLog (Event_ID) VALUES (1)");
  // A null reason means that the statement must succeed. Refusals raised by the layer itself read
  // alike on both engines; for errors found by the engine the expected reason is that engine's own
  // wording. The two successful updates come last, so they run on a connection that has just
  // refused several statements.
  struct Case {
    const char* sql;
    std::vector<Variant> params;
    const char* sqlite_reason;  // nullptr: runs
    const char* pg_reason;
  } cases[] = {
      {"DELETE FROM tblEventLog; DELETE FROM tblGroup",
       {},
       "only one statement can be run at a time",
       "only one statement can be run at a time"},
      {"UPDATE tblGroup SET Group_Label = ? WHERE Group_ID = 1",
       {},
       "0 values given for 1 parameters",
       "0 values given for 1 parameters"},
      {"DELETEE FROM tblGroup",
       {},
       "near \"DELETEE\": syntax error",
       "syntax error at or near \"DELETEE\""},
      {"DELETE FROM tblNothing",
       {},
       "no such table: tblNothing",
       "relation \"tblnothing\" does not exist"},
      {"  ", {}, "no statement to run", "no statement to run"},
      {"UPDATE tblGroup SET Group_Label = 'a' WHERE Group_ID = 1;  -- the label\n",
       {},
       nullptr,
       nullptr},
      {"UPDATE tblGroup SET Group_Label = ? WHERE Group_ID = 1",
       {Variant("x; DELETE FROM tblGroup")},
       nullptr,
       nullptr},
  };
  for (const Case& c : cases) {
    const char* reason = pg() ? c.pg_reason : c.sqlite_reason;
    const auto e = ErrorOf([&] { conn_.Execute(c.sql, c.params); });
    if (reason == nullptr) {
      // The message after << is evaluated only when the check fails, so e is dereferenced here
      // only if it holds an error.
      EXPECT_FALSE(e.has_value()) << c.sql << ": " << e->description();
      EXPECT_EQ(conn_.Errors().Count(), 0) << c.sql << ": each call clears the errors";
      continue;
    }
    ASSERT_TRUE(e.has_value()) << c.sql;
    EXPECT_EQ(e->number(), kErrDatabase) << c.sql;
    EXPECT_EQ(e->description(), Described("execute", reason)) << c.sql;
    EXPECT_EQ(conn_.Errors().Count(), 1) << c.sql;
    EXPECT_EQ(conn_.Errors().Item(0).description, e->description()) << c.sql;
  }
  // The refused pair of deletes must not have run its first half either, so the event row is still
  // there. The label is the bound text from the last case, stored as data although it reads like
  // SQL.
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblEventLog"), 1);
  EXPECT_EQ(db().QueryText("SELECT Group_Label FROM tblGroup"), "x; DELETE FROM tblGroup");
}

// SQLite sorts Null below every value; the layer keeps that order on PostgreSQL, and names
// sort without regard to letter case on both.
TEST_P(StatementTest, OrderIsTheSameOnBothEngines) {
  db().Exec(
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES "
      "(1, 3, 'beta'), (2, NULL, 'Alpha'), (3, 1, NULL), (4, 2, 'Gamma'), (5, 2, 'delta');"
      "INSERT INTO tblSMTPServers (SMTP_ID, SMTPServer_Name, SMTP_Status) VALUES "
      "(1, 'mx2.example', -1), (2, 'MX1.example', -1), (3, NULL, -1)");
  // Each expected list is worked out from the seeds above. By name, Null comes first, then Alpha,
  // beta, delta, Gamma, which gives 3,2,1,5,4; a plain byte order would put Gamma before beta. By
  // group, the Null of device 2 precedes 1, 2, 2 and 3, with Device_ID deciding between devices 4
  // and 5. The last case shows that equality ignores letter case as well.
  struct Case {
    const char* sql;
    const char* field;
    const char* order;
  } cases[] = {
      {"SELECT Device_ID FROM tblDevices ORDER BY Device_Name", "Device_ID", "3,2,1,5,4"},
      {"SELECT Device_ID FROM tblDevices ORDER BY Device_Name DESC", "Device_ID", "4,5,1,2,3"},
      {"SELECT Device_ID FROM tblDevices ORDER BY tblDevices.Group_ID, Device_ID", "Device_ID",
       "2,3,4,5,1"},
      {"SELECT SMTP_ID FROM tblSMTPServers WHERE SMTP_Status <> 0 ORDER BY SMTPServer_Name",
       "SMTP_ID", "3,2,1"},
      {"SELECT Device_ID FROM tblDevices WHERE Device_Name = 'GAMMA'", "Device_ID", "4"},
  };
  for (const Case& c : cases) {
    Recordset rs;
    rs.Open(c.sql, conn_);
    std::vector<std::string> ids;
    // The guard stops after ten rows, so a set that failed to reach its end produces a wrong list
    // rather than an endless loop.
    for (int guard = 0; !rs.Eof() && guard < 10; ++guard, rs.MoveNext()) {
      ids.push_back(rs.Field(c.field).ToText());
    }
    EXPECT_EQ(Joined(ids), c.order) << c.sql;
  }
}

// ---- The statement cache ---------------------------------------------------------------

int64_t Prepared(const Connection& conn) { return conn.backend().StatementsPrepared(); }

// One round of what a check does per result: a bound insert, a read, and a held-row update.
void OneRound(Connection& conn, int32_t i) {
  // The count read below must equal i, so rounds have to be run with i rising by one from 1, on a
  // table that holds no result for port 7 beforehand.
  conn.Execute("INSERT INTO tblPortResults (Port_ID, Port_RTT) VALUES (?, ?)",
               {Variant(int32_t{7}), Variant(i)});
  Recordset read;
  read.Open("SELECT count(*) AS n FROM tblPortResults WHERE Port_ID = ?", conn,
            CursorType::kForwardOnly, LockType::kUnspecified, {Variant(int32_t{7})});
  EXPECT_EQ(read.Field("N").ToLong(), i);
  // The read is closed before the same connection goes on to hold and update the status row.
  read.Close();
  IncrementHeldRow(conn, 7);
}

// Proves reuse through the backend's own counter: after a warm-up, repeating the same statement
// texts with other bound values must not raise the number of statements prepared.
TEST_P(StatementTest, AStatementRunAgainIsNotPreparedAgain) {
  db().Exec("INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (7, 1)");
  for (int32_t i = 1; i <= 3; ++i) OneRound(conn_, i);
  // The baseline is taken after three rounds, when the texts of a round have been seen. The second
  // loop continues at 4 because OneRound compares i with the rows inserted so far.
  const int64_t warm = Prepared(conn_);
  for (int32_t i = 4; i <= 100; ++i) OneRound(conn_, i);
  EXPECT_EQ(Prepared(conn_), warm) << "97 more rounds prepared nothing";
  // An unchanged counter alone would also fit rounds that did nothing. A success count of 100 and
  // 100 result rows show that the statements really ran.
  EXPECT_EQ(db().QueryInt("SELECT Port_Success FROM tblPortStatus WHERE Port_ID = 7"), 100);
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblPortResults"), 100);
}

// The number is written into the SQL instead of being bound, which makes 300 different texts, none
// of which can reuse another's statement. The bound is checked inside the loop, while the current
// set is still open, so it has to hold at every step and not just at the end.
TEST_P(StatementTest, TextsRunOnceAreBoundedAndTheCacheGoesWithTheConnection) {
  for (int i = 0; i < 300; ++i) {
    Recordset rs;
    rs.Open("SELECT " + std::to_string(i) + " AS n", conn_);
    ASSERT_EQ(rs.Field("n").ToLong(), i);
    ASSERT_LE(conn_.backend().StatementsKept(), database_internal::kStatementCacheCapacity);
  }
  // The statements evicted were released, and the ones kept still run.
  Recordset again;
  again.Open("SELECT 299 AS n", conn_);
  EXPECT_EQ(again.Field("n").ToLong(), 299);
  again.Close();
  // Statements belong to the connection that prepared them, so closing has to drop them. The same
  // text must then work on the reopened connection, which would fail if a statement of the old one
  // were still handed out.
  conn_.Close();
  conn_.Open(db().ConnectionString());
  EXPECT_LT(conn_.backend().StatementsKept(), 8u) << "a new connection starts with no statements";
  Recordset rs;
  rs.Open("SELECT 299 AS n", conn_);
  EXPECT_EQ(rs.Field("n").ToLong(), 299);
}

// Runs one SQL text again and again, so a cached statement passes through failure and success in
// turn. State left by a failed run, such as a pending error or old bound values, would show in the
// run that follows it.
TEST_P(StatementTest, AStatementThatFailedRunsCleanNextTime) {
  const std::string insert = "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (?, ?)";
  conn_.Execute(insert, {Variant(int32_t{1}), Variant("first")});
  // The failures come from two different stages: the taken key is refused by the engine during the
  // run, the missing value before it, when the values are counted. The Null label follows both,
  // and would show an earlier text if old values stayed bound.
  struct Case {
    const char* name;
    std::vector<Variant> params;
    bool fails;
  } cases[] = {
      {"key taken", {Variant(int32_t{1}), Variant("again")}, true},
      {"next key", {Variant(int32_t{2}), Variant("second")}, false},
      {"too few values", {Variant(int32_t{3})}, true},
      {"a Null label", {Variant(int32_t{4}), Variant::MakeNull()}, false},
  };
  for (const Case& c : cases) {
    const auto e = ErrorOf([&] { conn_.Execute(insert, c.params); });
    EXPECT_EQ(e.has_value(), c.fails) << c.name;
  }
  // Joining a Null with || gives Null, so coalesce is needed to make the missing label visible as
  // "null". Key 3 is absent because its run was refused.
  EXPECT_EQ(Joined(db().QueryColumn(
                "SELECT Group_ID || '=' || coalesce(Group_Label, 'null') FROM tblGroup ORDER BY "
                "Group_ID")),
            "1=first,2=second,4=null");
}

// Reads with the same SQL text before and after another connection alters the table. SELECT * was
// expanded when the statement was first prepared, so reusing it unchanged would go on returning
// the old columns.
TEST_P(StatementTest, AColumnAddedByAnotherConnectionIsSeen) {
  db().Exec("INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Core')");
  const std::string sql = "SELECT * FROM tblGroup WHERE Group_ID = ?";
  {
    // This set lives in a block of its own so that it is gone before the ALTER TABLE below; an
    // open read could hold the table against the change.
    Recordset rs;
    rs.Open(sql, conn_, CursorType::kForwardOnly, LockType::kUnspecified, {Variant(int32_t{1})});
    EXPECT_EQ(ErrorOf([&] { rs.Field("Group_Site"); })->number(), 3265);
  }
  db().Exec(
      "ALTER TABLE tblGroup ADD COLUMN Group_Site TEXT; UPDATE tblGroup SET Group_Site = 'north'");
  Recordset rs;
  rs.Open(sql, conn_, CursorType::kForwardOnly, LockType::kUnspecified, {Variant(int32_t{1})});
  EXPECT_EQ(rs.Field("Group_Site"), Variant("north"));
  EXPECT_EQ(rs.Field("Group_Label"), Variant("Core"));
}

// The same for the statements of an updating read inside a transaction, as the monitor's
// status update runs them in its batches: the read, and the write of the row it read.
TEST_P(StatementTest, AColumnAddedByAnotherConnectionIsSeenByAnUpdatingReadInATransaction) {
  db().Exec("INSERT INTO tblGroup (Group_ID, Group_Label, Group_Icon) VALUES (1, 'Core', 14)");
  const std::string sql = "SELECT * FROM tblGroup WHERE Group_ID = ?";
  // One unit as a batch would run it: begin, read and hold the row, write it, commit. HasField
  // lets the same code serve the table with and without the added column, so what is written
  // follows the columns the read really returned.
  const auto update = [&](int32_t icon) {
    conn_.BeginTrans();
    Recordset rs;
    rs.Open(sql, conn_, CursorType::kStatic, LockType::kPessimistic, {Variant(int32_t{1})});
    rs.SetField("Group_Icon", Variant(icon));
    if (rs.HasField("Group_Site")) rs.SetField("Group_Site", Variant("south"));
    rs.Update();
    // The set has to be closed first, since CommitTrans refuses while an updating result set is
    // open.
    rs.Close();
    conn_.CommitTrans();
  };
  // The first call leaves the read and the write prepared for the table as it was. The second must
  // pick up the added column and write "south", and the third, after the column is dropped, must
  // neither read nor write it.
  update(15);
  db().Exec("ALTER TABLE tblGroup ADD COLUMN Group_Site TEXT");
  update(16);
  EXPECT_EQ(db().QueryText("SELECT Group_Icon || ' ' || Group_Site FROM tblGroup"), "16 south");
  db().Exec("ALTER TABLE tblGroup DROP COLUMN Group_Site");
  update(14);
  EXPECT_EQ(db().QueryInt("SELECT Group_Icon FROM tblGroup"), 14);
}

TEST_P(StatementTest, HasColumnLooksUpTheTablesColumnsInAnyLetterCase) {
  // An unknown table is answered with false, not with an error. The last name contains a quote and
  // a second statement, and must be treated as a plain name that matches no column.
  struct Case {
    const char* table;
    const char* column;
    bool has;
  } cases[] = {
      {"tblSMTPServers", "SMTPServer_Security", true},
      {"TBLSMTPSERVERS", "smtpserver_security", true},
      {"tblSMTPServers", "No_Such_Column", false},
      {"tblNoSuchTable", "SMTP_Status", false},
      {"tblSMTPServers", "SMTP_Status'; DROP TABLE tblGroup; --", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conn_.HasColumn(c.table, c.column), c.has) << c.table << "." << c.column;
  }
  // The same column was reported as present a moment ago, so an answer remembered from that call
  // would be wrong here.
  db().Exec("ALTER TABLE tblSMTPServers DROP COLUMN SMTPServer_Security");
  EXPECT_FALSE(conn_.HasColumn("tblSMTPServers", "SMTPServer_Security"))
      << "a database made before the column was added";
  // The query can succeed only if tblGroup still exists, so it also shows that the DROP TABLE
  // inside the column name was not run.
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblGroup"), 0);
}

TEST_P(StatementTest, WholeRealsBindIntoIntegerColumns) {
  // A 64-bit key travels in a real; its shortest text form would be "1e+06".
  for (double id : {1e6, 3e9, 12345678901.0}) {
    // The second and third keys lie above 2147483647, the largest 32-bit integer, yet a double
    // holds them exactly. The insert and the WHERE below bind the same real, so a value rounded or
    // stored in another form would leave the set at Eof.
    conn_.Execute("INSERT INTO tblEventLog (Event_ID, Event) VALUES (?, 'x')", {Variant(id)});
    Recordset rs;
    rs.Open("SELECT Event_ID FROM tblEventLog WHERE Event_ID = ?", conn_, CursorType::kForwardOnly,
            LockType::kReadOnly, {Variant(id)});
    ASSERT_FALSE(rs.Eof()) << id;
    EXPECT_EQ(rs.Field(int32_t{0}).ToDouble(), id);
  }
  // The opposite case: a real with a fraction must not be turned into an integer by the same
  // treatment. The result is compared as a number, so its text form does not matter.
  conn_.Execute("INSERT INTO tblPortStatus (Port_ID, Port_Avg) VALUES (1, ?)", {Variant(75.5)});
  EXPECT_EQ(std::stod(db().QueryText("SELECT Port_Avg FROM tblPortStatus")), 75.5);
}

// Checks the refusal from both sides: the reading connection must raise an error for each write,
// and db() must find the table exactly as it was seeded.
TEST_P(StatementTest, AReadOnlyModeRefusesEveryWrite) {
  db().Exec("INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Core')");
  Connection reader;
  reader.Open(db().ConnectionString(1));
  Recordset rs;
  rs.Open("SELECT Group_Label FROM tblGroup", reader);
  EXPECT_EQ(rs.Field("Group_Label"), Variant("Core"));
  rs.Close();
  const char* writes[] = {
      "INSERT INTO tblGroup (Group_Label) VALUES ('new')",
      "UPDATE tblGroup SET Group_Label = 'changed'",
      "DELETE FROM tblGroup",
  };
  for (const char* sql : writes) {
    EXPECT_TRUE(ErrorOf([&] { reader.Execute(sql); }).has_value()) << sql;
    EXPECT_EQ(reader.Errors().Count(), 1) << sql;
  }
  // Begin and insert share one call because either may be the point of refusal; what counts is
  // that the write does not get through.
  EXPECT_TRUE(ErrorOf([&] {
                reader.BeginTrans(TransactionKind::kWrite);
                reader.Execute("INSERT INTO tblGroup (Group_Label) VALUES ('in a transaction')");
              }).has_value());
  // Whether a transaction is open depends on which of the two calls failed, and RollbackTrans
  // without one raises an error of its own.
  if (reader.InTransaction()) reader.RollbackTrans();
  EXPECT_EQ(db().QueryText("SELECT Group_Label FROM tblGroup"), "Core");
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblGroup"), 1);
}

TEST_P(StatementTest, ThePageCacheIsBoundedWhereTheEngineKeepsOne) {
  conn_.LimitPageCache(512);
  if (!pg()) {
    Recordset rs;
    rs.Open("PRAGMA cache_size", conn_);
    // SQLite reads a negative cache_size as an amount in KiB and a positive one as a number of
    // pages, so a limit of 512 has to appear as -512.
    EXPECT_EQ(rs.Field(int32_t{0}).ToLong(), -512);
  }
  // Zero is refused on both engines, even where there is no page cache to limit. The insert after
  // it shows that the refusal leaves the connection usable.
  EXPECT_TRUE(ErrorOf([&] { conn_.LimitPageCache(0); }).has_value());
  conn_.Execute("INSERT INTO tblGroup (Group_Label) VALUES ('still usable')");
}

// ---- Reading result sets ---------------------------------------------------------------

using RecordsetTest = StatementTest;
// The alias reuses the fixture under another suite name. GoogleTest instantiates parameterized
// tests by suite name, so the new name needs a line of its own or its tests would not run.
WC_ON_BOTH_ENGINES(RecordsetTest);

TEST_P(RecordsetTest, ReadsRowsInOrderThenEof) {
  // The rows go in as 3, 1, 2, so "abc" can come only from the ORDER BY and not from the order of
  // insertion.
  db().Exec("INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (3, 'c'), (1, 'a'), (2, 'b')");
  Recordset rs;
  rs.Open("SELECT Group_ID, Group_Label FROM tblGroup ORDER BY Group_ID", conn_);
  std::string labels;
  for (int guard = 0; !rs.Eof() && guard < 10; ++guard) {
    labels += rs.Field("Group_Label").ToText();
    rs.MoveNext();
  }
  EXPECT_EQ(labels, "abc");
  EXPECT_EQ(ErrorOf([&] { rs.Field("Group_ID"); })->description(), kNoCurrentRecord);
  // Moving on from Eof is an error, not a silent no-op, whereas the second Close at the end does
  // nothing.
  EXPECT_EQ(ErrorOf([&] { rs.MoveNext(); })->number(), 3021);
  rs.Close();
  EXPECT_FALSE(rs.IsOpen());
  rs.Close();
}

TEST_P(RecordsetTest, NoMatchingRowIsEofAtOnce) {
  // Reading and updating sets are both tried, since an updating set also has to cope with having
  // no row to hold. Port_Mode is a column of the table, so the error must be the missing record
  // (3021) and not an unknown item (3265).
  for (LockType lock : {LockType::kUnspecified, LockType::kReadOnly, LockType::kPessimistic}) {
    Recordset rs;
    rs.Open("SELECT * FROM tblPortStatus WHERE Port_ID = 5", conn_, CursorType::kStatic, lock);
    EXPECT_TRUE(rs.Eof());
    const auto e = ErrorOf([&] { rs.Field("Port_Mode"); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->number(), 3021);
    rs.Close();
  }
}

TEST_P(RecordsetTest, FieldFindsNamesAndAliasesInAnyLetterCase) {
  db().Exec(
      "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (4, 'Core');"
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (9, 4, 'router')");
  Recordset rs;
  rs.Open(
      "SELECT tblGroup.Group_ID AS GroupID, Group_Label, d.Device_ID, d.Device_Name "
      "FROM tblGroup INNER JOIN tblDevices d ON tblGroup.Group_ID = d.Group_ID",
      conn_);
  // The qualified name uses the table's real name although the query calls it d. The qualifier is
  // compared too: tblGroup.Device_Name is among the unknown names below, because that column comes
  // from tblDevices.
  struct Case {
    const char* name;
    Variant value;
  } cases[] = {
      {"GroupID", Variant(int32_t{4})},
      {"groupid", Variant(int32_t{4})},
      {"GROUP_LABEL", Variant("Core")},
      {"device_id", Variant(int32_t{9})},
      {"tblDevices.Device_Name", Variant("router")},
  };
  for (const Case& c : cases) EXPECT_EQ(rs.Field(c.name), c.value) << c.name;
  // Group_Icon is a column of tblGroup but was not selected, so the lookup must go by the columns
  // of the result and not by those of the table.
  for (const char* unknown : {"Group_Icon", "GroupID2", "", "tblGroup.Device_Name"}) {
    const auto e = ErrorOf([&] { rs.Field(unknown); });
    ASSERT_TRUE(e.has_value()) << unknown;
    EXPECT_EQ(e->number(), 3265) << unknown;
    EXPECT_EQ(e->description(), kItemNotFound) << unknown;
  }
  ASSERT_EQ(rs.FieldCount(), 4);
  EXPECT_EQ(rs.Field(int32_t{0}), Variant(int32_t{4}));
  EXPECT_EQ(rs.Field(int32_t{3}), Variant("router"));
  // Ordinals count from 0, so with four columns 0 to 3 are valid, and -1 and 4 are the nearest
  // values outside.
  for (int32_t outside : {-1, 4}) {
    const auto e = ErrorOf([&] { rs.Field(outside); });
    ASSERT_TRUE(e.has_value()) << outside;
    EXPECT_EQ(e->number(), 3265) << outside;
  }
}

TEST_P(RecordsetTest, ReadingSetsRefuseWrites) {
  db().Exec("INSERT INTO tblGroup (Group_ID) VALUES (1)");
  Recordset rs;
  rs.Open("SELECT Group_Icon FROM tblGroup", conn_, CursorType::kForwardOnly, LockType::kReadOnly);
  // SetField must refuse by itself with 3251 (kErrNotUpdatable); otherwise a caller could go on
  // editing a value that no Update will store.
  EXPECT_EQ(ErrorOf([&] { rs.SetField("Group_Icon", Variant(int32_t{16})); })->number(), 3251);
  EXPECT_EQ(ErrorOf([&] { rs.Update(); })->number(), 3251);
}

// ---- Updating result sets --------------------------------------------------------------

class PessimisticTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    // Two status rows of one port: the first one returned is the one updated. Port_Min only
    // tells the rows apart.
    db().Exec(
        "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Success, Port_Status, Port_Min) "
        "VALUES (7, 1, 0, 'Failed', 1), (7, 1, 0, 'Failed', 2), (8, 1, 0, 'Failed', 3)");
    conn_.Open(db().ConnectionString());
  }
  // Opens the rows of a port for update. The seeded rows pass the Port_Icon filter because new
  // rows start with icon 5, and the ORDER BY makes it certain which of port 7's two rows is the
  // current one.
  void OpenRow(Recordset& rs, int port = 7) {
    rs.Open("SELECT * FROM tblPortStatus WHERE Port_ID = " + std::to_string(port) +
                " AND Port_Icon <> 13 ORDER BY Port_Min",
            conn_, CursorType::kStatic, LockType::kPessimistic);
  }
  // Lists the success counts in the order of Port_Min: the two rows of port 7, then port 8. An
  // update of the first row alone therefore reads "1,0,0".
  std::string Successes() const {
    return Joined(db().QueryColumn("SELECT Port_Success FROM tblPortStatus ORDER BY Port_Min"));
  }

  Connection conn_;
};
WC_ON_BOTH_ENGINES(PessimisticTest);

TEST_P(PessimisticTest, UpdateStoresTheWrittenColumnsOfTheCurrentRow) {
  const DateTime when = DateTime::FromParts(2024, 5, 1, 8, 30, 0);
  Recordset rs;
  OpenRow(rs);
  ASSERT_FALSE(rs.Eof());
  rs.SetField("port_success", Variant(rs.Field("Port_Success").ToLong() + 1));
  rs.SetField("Port_Fail_Date", Variant(when));
  rs.SetField("Port_Avg", Variant(75.5));
  // The new value must be visible through the set before Update has sent anything to the database.
  EXPECT_EQ(rs.Field("Port_Success"), Variant(int32_t{1})) << "a written value reads back";
  rs.Update();
  // A second Update of the same row finds it again (PostgreSQL moved it on the first).
  rs.SetField("Port_Failure", Variant(int32_t{2}));
  rs.Update();
  rs.Close();
  // Both rows of port 7 match the query, but just the first was current. "1,1,0" would mean that
  // the update went by the WHERE clause instead of by the row.
  EXPECT_EQ(Successes(), "1,0,0");
  // Port_Status was read but not written and must keep "Failed"; the other three values come from
  // the two separate updates, so the second did not undo the first.
  EXPECT_EQ(db().QueryText("SELECT Port_Fail_Date || '|' || Port_Avg || '|' || Port_Status || '|' "
                           "|| Port_Failure FROM tblPortStatus WHERE Port_Min = 1"),
            "2024-05-01 08:30:00|75.5|Failed|2");
}

TEST_P(PessimisticTest, WrittenButNotUpdatedValuesAreDiscarded) {
  {
    Recordset rs;
    OpenRow(rs);
    rs.SetField("Port_Success", Variant(int32_t{5}));
    // A history row inserted while the row is held is a statement of its own and stays.
    conn_.Execute("INSERT INTO tblPortResults (Port_ID, Port_RTT) VALUES (7, -1)");
  }  // destroyed without Update, as an error path leaves it
  // The 5 was set but not confirmed by Update, and destroying the set must drop it without
  // dropping the result row that Execute inserted meanwhile.
  EXPECT_EQ(Successes(), "0,0,0");
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblPortResults"), 1);
  Recordset again;
  OpenRow(again);  // the row is free again
  again.Close();
}

TEST_P(PessimisticTest, MovingOnStoresTheEditedRow) {
  Recordset rs;
  // The query returns no key column, so the layer has to identify the row to write by other means
  // than the selected fields.
  rs.Open("SELECT Port_Success FROM tblPortStatus WHERE Port_ID = 7 ORDER BY Port_Min", conn_,
          CursorType::kStatic, LockType::kPessimistic);
  rs.SetField("Port_Success", Variant(int32_t{4}));
  // Leaving an edited row stores it without a call to Update, so the 4 reaches the first row here.
  // The second row is stored by Update itself, and the MoveNext after that has nothing pending and
  // just reaches Eof.
  rs.MoveNext();
  rs.SetField("Port_Success", Variant(int32_t{6}));
  rs.Update();
  rs.MoveNext();
  EXPECT_TRUE(rs.Eof());
  rs.Close();
  EXPECT_EQ(Successes(), "4,6,0");
}

TEST_P(PessimisticTest, RefusesWhatIsNotOneTable) {
  db().Exec("INSERT INTO tblDevices (Device_ID, Device_Name) VALUES (1, 'a')");
  struct Case {
    const char* sql;
    const char* reason;
  } cases[] = {
      {"SELECT tblPortStatus.Port_Mode, tblDevices.Device_Name FROM tblPortStatus INNER JOIN "
       "tblDevices ON tblPortStatus.Device_ID = tblDevices.Device_ID",
       "an updating result set reads one table"},
      {"SELECT 1 AS one", "an updating result set needs columns of a table"},
      {"DELETE FROM tblPortStatus", "an updating result set needs a SELECT statement"},
  };
  // A refusal during Open must take back whatever Open had begun: the set stays closed and the
  // connection holds no transaction.
  for (const Case& c : cases) {
    Recordset rs;
    const auto e =
        ErrorOf([&] { rs.Open(c.sql, conn_, CursorType::kStatic, LockType::kPessimistic); });
    ASSERT_TRUE(e.has_value()) << c.sql;
    EXPECT_EQ(e->description(), Described("query", c.reason)) << c.sql;
    EXPECT_FALSE(rs.IsOpen());
    EXPECT_FALSE(conn_.InTransaction());
  }
  // Three rows show that the DELETE was recognized before it ran; refusing it afterwards would be
  // too late.
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblPortStatus"), 3);
  // No lock left behind: another connection writes the rows at once.
  db().Exec("UPDATE tblPortStatus SET Port_Mode = 1");
  conn_.Execute("UPDATE tblPortStatus SET Port_Mode = 2 WHERE Port_ID = 8");
}

TEST_P(PessimisticTest, SetFieldRefusesWhatIsNoColumnOfTheTable) {
  Recordset rs;
  // Next is computed, so it can be read but has no column to store it in. The refusal concerns
  // that field alone: the set stays open, and the edit of Port_Success after it is still stored.
  rs.Open("SELECT Port_Success, Port_Success + 1 AS Next FROM tblPortStatus WHERE Port_ID = 8",
          conn_, CursorType::kStatic, LockType::kPessimistic);
  const auto e = ErrorOf([&] { rs.SetField("Next", Variant(int32_t{3})); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->description(), Described("update", "\"Next\" is not a column of the table"));
  rs.SetField("Port_Success", Variant(int32_t{3}));
  rs.Update();
  rs.Close();
  EXPECT_EQ(Successes(), "0,0,3");
}

TEST_P(PessimisticTest, ClosingTheConnectionEndsItsSets) {
  Recordset rs;
  OpenRow(rs, 8);
  rs.SetField("Port_Success", Variant(int32_t{3}));
  rs.Update();
  // The set is still open here. Closing the connection ends it, and the value already passed to
  // Update is kept; port 8 is the last row in the list, hence "0,0,3".
  conn_.Close();
  EXPECT_FALSE(rs.IsOpen());
  EXPECT_EQ(Successes(), "0,0,3");
}

// ---- Transactions ----------------------------------------------------------------------

class TransactionTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    db().Exec(
        "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Success) VALUES (1, 1, 0), (2, 1, 0);"
        "INSERT INTO tblGroup (Group_ID) VALUES (1)");
    conn_.Open(db().ConnectionString());
  }
  // Adds one to the port's success count through an updating set on conn_, so each call also opens
  // and ends such a set, inside or outside a transaction.
  void Increment(int32_t port) { IncrementHeldRow(conn_, port); }
  // As another connection sees them.
  std::string Successes() const {
    return Joined(db().QueryColumn("SELECT Port_Success FROM tblPortStatus ORDER BY Port_ID"));
  }

  Connection conn_;
};
WC_ON_BOTH_ENGINES(TransactionTest);

TEST_P(TransactionTest, RowsWrittenInsideAreSeenByOthersOnlyAfterTheCommit) {
  // The return value is the nesting level, as in ADO. It can be no more than 1 here, since a
  // second begin is refused.
  EXPECT_EQ(conn_.BeginTrans(), 1);
  EXPECT_TRUE(conn_.InTransaction());
  Increment(1);
  Increment(2);
  conn_.Execute("INSERT INTO tblPortResults (Port_ID, Port_RTT) VALUES (1, 5)");
  // The updating sets have already ended at this point. Inside a transaction that must not commit
  // their rows, as it does outside one.
  EXPECT_EQ(Successes(), "0,0") << "nothing is seen before the commit";
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblPortResults"), 0);
  conn_.CommitTrans();
  EXPECT_FALSE(conn_.InTransaction());
  EXPECT_EQ(Successes(), "1,1");
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblPortResults"), 1);

  conn_.BeginTrans();
  Increment(1);
  conn_.RollbackTrans();
  EXPECT_EQ(Successes(), "1,1") << "a rolled back transaction leaves nothing";
  Increment(1);  // an updating set outside a transaction commits on its own again
  EXPECT_EQ(Successes(), "2,1");
  conn_.BeginTrans();
  conn_.CommitTrans();  // an empty transaction
  EXPECT_FALSE(conn_.InTransaction());
}

TEST_P(TransactionTest, MisuseIsRefused) {
  // The order of the cases matters. The third one leaves its first transaction open when the
  // second begin is refused, and the fourth needs that transaction for its commit.
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* operation;
    const char* reason;
  } cases[] = {
      {"commit without a transaction", [&] { conn_.CommitTrans(); }, "commit",
       "no transaction is open"},
      {"rollback without a transaction", [&] { conn_.RollbackTrans(); }, "rollback",
       "no transaction is open"},
      {"a second begin",
       [&] {
         conn_.BeginTrans();
         conn_.BeginTrans();
       },
       "begin", "a transaction is already open"},
      {"commit under an open updating set",
       [&] {
         Recordset rs;
         rs.Open("SELECT * FROM tblPortStatus WHERE Port_ID = 1", conn_, CursorType::kStatic,
                 LockType::kPessimistic);
         // The refusal unwinds this function and destroys rs, which closes the updating set. That
         // is why the commit after the loop succeeds.
         conn_.CommitTrans();
       },
       "commit", "an updating result set is still open"},
  };
  for (const Case& c : cases) {
    const auto e = ErrorOf(c.call);
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(e->description(), Described(c.operation, c.reason)) << c.name;
    EXPECT_EQ(conn_.Errors().Count(), 1) << c.name;
  }
  conn_.CommitTrans();  // the transaction the cases left open is still usable
  EXPECT_FALSE(conn_.InTransaction());
}

// Mixes good statements with three kinds of failure inside one transaction: a duplicate key, a
// missing table met by an updating open, and a syntax error. PostgreSQL on its own rejects further
// statements after an error until a rollback, so the layer has to confine each failure for the
// work before and after it to survive.
TEST_P(TransactionTest, AFailingStatementInsideIsUndoneAlone) {
  conn_.BeginTrans();
  Increment(1);
  conn_.Execute("INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (2, 'kept')");
  EXPECT_TRUE(ErrorOf([&] {
                conn_.Execute("INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'dup')");
              }).has_value());
  EXPECT_TRUE(ErrorOf([&] {
                Recordset rs;
                rs.Open("SELECT * FROM tblNothing", conn_, CursorType::kStatic,
                        LockType::kPessimistic);
              }).has_value());
  EXPECT_TRUE(ErrorOf([&] { conn_.Execute("DELETEE FROM tblGroup"); }).has_value());
  Increment(2);
  conn_.CommitTrans();
  EXPECT_EQ(Successes(), "1,1");
  // The seeded group and the one labelled "kept" make two; the duplicate of key 1 left nothing.
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblGroup"), 2);
}

TEST_P(TransactionTest, AWriteTransactionWaitsForAnotherToEnd) {
  // The check-then-write of a form: the second one begins only after the first committed,
  // so it sees what the first wrote.
  conn_.BeginTrans(TransactionKind::kWrite);
  conn_.Execute("INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (2, 'first')");
  // Written by the second thread while this one may read it, hence atomic. second_saw needs no
  // such protection, because it is read only after join().
  std::atomic<bool> begun{false};
  std::string second_saw;
  std::thread second([&] {
    Connection other;
    other.Open(db().ConnectionString());
    other.BeginTrans(TransactionKind::kWrite);
    begun = true;
    Recordset rs;
    rs.Open("SELECT count(*) FROM tblGroup", other);
    second_saw = rs.Field(int32_t{0}).ToText();
    rs.Close();
    other.Execute("INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (3, 'second')");
    other.CommitTrans();
  });
  // Gives the second thread time to reach its begin. The pause has to stay below the busy
  // time-out, or that begin would raise an error, as the next test shows, instead of waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(begun) << "the second write transaction began while the first was open";
  conn_.CommitTrans();
  second.join();
  EXPECT_TRUE(begun);
  // One seeded group plus the one the first transaction wrote. A "1" would mean that the second
  // transaction counted before the first had committed.
  EXPECT_EQ(second_saw, "2");
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblGroup"), 3);
}

TEST_P(TransactionTest, AWriteTransactionThatCannotTakeItsLockFails) {
  // A form meeting another form's unit for longer than the busy time-out: the begin says
  // so, and nothing is left open on the second connection.
  conn_.BeginTrans(TransactionKind::kWrite);
  Connection other;
  other.Open(db().ConnectionString());
  // The call waits out the whole busy time-out before it fails, since the first transaction stays
  // open on this same thread.
  const auto e = ErrorOf([&] { other.BeginTrans(TransactionKind::kWrite); });
  ASSERT_TRUE(e.has_value()) << "began without the lock the first transaction holds";
  // Callers meet the same text on both engines, although the wording is SQLite's.
  EXPECT_EQ(e->description(), Described("begin", "database is locked"));
  EXPECT_FALSE(other.InTransaction());
  conn_.CommitTrans();
  // The connection whose begin failed must be able to begin again once the lock is free, so the
  // failed attempt may leave no half-open state behind.
  other.BeginTrans(TransactionKind::kWrite);
  other.Execute("INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (2, 'later')");
  other.CommitTrans();
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblGroup"), 2);
}

TEST_P(TransactionTest, AReadTransactionKeepsItsSnapshot) {
  auto groups = [&] {
    Recordset rs;
    rs.Open("SELECT count(*) FROM tblGroup", conn_);
    return rs.Field(int32_t{0}).ToLong();
  };
  conn_.BeginTrans(TransactionKind::kRead);
  // This read comes before the other session's insert so that the transaction has certainly
  // settled on the state with one group.
  EXPECT_EQ(groups(), 1);
  db().Exec("INSERT INTO tblGroup (Group_ID) VALUES (2)");  // committed by another session
  EXPECT_EQ(groups(), 1) << "the reads inside see one state of the database";
  // Checked on PostgreSQL alone, where the engine itself rejects a write in a read-only
  // transaction. The failed insert must not prevent the commit below.
  if (pg()) {
    const auto e = ErrorOf([&] { conn_.Execute("INSERT INTO tblGroup (Group_ID) VALUES (3)"); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->description(),
              Described("execute", "cannot execute INSERT in a read-only transaction"));
  }
  conn_.CommitTrans();
  // The same query now counts the second group, so the old count came from the snapshot and not
  // from a cached result.
  EXPECT_EQ(groups(), 2);
}

TEST_P(TransactionTest, ClosingTheConnectionCommitsWhatIsOpen) {
  conn_.BeginTrans();
  Increment(1);
  Recordset open_row;
  open_row.Open("SELECT * FROM tblPortStatus WHERE Port_ID = 2", conn_, CursorType::kStatic,
                LockType::kPessimistic);
  open_row.SetField("Port_Success", Variant(int32_t{9}));
  open_row.Update();
  // CommitTrans would refuse at this point because open_row is still open. Close has to end the
  // set and then keep both changes: the 1 from Increment and the 9 from the set.
  conn_.Close();
  EXPECT_FALSE(open_row.IsOpen());
  EXPECT_EQ(Successes(), "1,9");
}

TEST_P(TransactionTest, ABatchCommitsEveryMaxRowsAndWhenOpenTooLong) {
  ManualClock clock;
  auto seen = [&] { return db().QueryInt("SELECT count(*) FROM tblPortResults"); };
  // Allows three rows or 100 ms per batch, with time taken from the manual clock so that the test
  // need not wait.
  TransactionBatch batch(conn_, 3, &clock, 100);
  // Row k is inserted after the k-th Row(); `seen` is what another connection sees after it.
  struct Step {
    // Row 4 finds three rows in the batch and commits them first, so others see 3. Before row 5
    // the clock moves 150 ms, past the limit of 100, so row 4 is committed alone and 4 are seen.
    // Row 6 comes 10 ms later as the second row of its batch and commits nothing.
    int64_t advance_ms;
    int64_t seen;
  } steps[] = {
      {0, 0},   {0, 0}, {0, 0},  // rows 1-3: one batch
      {0, 3},                    // row 4 begins a new batch: 1-3 committed
      {150, 4},                  // row 5: the batch was open 150 ms
      {10, 4},
  };
  int32_t row = 0;
  for (const Step& s : steps) {
    clock.Advance(s.advance_ms);
    // Row() comes before the insert it announces: it decides whether to commit the rows so far and
    // makes sure that a transaction is open for the next one.
    batch.Row();
    EXPECT_TRUE(batch.IsOpen());
    conn_.Execute("INSERT INTO tblPortResults (Port_ID, Port_RTT) VALUES (?, 1)", {Variant(++row)});
    EXPECT_EQ(seen(), s.seen) << "after row " << row;
  }
  batch.Commit();
  EXPECT_FALSE(batch.IsOpen());
  EXPECT_FALSE(conn_.InTransaction());
  // The explicit commit adds rows 5 and 6, which were still pending.
  EXPECT_EQ(seen(), 6);
  {
    TransactionBatch left_open(conn_, 100);
    left_open.Row();
    conn_.Execute("INSERT INTO tblPortResults (Port_ID, Port_RTT) VALUES (7, 1)");
  }  // an error path leaves it so
  EXPECT_EQ(seen(), 7) << "a batch destroyed while open commits what it holds";
  TransactionBatch discarded(conn_, 100);
  discarded.Row();
  conn_.Execute("INSERT INTO tblPortResults (Port_ID, Port_RTT) VALUES (8, 1)");
  // Unlike destruction, Rollback drops the pending row, so the count stays at 7.
  discarded.Rollback();
  EXPECT_EQ(seen(), 7);
}

// ---- The schema ------------------------------------------------------------------------

using SchemaTest = StatementTest;
WC_ON_BOTH_ENGINES(SchemaTest);

TEST_P(SchemaTest, NewRowsAndKeysFollowTheFilesConventions) {
  db().Exec(
      "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (1, 1);"
      "INSERT INTO tblMailQueue (Queue_Type) VALUES ('Failed'), ('Recovered');"
      "DELETE FROM tblMailQueue WHERE Queue_ID = 2;"
      "INSERT INTO tblMailQueue (Queue_Type) VALUES ('Failed');"
      "INSERT INTO tblGroup (Group_Label) VALUES ('assigned a key');"
      "INSERT INTO tblDevices (Device_ID, Device_Name) VALUES (1, 'beta'), (2, 'Alpha'), (3, "
      "'Gamma')");
  // A status row the front end makes for a new port starts in the state a reset leaves.
  struct Case {
    // Column and value are compared as text, and a Null reads as an empty text. An empty value
    // here therefore does not tell Null from "", which matters for the two dates and is settled by
    // the count further down.
    const char* column;
    const char* value;
  } cases[] = {
      {"Port_Mode", "0"},      {"Port_Icon", "5"},
      {"Port_Icon_Flag", "0"}, {"Port_Status", "Not checked"},
      {"Port_Last_Error", ""}, {"Port_Success", "0"},
      {"Port_Failure", "0"},   {"Port_Cur", "0"},
      {"Port_Min", "0"},       {"Port_Max", "0"},
      {"Port_Fail_Date", ""},  {"Port_Rec_Date", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db().QueryText(std::string("SELECT ") + c.column + " FROM tblPortStatus"), c.value)
        << c.column;
  }
  // Compared as a number because a real zero may be written as "0" or "0.0", depending on the
  // engine.
  EXPECT_EQ(std::stod(db().QueryText("SELECT Port_Avg FROM tblPortStatus")), 0.0);
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblPortStatus WHERE Port_Fail_Date IS NULL AND "
                          "Port_Rec_Date IS NULL"),
            1);
  // The first two rows take the ids 1 and 2. Row 2 is deleted before the third insert, which must
  // get 3; taking the highest remaining id plus one would hand out 2 again.
  EXPECT_EQ(Joined(db().QueryColumn("SELECT Queue_ID FROM tblMailQueue ORDER BY Queue_ID")), "1,3")
      << "an id is never given twice, even after the newest row was deleted";
  EXPECT_EQ(Joined(db().QueryColumn("SELECT Queue_Icon FROM tblMailQueue")), "2,2");
  EXPECT_EQ(db().QueryText("SELECT Group_Icon FROM tblGroup"), "14");
  // The names went in as beta, Alpha, Gamma. Sorting by bytes would give Alpha, Gamma, beta, so
  // this order shows that the column itself compares without regard to letter case.
  EXPECT_EQ(Joined(db().QueryColumn("SELECT Device_Name FROM tblDevices ORDER BY Device_Name")),
            "Alpha,beta,Gamma");
  EXPECT_EQ(Joined(db().QueryColumn("SELECT Device_Icon || ':' || Device_Status FROM tblDevices")),
            "2:Not checked,2:Not checked,2:Not checked");
}

}  // namespace
}  // namespace platform
