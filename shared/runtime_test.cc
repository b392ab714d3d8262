/*
 * Runs the monitor's and the mail control's Runtime side by side against real databases and checks
 * what each call leaves behind in the event table, the application log and the file itself. The
 * first fixture puts both on one temporary file; the second puts both on a PostgreSQL database and
 * is skipped when there is no server. Most tests open with InitializeDB, act, and then compare the
 * rows with the captured log, since a notice given while no connection is open reaches the log
 * alone. The compaction tests also look at file size, inode, mode and owner, or at the server's
 * vacuum statistics.
 */
#include "shared/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/base/file_system.h"
#include "tests/support/fakes.h"
#include "tests/support/pg_server.h"
#include "tests/support/test_db.h"

namespace shared {
namespace {

using platform::kLogError;
using platform::kLogInformation;
using platform::kLogWarning;

// Gives an empty string for a file that cannot be opened, so a missing -wal file counts as size 0
// in the compaction test.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Both runtimes share one file, one log and one clock, so a count taken from the log adds up the
// notices of both.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Wire(monitor_);
    Wire(mail_);
  }

  void Wire(Runtime& rt) {
    rt.SetAppLog(&log_);
    rt.SetClock(&clock_);
    // Replaces the default, the executable's folder, so that the tests can look for Temp.mdb
    // beside the temporary database.
    rt.SetFolder(db_.dir());
    rt.DBFilename = db_.path();
  }

  // Counts rows through the test database rather than through a runtime, so it also works before
  // InitializeDB and after CloseDB.
  int Events(const std::string& where = "1=1") {
    return db_.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE " + where);
  }

  // Declared before the runtimes and so destroyed after them: a Runtime keeps plain pointers to
  // the log and the clock, which must outlive it.
  wctest::TempDatabase db_;
  wctest::CapturingAppLog log_;
  platform::ManualClock clock_{1'000'000, platform::DateTime::FromParts(2026, 3, 4, 10, 20, 30)};
  Runtime monitor_{Deliverable::kMonitor};
  Runtime mail_{Deliverable::kMail};
};

// An event written while no connection is open is dropped quietly. Both states are tried, before
// the first open and after a close, and neither may raise an error report.
TEST_F(RuntimeTest, WriteLogStoresNothingWithoutAConnection) {
  monitor_.WriteLog("before open", kEventMessage, 1, 2, 3);
  ASSERT_TRUE(monitor_.InitializeDB());
  ASSERT_TRUE(monitor_.CloseDB());
  monitor_.WriteLog("after close", kEventMessage, 1, 2, 3);
  EXPECT_EQ(Events("Event IN ('before open', 'after close')"), 0);
  EXPECT_EQ(log_.Count("Un unexpected error"), 0);
}

TEST_F(RuntimeTest, EventTypesMapToIconsExactlyAndCaseSensitively) {
  ASSERT_TRUE(monitor_.InitializeDB());
  // The last four rows are types that differ in case, are empty or are unknown; they all fall back
  // to icon 1.
  const struct {
    const char* type;
    int icon;
  } cases[] = {{"Email", 10},   {"SMTP", 9},        {"SMTP Error", 8}, {"Debug", 7},
               {"Warning", 6},  {"Information", 5}, {"Failure", 4},    {"Recovered", 3},
               {"Message", 2},  {"debug", 1},       {"Smtp", 1},       {"", 1},
               {"Something", 1}};
  for (const auto& c : cases) {
    monitor_.WriteLog(std::string("icon of ") + c.type, c.type, 7, 8, 9);
    EXPECT_EQ(
        db_.QueryInt(std::string("SELECT Event_Icon FROM tblEventLog WHERE Event = 'icon of ") +
                     c.type + "'"),
        c.icon)
        << c.type;
  }
  // The ids 7, 8 and 9 run together as 789, which shows that each landed in its own column; the
  // date is the one the manual clock was set to.
  EXPECT_EQ(db_.QueryText("SELECT Event_Date || '|' || Group_ID || Device_ID || Port_ID || '|' || "
                          "Event_Type FROM tblEventLog WHERE Event = 'icon of Failure'"),
            "2026-03-04 10:20:30|789|Failure");
}

TEST_F(RuntimeTest, TextsAreStoredUnchanged) {
  ASSERT_TRUE(monitor_.InitializeDB());
  // Quotes, a semicolon with SQL behind it, multi-byte characters and a line break: text pasted
  // into the statement unescaped would break it or be run as SQL.
  const std::string text = "O'Brien said \"down\"; DROP TABLE tblEventLog; -- Grüße, 東京\r\nend";
  monitor_.WriteLog(text, kEventFailure, 0, 0, 0);
  EXPECT_EQ(db_.QueryText("SELECT Event FROM tblEventLog WHERE Event_Type = 'Failure'"), text);
}

TEST_F(RuntimeTest, ReportErrorWritesTheFixedTextToBothLogs) {
  ASSERT_TRUE(monitor_.InitializeDB());
  // Opening the database has already logged its start notice; without this the single entry
  // expected below would not be alone.
  log_.Clear();
  monitor_.ReportError(5, "D", "Timer1_Timer");
  const std::string expected =
      "Un unexpected error occured in cPelorinWC!  Error Number: 5  Error Description: D  "
      "Error Source: Timer1_Timer";
  ASSERT_EQ(log_.entries().size(), 1u);
  EXPECT_EQ(log_.entries()[0].text, expected);
  EXPECT_EQ(log_.entries()[0].type, kLogError);
  EXPECT_EQ(log_.entries()[0].title, "cPelorinWC");
  // In the event table the same text is a "Warning" with icon 6 and all three ids 0, whereas the
  // application log has it as an error.
  EXPECT_EQ(
      db_.QueryText("SELECT Event_Type || '|' || Event_Icon || '|' || Group_ID || Device_ID || "
                    "Port_ID || '|' || Event FROM tblEventLog WHERE Event LIKE 'Un unexp%'"),
      "Warning|6|000|" + expected);
}

// ReportError normally writes an event itself. For errors that come from the event writer it must
// not, or a failing insert would report itself over and over.
TEST_F(RuntimeTest, ReportErrorFromTheEventWriterWritesNoEvent) {
  ASSERT_TRUE(monitor_.InitializeDB());
  for (const char* source : {"WriteLog", "DBRecordEvent"}) {
    monitor_.ReportError(1, "x", source);
    EXPECT_EQ(log_.Count(std::string("Error Source: ") + source), 1) << source;
  }
  EXPECT_EQ(Events("Event LIKE 'Un unexp%'"), 0);
}

TEST_F(RuntimeTest, AFailingInsertReachesOnlyTheApplicationLog) {
  ASSERT_TRUE(monitor_.InitializeDB());
  // Dropping the table behind the open connection makes the next insert fail; the count of 1 shows
  // that the failure is reported once and does not loop.
  db_.Exec("DROP TABLE tblEventLog");
  monitor_.WriteLog("lost", kEventMessage, 0, 0, 0);
  EXPECT_EQ(log_.Count("Error Source: DBRecordEvent"), 1);
}

// Within a period (a check), a report repeating one already given is counted, and the end
// says how often it came; other reports and reports outside a period are written each time.
TEST_F(RuntimeTest, RepeatedReportsInAPeriodAreWrittenOnceWithTheirCount) {
  ASSERT_TRUE(monitor_.InitializeDB());
  log_.Clear();
  monitor_.BeginReportPeriod();
  // Five equal reports make one entry. The next two differ from them in source or in number alone,
  // so each counts as new and the total is three.
  for (int i = 0; i < 5; ++i) monitor_.ReportError(3, "disk full", "DBPortUpdate");
  monitor_.ReportError(3, "disk full", "RecordToLog");
  monitor_.ReportError(4, "disk full", "DBPortUpdate");
  EXPECT_EQ(log_.entries().size(), 3u);
  EXPECT_EQ(Events("Event LIKE 'Un unexp%'"), 3);
  // Adds one line for the repeated report and none for the two given once, hence four entries. The
  // 5 in its text includes the first report, which was written.
  monitor_.EndReportPeriod();
  ASSERT_EQ(log_.entries().size(), 4u);
  EXPECT_EQ(log_.entries()[3].text,
            "Un unexpected error occured in cPelorinWC!  Error Number: 3  Error Description: "
            "disk full  Error Source: DBPortUpdate  (given 5 times in this check; the repeats "
            "were not written)");
  EXPECT_EQ(log_.entries()[3].type, kLogError);

  // With the period over nothing is held back, even for a report known from it: 4 + 2 = 6 entries.
  monitor_.ReportError(3, "disk full", "DBPortUpdate");
  monitor_.ReportError(3, "disk full", "DBPortUpdate");
  EXPECT_EQ(log_.entries().size(), 6u) << "outside a period every report is written";
}

// An empty filename is refused with no database open, so its notice is looked for in the log. The
// refusal of a second open happens on a working connection and can be found in the event table.
TEST_F(RuntimeTest, InitializeDBRefusalsAndSuccess) {
  monitor_.DBFilename = "";
  EXPECT_FALSE(monitor_.InitializeDB());
  EXPECT_EQ(log_.Count("You can not initialize a new database with an emtpy DB_Filename value."),
            1);
  monitor_.DBFilename = db_.path();
  EXPECT_TRUE(monitor_.InitializeDB());
  EXPECT_TRUE(monitor_.DBLoaded);
  EXPECT_EQ(Events("Event = 'cPelorinWC successfully started.' AND Event_Type = 'Message'"), 1);
  platform::Connection* first = monitor_.DBConnection.get();
  EXPECT_FALSE(monitor_.InitializeDB());
  EXPECT_EQ(monitor_.DBConnection.get(), first) << "the first connection stays in use";
  EXPECT_EQ(Events("Event = 'You can not initialize a new database until the database is closed.'"),
            1);
}

// The runtime keeps one connection object across closes and opens, so that whoever holds it
// while the loop runs (a check's batch of rows) never holds a destroyed one.
TEST_F(RuntimeTest, TheConnectionObjectOutlivesClosesAndOpens) {
  monitor_.DBFilename = db_.path();
  ASSERT_TRUE(monitor_.InitializeDB());
  platform::Connection* first = monitor_.DBConnection.get();
  ASSERT_TRUE(monitor_.CloseDB());
  EXPECT_FALSE(first->IsOpen());
  ASSERT_TRUE(monitor_.InitializeDB());
  EXPECT_EQ(monitor_.DBConnection.get(), first);
  EXPECT_TRUE(first->IsOpen());
  // Uses the pointer taken before the close: it must reach the reopened database, not just still
  // be valid.
  first->Execute("UPDATE tblGroup SET Group_Icon = 15");
  EXPECT_EQ(monitor_.DBConnection->Errors().Count(), 0);
}

// SQLite by default creates a file that does not exist, so a mistyped name could quietly start an
// empty database. Both paths must fail with one report, and the checks after the loop show that
// nothing was created or overwritten.
TEST_F(RuntimeTest, OpeningNeverCreatesOrAcceptsWhatIsNotADatabase) {
  const std::string missing = platform::JoinPath(db_.dir(), "mistyped.db");
  const std::string junk = platform::JoinPath(db_.dir(), "junk.db");
  std::ofstream(junk) << "this is a text file, not a database\n";
  for (const std::string& path : {missing, junk}) {
    log_.Clear();
    monitor_.DBFilename = path;
    EXPECT_FALSE(monitor_.InitializeDB()) << path;
    EXPECT_FALSE(monitor_.DBLoaded) << path;
    EXPECT_EQ(log_.Count("Error Source: InitializeDB"), 1) << path;
  }
  EXPECT_FALSE(platform::FileExists(missing));
  EXPECT_EQ(ReadFile(junk), "this is a text file, not a database\n");
}

// DBOpenExclusive changes the mode from 3 to 12 for the monitor, while the mail control's string
// keeps 3 with the same setting. The blank in the path is passed on as it is.
TEST_F(RuntimeTest, ConnectionStringModes) {
  monitor_.DBFilename = "/data/mon itor.db";
  EXPECT_EQ(monitor_.ConnectionString(),
            "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=/data/mon itor.db;Mode=3");
  monitor_.DBOpenExclusive = 1;
  EXPECT_EQ(monitor_.ConnectionString(),
            "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=/data/mon itor.db;Mode=12");
  mail_.DBFilename = "/data/mon itor.db";
  mail_.DBOpenExclusive = 1;
  EXPECT_EQ(mail_.ConnectionString(),
            "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=/data/mon itor.db;Mode=3");
}

TEST_F(RuntimeTest, CloseDBVariants) {
  // Set before the open to show that it holds back the close and not the opening.
  monitor_.MonitoringState = 1;
  ASSERT_TRUE(monitor_.InitializeDB());
  EXPECT_FALSE(monitor_.CloseDB());
  EXPECT_EQ(log_.Count("Can not close database when monitoring is on."), 1);
  EXPECT_TRUE(monitor_.DBLoaded);
  monitor_.MonitoringState = 0;
  EXPECT_TRUE(monitor_.CloseDB());
  EXPECT_FALSE(monitor_.DBLoaded);
  EXPECT_EQ(log_.Count("Database connection successfully closed."), 1);
  EXPECT_EQ(Events("Event = 'Database connection successfully closed.'"), 0)
      << "the closed notice reaches only the application log";
  EXPECT_TRUE(monitor_.CloseDB()) << "the monitor's close of no connection still succeeds";
  EXPECT_FALSE(mail_.CloseDB()) << "the mail control's does not";
  // Both runtimes write to the same log: one entry is from the monitor, which still returned true,
  // and one from the mail control, which returned false.
  EXPECT_EQ(log_.Count("Can not closed database because a connection is not open."), 2);

  mail_.SMTPCheckingState = 1;
  ASSERT_TRUE(mail_.InitializeDB());
  EXPECT_FALSE(mail_.CloseDB());
  EXPECT_EQ(log_.Count("Can not close database when SMTP checking is on."), 1);
}

TEST_F(RuntimeTest, TheTwoVariantsKeepSeparateStateAndTitles) {
  monitor_.DebugLevel = 5;
  ASSERT_TRUE(monitor_.InitializeDB());
  ASSERT_TRUE(mail_.InitializeDB());
  EXPECT_EQ(Events("Event = 'Entered InitializeDB Function.'"), 0)
      << "the trace comes before the open, so it is dropped";
  // The levels are swapped while both databases are open. The mail control's trace of its close
  // must then follow its own level, not the monitor's 0.
  mail_.DebugLevel = 5;
  monitor_.DebugLevel = 0;
  ASSERT_TRUE(mail_.CloseDB());
  EXPECT_TRUE(mail_.InitializeDB());
  // This trace is stored because it is written on entry, while the connection is still open; the
  // one of InitializeDB comes too early for that.
  EXPECT_EQ(Events("Event = 'Entered SMTP CloseDB Function.'"), 1);
  EXPECT_EQ(Events("Event = 'cPelorinWCSMTP successfully started.'"), 2);
  EXPECT_EQ(Events("Event = 'cPelorinWC successfully started.'"), 1);
  EXPECT_TRUE(monitor_.DBLoaded);
  mail_.ReportError(9, "x", "ProcessMailQue");
  EXPECT_EQ(log_.Count("Un unexpected error occured in cPelorinWCSMTP!  Error Number: 9"), 1);
}

// Uses ForThread's own instances rather than the fixture's, and sets nothing but DebugLevel, so no
// database is needed.
TEST(RuntimeThreadTest, EachThreadAndDeliverableHasItsOwnState) {
  Runtime& monitor = Runtime::ForThread(Deliverable::kMonitor);
  Runtime& mail = Runtime::ForThread(Deliverable::kMail);
  EXPECT_NE(&monitor, &mail);
  EXPECT_EQ(&monitor, &Runtime::ForThread(Deliverable::kMonitor));
  monitor.DebugLevel = 7;
  int other_level = -1;
  const Runtime* other = nullptr;
  // The join comes before the checks, so both variables are settled when read. The other thread's
  // runtime is compared by address and not used, as its thread has ended.
  std::thread([&] {
    other = &Runtime::ForThread(Deliverable::kMonitor);
    other_level = Runtime::ForThread(Deliverable::kMonitor).DebugLevel;
  }).join();
  EXPECT_NE(other, &monitor);
  EXPECT_EQ(other_level, 0);
  EXPECT_EQ(mail.DebugLevel, 0);
  // This thread's instance lives on after the test, so the level is put back for whatever runs
  // next in the process.
  monitor.DebugLevel = 0;
}

// ---- compaction --------------------------------------------------------------------

TEST_F(RuntimeTest, CompactDBRefusals) {
  // Refused because no database was ever opened; the test after next shows that one opened and
  // then closed is accepted.
  EXPECT_FALSE(monitor_.CompactDB());
  EXPECT_EQ(log_.Count("Can not compact datbase because the database was never initialized."), 1);
  ASSERT_TRUE(monitor_.InitializeDB());
  monitor_.MonitoringState = 1;
  EXPECT_FALSE(monitor_.CompactDB());
  EXPECT_EQ(log_.Count("Can not compact database when monitoring is on."), 1);
  EXPECT_FALSE(mail_.CompactDB()) << "the mail control has no compaction";
}

TEST_F(RuntimeTest, CompactDBCompactsTheFileOpenedLastAndOpensTheOneSetNow) {
  db_.Exec("CREATE TABLE filler (x TEXT)");
  // Writes 2000 rows of 400 characters, about 800 kB, and deletes them again. SQLite keeps the
  // freed pages in the file unless it is vacuumed, which gives the compaction something to shrink.
  db_.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO filler SELECT hex(randomblob(200)) FROM n");
  db_.Exec("DELETE FROM filler");
  wctest::TempDatabase second;
  ASSERT_TRUE(monitor_.InitializeDB());
  monitor_.WriteLog("kept across compaction", kEventMessage, 0, 0, 0);
  // Changed while the first file is open: the compaction must work on the file opened last, and
  // the open that follows must take this one.
  monitor_.DBFilename = second.path();
  // The -wal file is included because recent writes may still be there and not yet in the main
  // file.
  const auto size_before = ReadFile(db_.path()).size() + ReadFile(db_.path() + "-wal").size();

  EXPECT_TRUE(monitor_.CompactDB());
  EXPECT_EQ(log_.Count("The database has been compacted successfully."), 1);
  EXPECT_TRUE(monitor_.DBLoaded);
  EXPECT_EQ(monitor_.OpenedDBFilename, second.path());
  EXPECT_FALSE(platform::FileExists(platform::JoinPath(db_.dir(), "Temp.mdb")));
  EXPECT_LT(ReadFile(db_.path()).size(), size_before);
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event = 'kept across compaction'"),
            1);
  EXPECT_EQ(db_.QueryText("PRAGMA integrity_check"), "ok");
  // The success notice is stored in the second database, so it is written after the reopening; the
  // file just compacted does not get it.
  EXPECT_EQ(second.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event = "
                            "'The database has been compacted successfully.'"),
            1);
}

TEST_F(RuntimeTest, CompactDBAfterTheHostClosedTheDatabaseGoesOn) {
  ASSERT_TRUE(monitor_.InitializeDB());
  ASSERT_TRUE(monitor_.CloseDB());
  // A leftover from an earlier run, and not even a database; it must not stop the compaction.
  std::ofstream(platform::JoinPath(db_.dir(), "Temp.mdb")) << "stale";
  EXPECT_TRUE(monitor_.CompactDB());
  EXPECT_TRUE(monitor_.DBLoaded);
  EXPECT_EQ(db_.QueryText("PRAGMA integrity_check"), "ok");
}

// Another connection on the file, in another process (a front end) or in this one (the
// mail control of the same host): the compaction is refused before anything is closed, so
// the database stays open and in use, and the file is not replaced.
TEST_F(RuntimeTest, CompactDBRefusesWhileAnotherConnectionHasTheFileOpen) {
  // The case within this process runs first, so a machine without the sqlite3 program still tests
  // it before the skip ends the test.
  for (const bool other_process : {false, true}) {
    SCOPED_TRACE(other_process ? "another process" : "another connection of this process");
    if (other_process && !wctest::SqliteShell::Available()) {
      GTEST_SKIP() << "the sqlite3 program is not installed";
    }
    log_.Clear();
    // Removes what the previous round stored; otherwise the count of "written after the refusal"
    // would be 2 in the second round.
    db_.Exec("DELETE FROM tblEventLog");
    ASSERT_TRUE(monitor_.InitializeDB());
    std::unique_ptr<wctest::SqliteShell> shell;
    std::unique_ptr<platform::Connection> connection;
    if (other_process) {
      shell = std::make_unique<wctest::SqliteShell>(db_.path());
      // SQLite opens a file lazily, so a query is needed before the shell really holds it.
      shell->Run("SELECT COUNT(*) FROM tblEventLog;");
    } else {
      connection = std::make_unique<platform::Connection>();
      connection->Open(mail_.ConnectionString());
    }
    // The inode tells a replaced file from the same file: a copy renamed into place has equal rows
    // but another inode.
    const ino_t inode_before = [&] {
      struct stat st {};
      stat(db_.path().c_str(), &st);
      return st.st_ino;
    }();

    EXPECT_FALSE(monitor_.CompactDB());
    EXPECT_EQ(log_.Count("Error Source: CompactDB"), 1);
    EXPECT_EQ(log_.Count("The database has been compacted successfully."), 0);
    // No close notice means that the refusal came before the connection was given up, so the event
    // written next can still be stored.
    EXPECT_EQ(log_.Count("Database connection successfully closed."), 0);
    EXPECT_TRUE(monitor_.DBLoaded);
    monitor_.WriteLog("written after the refusal", kEventMessage, 0, 0, 0);
    EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event = "
                           "'written after the refusal'"),
              1);
    struct stat st {};
    ASSERT_EQ(stat(db_.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode_before) << "the file in use was not replaced";
    EXPECT_FALSE(platform::FileExists(platform::JoinPath(db_.dir(), "Temp.mdb")));

    // One of the two is null in each round, and resetting it does nothing.
    shell.reset();
    connection.reset();
    EXPECT_TRUE(monitor_.CompactDB()) << "once the other connection is gone the compaction goes on";
    // Leaves the runtime closed, since InitializeDB at the top of the next round refuses while a
    // database is open.
    EXPECT_TRUE(monitor_.CloseDB());
  }
}

// The copy takes the place of the original with its permissions, so that a front end that
// shares the file through its group can still write after a compaction; the journal files
// SQLite makes beside it follow the file's mode. Owner and group follow where the process
// may set them (as root).
TEST_F(RuntimeTest, CompactDBKeepsTheFilesModeOwnerAndGroup) {
  ASSERT_EQ(chmod(db_.path().c_str(), 0660), 0);
  const bool root = geteuid() == 0;
  constexpr uid_t kOwner = 65534;  // nobody, nogroup: any ids other than root's will do
  constexpr gid_t kGroup = 65534;
  if (root) {
    // Giving a file to another user takes root, so owner and group are checked under root alone,
    // and the mode in every run.
    ASSERT_EQ(chown(db_.path().c_str(), kOwner, kGroup), 0);
  }
  ASSERT_TRUE(monitor_.InitializeDB());

  ASSERT_TRUE(monitor_.CompactDB());
  // Makes the reopened database write, so that its -wal and -shm files exist for the loop; SQLite
  // removes them when the last connection closes.
  monitor_.WriteLog("after the compaction", kEventMessage, 0, 0, 0);

  for (const std::string& path : {db_.path(), db_.path() + "-wal", db_.path() + "-shm"}) {
    SCOPED_TRACE(path);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask cuts off the file-type bits and keeps the permissions with the set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    if (root) {
      EXPECT_EQ(st.st_uid, kOwner);
      EXPECT_EQ(st.st_gid, kGroup);
    }
  }
  EXPECT_EQ(db_.QueryText("PRAGMA integrity_check"), "ok");
}

// The connection functions on a PostgreSQL database: the same notices, and a compaction
// that vacuums the database where it stands.
class PostgresRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    server_ = wctest::PgServer::Shared(&why_not);
    // Skipping in SetUp returns here and keeps the test body from running, so server_ is not used
    // while null.
    if (server_ == nullptr) GTEST_SKIP() << "needs PostgreSQL: " << why_not;
    db_ = std::make_unique<wctest::TempPgDatabase>(*server_);
    for (Runtime* rt : {&monitor_, &mail_}) {
      rt->SetAppLog(&log_);
      rt->SetClock(&clock_);
      rt->SetFolder(scratch_.dir());
      rt->DBFilename = db_->Uri();
    }
  }
  // Puts the whole captured log into a failure message, where a count alone would not show what
  // was logged instead.
  std::string Dump() const {
    std::string out;
    for (const wctest::LogEntry& e : log_.entries()) out += e.text + "\n";
    return out;
  }
  // The tables of the database that VACUUM and ANALYZE have been through, in lower case.
  std::vector<std::string> Vacuumed() const {
    // last_vacuum is set by a VACUUM command and not by autovacuum, so the server's own
    // housekeeping cannot fill this list. The names are sorted so that they can be compared with a
    // fixed list.
    return db_->QueryColumn(
        "SELECT relname FROM pg_stat_user_tables WHERE last_vacuum IS NOT NULL AND "
        "last_analyze IS NOT NULL ORDER BY relname");
  }

  wctest::PgServer* server_ = nullptr;
  std::unique_ptr<wctest::TempPgDatabase> db_;
  wctest::TempDatabase scratch_;  // only for its folder
  wctest::CapturingAppLog log_;
  platform::ManualClock clock_;
  // Declared last and so destroyed first, which lets go of both connections before db_ is
  // destroyed.
  Runtime monitor_{Deliverable::kMonitor};
  Runtime mail_{Deliverable::kMail};
};

TEST_F(PostgresRuntimeTest, CompactDBVacuumsTheTablesTheControlsWriteWithTheSameNotices) {
  ASSERT_TRUE(monitor_.InitializeDB());
  // With a file a second connection makes CompactDB refuse; here it stays open throughout and must
  // not stand in the way.
  ASSERT_TRUE(mail_.InitializeDB()) << "the mail control on the same database";
  EXPECT_TRUE(Vacuumed().empty());
  EXPECT_TRUE(monitor_.CompactDB());
  EXPECT_TRUE(monitor_.DBLoaded);
  EXPECT_EQ(Vacuumed(),
            (std::vector<std::string>{"tbldevices", "tbleventlog", "tblgroup", "tblmailqueue",
                                      "tblportresults", "tblportstatus", "tblsmtpservers"}));
  for (const char* notice : {"Database connection successfully closed.",
                             "The database has been compacted successfully."}) {
    EXPECT_EQ(log_.Count(notice), 1) << notice;
  }
  // One start from the first open and one from the reopening. The mail control's notice does not
  // match, as its title goes on with "SMTP" before the blank.
  EXPECT_EQ(log_.Count("cPelorinWC successfully started."), 2) << "opened again";
  EXPECT_FALSE(platform::FileExists(platform::JoinPath(scratch_.dir(), "Temp.mdb")));
  // The mail control's connection went on meanwhile, and the monitor's new one works.
  mail_.WriteLog("from the mail control", kEventMessage, 0, 0, 0);
  monitor_.WriteLog("after the compaction", kEventMessage, 0, 0, 0);
  EXPECT_EQ(db_->QueryInt("SELECT count(*) FROM tblEventLog WHERE Event IN "
                          "('from the mail control', 'after the compaction')"),
            2);
  EXPECT_EQ(log_.Count("Un unexpected error"), 0);
}

TEST_F(PostgresRuntimeTest, AFailedCompactionNamesTheDatabaseWithoutItsPassword) {
  db_->Exec("GRANT ALL ON ALL TABLES IN SCHEMA public TO wcsecret");
  // The password holds a percent-escaped character, so its written form in the URI differs from
  // the one the server gets.
  const std::string uri = server_->Uri(db_->name(), "wcsecret", "Sekret-42%2FPass");
  monitor_.DBFilename = uri;
  ASSERT_TRUE(monitor_.InitializeDB());
  // Stopped after a successful open, so that the compaction is what fails. The server is shared
  // with other tests: between here and the restart a check must be an EXPECT, because a failing
  // ASSERT would return and leave it stopped.
  server_->Stop();
  EXPECT_FALSE(monitor_.CompactDB());
  server_->Start();
  EXPECT_EQ(log_.Count("Error Source: CompactDB"), 1);
  EXPECT_EQ(log_.Count("postgresql://wcsecret:***@/" + db_->name()), 1) << Dump();
  // Searches for the part before the escape, which is the same in both forms, so either one would
  // be found in any entry.
  for (const wctest::LogEntry& e : log_.entries()) {
    EXPECT_EQ(e.text.find("Sekret-42"), std::string::npos) << e.text;
  }
  EXPECT_FALSE(monitor_.DBLoaded) << "closed for the compaction, as with a file";
  // Shows that a failed compaction leaves the runtime closed but usable once the server is back.
  EXPECT_TRUE(monitor_.InitializeDB());
}

// A role that may write the tables but does not own them cannot vacuum them: PostgreSQL
// would skip them with a warning, and the compaction says so instead of its success.
TEST_F(PostgresRuntimeTest, ACompactionByARoleThatDoesNotOwnTheTablesFails) {
  // Table privileges let the role open the database and write to it, which gets the test as far as
  // the vacuum; they do not make it an owner.
  db_->Exec("GRANT ALL ON ALL TABLES IN SCHEMA public TO wcsecret");
  monitor_.DBFilename = server_->Uri(db_->name(), "wcsecret", "Sekret-42%2FPass");
  ASSERT_TRUE(monitor_.InitializeDB());
  EXPECT_FALSE(monitor_.CompactDB());
  EXPECT_EQ(log_.Count("The database has been compacted successfully."), 0);
  // All seven tables have to be named in one report, not just the first one refused.
  EXPECT_EQ(log_.Count("permission denied to vacuum tbldevices, tbleventlog, tblgroup, "
                       "tblmailqueue, tblportresults, tblportstatus, tblsmtpservers (only the "
                       "owner of a table or of the database may)  Error Source: CompactDB"),
            1)
      << Dump();
  EXPECT_TRUE(Vacuumed().empty());
  EXPECT_TRUE(monitor_.InitializeDB()) << "closed for the compaction, as with a file";
}

TEST(IsArrayValidTest, TrueOnceTheArrayHasBounds) {
  DynamicArray<std::string> a;
  EXPECT_FALSE(IsArrayValid(a));
  // Builds an empty vector inside the optional. Validity means that bounds were given, not that
  // there are elements, so a size check would be wrong here.
  a.emplace(0);
  EXPECT_TRUE(IsArrayValid(a)) << "sized, even to no elements";
}

}  // namespace
}  // namespace shared
