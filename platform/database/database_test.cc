#include "platform/database/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "platform/base/clock.h"
#include "platform/database/backend.h"
#include "platform/database/statement_cache.h"
#include "tests/support/test_db.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using wctest::SqliteShell;
using wctest::TempDatabase;

std::optional<RunTimeError> ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const RunTimeError& e) {
    return e;
  }
  return std::nullopt;
}

#define REQUIRE_SHELL() \
  if (!SqliteShell::Available()) GTEST_SKIP() << "needs the sqlite3 shell (package sqlite3)"

constexpr const char* kItemNotFound =
    "Item cannot be found in the collection corresponding to the requested name or ordinal.";
constexpr const char* kNoCurrentRecord =
    "Either BOF or EOF is True, or the current record has been deleted. Requested operation "
    "requires a current record.";

TEST(ConnectionTest, OpenRefusesWhatIsNoUsableDatabase) {
  TempDatabase db;
  const std::string missing = db.dir() + "/missing.db";
  const std::string text = db.dir() + "/notes.txt";
  std::ofstream(text) << "Device list, not a database.\n";
  const std::string empty = db.dir() + "/empty.db";
  std::ofstream(empty).flush();
  struct Case {
    const char* name;
    std::string connection;
    std::string description;
  } cases[] = {
      {"missing file", "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + missing + ";Mode=3",
       "open " + missing + ": unable to open database file"},
      {"text file", "Data Source=" + text + ";Mode=3", "open " + text + ": file is not a database"},
      {"empty file", "Data Source=" + empty + ";Mode=12",
       "open " + empty + ": file is not a database"},
      {"folder", "Data Source=" + db.dir() + ";Mode=3",
       "open " + db.dir() + ": unable to open database file"},
      {"no data source", "Provider=Microsoft.Jet.OLEDB.4.0;Mode=3",
       "open: no Data Source in the connection string"},
      {"mode not a number", "Data Source=" + db.path() + ";Mode=share",
       "open " + db.path() + ": invalid Mode \"share\""},
  };
  for (const Case& c : cases) {
    Connection conn;
    const auto e = ErrorOf([&] { conn.Open(c.connection); });
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(e->number(), kErrDatabase) << c.name;
    EXPECT_EQ(e->description(), c.description) << c.name;
    ASSERT_EQ(conn.Errors().Count(), 1) << c.name;
    EXPECT_EQ(conn.Errors().Item(0).description, c.description) << c.name;
    EXPECT_FALSE(conn.IsOpen()) << c.name;
  }
  EXPECT_FALSE(fs::exists(missing)) << "opening must never create a file";
  EXPECT_EQ(fs::file_size(empty), 0u) << "a refused empty file must stay empty";
}

TEST(ConnectionTest, OpenReadsTheConnectionStringsForms) {
  TempDatabase db;
  const std::string spaced = db.dir() + "/Monitor Data/net; monitor.db";
  fs::create_directory(db.dir() + "/Monitor Data");
  fs::copy_file(db.path(), spaced);
  const std::string forms[] = {
      "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=\"" + spaced + "\";Mode=3",
      "mode = 3 ; DATA SOURCE = '" + spaced + "' ; provider=Microsoft.Jet.OLEDB.4.0",
      "Data Source=\"" + spaced + "\"",
  };
  for (const std::string& form : forms) {
    Connection conn;
    conn.Open(form);
    EXPECT_EQ(conn.path(), spaced) << form;
    conn.Execute("INSERT INTO tblGroup (Group_Label) VALUES ('x')");
  }
  Connection plain;
  plain.Open("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + db.path() + ";Mode=3");
  EXPECT_EQ(plain.path(), db.path());
}

std::string PragmaText(Connection& conn, const std::string& name) {
  Recordset rs;
  rs.Open("PRAGMA " + name, conn);
  return rs.Field(name).ToText();
}

TEST(ConnectionTest, ModesChooseJournalDurabilityAndLocking) {
  struct Case {
    int mode;
    const char* locking;
  } cases[] = {{3, "normal"}, {12, "exclusive"}};
  for (const Case& c : cases) {
    TempDatabase db;
    Connection conn;
    conn.Open(db.ConnectionString(c.mode));
    EXPECT_EQ(PragmaText(conn, "journal_mode"), "wal") << c.mode;
    EXPECT_EQ(PragmaText(conn, "synchronous"), "1") << c.mode << ": NORMAL";
    EXPECT_EQ(PragmaText(conn, "locking_mode"), c.locking) << c.mode;
    Recordset timeout;
    timeout.Open("PRAGMA busy_timeout", conn);
    EXPECT_EQ(timeout.Field("timeout").ToLong(), kBusyTimeoutMs) << c.mode;
    timeout.Close();
    conn.Execute("INSERT INTO tblGroup (Group_Label) VALUES ('in the journal first')");
    conn.Close();
    // Nothing is left beside the file that a copy put in its place could take for its own.
    EXPECT_FALSE(fs::exists(db.path() + "-wal")) << c.mode;
    EXPECT_FALSE(fs::exists(db.path() + "-shm")) << c.mode;
    EXPECT_EQ(db.QueryInt("SELECT count(*) FROM tblGroup"), 1) << c.mode;
  }
}

TEST(ConnectionTest, ExclusiveModeKeepsOtherProcessesOut) {
  REQUIRE_SHELL();
  TempDatabase db;
  Connection conn;
  conn.Open(db.ConnectionString(12));
  SqliteShell other(db.path());
  EXPECT_NE(other.Run(".timeout 0\nSELECT count(*) FROM tblGroup;").find("database is locked"),
            std::string::npos);
  conn.Close();
  EXPECT_EQ(other.Run("SELECT count(*) FROM tblGroup;"), "0\n");
}

// Each case waits the whole busy time-out before it fails.
TEST(ConnectionTest, OpenFailsWhileAnotherProcessStandsInTheWay) {
  REQUIRE_SHELL();
  struct Case {
    const char* name;
    const char* other;  // what the other process has done
    int mode;
  } cases[] = {
      {"shared open of an exclusively held file",
       "PRAGMA locking_mode=EXCLUSIVE;\nBEGIN EXCLUSIVE;\nSELECT count(*) FROM tblGroup;", 3},
      {"exclusive open of a file in use", "SELECT count(*) FROM tblGroup;", 12},
  };
  for (const Case& c : cases) {
    TempDatabase db;
    SqliteShell other(db.path());
    other.Run(c.other);
    Connection conn;
    const auto e = ErrorOf([&] { conn.Open(db.ConnectionString(c.mode)); });
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(e->description(), "open " + db.path() + ": database is locked") << c.name;
    EXPECT_FALSE(conn.IsOpen()) << c.name;
    EXPECT_EQ(other.Run("SELECT count(*) FROM tblGroup;"), "0\n") << c.name << ": undisturbed";
  }
}

TEST(ConnectionTest, ClosedConnectionRefusesStatements) {
  Connection conn;
  conn.Close();  // closing a closed connection does nothing
  const auto e = ErrorOf([&] { conn.Execute("DELETE FROM tblEventLog"); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->number(), 3709);
  Recordset rs;
  EXPECT_EQ(ErrorOf([&] { rs.Open("SELECT 1", conn); })->number(), 3709);
}

TEST(ConnectionTest, BoundTextsAreStoredUnchanged) {
  TempDatabase db;
  Connection conn;
  conn.Open(db.ConnectionString());
  const std::string texts[] = {
      "O'Brien's switch",
      "say \"hello\"",
      "web1; DROP TABLE tblEventLog; --",
      "Grüße aus Köln – 東京 🙂",
      "two\nlines\ttabbed",
      std::string("nul\0inside", 10),
      "",
      "?",
  };
  int id = 0;
  for (const std::string& t : texts) {
    conn.Execute("INSERT INTO tblEventLog (Event_ID, Event) VALUES (?, ?)",
                 {Variant(int32_t{++id}), Variant(t)});
  }
  id = 0;
  for (const std::string& t : texts) {
    ++id;
    EXPECT_EQ(db.QueryText("SELECT Event FROM tblEventLog WHERE Event_ID = " + std::to_string(id)),
              t)
        << "stored: " << t;
    Recordset rs;
    rs.Open("SELECT Event FROM tblEventLog WHERE Event_ID = ?", conn, CursorType::kForwardOnly,
            LockType::kUnspecified, {Variant(int32_t{id})});
    EXPECT_EQ(rs.Field("Event"), Variant(t)) << "read: " << t;
  }
  EXPECT_EQ(db.QueryInt("SELECT count(*) FROM tblEventLog"), id);
}

TEST(ConnectionTest, VariantsAreBoundInTheFilesConventions) {
  TempDatabase db;
  Connection conn;
  conn.Open(db.ConnectionString());
  const DateTime leap = DateTime::FromParts(2024, 2, 29, 23, 59, 58);
  struct Case {
    const char* column;
    Variant value;
    const char* stored;  // typeof and quote() of the stored value
  } cases[] = {
      {"Port_Email_Notify", Variant(true), "integer:-1"},
      {"Port_Email_Notify", Variant(false), "integer:0"},
      {"Port_Num", Variant(int16_t{443}), "integer:443"},
      {"Port_Num", Variant(int32_t{-2147483647}), "integer:-2147483647"},
      {"Email_Template_ID", Variant(), "null:NULL"},
      {"Email_Template_ID", Variant::MakeNull(), "null:NULL"},
      {"Port_Type", Variant("ICMP"), "text:'ICMP'"},
      {"Port_Num", Variant(75.5), "real:75.5"},
  };
  for (const Case& c : cases) {
    conn.Execute("DELETE FROM tblPortMain");
    conn.Execute(std::string("INSERT INTO tblPortMain (Port_ID, ") + c.column + ") VALUES (1, ?)",
                 {c.value});
    EXPECT_EQ(db.QueryText(std::string("SELECT typeof(") + c.column + ") || ':' || quote(" +
                           c.column + ") FROM tblPortMain"),
              c.stored)
        << c.column << " " << c.stored;
  }
  // Dates travel as local text and come back as dates.
  conn.Execute("INSERT INTO tblEventLog (Event_ID, Event_Date) VALUES (1, ?)", {Variant(leap)});
  EXPECT_EQ(db.QueryText("SELECT typeof(Event_Date) || ':' || Event_Date FROM tblEventLog"),
            "text:2024-02-29 23:59:58");
  Recordset rs;
  rs.Open("SELECT Event_Date AS WhenWritten FROM tblEventLog", conn);
  EXPECT_EQ(rs.Field("WhenWritten"), Variant(leap));
}

TEST(ConnectionTest, ColumnsReadBackByTheirDeclaredAndStoredTypes) {
  TempDatabase db;
  Connection conn;
  conn.Open(db.ConnectionString());
  const DateTime leap = DateTime::FromParts(2024, 2, 29, 23, 59, 58);
  struct Case {
    const char* column;
    const char* stored;  // SQL literal
    Variant read;
  } cases[] = {
      {"Port_Fail_Date", "'2024-02-29 23:59:58'", Variant(leap)},
      {"Port_Fail_Date", "'2024-02-29T23:59:58.250'", Variant(leap)},
      {"Port_Fail_Date", "'2024-02-29'", Variant(DateTime::FromParts(2024, 2, 29))},
      {"Port_Fail_Date", "'last tuesday'", Variant("last tuesday")},
      {"Port_Fail_Date", "NULL", Variant::MakeNull()},
      {"Port_Cur", "42", Variant(int32_t{42})},
      {"Port_Cur", "-2147483648", Variant(int32_t{-2147483647 - 1})},
      {"Port_Cur", "3000000000", Variant(3000000000.0)},
      {"Port_Avg", "75.5", Variant(75.5)},
      {"Port_Avg", "0", Variant(0.0)},
      {"Port_Status", "'Connected'", Variant("Connected")},
      {"Port_Last_Error", "NULL", Variant::MakeNull()},
  };
  for (const Case& c : cases) {
    db.Exec(std::string("DELETE FROM tblPortStatus; INSERT INTO tblPortStatus (Port_ID, ") +
            c.column + ") VALUES (1, " + c.stored + ")");
    Recordset rs;
    rs.Open(std::string("SELECT ") + c.column + " FROM tblPortStatus", conn);
    EXPECT_EQ(rs.Field(c.column), c.read) << c.column << " = " << c.stored;
  }
}

TEST(ConnectionTest, ExecuteCountsTheRowsItChanged) {
  TempDatabase db;
  db.Exec("INSERT INTO tblEventLog (Event_ID) VALUES (1), (2), (3)");
  Connection conn;
  conn.Open(db.ConnectionString());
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
    int32_t affected = -5;
    conn.Execute(c.sql, {}, &affected);
    EXPECT_EQ(affected, c.affected) << c.sql;
  }
}

TEST(ConnectionTest, ExecuteRunsExactlyOneStatement) {
  TempDatabase db;
  db.Exec(
      "INSERT INTO tblGroup (Group_ID) VALUES (1); INSERT INTO tblEventLog (Event_ID) VALUES (1)");
  Connection conn;
  conn.Open(db.ConnectionString());
  struct Case {
    const char* sql;
    std::vector<Variant> params;
    const char* reason;  // nullptr: runs
  } cases[] = {
      {"DELETE FROM tblEventLog; DELETE FROM tblGroup",
       {},
       "only one statement can be run at a time"},
      {"UPDATE tblGroup SET Group_Label = ? WHERE Group_ID = 1",
       {},
       "0 values given for 1 parameters"},
      {"DELETEE FROM tblGroup", {}, "near \"DELETEE\": syntax error"},
      {"DELETE FROM tblNothing", {}, "no such table: tblNothing"},
      {"  ", {}, "no statement to run"},
      {"UPDATE tblGroup SET Group_Label = 'a' WHERE Group_ID = 1;  -- the label\n", {}, nullptr},
      {"UPDATE tblGroup SET Group_Label = ? WHERE Group_ID = 1",
       {Variant("x; DELETE FROM tblGroup")},
       nullptr},
  };
  for (const Case& c : cases) {
    const auto e = ErrorOf([&] { conn.Execute(c.sql, c.params); });
    if (c.reason == nullptr) {
      EXPECT_FALSE(e.has_value()) << c.sql << ": " << e->description();
      EXPECT_EQ(conn.Errors().Count(), 0) << c.sql << ": each call clears the errors";
      continue;
    }
    ASSERT_TRUE(e.has_value()) << c.sql;
    EXPECT_EQ(e->number(), kErrDatabase) << c.sql;
    EXPECT_EQ(e->description(), "execute " + db.path() + ": " + c.reason) << c.sql;
    EXPECT_EQ(conn.Errors().Count(), 1) << c.sql;
  }
  EXPECT_EQ(db.QueryInt("SELECT count(*) FROM tblEventLog"), 1);
  EXPECT_EQ(db.QueryText("SELECT Group_Label FROM tblGroup"), "x; DELETE FROM tblGroup");
}

int64_t Prepared(const Connection& conn) { return conn.backend().StatementsPrepared(); }

// One round of what a check does per result: a bound insert, a read, and a held-row update.
void OneRound(Connection& conn, int32_t i) {
  conn.Execute("INSERT INTO tblPortResults (Port_ID, Port_RTT) VALUES (?, ?)",
               {Variant(int32_t{7}), Variant(i)});
  Recordset read;
  read.Open("SELECT count(*) AS n FROM tblPortResults WHERE Port_ID = ?", conn,
            CursorType::kForwardOnly, LockType::kUnspecified, {Variant(int32_t{7})});
  EXPECT_EQ(read.Field("N").ToLong(), i);
  read.Close();
  Recordset row;
  row.Open("SELECT * FROM tblPortStatus WHERE Port_ID = ?", conn, CursorType::kStatic,
           LockType::kPessimistic, {Variant(int32_t{7})});
  row.SetField("Port_Success", Variant(row.Field("Port_Success").ToLong() + 1));
  row.Update();
  row.Close();
}

TEST(StatementCacheUseTest, AStatementRunAgainIsNotPreparedAgain) {
  TempDatabase db;
  db.Exec("INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (7, 1)");
  Connection conn;
  conn.Open(db.ConnectionString());
  for (int32_t i = 1; i <= 3; ++i) OneRound(conn, i);
  const int64_t warm = Prepared(conn);
  for (int32_t i = 4; i <= 100; ++i) OneRound(conn, i);
  EXPECT_EQ(Prepared(conn), warm) << "97 more rounds prepared nothing";
  EXPECT_EQ(db.QueryInt("SELECT Port_Success FROM tblPortStatus WHERE Port_ID = 7"), 100);
  EXPECT_EQ(db.QueryInt("SELECT count(*) FROM tblPortResults"), 100);
}

TEST(StatementCacheUseTest, TextsRunOnceAreBoundedAndTheCacheGoesWithTheConnection) {
  TempDatabase db;
  Connection conn;
  conn.Open(db.ConnectionString());
  for (int i = 0; i < 1000; ++i) {
    Recordset rs;
    rs.Open("SELECT " + std::to_string(i) + " AS n", conn);
    ASSERT_EQ(rs.Field("n").ToLong(), i);
    ASSERT_LE(conn.backend().StatementsKept(), database_internal::kStatementCacheCapacity);
  }
  conn.Close();
  conn.Open(db.ConnectionString());
  EXPECT_LT(conn.backend().StatementsKept(), 8u) << "a new connection starts with no statements";
  Recordset rs;
  rs.Open("SELECT 999 AS n", conn);
  EXPECT_EQ(rs.Field("n").ToLong(), 999);
}

TEST(StatementCacheUseTest, AStatementThatFailedRunsCleanNextTime) {
  TempDatabase db;
  Connection conn;
  conn.Open(db.ConnectionString());
  const std::string insert = "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (?, ?)";
  conn.Execute(insert, {Variant(int32_t{1}), Variant("first")});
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
    const auto e = ErrorOf([&] { conn.Execute(insert, c.params); });
    EXPECT_EQ(e.has_value(), c.fails) << c.name;
  }
  EXPECT_EQ(db.QueryText("SELECT group_concat(Group_ID || '=' || ifnull(Group_Label, 'null'), ',') "
                         "FROM (SELECT * FROM tblGroup ORDER BY Group_ID)"),
            "1=first,2=second,4=null");
}

TEST(StatementCacheUseTest, AColumnAddedByAnotherConnectionIsSeen) {
  TempDatabase db;
  db.Exec("INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Core')");
  Connection conn;
  conn.Open(db.ConnectionString());
  const std::string sql = "SELECT * FROM tblGroup WHERE Group_ID = ?";
  {
    Recordset rs;
    rs.Open(sql, conn, CursorType::kForwardOnly, LockType::kUnspecified, {Variant(int32_t{1})});
    EXPECT_EQ(ErrorOf([&] { rs.Field("Group_Site"); })->number(), 3265);
  }
  db.Exec(
      "ALTER TABLE tblGroup ADD COLUMN Group_Site TEXT; UPDATE tblGroup SET Group_Site = 'north'");
  Recordset rs;
  rs.Open(sql, conn, CursorType::kForwardOnly, LockType::kUnspecified, {Variant(int32_t{1})});
  EXPECT_EQ(rs.Field("Group_Site"), Variant("north"));
  EXPECT_EQ(rs.Field("Group_Label"), Variant("Core"));
}

TEST(RecordsetTest, ReadsRowsInOrderThenEof) {
  TempDatabase db;
  db.Exec("INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (3, 'c'), (1, 'a'), (2, 'b')");
  Connection conn;
  conn.Open(db.ConnectionString());
  Recordset rs;
  rs.Open("SELECT Group_ID, Group_Label FROM tblGroup ORDER BY Group_ID", conn);
  std::string labels;
  for (int guard = 0; !rs.Eof() && guard < 10; ++guard) {
    labels += rs.Field("Group_Label").ToText();
    rs.MoveNext();
  }
  EXPECT_EQ(labels, "abc");
  EXPECT_EQ(ErrorOf([&] { rs.Field("Group_ID"); })->description(), kNoCurrentRecord);
  EXPECT_EQ(ErrorOf([&] { rs.MoveNext(); })->number(), 3021);
  rs.Close();
  EXPECT_FALSE(rs.IsOpen());
  rs.Close();
}

TEST(RecordsetTest, NoMatchingRowIsEofAtOnce) {
  TempDatabase db;
  Connection conn;
  conn.Open(db.ConnectionString());
  for (LockType lock : {LockType::kUnspecified, LockType::kReadOnly, LockType::kPessimistic}) {
    Recordset rs;
    rs.Open("SELECT * FROM tblPortStatus WHERE Port_ID = 5", conn, CursorType::kStatic, lock);
    EXPECT_TRUE(rs.Eof());
    const auto e = ErrorOf([&] { rs.Field("Port_Mode"); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->number(), 3021);
    rs.Close();
  }
}

TEST(RecordsetTest, FieldFindsNamesAndAliasesInAnyLetterCase) {
  TempDatabase db;
  db.Exec(
      "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (4, 'Core');"
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (9, 4, 'router')");
  Connection conn;
  conn.Open(db.ConnectionString());
  Recordset rs;
  rs.Open(
      "SELECT tblGroup.Group_ID AS GroupID, Group_Label, d.Device_ID, d.Device_Name "
      "FROM tblGroup INNER JOIN tblDevices d ON tblGroup.Group_ID = d.Group_ID",
      conn);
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
  for (const char* unknown : {"Group_Icon", "GroupID2", "", "tblGroup.Device_Name"}) {
    const auto e = ErrorOf([&] { rs.Field(unknown); });
    ASSERT_TRUE(e.has_value()) << unknown;
    EXPECT_EQ(e->number(), 3265) << unknown;
    EXPECT_EQ(e->description(), kItemNotFound) << unknown;
  }
}

TEST(RecordsetTest, ReadingSetsRefuseWrites) {
  TempDatabase db;
  db.Exec("INSERT INTO tblGroup (Group_ID) VALUES (1)");
  Connection conn;
  conn.Open(db.ConnectionString());
  Recordset rs;
  rs.Open("SELECT Group_Icon FROM tblGroup", conn, CursorType::kForwardOnly, LockType::kReadOnly);
  EXPECT_EQ(ErrorOf([&] { rs.SetField("Group_Icon", Variant(int32_t{16})); })->number(), 3251);
  EXPECT_EQ(ErrorOf([&] { rs.Update(); })->number(), 3251);
}

class PessimisticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two status rows of one port: the first one returned is the one updated.
    db_.Exec(
        "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Success, Port_Status) VALUES "
        "(7, 1, 0, 'Failed'), (7, 1, 0, 'Failed'), (8, 1, 0, 'Failed')");
    conn_.Open(db_.ConnectionString());
  }
  void OpenRow(Recordset& rs, int port = 7) {
    rs.Open("SELECT * FROM tblPortStatus WHERE Port_ID = " + std::to_string(port) +
                " AND Port_Icon <> 13",
            conn_, CursorType::kStatic, LockType::kPessimistic);
  }
  std::string Successes() {
    return db_.QueryText(
        "SELECT group_concat(Port_Success, ',') FROM "
        "(SELECT Port_Success FROM tblPortStatus ORDER BY rowid)");
  }

  TempDatabase db_;
  Connection conn_;
};

TEST_F(PessimisticTest, UpdateStoresTheWrittenColumnsOfTheCurrentRow) {
  const DateTime when = DateTime::FromParts(2024, 5, 1, 8, 30, 0);
  Recordset rs;
  OpenRow(rs);
  ASSERT_FALSE(rs.Eof());
  rs.SetField("port_success", Variant(rs.Field("Port_Success").ToLong() + 1));
  rs.SetField("Port_Fail_Date", Variant(when));
  rs.SetField("Port_Avg", Variant(75.5));
  EXPECT_EQ(rs.Field("Port_Success"), Variant(int32_t{1})) << "a written value reads back";
  rs.Update();
  rs.Close();
  EXPECT_EQ(Successes(), "1,0,0");
  EXPECT_EQ(db_.QueryText("SELECT Port_Fail_Date || '|' || Port_Avg || '|' || Port_Status FROM "
                          "tblPortStatus ORDER BY rowid LIMIT 1"),
            "2024-05-01 08:30:00|75.5|Failed");
}

TEST_F(PessimisticTest, WrittenButNotUpdatedValuesAreDiscarded) {
  {
    Recordset rs;
    OpenRow(rs);
    rs.SetField("Port_Success", Variant(int32_t{5}));
    // A history row inserted while the row is held is a statement of its own and stays.
    conn_.Execute("INSERT INTO tblPortResults (Port_ID, Port_RTT) VALUES (7, -1)");
  }  // destroyed without Update, as an error path leaves it
  EXPECT_EQ(Successes(), "0,0,0");
  EXPECT_EQ(db_.QueryInt("SELECT count(*) FROM tblPortResults"), 1);
  Recordset again;
  OpenRow(again);  // the row is free again
  again.Close();
}

TEST_F(PessimisticTest, ConcurrentWriterNeverLosesAnUpdate) {
  REQUIRE_SHELL();
  SqliteShell impatient(db_.path());
  SqliteShell patient(db_.path());
  impatient.Run(".timeout 0");
  patient.Run(".timeout 20000");
  const char* increment =
      "UPDATE tblPortStatus SET Port_Success = Port_Success + 1 WHERE rowid = 1;";

  Recordset rs;
  OpenRow(rs);
  const int32_t read = rs.Field("Port_Success").ToLong();
  // Between our read and our write no one else may write the row...
  EXPECT_NE(impatient.Run(increment).find("database is locked"), std::string::npos);
  // ...so a writer that waits is served after us, whenever it arrives.
  patient.Send(increment);
  rs.SetField("Port_Success", Variant(read + 1));
  rs.Update();
  rs.Close();
  EXPECT_EQ(patient.Wait(), "");
  EXPECT_EQ(Successes(), "2,0,0") << "both increments are kept";
}

TEST_F(PessimisticTest, MovingOnStoresTheEditedRow) {
  Recordset rs;
  rs.Open("SELECT Port_Success FROM tblPortStatus WHERE Port_ID = 7", conn_, CursorType::kStatic,
          LockType::kPessimistic);
  rs.SetField("Port_Success", Variant(int32_t{4}));
  rs.MoveNext();
  rs.SetField("Port_Success", Variant(int32_t{6}));
  rs.Update();
  rs.MoveNext();
  EXPECT_TRUE(rs.Eof());
  rs.Close();
  EXPECT_EQ(Successes(), "4,6,0");
}

TEST_F(PessimisticTest, RefusesWhatIsNotOneTable) {
  db_.Exec("INSERT INTO tblDevices (Device_ID, Device_Name) VALUES (1, 'a')");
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
  for (const Case& c : cases) {
    Recordset rs;
    const auto e =
        ErrorOf([&] { rs.Open(c.sql, conn_, CursorType::kStatic, LockType::kPessimistic); });
    ASSERT_TRUE(e.has_value()) << c.sql;
    EXPECT_EQ(e->description(), "query " + db_.path() + ": " + c.reason) << c.sql;
    EXPECT_FALSE(rs.IsOpen());
  }
  EXPECT_EQ(db_.QueryInt("SELECT count(*) FROM tblPortStatus"), 3);
  conn_.Execute("UPDATE tblPortStatus SET Port_Mode = 1 WHERE Port_ID = 8");  // no lock left behind
}

TEST_F(PessimisticTest, ClosingTheConnectionEndsItsSets) {
  Recordset rs;
  OpenRow(rs, 8);
  rs.SetField("Port_Success", Variant(int32_t{3}));
  rs.Update();
  conn_.Close();
  EXPECT_FALSE(rs.IsOpen());
  EXPECT_EQ(Successes(), "0,0,3");
}

// ---- Transactions ----------------------------------------------------------------------

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Exec(
        "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Success) VALUES (1, 1, 0), (2, 1, 0);"
        "INSERT INTO tblGroup (Group_ID) VALUES (1)");
    conn_.Open(db_.ConnectionString());
  }
  void Increment(int32_t port) {
    Recordset rs;
    rs.Open("SELECT * FROM tblPortStatus WHERE Port_ID = ?", conn_, CursorType::kStatic,
            LockType::kPessimistic, {Variant(port)});
    rs.SetField("Port_Success", Variant(rs.Field("Port_Success").ToLong() + 1));
    rs.Update();
    rs.Close();
  }
  // As another connection sees them.
  std::string Successes() const {
    return db_.QueryText(
        "SELECT group_concat(Port_Success, ',') FROM "
        "(SELECT Port_Success FROM tblPortStatus ORDER BY Port_ID)");
  }

  TempDatabase db_;
  Connection conn_;
};

TEST_F(TransactionTest, RowsWrittenInsideAreSeenByOthersOnlyAfterTheCommit) {
  EXPECT_EQ(conn_.BeginTrans(), 1);
  EXPECT_TRUE(conn_.InTransaction());
  Increment(1);
  Increment(2);
  conn_.Execute("INSERT INTO tblPortResults (Port_ID, Port_RTT) VALUES (1, 5)");
  EXPECT_EQ(Successes(), "0,0") << "nothing is seen before the commit";
  EXPECT_EQ(db_.QueryInt("SELECT count(*) FROM tblPortResults"), 0);
  conn_.CommitTrans();
  EXPECT_FALSE(conn_.InTransaction());
  EXPECT_EQ(Successes(), "1,1");
  EXPECT_EQ(db_.QueryInt("SELECT count(*) FROM tblPortResults"), 1);

  conn_.BeginTrans();
  Increment(1);
  conn_.RollbackTrans();
  EXPECT_EQ(Successes(), "1,1") << "a rolled back transaction leaves nothing";
  Increment(1);  // an updating set outside a transaction commits on its own again
  EXPECT_EQ(Successes(), "2,1");
}

TEST_F(TransactionTest, MisuseIsRefused) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* description;
  } cases[] = {
      {"commit without a transaction", [&] { conn_.CommitTrans(); },
       "commit: no transaction is open"},
      {"rollback without a transaction", [&] { conn_.RollbackTrans(); },
       "rollback: no transaction is open"},
      {"a second begin",
       [&] {
         conn_.BeginTrans();
         conn_.BeginTrans();
       },
       "begin: a transaction is already open"},
      {"commit under an open updating set",
       [&] {
         Recordset rs;
         rs.Open("SELECT * FROM tblPortStatus WHERE Port_ID = 1", conn_, CursorType::kStatic,
                 LockType::kPessimistic);
         conn_.CommitTrans();
       },
       "commit: an updating result set is still open"},
  };
  for (const Case& c : cases) {
    const auto e = ErrorOf(c.call);
    ASSERT_TRUE(e.has_value()) << c.name;
    const std::string want(c.description);
    const std::string op = want.substr(0, want.find(':'));
    EXPECT_EQ(e->description(), op + " " + db_.path() + want.substr(op.size())) << c.name;
    EXPECT_EQ(conn_.Errors().Count(), 1) << c.name;
  }
  conn_.CommitTrans();  // the transaction the cases left open is still usable
  EXPECT_FALSE(conn_.InTransaction());
}

TEST_F(TransactionTest, AFailingStatementInsideIsUndoneAlone) {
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
  Increment(2);
  conn_.CommitTrans();
  EXPECT_EQ(Successes(), "1,1");
  EXPECT_EQ(db_.QueryInt("SELECT count(*) FROM tblGroup"), 2);
}

TEST_F(TransactionTest, ClosingTheConnectionCommitsWhatIsOpen) {
  conn_.BeginTrans();
  Increment(1);
  Recordset open_row;
  open_row.Open("SELECT * FROM tblPortStatus WHERE Port_ID = 2", conn_, CursorType::kStatic,
                LockType::kPessimistic);
  open_row.SetField("Port_Success", Variant(int32_t{9}));
  open_row.Update();
  conn_.Close();
  EXPECT_FALSE(open_row.IsOpen());
  EXPECT_EQ(Successes(), "1,9");
}

TEST_F(TransactionTest, TheRowsStayHeldUntilTheTransactionEnds) {
  REQUIRE_SHELL();
  SqliteShell impatient(db_.path());
  impatient.Run(".timeout 0");
  const char* increment =
      "UPDATE tblPortStatus SET Port_Success = Port_Success + 10 WHERE Port_ID = 1;";
  conn_.BeginTrans();
  Increment(1);  // its set is closed, its row still held
  EXPECT_NE(impatient.Run(increment).find("database is locked"), std::string::npos);
  conn_.CommitTrans();
  EXPECT_EQ(impatient.Run(increment), "");
  EXPECT_EQ(Successes(), "11,0");
}

TEST(TransactionBatchTest, CommitsEveryMaxRowsAndWhenOpenTooLong) {
  TempDatabase db;
  Connection conn;
  conn.Open(db.ConnectionString());
  ManualClock clock;
  auto seen = [&] { return db.QueryInt("SELECT count(*) FROM tblPortResults"); };
  TransactionBatch batch(conn, 3, &clock, 100);
  // Row k is inserted after the k-th Row(); `seen` is what another connection sees after it.
  struct Step {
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
    batch.Row();
    EXPECT_TRUE(batch.IsOpen());
    conn.Execute("INSERT INTO tblPortResults (Port_ID, Port_RTT) VALUES (?, 1)", {Variant(++row)});
    EXPECT_EQ(seen(), s.seen) << "after row " << row;
  }
  batch.Commit();
  EXPECT_FALSE(batch.IsOpen());
  EXPECT_FALSE(conn.InTransaction());
  EXPECT_EQ(seen(), 6);
  {
    TransactionBatch left_open(conn, 100);
    left_open.Row();
    conn.Execute("INSERT INTO tblPortResults (Port_ID, Port_RTT) VALUES (7, 1)");
  }  // an error path leaves it so
  EXPECT_EQ(seen(), 7) << "a batch destroyed while open commits what it holds";
  TransactionBatch discarded(conn, 100);
  discarded.Row();
  conn.Execute("INSERT INTO tblPortResults (Port_ID, Port_RTT) VALUES (8, 1)");
  discarded.Rollback();
  EXPECT_EQ(seen(), 7);
}

// 10,000 held-row updates in batches of 200 while another process writes the same rows and
// another table, each of its statements waiting for the lock: every increment of both sides
// is kept and no statement fails on a lock the busy time-out absorbs.
TEST(TransactionBatchTest, ASecondProcessWritingMeanwhileLosesNothing) {
  REQUIRE_SHELL();
  constexpr int kPorts = 1000;
  constexpr int kRounds = 10;
  constexpr int kOtherWrites = 1000;
  TempDatabase db;
  db.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO tblPortStatus (Port_ID, Device_ID) SELECT i, i FROM n");
  SqliteShell other(db.path());
  other.Run(".timeout 5000\nPRAGMA synchronous=NORMAL;");
  std::string script;
  for (int k = 0; k < kOtherWrites; ++k) {
    script += "UPDATE tblPortStatus SET Port_Success = Port_Success + 1 WHERE Port_ID = " +
              std::to_string(k % kPorts + 1) +
              ";\nINSERT INTO tblEventLog (Event_Type, Event) VALUES ('Message', 'front end');\n";
  }
  Connection conn;
  conn.Open(db.ConnectionString());
  other.Send(script);
  TransactionBatch batch(conn, 200);
  for (int round = 0; round < kRounds; ++round) {
    for (int32_t port = 1; port <= kPorts; ++port) {
      batch.Row();
      Recordset rs;
      rs.Open("SELECT * FROM tblPortStatus WHERE Port_ID = ? AND Port_Icon <> 13", conn,
              CursorType::kStatic, LockType::kPessimistic, {Variant(port)});
      rs.SetField("Port_Success", Variant(rs.Field("Port_Success").ToLong() + 1));
      rs.Update();
      rs.Close();
      ASSERT_EQ(conn.Errors().Count(), 0);
    }
  }
  batch.Commit();
  EXPECT_EQ(other.Wait(), "") << "the other process's statements all succeeded";
  EXPECT_EQ(db.QueryInt("SELECT sum(Port_Success) FROM tblPortStatus"),
            kPorts * kRounds + kOtherWrites);
  EXPECT_EQ(db.QueryInt("SELECT min(Port_Success) FROM tblPortStatus"), kRounds + 1);
  EXPECT_EQ(db.QueryInt("SELECT count(*) FROM tblEventLog"), kOtherWrites);
}

TEST(SchemaTest, NewRowsAndKeysFollowTheFilesConventions) {
  TempDatabase db;
  db.Exec(
      "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (1, 1);"
      "INSERT INTO tblMailQueue (Queue_Type) VALUES ('Failed'), ('Recovered');"
      "DELETE FROM tblMailQueue WHERE Queue_ID = 2;"
      "INSERT INTO tblMailQueue (Queue_Type) VALUES ('Failed');"
      "INSERT INTO tblDevices (Device_ID, Device_Name) VALUES (1, 'beta'), (2, 'Alpha'), (3, "
      "'Gamma')");
  // A status row the front end makes for a new port starts in the state a reset leaves.
  EXPECT_EQ(db.QueryText("SELECT Port_Mode || ',' || Port_Icon || ',' || Port_Icon_Flag || ',' || "
                         "Port_Status || ',' || Port_Last_Error || ',' || Port_Success || ',' || "
                         "Port_Failure || ',' || Port_Cur || ',' || Port_Min || ',' || Port_Max || "
                         "',' || Port_Avg || ',' || (Port_Fail_Date IS NULL) || "
                         "(Port_Rec_Date IS NULL) FROM tblPortStatus"),
            "0,5,0,Not checked,,0,0,0,0,0,0.0,11");
  EXPECT_EQ(db.QueryText("SELECT group_concat(Queue_ID) FROM tblMailQueue"), "1,3")
      << "an id is never given twice, even after the newest row was deleted";
  EXPECT_EQ(db.QueryText("SELECT group_concat(Device_Name) FROM "
                         "(SELECT Device_Name FROM tblDevices ORDER BY Device_Name)"),
            "Alpha,beta,Gamma");
}

TEST(CompactDatabaseTest, WritesACompactCopyAndLeavesTheSourceAlone) {
  TempDatabase db;
  db.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
      "INSERT INTO tblEventLog (Event_ID, Event) SELECT i, printf('%.500c', 'x') FROM n;"
      "DELETE FROM tblEventLog WHERE Event_ID > 10");
  const std::string dest = db.dir() + "/Temp.mdb";
  CompactDatabase(db.path(), dest);
  ASSERT_TRUE(fs::exists(dest));
  EXPECT_LT(fs::file_size(dest), fs::file_size(db.path()));
  EXPECT_EQ(db.QueryInt("SELECT count(*) FROM tblEventLog"), 10);
  Connection copy;
  copy.Open("Data Source=" + dest + ";Mode=3");
  Recordset rs;
  rs.Open("SELECT count(*) AS n, sum(Event_ID) AS total FROM tblEventLog", copy);
  EXPECT_EQ(rs.Field("n"), Variant(int32_t{10}));
  EXPECT_EQ(rs.Field("total"), Variant(int32_t{55}));
}

TEST(CompactDatabaseTest, RefusesAnExistingDestinationAndAMissingSource) {
  TempDatabase db;
  const std::string dest = db.dir() + "/Temp.mdb";
  std::ofstream(dest) << "keep me";
  auto e = ErrorOf([&] { CompactDatabase(db.path(), dest); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->description(), "compact " + db.path() + " into " + dest + ": file already exists");
  EXPECT_EQ(fs::file_size(dest), 7u);

  const std::string missing = db.dir() + "/gone.db";
  const std::string dest2 = db.dir() + "/Temp2.mdb";
  e = ErrorOf([&] { CompactDatabase(missing, dest2); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->description(), "open " + missing + ": unable to open database file");
  EXPECT_FALSE(fs::exists(dest2));
  EXPECT_FALSE(fs::exists(missing));
}

TEST(DatabaseInUseTest, SeesConnectionsOfThisProcess) {
  TempDatabase db;
  EXPECT_FALSE(DatabaseInUse(db.path())) << "no one has it open";
  for (int mode : {3, 12}) {
    Connection conn;
    conn.Open(db.ConnectionString(mode));
    EXPECT_TRUE(DatabaseInUse(db.path())) << mode;
    conn.Execute("INSERT INTO tblGroup (Group_Label) VALUES ('still usable')");
    conn.Close();
    EXPECT_FALSE(DatabaseInUse(db.path())) << mode;
  }
  const std::string missing = db.dir() + "/missing.db";
  EXPECT_FALSE(DatabaseInUse(missing));
  EXPECT_FALSE(fs::exists(missing));
}

TEST(DatabaseInUseTest, SeesAnotherProcess) {
  REQUIRE_SHELL();
  TempDatabase db;
  {
    SqliteShell other(db.path());
    other.Run("SELECT count(*) FROM tblGroup;");
    EXPECT_TRUE(DatabaseInUse(db.path()));
    EXPECT_EQ(other.Run("INSERT INTO tblGroup (Group_Label) VALUES ('front end');"), "")
        << "the probe leaves the other process undisturbed";
  }
  EXPECT_FALSE(DatabaseInUse(db.path())) << "the other process has ended";
  EXPECT_EQ(db.QueryInt("SELECT count(*) FROM tblGroup"), 1);
}

// Asked of an open connection: its own hold on the file does not count, any other one does,
// in this process or another; the connection stays as usable as before.
TEST(FileOpenElsewhereTest, CountsEveryConnectionButTheOneAsked) {
  TempDatabase db;
  Connection own;
  own.Open(db.ConnectionString(3));
  EXPECT_FALSE(own.FileOpenElsewhere()) << "alone on the file";
  {
    Connection other;
    other.Open(db.ConnectionString(3));
    EXPECT_TRUE(own.FileOpenElsewhere()) << "another connection of this process";
    other.Execute("INSERT INTO tblGroup (Group_Label) VALUES ('other')");
  }
  EXPECT_FALSE(own.FileOpenElsewhere()) << "the other connection has closed";
  own.Execute("INSERT INTO tblGroup (Group_Label) VALUES ('own')");
  EXPECT_EQ(db.QueryInt("SELECT count(*) FROM tblGroup"), 2);
  own.Close();

  Connection exclusive;
  exclusive.Open(db.ConnectionString(12));
  EXPECT_FALSE(exclusive.FileOpenElsewhere()) << "an exclusive connection is alone by itself";
  EXPECT_TRUE(DatabaseInUse(db.path())) << "and keeps its exclusive hold";
  exclusive.Close();

  REQUIRE_SHELL();
  own.Open(db.ConnectionString(3));
  {
    SqliteShell shell(db.path());
    shell.Run("SELECT count(*) FROM tblGroup;");
    EXPECT_TRUE(own.FileOpenElsewhere()) << "another process";
    EXPECT_EQ(shell.Run("INSERT INTO tblGroup (Group_Label) VALUES ('front end');"), "")
        << "the question leaves the other process undisturbed";
  }
  EXPECT_FALSE(own.FileOpenElsewhere()) << "the other process has ended";
  own.Execute("INSERT INTO tblGroup (Group_Label) VALUES ('own again')");
  EXPECT_EQ(db.QueryInt("SELECT count(*) FROM tblGroup"), 4);
}

}  // namespace
}  // namespace platform
