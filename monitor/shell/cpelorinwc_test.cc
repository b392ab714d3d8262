// The monitor control's shell: properties, persistence, scheduler and lifecycle, driven
// through a manual clock, a fake site and a database made from the schema. The database has
// no devices, so each check is a real sweep that ends at once.
#include "monitor/shell/cpelorinwc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/host_name.h"
#include "platform/loop/message_loop.h"
#include "tests/support/fakes.h"
#include "tests/support/member_ranges.h"
#include "tests/support/net_test_util.h"
#include "tests/support/test_db.h"

namespace monitor {
namespace {

using platform::Variant;

// Gives the same per-thread object that the controls under test work with, so a test can look at
// the connection or DBLoaded behind a control's back. Because it belongs to the thread and not to
// a control, what one control leaves in it is seen by the next one.
shared::Runtime& MonitorRuntime() {
  return shared::Runtime::ForThread(shared::Deliverable::kMonitor);
}

// The runtime is per thread and outlives a test; every test starts from a fresh one.
void ResetMonitorRuntime() {
  // The connection is dropped before the plain fields are cleared. MonitoringState has to go back
  // to 0, because the control's teardown leaves it as it was and a later control would start out
  // with monitoring on. DBOpenExclusive needs its own line here since InitProperties does not
  // reset it.
  shared::Runtime& rt = MonitorRuntime();
  rt.ReleaseConnection();
  rt.DBLoaded = false;
  rt.DebugLevel = 0;
  rt.MonitoringState = 0;
  rt.DBOpenExclusive = 0;
  rt.DBFilename.clear();
  rt.OpenedDBFilename.clear();
}

// A site that also lets a test look at the control while an event is being raised.
class RecordingSite : public wctest::FakeSite {
 public:
  using FakeSite::FakeSite;
  // The base class records the event before the callback runs, so a callback that calls Count
  // already finds the current event included. The callback runs inside the control's own call,
  // which lets a test read state that holds only in the middle of a check. Without a callback the
  // site just records.
  void RaiseEvent(const std::string& name, const std::vector<Variant>& args) override {
    FakeSite::RaiseEvent(name, args);
    if (on_event) on_event(name);
  }
  int Count(const std::string& name) const {
    int n = 0;
    for (const auto& e : events) n += e.name == name;
    return n;
  }
  std::function<void(const std::string&)> on_event;
};

// Fixture for the tests below: a temporary database, a manual clock, a loop driven by that clock
// and a site that records events, changes and log entries. Time moves only as the loop is asked to
// wait, so a minute's tick costs no real minute. A test either lets the fixture own its control
// through Create or builds controls of its own on site_.
class ShellTest : public ::testing::Test {
 protected:
  // The initialisers rely on the order of the members below: the loop takes the clock's address,
  // and the site takes the loop and the database's folder. The runtime is reset in the body,
  // before a test can create a control, so the control starts without another test's connection or
  // file name.
  ShellTest() : loop_(&clock_), site_(loop_, db_.dir()) { ResetMonitorRuntime(); }
  // The control goes first because its teardown still uses the runtime: it picks its closing text
  // by MonitoringState and writes it through the open connection. Only then is the runtime
  // cleared, and the database file is removed from under neither of them, since db_ is destroyed
  // after this body.
  ~ShellTest() override {
    control_.reset();
    ResetMonitorRuntime();
  }

  // The new control is built before the assignment destroys the one held so far, so a second call
  // has two controls alive for a moment on one runtime. A reference from an earlier call is dead
  // afterwards. InitProperties is left to the caller, as some tests need a control that has not
  // had it.
  cPelorinWC& Create() {
    control_ = std::make_unique<cPelorinWC>(site_);
    return *control_;
  }
  // A control with the database open and monitoring on.
  cPelorinWC& CreateMonitoring(int32_t min_between_checks) {
    // The order matters. InitProperties clears the shared file name and switches monitoring off,
    // so it must come before both are set, and DB_Initialize fails without a file name. The
    // opening is checked with EXPECT because the ASSERT macros return without a value and cannot
    // be used in a function that returns one.
    cPelorinWC& c = Create();
    c.InitProperties();
    c.DB_Filename(db_.path());
    EXPECT_TRUE(c.DB_Initialize());
    c.Min_Between_Checks(min_between_checks);
    c.Monitoring(1);
    return c;
  }

  // Runs the loop until Timer1 has ticked `ticks` more times, counting the ticks by the
  // trace every tick writes at debug level 3.
  void RunTicks(int ticks) {
    // Needs the database open and a debug level of at least 3, or the count never moves;
    // CreateMonitoring leaves the level at 0, so callers raise it first. One wait may deliver
    // something other than a Timer1 tick, hence the guard instead of a fixed number of waits: for
    // 2 ticks it gives up after 30.
    const int64_t target = TickCount() + ticks;
    for (int guard = 0; TickCount() < target && guard < 10 * ticks + 10; ++guard) {
      loop_.WaitForEvent();
    }
    // A failed ASSERT returns from this helper only; the calling test goes on with its next line.
    ASSERT_EQ(TickCount(), target);
  }
  int64_t TickCount() const {
    // The tick writes this trace before it looks at the database file, the monitoring state or the
    // countdown, so a tick that starts no check counts too. A test that empties tblEventLog also
    // sets this count back to 0.
    return db_.QueryInt(
        "SELECT COUNT(*) FROM tblEventLog WHERE Event = 'Entered Timer1_Timer Sub.'");
  }
  // The texts of the event rows, oldest first.
  std::vector<std::string> Events(const std::string& where = "1") const {
    // The condition is pasted into the SQL as it stands, and the default 1 is true for every row.
    // The rows are fetched one at a time by offset in Event_ID order, which is right as long as
    // nothing writes to the table during the loop; the loop that drives the control is not running
    // here.
    const int64_t n = db_.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE " + where);
    std::vector<std::string> texts;
    for (int64_t i = 0; i < n; ++i) {
      texts.push_back(db_.QueryText("SELECT Event FROM tblEventLog WHERE " + where +
                                    " ORDER BY Event_ID LIMIT 1 OFFSET " + std::to_string(i)));
    }
    return texts;
  }
  int64_t CountEvents(const std::string& type, const std::string& text) const {
    // Both arguments go straight between quotes in the SQL, so neither may contain an apostrophe.
    // The text has to match as a whole, not in part.
    return db_.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = '" + type +
                        "' AND Event = '" + text + "'");
  }
  int LogCount(const std::string& text, int32_t type) const {
    int n = 0;
    // Matches text, type and title exactly, while the log's own Count, used elsewhere in these
    // tests, is given just a piece of the text. The cast is there because this method is const and
    // log() is called on a non-const site; nothing is changed through it.
    for (const auto& e : const_cast<RecordingSite&>(site_).log().entries()) {
      n += e.text == text && e.type == type && e.title == "cPelorinWC";
    }
    return n;
  }

  // Declaration order is construction order, and destruction runs backwards: the control goes
  // before the site it refers to, the site before the loop, the loop before the clock, and the
  // database last. Moving a member can leave another with a reference to something not yet built
  // or already gone.
  wctest::TempDatabase db_;
  platform::ManualClock clock_;
  platform::MessageLoop loop_;
  RecordingSite site_;
  std::unique_ptr<cPelorinWC> control_;
};

// ---- Interface ------------------------------------------------------------------------

TEST_F(ShellTest, MembersAreInSlotOrder) {
  // The table is compared as one list, so a member that is added, renamed or moved fails the test
  // until its name stands at the same place here.
  const std::vector<std::string> expected = {"Debugging",
                                             "Port_Timeout",
                                             "Monitoring",
                                             "Ping_Timeout",
                                             "Ping_Count",
                                             "Ping_Packet_Size",
                                             "Get_Checking_State",
                                             "Get_Version",
                                             "Failure_Count",
                                             "Recovered_Icon_Reset",
                                             "Min_Between_Checks",
                                             "Event_History",
                                             "Results_History",
                                             "SendOnActivity",
                                             "ResetCounters",
                                             "ClearEventLog",
                                             "ClearPortLog",
                                             "ClearSMTPQueue",
                                             "Get_Next_Check",
                                             "DB_OpenExclusive",
                                             "DB_Filename",
                                             "DB_Initialize",
                                             "DB_Close",
                                             "DB_Compact",
                                             "Enable_Results_History",
                                             "DB_State",
                                             "Probe_Pause",
                                             "Ping_Parallel",
                                             "Port_Parallel",
                                             "Renotify_Checks",
                                             "Flap_High",
                                             "Flap_Low",
                                             "Monitor_Groups",
                                             "Storm_Limit",
                                             "Ping_Samples",
                                             "Port_Samples",
                                             "Ping_Hold"};
  std::vector<std::string> names;
  // Ties the kind of an entry to its setter: a property must have one and a function must not, so
  // a caller may use let for a property without testing it for null.
  for (const MemberEntry& m : cPelorinWC::Members()) {
    names.push_back(m.name);
    EXPECT_EQ(m.let != nullptr, m.kind == MemberEntry::Kind::kProperty) << m.name;
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(cPelorinWC::FindMember("ping_count"), nullptr) << "names are exact";
}

TEST_F(ShellTest, PublishedRangesAreTheSettersRanges) {
  cPelorinWC& c = Create();
  c.InitProperties();
  wctest::ExpectPublishedRangesAreTheSetters(c, cPelorinWC::Members());
}

TEST_F(ShellTest, InitialValuesAndThinFunctions) {
  cPelorinWC& c = Create();
  c.InitProperties();
  // The values are read through the member table and compared as Variants, so a row also fixes
  // what kind of value a member returns, number or text. FindMember gives null for an unknown name
  // and its result is used at once, so the names here must be exact.
  const struct {
    const char* member;
    Variant value;
  } cases[] = {
      {"Debugging", int32_t{0}},
      {"Port_Timeout", int32_t{60000}},
      {"Monitoring", int32_t{0}},
      {"Ping_Timeout", int32_t{1000}},
      {"Ping_Count", int32_t{1}},
      {"Ping_Packet_Size", int32_t{64}},
      {"Failure_Count", int32_t{5}},
      {"Recovered_Icon_Reset", int32_t{10}},
      {"Min_Between_Checks", int32_t{5}},
      {"Event_History", int32_t{30}},
      {"Results_History", int32_t{2}},
      {"SendOnActivity", int32_t{0}},
      {"DB_OpenExclusive", int32_t{0}},
      {"DB_Filename", std::string()},
      {"Enable_Results_History", int32_t{0}},
      {"Get_Checking_State", int32_t{0}},
      {"Get_Version", "3.4.3"},
      {"DB_State", int32_t{0}},
      {"Get_Next_Check", "Monitoring is off."},
      {"Probe_Pause", int32_t{100}},
      {"Ping_Parallel", int32_t{1}},
      {"Port_Parallel", int32_t{11}},
      {"Monitor_Groups", std::string()},
      {"Storm_Limit", int32_t{0}},
      {"Ping_Samples", int32_t{0}},
      {"Port_Samples", int32_t{0}},
      {"Ping_Hold", int32_t{0}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(cPelorinWC::FindMember(tc.member)->get(c), tc.value) << tc.member;
  }
  EXPECT_TRUE(site_.changed.empty()) << "initialising as new is not a change";
}

TEST_F(ShellTest, DatabaseFunctionsForwardToTheConnection) {
  cPelorinWC& c = Create();
  c.InitProperties();
  // The steps build on one another: no file name, open, already open, monitoring on, monitoring
  // off, closed. A second opening is refused and leaves the first in place, and both closing and
  // resetting the counters need monitoring to be off.
  EXPECT_FALSE(c.DB_Initialize()) << "no file name yet";
  c.DB_Filename(db_.path());
  EXPECT_TRUE(c.DB_Initialize());
  EXPECT_EQ(c.DB_State(), -1);
  EXPECT_FALSE(c.DB_Initialize()) << "already open";
  c.Monitoring(1);
  EXPECT_FALSE(c.DB_Close()) << "monitoring is on";
  EXPECT_EQ(c.ResetCounters(), "Monitoring must be off before the counters can be reset.");
  c.Monitoring(0);
  EXPECT_TRUE(c.DB_Close());
  EXPECT_EQ(c.DB_State(), 0);
  // Read after the control has closed its connection, which works because db_ queries the file on
  // its own. The count of one shows that neither refused opening wrote the start message.
  EXPECT_EQ(CountEvents("Message", "cPelorinWC successfully started."), 1);
}

// A database made before the status rows kept what is owed and their first check gets both
// columns at its opening, its rows none owed and without a first check.
TEST_F(ShellTest, DatabaseInitializeAddsTheAnnouncementColumnToAnOlderFile) {
  // The index is dropped first because SQLite refuses to drop a column that an index uses. The row
  // is inserted after both columns are gone, so the values read back later can come only from the
  // opening that adds the columns again.
  db_.Exec(
      "DROP INDEX idxPortStatusAnnounce; ALTER TABLE tblPortStatus DROP COLUMN Port_Announce;"
      "ALTER TABLE tblPortStatus DROP COLUMN Port_First_Check;"
      "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (1, 1)");
  cPelorinWC& c = Create();
  c.InitProperties();
  c.DB_Filename(db_.path());
  EXPECT_TRUE(c.DB_Initialize());
  EXPECT_EQ(db_.QueryInt("SELECT Port_Announce FROM tblPortStatus"), 0);
  // quote() turns a null into the text NULL, which tells a missing first check apart from an empty
  // text.
  EXPECT_EQ(db_.QueryText("SELECT quote(Port_First_Check) FROM tblPortStatus"), "NULL");
  EXPECT_EQ(db_.QueryInt("SELECT count(*) FROM sqlite_master WHERE name = 'idxPortStatusAnnounce'"),
            1);
  EXPECT_TRUE(c.DB_Close());
}

// The connection keeps the pages of the whole file (a quarter more), between SQLite's default
// of 2,000 KiB and 64 MB.
TEST_F(ShellTest, DatabaseInitializeSizesThePageCacheToTheFile) {
  // The three sizes cover the three cases of the clamp: a file below 1,600 KiB gets the floor of
  // 2,000, since 1,600 and a quarter is just that; one of about 12 MiB lies between the limits;
  // one of about 80 MiB passes the cap.
  for (const int filler_mib : {0, 12, 80}) {
    SCOPED_TRACE(filler_mib);
    if (filler_mib > 0) {
      // A blob of 4,000 bytes fills a 4 KiB page nearly alone, so 256 rows make about 1 MiB and
      // the 12 MiB case inserts 3,072. The checkpoint moves the write-ahead log into the database
      // file; without it the size measured next would miss pages still in the log.
      db_.Exec(
          "CREATE TABLE IF NOT EXISTS filler (t BLOB); DELETE FROM filler;"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(filler_mib * 256) +
          ") INSERT INTO filler SELECT randomblob(4000) FROM n; "
          "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    // For 12 MiB of filler this is about 12,288 + 3,072 = 15,360 KiB. For 80 MiB it would be
    // 81,920 + 20,480 = 102,400, which the clamp cuts to 65,536.
    const int64_t file_kib = static_cast<int64_t>(std::filesystem::file_size(db_.path()) / 1024);
    const int64_t expected = std::clamp<int64_t>(file_kib + file_kib / 4, 2000, 65536);
    cPelorinWC& c = Create();
    c.InitProperties();
    c.DB_Filename(db_.path());
    ASSERT_TRUE(c.DB_Initialize());
    // cache_size belongs to a connection and not to the file, so it has to be read through the
    // control's own connection; db_ would report its own setting. SQLite reports a size given in
    // KiB as a negative number, hence the minus sign.
    platform::Recordset rs;
    rs.Open("PRAGMA cache_size", MonitorRuntime().Db());
    const int64_t kib = -rs.Field("cache_size").ToLong();
    rs.Close();
    // Eight KiB is two pages of 4 KiB, room for the file to change a little between the
    // measurement and the sizing. The two checks after this one do not depend on the formula
    // above: the middle file must fit whole, and the large one must hit the cap exactly.
    EXPECT_NEAR(static_cast<double>(kib), static_cast<double>(expected), 8.0);
    if (filler_mib == 12) EXPECT_GT(kib, 12 * 1024);
    if (filler_mib == 80) EXPECT_EQ(kib, 65536);
    EXPECT_TRUE(c.DB_Close());
    // Ends this round's control before the next Create, which would otherwise build the new one
    // while this one still lives.
    control_.reset();
  }
}

// A database made before the tables of planned work gets them at its opening, and a
// window written into it then is read with its defaults.
TEST_F(ShellTest, DatabaseInitializeCreatesTheMaintenanceTableInAnOlderFile) {
  db_.Exec("DROP TABLE tblMaintenance");
  cPelorinWC& c = Create();
  c.InitProperties();
  c.DB_Filename(db_.path());
  EXPECT_TRUE(c.DB_Initialize());
  db_.Exec("INSERT INTO tblMaintenance (Maint_ID, Maint_Start) VALUES (1, '2026-01-01 00:00:00')");
  // The insert named only the id and the start, so these values are the table's defaults: 60
  // minutes, an empty repeat and time zone, mode 0 and open 0. Joining with || gives null as soon
  // as one part is null, so the match also shows that none of these columns is null.
  EXPECT_EQ(db_.QueryText("SELECT Maint_Minutes || '|' || Maint_Repeat || '|' || Maint_TZ || '|' "
                          "|| Maint_Mode || '|' || Maint_Open FROM tblMaintenance"),
            "60|||0|0");
  EXPECT_TRUE(c.DB_Close());
}

// ---- Setters --------------------------------------------------------------------------

constexpr const char* kGroupsWarning =
    "Monitor_Groups is not valid, using default.  Must be Group_IDs between -2147483648 and "
    "2147483647 separated by commas, or empty for all groups.";

struct RefusalCase {
  const char* property;
  Variant refused;
  const char* warning;
};

TEST_F(ShellTest, RefusedValuesKeepTheStoredValueAndWarn) {
  // Most rows take a value just outside a limit, so a range that is widened by one shows up.
  // Ping_Samples and Port_Samples have a gap as well: 0 is allowed and 2 is allowed, but 1 is not.
  // The texts are compared in full, and some of them put New_ before the property's name.
  const RefusalCase cases[] = {
      {"Debugging", int32_t{11},
       "Debugging is not valid, using default.  Must be between 0 and 10."},
      {"Port_Timeout", int32_t{39999},
       "Port_Timeout is not valid, using default.  Must be between 40000 and 60000."},
      {"Monitoring", int32_t{2},
       "Monitoring value is not valid, using default.  Must be between 0 (off) and 1 (on)."},
      {"Ping_Timeout", int32_t{10001},
       "Ping_Timeout is not valid, using default.  Must be between 500 and 10000."},
      {"Ping_Count", int32_t{0},
       "Ping_Count is not valid, using default.  Must be between 1 and 5."},
      {"Ping_Packet_Size", int32_t{63},
       "Ping_Packet_Size is not valid, using default.  Must be between 64 and 128."},
      {"Failure_Count", int32_t{61},
       "Failure_Count is not valid, using default.  Must be between 1 and 60."},
      {"Recovered_Icon_Reset", int32_t{0},
       "Recovered_Icon_Reset is not valid, using default.  Must be between 1 and 128."},
      {"Min_Between_Checks", int32_t{0},
       "Min_Between_Checks is not valid, using default.  Must be between 1 and 60."},
      {"Event_History", int32_t{0},
       "New_Event_History is not valid, using default.  Must be between 1 and 90."},
      {"Results_History", int32_t{0},
       "New_Results_History is not valid, using default.  Must be between 1 and 7."},
      {"SendOnActivity", int32_t{-1},
       "New_SendOnActivity is not valid, using default.  Must be between 0 and 1."},
      {"DB_OpenExclusive", int32_t{2},
       "New_DB_OpenExclusive is not valid, using default.  Must be between 0 (False) and 1 "
       "(True)."},
      {"DB_Filename", std::string(), "New_DB_Filename is not valid, using default."},
      {"Enable_Results_History", int32_t{2},
       "New_Enable_Results_History is not valid, using default.  Must be between 0 (False) "
       "and 1 (True)."},
      {"Probe_Pause", int32_t{1001},
       "Probe_Pause is not valid, using default.  Must be between 0 and 1000."},
      {"Probe_Pause", int32_t{-1},
       "Probe_Pause is not valid, using default.  Must be between 0 and 1000."},
      {"Ping_Parallel", int32_t{0},
       "Ping_Parallel is not valid, using default.  Must be between 1 and 1024."},
      {"Ping_Parallel", int32_t{1025},
       "Ping_Parallel is not valid, using default.  Must be between 1 and 1024."},
      {"Port_Parallel", int32_t{10},
       "Port_Parallel is not valid, using default.  Must be between 11 and 1024."},
      {"Port_Parallel", int32_t{1025},
       "Port_Parallel is not valid, using default.  Must be between 11 and 1024."},
      {"Storm_Limit", int32_t{-1},
       "Storm_Limit is not valid, using default.  Must be between 0 and 100000."},
      {"Storm_Limit", int32_t{100001},
       "Storm_Limit is not valid, using default.  Must be between 0 and 100000."},
      {"Renotify_Checks", int32_t{10001},
       "Renotify_Checks is not valid, using default.  Must be between 0 and 10000."},
      {"Renotify_Checks", int32_t{-1},
       "Renotify_Checks is not valid, using default.  Must be between 0 and 10000."},
      {"Flap_High", int32_t{101},
       "Flap_High is not valid, using default.  Must be between 0 (off) and 100, and above "
       "Flap_Low."},
      {"Flap_Low", int32_t{-1},
       "Flap_Low is not valid, using default.  Must be between 0 and 100, and below "
       "Flap_High."},
      {"Ping_Samples", int32_t{1},
       "Ping_Samples is not valid, using default.  Must be 0 (off) or between 2 and 20."},
      {"Ping_Samples", int32_t{21},
       "Ping_Samples is not valid, using default.  Must be 0 (off) or between 2 and 20."},
      {"Ping_Samples", int32_t{-1},
       "Ping_Samples is not valid, using default.  Must be 0 (off) or between 2 and 20."},
      {"Port_Samples", int32_t{1},
       "Port_Samples is not valid, using default.  Must be 0 (off) or between 2 and 10."},
      {"Port_Samples", int32_t{11},
       "Port_Samples is not valid, using default.  Must be 0 (off) or between 2 and 10."},
      {"Ping_Hold", int32_t{-1},
       "Ping_Hold is not valid, using default.  Must be between 0 and 10000."},
      {"Ping_Hold", int32_t{10001},
       "Ping_Hold is not valid, using default.  Must be between 0 and 10000."},
      {"Monitor_Groups", "1, 2.5", kGroupsWarning},
      {"Monitor_Groups", "1,,2", kGroupsWarning},
      {"Monitor_Groups", "3000000000", kGroupsWarning},
  };
  cPelorinWC& c = Create();
  c.InitProperties();
  c.DB_Filename(db_.path());
  ASSERT_TRUE(c.DB_Initialize());
  // Gives the list a value other than its initial one, so that the Monitor_Groups rows can tell a
  // kept list from one that was reset to empty.
  c.Monitor_Groups("4,9");
  for (const RefusalCase& tc : cases) {
    const MemberEntry* m = cPelorinWC::FindMember(tc.property);
    // Both warning counts are taken before the call and compared as differences, because several
    // rows share a text and earlier ones have already written it. A refusal leaves an event row of
    // type Warning but a log entry of the error type, so the two are counted apart.
    const Variant before = m->get(c);
    const int64_t warnings = CountEvents("Warning", tc.warning);
    const int logged = LogCount(tc.warning, platform::kLogError);
    site_.changed.clear();
    m->let(c, tc.refused);
    EXPECT_EQ(m->get(c), before) << tc.property;
    EXPECT_TRUE(site_.changed.empty()) << tc.property;
    EXPECT_EQ(CountEvents("Warning", tc.warning), warnings + 1) << tc.property;
    EXPECT_EQ(LogCount(tc.warning, platform::kLogError), logged + 1) << tc.property;
  }
}

TEST_F(ShellTest, AcceptedValuesAreStoredAndReported) {
  // The rows run in order on one control, and the order carries weight. When Ping_Samples becomes
  // 20, Ping_Timeout is already 500 and the interval 60 minutes, so the samples stay far inside
  // the interval and no warning is written. Monitoring is not among the rows because accepting it
  // writes a notice, and the log must be empty at the end.
  const struct {
    const char* property;
    Variant value;
  } cases[] = {
      {"Debugging", int32_t{10}},
      {"Port_Timeout", int32_t{40000}},
      {"Ping_Timeout", int32_t{500}},
      {"Ping_Count", int32_t{5}},
      {"Ping_Packet_Size", int32_t{128}},
      {"Failure_Count", int32_t{1}},
      {"Recovered_Icon_Reset", int32_t{128}},
      {"Min_Between_Checks", int32_t{60}},
      {"Event_History", int32_t{90}},
      {"Results_History", int32_t{7}},
      {"SendOnActivity", int32_t{1}},
      {"DB_OpenExclusive", int32_t{1}},
      {"DB_Filename", "other.db"},
      {"Enable_Results_History", int32_t{1}},
      {"Probe_Pause", int32_t{0}},
      {"Probe_Pause", int32_t{1000}},
      {"Ping_Parallel", int32_t{1024}},
      {"Port_Parallel", int32_t{1024}},
      {"Storm_Limit", int32_t{100000}},
      {"Storm_Limit", int32_t{1}},
      {"Ping_Samples", int32_t{2}},
      {"Ping_Samples", int32_t{20}},
      {"Ping_Samples", int32_t{0}},
      {"Port_Samples", int32_t{10}},
      {"Port_Samples", int32_t{2}},
      {"Ping_Hold", int32_t{10000}},
      {"Ping_Hold", int32_t{0}},
  };
  cPelorinWC& c = Create();
  c.InitProperties();
  for (const auto& tc : cases) {
    site_.changed.clear();
    cPelorinWC::FindMember(tc.property)->let(c, tc.value);
    EXPECT_EQ(cPelorinWC::FindMember(tc.property)->get(c), tc.value) << tc.property;
    // The change is reported exactly once and under the property's own name; the list is emptied
    // before each row so that earlier reports do not count.
    EXPECT_EQ(site_.changed, std::vector<std::string>{tc.property}) << tc.property;
  }
  EXPECT_TRUE(site_.log().entries().empty()) << "no warning for a value in range";
}

// Samples that would outlast the check interval are kept, with a warning that says how long
// a check may then take; within the interval nothing is said.
TEST_F(ShellTest, PingSamplesLongerThanTheIntervalAreKeptWithAWarning) {
  cPelorinWC& c = Create();
  c.InitProperties();
  c.DB_Filename(db_.path());
  ASSERT_TRUE(c.DB_Initialize());
  const char* kLonger = "Ping_Samples times Ping_Timeout (200380 ms) is longer than the check "
                        "interval; a check with silent hosts takes that long and the next check "
                        "starts later.";
  // Sets a limit of 60,000 ms. The totals in this test fit samples times timeout plus 20 ms for
  // each gap between samples: 5 × 10,000 + 4 × 20 = 50,080 stays below it, and 20 × 10,000 + 19 ×
  // 20 = 200,380 does not.
  c.Min_Between_Checks(1);
  c.Ping_Timeout(10000);
  c.Ping_Samples(5);  // 50,080 ms: within the minute
  EXPECT_EQ(CountEvents("Warning", kLonger), 0);
  c.Ping_Samples(20);
  EXPECT_EQ(c.Ping_Samples(), 20);
  EXPECT_EQ(CountEvents("Warning", kLonger), 1);
  EXPECT_EQ(LogCount(kLonger, platform::kLogWarning), 1);
}

// The list is stored in its sorted form, and its ids are what the checks bind.
TEST_F(ShellTest, MonitorGroupsAreStoredSortedWithTheirIds) {
  // The first row shows three things at once: blanks around an id are dropped, the second 3
  // disappears, and the order is numeric, as sorting by text would put 12 first. A text of blanks
  // is the same as an empty one and gives no ids.
  const struct {
    const char* text;
    const char* stored;
    std::vector<int32_t> ids;
  } cases[] = {
      {" 12, 3 ,7,3", "3,7,12", {3, 7, 12}},
      {"-4", "-4", {-4}},
      {"  ", "", {}},
      {"", "", {}},
  };
  cPelorinWC& c = Create();
  c.InitProperties();
  for (const auto& tc : cases) {
    site_.changed.clear();
    c.Monitor_Groups(tc.text);
    EXPECT_EQ(c.Monitor_Groups(), tc.stored) << tc.text;
    EXPECT_EQ(c.context().props.MonitorGroupIds, tc.ids) << tc.text;
    // An accepted value is reported even when it changes nothing: the last row sets an empty list
    // on a list that the row before has already emptied.
    EXPECT_EQ(site_.changed, std::vector<std::string>{"Monitor_Groups"}) << tc.text;
  }
  c.Monitor_Groups("5");
  c.Monitor_Groups("x");
  EXPECT_EQ(c.context().props.MonitorGroupIds, std::vector<int32_t>{5}) << "a refusal keeps both";
}

TEST_F(ShellTest, MonitoringNoticeOnEveryAcceptedValue) {
  cPelorinWC& c = Create();
  c.InitProperties();
  c.DB_Filename(db_.path());
  ASSERT_TRUE(c.DB_Initialize());
  // Setting 1 a second time is accepted again, so it brings a second notice and a second change
  // report. The 2 is refused and adds neither, which leaves three Monitoring entries for the four
  // calls.
  c.Monitoring(1);
  c.Monitoring(1);
  c.Monitoring(2);
  c.Monitoring(0);
  EXPECT_EQ(CountEvents("Information", "Monitoring is ON."), 2);
  EXPECT_EQ(CountEvents("Information", "Monitoring is OFF."), 1);
  EXPECT_EQ(LogCount("Monitoring is ON.", platform::kLogInformation), 2);
  EXPECT_EQ(site_.changed,
            (std::vector<std::string>{"DB_Filename", "Monitoring", "Monitoring", "Monitoring"}));
}

TEST_F(ShellTest, ConversionErrorsReachTheCaller) {
  cPelorinWC& c = Create();
  // The conversion to a number fails before any range can be tested, so the caller gets an error
  // instead of the warning that a number out of range brings. 1e12 is a number but does not fit 32
  // bits, and it fails in the same way.
  const MemberEntry* m = cPelorinWC::FindMember("Ping_Count");
  try {
    m->let(c, Variant("abc"));
    FAIL() << "a text that is no number must fail";
  } catch (const platform::RunTimeError& e) {
    EXPECT_EQ(e.number(), platform::kErrTypeMismatch);
  }
  EXPECT_THROW(m->let(c, Variant(1e12)), platform::RunTimeError);
  EXPECT_EQ(c.Ping_Count(), 1);
}

TEST_F(ShellTest, AccessorTracesFollowTheDebugLevel) {
  cPelorinWC& c = Create();
  c.InitProperties();
  c.DB_Filename(db_.path());
  ASSERT_TRUE(c.DB_Initialize());
  c.Debugging(4);
  // At level 4 the getter and the setter write one row each. At level 5 the setter still writes
  // its row, and the IsValid row appears for the first time. Nothing is expected under the names
  // of Get_Version, DB_State or Get_Checking_State, though they are called at level 5.
  c.Ping_Count();
  c.Ping_Count(2);
  c.Debugging(5);  // the Debugging setter traces from level 5 only: not here
  c.Ping_Count(3);
  c.Get_Version();
  c.DB_State();
  c.Get_Checking_State();
  EXPECT_EQ(Events("Event_Type = 'Debug'"),
            (std::vector<std::string>{
                "Entered Ping_Count Property Get Sub.", "Entered Ping_Count Property Let Sub.",
                "Entered Ping_Count Property Let Sub.", "Entered IsValid Sub."}));
}

// ---- Shared and per-instance values -----------------------------------------------------

TEST_F(ShellTest, TwoControlsOnOneThreadShareOnlyTheRuntimeValues) {
  // Each value must differ from the property's initial one. If they were equal, a shared and a
  // separate value would look the same and the row would prove nothing.
  const struct {
    const char* property;
    Variant value;
    bool shared;
  } cases[] = {
      {"Debugging", int32_t{3}, true},
      {"Monitoring", int32_t{1}, true},
      {"DB_OpenExclusive", int32_t{1}, true},
      {"DB_Filename", "x.db", true},
      {"Port_Timeout", int32_t{50000}, false},
      {"Ping_Timeout", int32_t{2000}, false},
      {"Ping_Count", int32_t{3}, false},
      {"Ping_Packet_Size", int32_t{100}, false},
      {"Failure_Count", int32_t{9}, false},
      {"Recovered_Icon_Reset", int32_t{20}, false},
      {"Min_Between_Checks", int32_t{9}, false},
      {"Event_History", int32_t{60}, false},
      {"Results_History", int32_t{5}, false},
      {"SendOnActivity", int32_t{1}, false},
      {"Enable_Results_History", int32_t{1}, false},
      {"Probe_Pause", int32_t{0}, false},
      {"Ping_Parallel", int32_t{64}, false},
      {"Port_Parallel", int32_t{64}, false},
      {"Monitor_Groups", "3,4", false},
  };
  cPelorinWC first(site_);
  cPelorinWC second(site_);
  first.InitProperties();
  second.InitProperties();
  for (const auto& tc : cases) {
    const MemberEntry* m = cPelorinWC::FindMember(tc.property);
    // Read from the second control before the first is changed. For a value of its own this must
    // still be there afterwards; for a runtime value the second control must now show what was set
    // on the first.
    const Variant initial = m->get(second);
    m->let(first, tc.value);
    EXPECT_EQ(m->get(second), tc.shared ? tc.value : initial) << tc.property;
  }
}

// Flap_Low stays below Flap_High, whichever is set second; 0 switches flapping off.
TEST_F(ShellTest, FlapThresholdsKeepLowBelowHigh) {
  // Each step starts from what the steps before it left. With High at 40, a Low of 40 is refused
  // because equal is not below; with Low at 10, a High of 10 is refused and 11 accepted. High may
  // become 0 while Low is 10, but then 5 is refused until Low is 0 too.
  const struct {
    const char* property;
    int32_t value;
    bool accepted;
  } steps[] = {
      {"Flap_High", 40, true}, {"Flap_Low", 40, false}, {"Flap_Low", 10, true},
      {"Flap_High", 10, false}, {"Flap_High", 11, true}, {"Flap_Low", 11, false},
      {"Flap_High", 0, true},  {"Flap_High", 5, false}, {"Flap_Low", 0, true},
      {"Flap_High", 5, true},
  };
  cPelorinWC& c = Create();
  c.InitProperties();
  for (const auto& s : steps) {
    const MemberEntry* m = cPelorinWC::FindMember(s.property);
    const int32_t before = m->get(c).ToLong();
    const int logged = site_.log().Count(std::string(s.property) + " is not valid, using default.");
    m->let(c, Variant(s.value));
    EXPECT_EQ(m->get(c).ToLong(), s.accepted ? s.value : before) << s.property << s.value;
    EXPECT_EQ(site_.log().Count(std::string(s.property) + " is not valid, using default."),
              logged + (s.accepted ? 0 : 1))
        << s.property << s.value;
  }
}

// ---- Persistence ----------------------------------------------------------------------

TEST_F(ShellTest, SaveAndRestoreBringBackEveryPersistedValue) {
  platform::PropertyBag bag;
  {
    // Each value differs from its initial one, so a key that is not saved or not read shows up as
    // the initial value. Flap_High is set before Flap_Low because a low mark is accepted only
    // below the high one held at that moment. The file name is just text here; nothing opens it.
    cPelorinWC saved(site_);
    saved.InitProperties();
    saved.Debugging(6);
    saved.Port_Timeout(45000);
    saved.Monitoring(1);
    saved.Ping_Timeout(700);
    saved.Ping_Count(4);
    saved.Ping_Packet_Size(96);
    saved.Failure_Count(7);
    saved.Recovered_Icon_Reset(33);
    saved.Min_Between_Checks(2);
    saved.Event_History(45);
    saved.Results_History(3);
    saved.SendOnActivity(1);
    saved.DB_OpenExclusive(1);
    saved.DB_Filename("/data/monitor.db");
    saved.Enable_Results_History(1);
    saved.Probe_Pause(0);
    saved.Ping_Parallel(256);
    saved.Port_Parallel(300);
    saved.Monitor_Groups("9, 2");
    saved.Storm_Limit(500);
    saved.Renotify_Checks(12);
    saved.Flap_High(50);
    saved.Flap_Low(25);
    saved.Ping_Samples(10);
    saved.Port_Samples(3);
    saved.Ping_Hold(25);
    saved.WriteProperties(bag);
  }
  std::vector<std::string> keys;
  for (const auto& [key, value] : bag.values()) keys.push_back(key);
  // One fewer than the properties set above, since DB_OpenExclusive is left out of the saved set.
  // A new persisted property raises this number and needs a line in both halves of the test.
  EXPECT_EQ(keys.size(), 25u);
  EXPECT_EQ(bag.values().at("Monitor_Groups"), "2,9");
  EXPECT_EQ(bag.values().count("DB_OpenExclusive"), 0u) << "never saved";

  // Debugging, Monitoring, the file name and the exclusive mode live in the runtime and would
  // outlast the first control. Without this reset they would read back correctly even if the
  // restore ignored them, and the exclusive mode would still be 1. The log is cleared too, because
  // the first control wrote its notice there.
  ResetMonitorRuntime();
  site_.changed.clear();
  site_.log().Clear();
  cPelorinWC restored(site_);
  restored.ReadProperties(bag);
  EXPECT_EQ(restored.Debugging(), 6);
  EXPECT_EQ(restored.Port_Timeout(), 45000);
  EXPECT_EQ(restored.Monitoring(), 1);
  EXPECT_EQ(restored.Ping_Timeout(), 700);
  EXPECT_EQ(restored.Ping_Count(), 4);
  EXPECT_EQ(restored.Ping_Packet_Size(), 96);
  EXPECT_EQ(restored.Failure_Count(), 7);
  EXPECT_EQ(restored.Recovered_Icon_Reset(), 33);
  EXPECT_EQ(restored.Min_Between_Checks(), 2);
  EXPECT_EQ(restored.Event_History(), 45);
  EXPECT_EQ(restored.Results_History(), 3);
  EXPECT_EQ(restored.SendOnActivity(), 1);
  EXPECT_EQ(restored.DB_OpenExclusive(), 0) << "not part of the saved set";
  EXPECT_EQ(restored.DB_Filename(), "/data/monitor.db");
  EXPECT_EQ(restored.Enable_Results_History(), 1);
  EXPECT_EQ(restored.Probe_Pause(), 0);
  EXPECT_EQ(restored.Ping_Parallel(), 256);
  EXPECT_EQ(restored.Port_Parallel(), 300);
  EXPECT_EQ(restored.Monitor_Groups(), "2,9");
  EXPECT_EQ(restored.Storm_Limit(), 500);
  EXPECT_EQ(restored.context().props.MonitorGroupIds, (std::vector<int32_t>{2, 9}));
  EXPECT_EQ(restored.Renotify_Checks(), 12);
  EXPECT_EQ(restored.Flap_High(), 50);
  EXPECT_EQ(restored.Ping_Samples(), 10);
  EXPECT_EQ(restored.Port_Samples(), 3);
  EXPECT_EQ(restored.Ping_Hold(), 25);
  EXPECT_EQ(restored.Flap_Low(), 25);
  EXPECT_TRUE(site_.changed.empty()) << "a restore is not a change";
  EXPECT_EQ(site_.log().Count("Monitoring is ON."), 0) << "no notice on restore";
}

TEST_F(ShellTest, RestoreTakesValuesUntestedAndMissingKeysAsInitial) {
  cPelorinWC& c = Create();
  c.Ping_Count(3);
  platform::PropertyBag bag;
  // Both values lie outside what the setters accept, 1 to 5 and 0 to 10. Restoring takes them as
  // they are, so code that uses a property cannot count on its published range.
  bag.Set("Ping_Count", "0");
  bag.Set("Debugging", "99");
  c.ReadProperties(bag);
  EXPECT_EQ(c.Ping_Count(), 0);
  EXPECT_EQ(c.Debugging(), 99);
  EXPECT_EQ(c.Failure_Count(), 5);
  EXPECT_EQ(c.DB_Filename(), "");
  // A set saved before the pacing keys existed brings the classic pacing.
  EXPECT_EQ(c.Probe_Pause(), 100);
  EXPECT_EQ(c.Ping_Parallel(), 1);
  EXPECT_EQ(c.Port_Parallel(), 11);
  EXPECT_EQ(c.Monitor_Groups(), "") << "a set from before the list checks every group";
  EXPECT_TRUE(site_.log().entries().empty()) << "no warning on restore";
}

// A saved list that is no list of ids fails the restore: a host that went on with every
// group would check the other hosts' devices too.
TEST_F(ShellTest, RestoredGroupsThatDoNotParseRaise) {
  cPelorinWC& c = Create();
  c.Monitor_Groups("4");
  platform::PropertyBag bag;
  // A semicolon is not a separator, so the whole text is refused and named in the error.
  // Ping_Count is in the same bag to show what becomes of the other keys.
  bag.Set("Monitor_Groups", "4;5");
  bag.Set("Ping_Count", "3");
  try {
    c.ReadProperties(bag);
    FAIL() << "restored";
  } catch (const platform::RunTimeError& e) {
    EXPECT_EQ(e.number(), platform::kErrTypeMismatch);
    EXPECT_NE(e.description().find("\"4;5\""), std::string::npos) << e.description();
  }
  // The restore is not all or nothing: a caller that catches the error is left with the old list,
  // text and ids still matching, beside the new values of the other keys.
  EXPECT_EQ(c.Monitor_Groups(), "4");
  EXPECT_EQ(c.context().props.MonitorGroupIds, std::vector<int32_t>{4});
  EXPECT_EQ(c.Ping_Count(), 3) << "the other keys were restored";
  // Blanks in a hand-written file are taken, and stored in the sorted form.
  bag.Set("Monitor_Groups", " 8, 6");
  c.ReadProperties(bag);
  EXPECT_EQ(c.Monitor_Groups(), "6,8");
  EXPECT_EQ(c.context().props.MonitorGroupIds, (std::vector<int32_t>{6, 8}));
}

TEST_F(ShellTest, InitPropertiesResetsSharedValuesButKeepsExclusiveMode) {
  cPelorinWC& c = Create();
  c.Debugging(4);
  c.Monitoring(1);
  c.DB_Filename("a.db");
  c.DB_OpenExclusive(1);
  c.Ping_Count(5);
  // The values set through the first control are reset by initialising a second one, because they
  // are held in the runtime. Ping_Count is held by the control and stays at 5. The exclusive mode
  // is shared as well, but InitProperties leaves it alone.
  cPelorinWC other(site_);
  other.InitProperties();
  EXPECT_EQ(c.Debugging(), 0);
  EXPECT_EQ(c.Monitoring(), 0);
  EXPECT_EQ(c.DB_Filename(), "");
  EXPECT_EQ(c.DB_OpenExclusive(), 1);
  EXPECT_EQ(c.Ping_Count(), 5) << "another instance's values are its own";
  c.Monitor_Groups("3");
  c.InitProperties();
  EXPECT_EQ(c.Monitor_Groups(), "");
  EXPECT_TRUE(c.context().props.MonitorGroupIds.empty());
}

// ---- Scheduler ------------------------------------------------------------------------

TEST_F(ShellTest, Timer1RunsFromCreationWithTheGivenInterval) {
  cPelorinWC& c = Create();
  // The timer runs without InitProperties or an open database; a tick that finds no database
  // simply returns. At 60,000 ms a tick is a minute, which is why the countdown can be read as
  // minutes.
  EXPECT_TRUE(c.timer1().Enabled());
  EXPECT_EQ(c.timer1().Interval(), 60000);
  ControlOptions options;
  options.timer1_interval_ms = 2000;
  cPelorinWC fast(site_, std::move(options));
  EXPECT_EQ(fast.timer1().Interval(), 2000);
}

TEST_F(ShellTest, FirstCheckAtFirstTickThenEveryMinBetweenChecksPlusOne) {
  cPelorinWC& c = CreateMonitoring(5);
  c.Debugging(3);
  // The loop has not run since the control was made, so this is still the time of its creation.
  const int64_t created = clock_.NowMs();
  std::vector<int64_t> tick_of_check;
  std::vector<int64_t> time_of_check;
  site_.on_event = [&](const std::string& name) {
    if (name == "CheckComplete") {
      // The check still counts as in progress while CheckComplete is being raised; a handler that
      // asks at that point gets 1, and the state is back to 0 once the tick is over.
      EXPECT_EQ(c.Get_Checking_State(), 1);
    }
    if (name != "CheckBegin") return;
    // The tick writes its trace before it starts the check, so the count already includes the tick
    // that is running.
    tick_of_check.push_back(TickCount());
    time_of_check.push_back(clock_.NowMs());
    EXPECT_FALSE(c.timer1().Enabled()) << "Timer1 is off during a check";
  };
  RunTicks(13);
  // The check at tick 1 sets the countdown to 5. Ticks 2 to 6 take it down to 0 and start nothing,
  // and tick 7 finds 0 and starts the next check. The distance is therefore always the setting
  // plus one, here six ticks.
  EXPECT_EQ(tick_of_check, (std::vector<int64_t>{1, 7, 13}));
  ASSERT_FALSE(time_of_check.empty());
  EXPECT_EQ(time_of_check[0] - created, 60000)
      << "the first tick comes one interval after creation";
  EXPECT_EQ(site_.Count("CheckComplete"), 3);
  EXPECT_EQ(c.Get_Checking_State(), 0);
  EXPECT_TRUE(c.timer1().Enabled());
}

// A host with a list says which groups it checks when its list changes, when it opens the
// database and at the first check of each day, naming itself by machine and folder; a host
// that checks every group from the start writes nothing of the kind.
TEST_F(ShellTest, TheHostSaysWhichGroupsItChecks) {
  // The same folder was given to the site, so this is the name the control builds for itself.
  const std::string head = "Monitor host " + platform::LocalHostName() + ":" + db_.dir();
  const std::string claims = "Event_Type = 'Information' AND Event LIKE 'Monitor host %'";
  cPelorinWC& c = CreateMonitoring(1);
  c.Debugging(3);
  RunTicks(2);
  ASSERT_GE(site_.Count("CheckComplete"), 1);
  EXPECT_TRUE(Events(claims).empty()) << "the default list adds no event";
  c.Monitor_Groups("");
  EXPECT_TRUE(Events(claims).empty()) << "an unchanged list is not said again";
  // The three calls make one event. The first stores 3,7, the second is refused, and the third is
  // the same list once sorted. With an interval of 1 a check runs every second tick, so the four
  // ticks that follow include two checks on the same day, and they stay silent too.
  c.Monitor_Groups("7, 3");
  c.Monitor_Groups("x");
  c.Monitor_Groups("3,7");
  RunTicks(4);
  EXPECT_EQ(Events(claims), (std::vector<std::string>{head + " checks groups 3,7."}))
      << "a refused list, the same list again and the checks of the same day say nothing";
  // A check compares the local day number with the day of the last claim, so moving the clock one
  // day on makes the next check say the list again, once.
  clock_.SetLocal(clock_.LocalNow().AddDays(1));
  RunTicks(2);
  EXPECT_EQ(Events(claims).size(), 2u);
  EXPECT_EQ(Events(claims).back(), head + " checks groups 3,7.");
  c.Monitoring(0);
  ASSERT_TRUE(c.DB_Close());
  ASSERT_TRUE(c.DB_Initialize());
  EXPECT_EQ(Events(claims).size(), 3u) << "said again when the database is opened";
  c.Monitor_Groups("");
  ASSERT_EQ(Events(claims).size(), 4u);
  EXPECT_EQ(Events(claims).back(), head + " checks all groups.") << "an emptied list is said";
  // This is the fifth event, written while the database is still open. The emptied list after the
  // closing would be the sixth, and it is not written.
  c.Monitor_Groups("5");
  ASSERT_TRUE(c.DB_Close());
  c.Monitor_Groups("");
  EXPECT_EQ(Events(claims).size(), 5u) << "nothing is written while the database is closed";
}

TEST_F(ShellTest, CountdownHoldsWhileMonitoringIsOffOrTheDatabaseClosed) {
  cPelorinWC& c = CreateMonitoring(2);
  c.Debugging(3);
  RunTicks(1);
  ASSERT_EQ(site_.Count("CheckBegin"), 1);
  // The check has just set the countdown to 2, and the next tick takes it to 1. The five ticks
  // with monitoring off do come, as RunTicks sees their traces, but they leave the 1 alone.
  // Switched on again, the control goes on from 1 instead of checking at once.
  EXPECT_EQ(c.context().CheckCountdown, 2);
  RunTicks(1);
  EXPECT_EQ(c.context().CheckCountdown, 1);
  c.Monitoring(0);
  RunTicks(5);
  EXPECT_EQ(c.context().CheckCountdown, 1) << "monitoring off";
  EXPECT_EQ(site_.Count("CheckBegin"), 1);
  c.Monitoring(1);
  RunTicks(1);
  EXPECT_EQ(c.context().CheckCountdown, 0);
  RunTicks(1);
  EXPECT_EQ(site_.Count("CheckBegin"), 2);

  // With the database closed a tick does nothing at all.
  c.Monitoring(0);
  ASSERT_TRUE(c.DB_Close());
  c.Monitoring(1);
  // With the countdown at 0 and monitoring on, the closed database is the one thing left that
  // holds back a check. RunTicks cannot be used here, because the traces it counts are rows in
  // that database; the loop is stepped directly instead.
  c.context().CheckCountdown = 0;
  for (int i = 0; i < 5; ++i) loop_.WaitForEvent();
  EXPECT_EQ(site_.Count("CheckBegin"), 2);
  EXPECT_EQ(c.context().CheckCountdown, 0);
}

TEST_F(ShellTest, DebugLevelTwoTracesATickThatRunsACheckInOrder) {
  cPelorinWC& c = CreateMonitoring(5);
  c.Debugging(2);
  // Removes the rows written while setting up, so the first row left is the tick's own. At level 2
  // the tick's level 3 entry trace is not written, which is why the Entering text comes first.
  db_.Exec("DELETE FROM tblEventLog");
  loop_.WaitForEvent();
  const std::vector<std::string> rows = Events();
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows.front(), "Entering Timer1, Monitoring is 1, Timer value is 0, DBLoaded isTrue");
  // The exit trace is put together when it is written, after the countdown has been set again, so
  // it shows 5 where the entry trace showed 0. Rows of the check itself may stand between the
  // begin and finish rows, so only the ends are fixed by position.
  EXPECT_EQ(rows.back(), "Exiting Timer, Monitoring is 1, Timer value is 5, DBLoaded isTrue");
  EXPECT_EQ(rows[rows.size() - 2], "Monitor finish.");
  const auto begin = std::find(rows.begin(), rows.end(), "Monitor begin.");
  ASSERT_NE(begin, rows.end());
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "Monitor begin."), 1);

  // A tick that only counts down writes the two traces and nothing between them that
  // belongs to a check.
  db_.Exec("DELETE FROM tblEventLog");
  loop_.WaitForEvent();
  const std::vector<std::string> countdown = Events();
  ASSERT_GE(countdown.size(), 2u);
  EXPECT_EQ(countdown.front(),
            "Entering Timer1, Monitoring is 1, Timer value is 5, DBLoaded isTrue");
  EXPECT_EQ(countdown.back(), "Exiting Timer, Monitoring is 1, Timer value is 4, DBLoaded isTrue");
  EXPECT_EQ(std::count(countdown.begin(), countdown.end(), "Monitor begin."), 0);
}

TEST_F(ShellTest, GetNextCheckTexts) {
  // The state is set directly, so no tick or database is needed. Monitoring is asked first and
  // hides the rest. A running check is named only when the countdown is 0; otherwise the answer is
  // the countdown plus one, so 3 gives 4.
  const struct {
    int32_t monitoring;
    int16_t countdown;
    bool in_progress;
    const char* expected;
  } cases[] = {
      {1, 3, false, "Less than 4 minute(s)."},
      {1, 0, false, "Less than 1 minute(s)."},
      {1, 0, true, "Check is currenly in progress."},
      {1, 2, true, "Less than 3 minute(s)."},
      {0, 3, false, "Monitoring is off."},
      {0, 0, true, "Monitoring is off."},
  };
  cPelorinWC& c = Create();
  for (const auto& tc : cases) {
    c.Monitoring(tc.monitoring);
    c.context().CheckCountdown = tc.countdown;
    c.context().CheckInProgress = tc.in_progress;
    EXPECT_EQ(c.Get_Next_Check(), tc.expected)
        << tc.monitoring << "/" << tc.countdown << "/" << tc.in_progress;
  }
}

TEST_F(ShellTest, GetNextCheckDuringACheck) {
  cPelorinWC& c = CreateMonitoring(5);
  std::string during;
  site_.on_event = [&](const std::string& name) {
    // The countdown is 0 when a tick starts a check and is set again only after the check, so it
    // is still 0 here and the in-progress text is given. After the tick it is 5, which reads as
    // less than 6 minutes.
    if (name == "CheckComplete") during = c.Get_Next_Check();
  };
  loop_.WaitForEvent();
  EXPECT_EQ(during, "Check is currenly in progress.");
  EXPECT_EQ(c.Get_Next_Check(), "Less than 6 minute(s).");
}

// Mail is queued only after a check that completed: a check that ended early moved no
// flag, so the ports it would select are the ones an earlier check has mailed already.
TEST_F(ShellTest, ChecksThatEndEarlyQueueNoMail) {
  cPelorinWC& c = CreateMonitoring(1);
  c.SendOnActivity(1);
  c.Failure_Count(1);
  // A local port that refuses connections makes the TCP test fail quickly and without a network.
  // With Failure_Count at 1 a single failed check is enough to count the port as down.
  platform::nettest::ClosedPort closed;
  db_.Exec(
      "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Servers');"
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (1, 1, '127.0.0.1');"
      "INSERT INTO tblPortEmailTemplate (Email_Template_ID, Email_Subject) VALUES (1, 'down');"
      "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, Port_Email_Notify, "
      "Email_Template_ID) VALUES (1, 1, 'TCP', " +
      std::to_string(closed.port()) +
      ", -1, 1);"
      // As the check before these left it: failed, its failure mail due in that check.
      "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, Port_Icon_Flag) "
      "VALUES (1, 1, -1, 7, -1);"
      // A device whose id does not fit the 32 bits the sweep reads ids as: every check ends
      // with an overflow while it reads the work lists.
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (3000000000, 1, 'big');");
  // Spelled out again because the scheduler keeps its own constant private to its source file. The
  // two texts must be changed together.
  const std::string notice = "The check ended before it was complete; no mail was queued for it.";

  for (int tick = 0; tick < 5; ++tick) loop_.WaitForEvent();  // checks at ticks 1, 3 and 5
  // CheckBegin is raised before the sweep reads its work lists, so the checks that fail there are
  // counted as begun but never as complete. The status row already looks like one due for mail, so
  // an empty queue shows that the queueing step was skipped and not that it found nothing.
  ASSERT_EQ(site_.Count("CheckBegin"), 3);
  EXPECT_EQ(site_.Count("CheckComplete"), 0);
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM tblMailQueue"), 0);
  EXPECT_EQ(LogCount(notice, platform::kLogWarning), 3);

  // A check that completes queues what its status update made due.
  db_.Exec(
      "DELETE FROM tblDevices WHERE Device_ID = 3000000000;"
      "UPDATE tblPortStatus SET Port_Mode = 0, Port_Icon = 5, Port_Icon_Flag = 0");
  for (int tick = 0; tick < 2; ++tick) loop_.WaitForEvent();
  ASSERT_EQ(site_.Count("CheckComplete"), 1);
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM tblMailQueue"), 1);
  EXPECT_EQ(LogCount(notice, platform::kLogWarning), 3);
}

TEST_F(ShellTest, RestoredIntervalTooLargeForTheCountdownIsReported) {
  cPelorinWC& c = CreateMonitoring(5);
  platform::PropertyBag bag;
  // Saving first and changing one key keeps monitoring on and the file name in place through the
  // restore; a bag with the interval alone would set both back to their initial values. The value
  // is past 32,767, the largest a 16-bit countdown holds.
  c.WriteProperties(bag);
  bag.Set("Min_Between_Checks", "40000");
  c.ReadProperties(bag);
  ASSERT_TRUE(MonitorRuntime().DBLoaded);
  loop_.WaitForEvent();
  // The check runs to its end, and the error comes afterwards, when the countdown is set. The tick
  // switches the timer on again before that step; in the opposite order the error would leave it
  // off and no tick would follow.
  EXPECT_EQ(site_.Count("CheckComplete"), 1);
  EXPECT_EQ(site_.log().Count("Error Source: Timer1_Timer"), 1);
  EXPECT_TRUE(c.timer1().Enabled()) << "the next tick still comes";
}

// ---- Lifecycle ------------------------------------------------------------------------

TEST_F(ShellTest, TeardownTexts) {
  const struct {
    int32_t monitoring;
    const char* text;
  } cases[] = {
      {0, "cPelorinWC Stopped."},
      {1, "cPelorinWC:  Force Shutdown Detected.  Program Stopped."},
  };
  for (const auto& tc : cases) {
    // Needed in each round because teardown leaves MonitoringState untouched. The control is held
    // locally so that reset() fixes the moment of teardown, with the database still open.
    ResetMonitorRuntime();
    db_.Exec("DELETE FROM tblEventLog");
    site_.log().Clear();
    auto c = std::make_unique<cPelorinWC>(site_);
    c->InitProperties();
    c->DB_Filename(db_.path());
    ASSERT_TRUE(c->DB_Initialize());
    c->Monitoring(tc.monitoring);
    c.reset();
    EXPECT_EQ(LogCount(tc.text, platform::kLogInformation), 1) << tc.text;
    // The closing text reaches the event table as well as the log, so it is written before the
    // teardown lets the connection go; the next check confirms that the connection is gone
    // although DB_Close was never called.
    EXPECT_EQ(CountEvents("Information", tc.text), 1) << tc.text;
    EXPECT_EQ(MonitorRuntime().DBConnection, nullptr) << tc.text;
    EXPECT_EQ(MonitorRuntime().MonitoringState, tc.monitoring) << "left as it was";
  }
}

TEST_F(ShellTest, TeardownWithoutADatabaseCompletes) {
  auto c = std::make_unique<cPelorinWC>(site_);
  c->InitProperties();
  // Level 5 makes the teardown trace as much as it can with no database to write to. It must still
  // reach its closing text without reporting an error on the way.
  c->Debugging(5);
  c.reset();
  EXPECT_EQ(LogCount("cPelorinWC Stopped.", platform::kLogInformation), 1);
  EXPECT_EQ(site_.log().Count("Un unexpected error"), 0);
}

TEST_F(ShellTest, ControlCreatedAfterATeardownCanOpenTheDatabaseAgain) {
  auto first = std::make_unique<cPelorinWC>(site_);
  first->InitProperties();
  first->DB_Filename(db_.path());
  ASSERT_TRUE(first->DB_Initialize());
  first.reset();  // the host never closed the database
  cPelorinWC second(site_);
  EXPECT_EQ(second.DB_State(), 0);
  EXPECT_TRUE(second.DB_Close()) << "nothing open: the notice, and no crash";
  // The second control was never given a file name and did not run InitProperties, which would
  // have cleared it. It opens the file by the name the first control left in the runtime.
  EXPECT_TRUE(second.DB_Initialize());
  EXPECT_EQ(second.DB_State(), -1);
}

TEST_F(ShellTest, TeardownStopsTimer1AndIsDoneOnce) {
  cPelorinWC& c = CreateMonitoring(1);
  // Calling the teardown by hand and then destroying the control runs it twice. The shutdown text
  // must still appear once.
  c.UserControl_Terminate();
  EXPECT_FALSE(c.timer1().Enabled());
  control_.reset();
  EXPECT_EQ(site_.log().Count("Force Shutdown Detected"), 1);
}

TEST_F(ShellTest, ResizeKeepsTheFixedSize) {
  cPelorinWC& c = Create();
  // Neither argument has an effect, whether it is larger or smaller than the fixed 330.
  c.Resize(4000, 12);
  EXPECT_EQ(c.Width(), 330);
  EXPECT_EQ(c.Height(), 330);
}

TEST_F(ShellTest, CreationTraceAtDebugLevelFive) {
  cPelorinWC& first = Create();
  first.InitProperties();
  first.DB_Filename(db_.path());
  ASSERT_TRUE(first.DB_Initialize());
  // The level is shared, so the second control traces its own construction without being told to.
  // It must not run InitProperties, which would set the level back to 0. The log is emptied after
  // the level is raised, leaving the second control's rows at the front.
  first.Debugging(5);
  db_.Exec("DELETE FROM tblEventLog");
  {
    cPelorinWC second(site_);
    second.Get_Next_Check();
    second.DB_Compact();
  }
  // Read after the second control is gone, so its teardown may have added rows at the end; the
  // test fixes only the first four. The last two belong to one call, as DB_Compact passes the work
  // on to CompactDB.
  const std::vector<std::string> rows = Events("Event_Type = 'Debug'");
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[0], "Entered UserControl_Initialize Sub.");
  EXPECT_EQ(rows[1], "Entered Get_Next_Check Function.");
  EXPECT_EQ(rows[2], "Entered DB_Compact Sub.");
  EXPECT_EQ(rows[3], "Entered CompactDB Function.");
}

}  // namespace
}  // namespace monitor
