// The database layer on SQLite alone: files, modes and locks between processes, the types
// SQLite stores, compaction. What both engines share is in database_test.cc.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/database/database.h"
#include "platform/database/database_test_util.h"
#include "tests/support/test_db.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using wctest::SqliteShell;
using wctest::TempDatabase;

#define REQUIRE_SHELL() \
  if (!SqliteShell::Available()) GTEST_SKIP() << "needs the sqlite3 shell (package sqlite3)"

TEST(SqliteConnectionTest, OpenRefusesWhatIsNoUsableDatabase) {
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

TEST(SqliteConnectionTest, OpenReadsTheConnectionStringsForms) {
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

TEST(SqliteConnectionTest, ModesChooseJournalDurabilityAndLocking) {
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

TEST(SqliteConnectionTest, ExclusiveModeKeepsOtherProcessesOut) {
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
TEST(SqliteConnectionTest, OpenFailsWhileAnotherProcessStandsInTheWay) {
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

TEST(SqliteConnectionTest, VariantsAreBoundInTheFilesConventions) {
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

TEST(SqliteConnectionTest, ColumnsReadBackByTheirDeclaredAndStoredTypes) {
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

TEST(SqliteRowLockTest, ConcurrentWriterNeverLosesAnUpdate) {
  REQUIRE_SHELL();
  TempDatabase db;
  db.Exec(
      "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Success) VALUES (7, 1, 0), (7, 1, 0), "
      "(8, 1, 0)");
  Connection conn;
  conn.Open(db.ConnectionString());
  SqliteShell impatient(db.path());
  SqliteShell patient(db.path());
  impatient.Run(".timeout 0");
  patient.Run(".timeout 20000");
  const char* increment =
      "UPDATE tblPortStatus SET Port_Success = Port_Success + 1 WHERE rowid = 1;";

  Recordset rs;
  rs.Open("SELECT * FROM tblPortStatus WHERE Port_ID = 7 AND Port_Icon <> 13", conn,
          CursorType::kStatic, LockType::kPessimistic);
  const int32_t read = rs.Field("Port_Success").ToLong();
  // Between our read and our write no one else may write the row...
  EXPECT_NE(impatient.Run(increment).find("database is locked"), std::string::npos);
  // ...so a writer that waits is served after us, whenever it arrives.
  patient.Send(increment);
  rs.SetField("Port_Success", Variant(read + 1));
  rs.Update();
  rs.Close();
  EXPECT_EQ(patient.Wait(), "");
  EXPECT_EQ(db.QueryText("SELECT group_concat(Port_Success, ',') FROM "
                         "(SELECT Port_Success FROM tblPortStatus ORDER BY rowid)"),
            "2,0,0")
      << "both increments are kept";
}

TEST(SqliteRowLockTest, TheRowsStayHeldUntilTheTransactionEnds) {
  REQUIRE_SHELL();
  TempDatabase db;
  db.Exec("INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Success) VALUES (1, 1, 0)");
  Connection conn;
  conn.Open(db.ConnectionString());
  SqliteShell impatient(db.path());
  impatient.Run(".timeout 0");
  const char* increment =
      "UPDATE tblPortStatus SET Port_Success = Port_Success + 10 WHERE Port_ID = 1;";
  conn.BeginTrans();
  {
    Recordset rs;  // closed at once; the row stays held
    rs.Open("SELECT * FROM tblPortStatus WHERE Port_ID = 1", conn, CursorType::kStatic,
            LockType::kPessimistic);
    rs.SetField("Port_Success", Variant(rs.Field("Port_Success").ToLong() + 1));
    rs.Update();
  }
  EXPECT_NE(impatient.Run(increment).find("database is locked"), std::string::npos);
  conn.CommitTrans();
  EXPECT_EQ(impatient.Run(increment), "");
  EXPECT_EQ(db.QueryInt("SELECT Port_Success FROM tblPortStatus"), 11);
}

// 10,000 held-row updates in batches of 200 while another process writes the same rows and
// another table, each of its statements waiting for the lock: every increment of both sides
// is kept and no statement fails on a lock the busy time-out absorbs.
TEST(SqliteTransactionBatchTest, ASecondProcessWritingMeanwhileLosesNothing) {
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
  IncrementInBatches(conn, kPorts, kRounds, 200);
  EXPECT_EQ(other.Wait(), "") << "the other process's statements all succeeded";
  EXPECT_EQ(db.QueryInt("SELECT sum(Port_Success) FROM tblPortStatus"),
            kPorts * kRounds + kOtherWrites);
  EXPECT_EQ(db.QueryInt("SELECT min(Port_Success) FROM tblPortStatus"), kRounds + 1);
  EXPECT_EQ(db.QueryInt("SELECT count(*) FROM tblEventLog"), kOtherWrites);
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

TEST(CompactDatabaseTest, RefusesAPostgresUriWithoutShowingItsPassword) {
  TempDatabase db;
  const std::string dest = db.dir() + "/Temp.mdb";
  const auto e =
      ErrorOf([&] { CompactDatabase("postgresql://monitor:s3cret-pw@db1/monitoring", dest); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->description(), "compact postgresql://monitor:***@db1/monitoring into " + dest +
                                  ": a PostgreSQL database is not compacted into a file");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(DatabaseInUse("postgresql://monitor:s3cret-pw@db1/monitoring"))
      << "no file of that name";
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
