/*
 * Tests the counter reset and the three clear functions against a real database, by comparing the
 * returned text, the rows left in the tables, the event rows and the application log. Seeds and
 * checks go through db, while the functions under test work through the runtime's connection, so
 * the tables can still be read once the runtime has closed its own. MaintenanceTest empties the
 * event table before each test, which is why exact event counts can be expected. The failure tests
 * rely on an empty result plus one logged error under the function's name.
 */
#include <functional>
#include <string>
#include <vector>

#include "monitor/maintenance/maintenance_test_util.h"

namespace monitor {
namespace {

class LogClearingTest : public MaintenanceTest {
 protected:
  // Two groups, three devices and four ports, every status column away from its reset value.
  void SeedStatus() {
    db.Exec(
        "INSERT INTO tblGroup (Group_ID, Group_Label, Group_Icon) VALUES "
        "(1, 'Core', 16), (2, NULL, 15)");
    db.Exec(
        "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias, "
        "MSAgent_Referr_Device, MSAgent_Pronounce_Device, Device_Icon, Device_Status) VALUES "
        "(1, 1, 'web01', 'Web', 0, '', 4, 'Problems Detected'), "
        "(2, 1, 'db01', NULL, -1, '', 3, 'Recovered'), "
        "(3, 2, '10.0.0.9', NULL, 0, '', 12, 'kept out')");
    // Port 2 differs from the reset state in each column that ResetCounters writes, so it shows a
    // column left out of the UPDATE. The other ports already match in places: port 1 has a NULL
    // Port_Rec_Date and port 3 has Port_Icon 5.
    db.Exec(
        "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, Port_Icon_Flag, "
        "Port_Status, Port_Last_Error, Port_Success, Port_Failure, Port_Cur, Port_Min, "
        "Port_Max, Port_Avg, Port_Fail_Date, Port_Rec_Date) VALUES "
        "(1, 1, -1, 7, -3, 'Failed', 'connection refused', 10, 3, -1, 4, 90, 22.5, "
        "'2026-01-05 09:00:00', NULL), "
        "(2, 1, 2, 6, 4, 'Connected', 'timed out', 7, 6, 12, 3, 40, 11.25, "
        "'2026-01-04 08:00:00', '2026-01-04 09:00:00'), "
        "(3, 2, 0, 5, 0, 'Connected', '', 1, 0, 5, 5, 5, 5, NULL, NULL), "
        "(4, 3, 0, 13, 0, 'Connected', '', 0, 0, 0, 0, 0, 0, NULL, NULL)");
  }
  // Every status column of every row, in key order, as one text.
  std::string StatusSnapshot() {
    // In SQL a NULL operand makes the whole || result NULL, and group_concat skips NULLs, so
    // without ifnull a port with no date would drop out of the snapshot unnoticed. The ordered
    // subqueries keep two snapshots comparable. With the seeded rows the last part reads
    // "1,16;2,15".
    return db.QueryText(
               "SELECT group_concat(r, ';') FROM (SELECT Port_ID || ',' || Port_Mode || ',' || "
               "Port_Icon || ',' || Port_Icon_Flag || ',' || Port_Status || ',' || "
               "Port_Last_Error || ',' || Port_Success || ',' || Port_Failure || ',' || Port_Cur "
               "|| ',' || Port_Min || ',' || Port_Max || ',' || Port_Avg || ',' || "
               "ifnull(Port_Fail_Date, 'null') || ',' || ifnull(Port_Rec_Date, 'null') AS r "
               "FROM tblPortStatus ORDER BY Port_ID)") +
           "|" +
           db.QueryText(
               "SELECT group_concat(r, ';') FROM (SELECT Device_ID || ',' || "
               "Device_Icon || ',' || Device_Status AS r FROM tblDevices ORDER BY "
               "Device_ID)") +
           "|" +
           db.QueryText(
               "SELECT group_concat(r, ';') FROM (SELECT Group_ID || ',' || Group_Icon "
               "AS r FROM tblGroup ORDER BY Group_ID)");
  }
  void AddQueued(int n) {
    for (int i = 0; i < n; ++i) {
      db.Exec(
          "INSERT INTO tblMailQueue (Queue_Date, Queue_Icon, Queue_Type, Device_Name, "
          "Device_Port, Mail_From, Mail_To, Mail_Subject, Mail_Body) VALUES "
          "('2026-01-05 09:00:00', 2, 'Failed', 'web01', 80, 'a@example.com', "
          "'b@example.com', 'down', 'body')");
    }
  }
  void AddEvents(int n) {
    // The recursion numbers the rows in a single statement: n = 3 gives 1, 2 and 3. Its first row
    // is not subject to the WHERE, so n = 0 would still insert one event; callers must skip the
    // call for an empty table.
    db.Exec(
        "INSERT INTO tblEventLog (Group_ID, Device_ID, Port_ID, Event_Icon, Event_Date, "
        "Event_Type, Event) WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k "
        "WHERE i < " +
        std::to_string(n) +
        ") SELECT 0, 0, 0, 2, '2026-01-05 09:00:00', "
        "'Message', 'seeded ' || i FROM k");
  }
  void AddResults(int n) {
    // The index serves as the seconds of the time, so n has to stay within 60. For n = 7 the
    // results run from 09:00:00 to 09:00:06, for ports 1 to 7.
    for (int i = 0; i < n; ++i) AddResult(At(2026, 1, 5, 9, 0, i), i + 1);
  }
  int Queued() { return db.QueryInt("SELECT COUNT(*) FROM tblMailQueue"); }
};

// Each count covers a row only if all its columns are reset together, so one wrong column lowers
// it below the number seeded. In the configuration text, "1web01Web1" is device 1, name web01,
// alias Web, group 1, and a NULL alias shows as "-".
TEST_F(LogClearingTest, ResetCountersPutsEveryRowBackToItsInitialState) {
  SeedStatus();
  EXPECT_EQ(maintenance.ResetCounters(), "Device counters have been reset in the database.");

  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblPortStatus WHERE Port_Icon = 5 AND "
                        "Port_Icon_Flag = 0 AND Port_Mode = 0 AND Port_Success = 0 AND "
                        "Port_Failure = 0 AND Port_Cur = 0 AND Port_Min = 0 AND Port_Max = 0 "
                        "AND Port_Avg = 0 AND Port_Status = 'Not checked' AND "
                        "Port_Last_Error = '' AND Port_Rec_Date IS NULL AND "
                        "Port_Fail_Date IS NULL"),
            4);
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblDevices WHERE Device_Icon = 2 AND "
                        "Device_Status = 'Not checked'"),
            3);
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblGroup WHERE Group_Icon = 14"), 2);
  // Configuration columns and the rows themselves stay as they were.
  EXPECT_EQ(db.QueryText("SELECT group_concat(Device_ID || Device_Name || ifnull(Device_Alias, "
                         "'-') || Group_ID, ',') FROM (SELECT * FROM tblDevices ORDER BY "
                         "Device_ID)"),
            "1web01Web1,2db01-1,310.0.0.9-2");
  EXPECT_EQ(db.QueryText("SELECT group_concat(Port_ID || ':' || Device_ID, ',') FROM (SELECT * "
                         "FROM tblPortStatus ORDER BY Port_ID)"),
            "1:1,2:1,3:2,4:3");
  EXPECT_EQ(EventsWith("Information", "Device counters have been reset in the database."), 1);
  EXPECT_EQ(Events(), 1);
}

// An UPDATE that matches no row is not an error, so the text is the same as for a full reset.
TEST_F(LogClearingTest, ResetCountersSucceedsOnEmptyTables) {
  EXPECT_EQ(maintenance.ResetCounters(), "Device counters have been reset in the database.");
}

TEST_F(LogClearingTest, ResetCountersIsRefusedWhileMonitoringIsOn) {
  SeedStatus();
  const std::string before = StatusSnapshot();
  rt.MonitoringState = 1;
  const std::string refusal = "Monitoring must be off before the counters can be reset.";
  EXPECT_EQ(maintenance.ResetCounters(), refusal);
  EXPECT_EQ(StatusSnapshot(), before);
  EXPECT_EQ(EventsWith("Warning", refusal), 1);
  EXPECT_EQ(Events(), 1);
  // A refusal is an ordinary warning event, not a run-time error, so nothing may reach the
  // application log.
  EXPECT_TRUE(app_log.entries().empty());
}

// No transaction: the ports reset before the failing statement stay reset.
TEST_F(LogClearingTest, ResetCountersFailingHalfwayKeepsWhatRanAndReturnsEmpty) {
  SeedStatus();
  // The reset goes through ports, devices and groups in that order, so the missing table stops it
  // at the second statement: all 4 ports are reset, but no group gets icon 14. The result text is
  // assigned last and therefore stays empty.
  db.Exec("DROP TABLE tblDevices");
  EXPECT_EQ(maintenance.ResetCounters(), "");
  EXPECT_EQ(ErrorsFrom("ResetCounters"), 1);
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblPortStatus WHERE Port_Status = 'Not checked'"), 4);
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblGroup WHERE Group_Icon = 14"), 0);
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = 'Information'"), 0);
  // The error itself is also an event.
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = 'Warning' AND "
                        "Event LIKE 'Un unexpected error occured in cPelorinWC!%'"),
            1);
}

// One clear call with the rows seeded before it. The number in the expected text can exceed rows,
// because at debug level 5 the entry trace adds an event.
struct ClearCase {
  const char* name;
  std::function<std::string(Maintenance&)> call;
  const char* table;
  int rows;
  int32_t debug_level;
  std::string expected;
};

TEST_F(LogClearingTest, ClearFunctionsDeleteEveryRowAndReportTheCount) {
  const std::vector<ClearCase> cases = {
      {"event log of 250 rows", &Maintenance::ClearEventLog, "tblEventLog", 250, 0,
       "Removed 250 records from the event log."},
      // The entry trace is written before the deletion and counted with the rest.
      {"event log at debug level 5", &Maintenance::ClearEventLog, "tblEventLog", 250, 5,
       "Removed 251 records from the event log."},
      {"empty event log", &Maintenance::ClearEventLog, "tblEventLog", 0, 0,
       "Removed 0 records from the event log."},
      {"port results", &Maintenance::ClearPortLog, "tblPortResults", 7, 0,
       "Removed 7 records from the port results table."},
      {"empty port results", &Maintenance::ClearPortLog, "tblPortResults", 0, 0,
       "Removed 0 records from the port results table."},
      {"mail queue", &Maintenance::ClearSMTPQueue, "tblMailQueue", 3, 0,
       "Removed 3 records from the SMTP mail queue."},
      {"empty mail queue", &Maintenance::ClearSMTPQueue, "tblMailQueue", 0, 0,
       "Removed 0 records from the SMTP mail queue."},
  };
  for (const ClearCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so the report left by the previous case must go first.
    // Otherwise the second case would remove 252 events: that report, the 250 seeded rows and the
    // entry trace.
    db.Exec("DELETE FROM tblEventLog");
    db.Exec("DELETE FROM tblPortResults");
    db.Exec("DELETE FROM tblMailQueue");
    const std::string table = c.table;
    // The row check is needed only here: AddEvents inserts one row even for 0, while the loops of
    // the other two helpers then insert nothing.
    if (table == "tblEventLog" && c.rows > 0) AddEvents(c.rows);
    if (table == "tblPortResults") AddResults(c.rows);
    if (table == "tblMailQueue") AddQueued(c.rows);
    // Clearing works whatever the state of monitoring.
    rt.MonitoringState = 1;
    // Set in each case, so that level 5 does not carry over into the next one.
    rt.DebugLevel = c.debug_level;

    EXPECT_EQ(c.call(maintenance), c.expected);
    // The event log is never empty after a clear, since the report is written after the deletion;
    // the event count below covers it.
    if (table != "tblEventLog") {
      EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM " + table), 0);
    }
    // An entry trace survives unless its own table is the one cleared. At level 5 the event log
    // ends with 1 event, the report, where another table would end with 2.
    const int entry_traces = (c.debug_level >= 5 && table != "tblEventLog") ? 1 : 0;
    EXPECT_EQ(Events(), 1 + entry_traces);
    EXPECT_EQ(EventsWith("Debug", c.expected), 1);
    EXPECT_TRUE(app_log.entries().empty());
  }
}

TEST_F(LogClearingTest, EntryTracesNameEachFunction) {
  rt.DebugLevel = 5;
  maintenance.ResetCounters();
  maintenance.ClearPortLog();
  maintenance.ClearSMTPQueue();
  for (const char* name : {"ResetCounters", "ClearPortLog", "ClearSMTPQueue"}) {
    EXPECT_EQ(EventsWith("Debug", std::string("Entered ") + name + " Sub."), 1) << name;
  }
  // Has to come last, because it deletes the traces that the loop above looks for.
  maintenance.ClearEventLog();
  EXPECT_EQ(EventsWith("Debug", "Entered ClearEventLog Sub."), 0);  // deleted with the rest
  EXPECT_EQ(Events(), 1);
}

TEST_F(LogClearingTest, EachFunctionFailsWithTheDatabaseClosed) {
  SeedStatus();
  AddEvents(5);
  AddResults(4);
  AddQueued(2);
  const std::string before = StatusSnapshot();
  // With the connection still open the calls below would really clear the tables, so the test
  // stops here if closing fails.
  ASSERT_TRUE(rt.CloseDB());
  struct Case {
    const char* name;
    std::function<std::string(Maintenance&)> call;
  };
  const std::vector<Case> cases = {
      {"ResetCounters", &Maintenance::ResetCounters},
      {"ClearEventLog", &Maintenance::ClearEventLog},
      {"ClearPortLog", &Maintenance::ClearPortLog},
      {"ClearSMTPQueue", &Maintenance::ClearSMTPQueue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(maintenance), "");
    // Exactly one error per call, under the public function's name: the three clear functions
    // share ClearTable, which must pass on the name it was given.
    EXPECT_EQ(ErrorsFrom(c.name), 1);
  }
  EXPECT_EQ(StatusSnapshot(), before);
  // Still the 5 seeded events: with its connection closed, the runtime could add neither a report
  // nor an error event.
  EXPECT_EQ(Events(), 5);
  EXPECT_EQ(Results(), 4);
  EXPECT_EQ(Queued(), 2);
}

TEST_F(LogClearingTest, EachFunctionFailsWhenNoConnectionWasEverMade) {
  // A second runtime on which InitializeDB is never called, unlike the fixture's, which was
  // connected in SetUp. It shares the fixture's application log because ErrorsFrom reads that one.
  // The runtime, context and Maintenance are declared in this order since each refers to the one
  // before and must be destroyed first.
  shared::Runtime fresh(shared::Deliverable::kMonitor);
  fresh.SetAppLog(&app_log);
  fresh.SetClock(&clock);
  ControlContext fresh_ctx(site, fresh);
  Maintenance m(fresh_ctx);
  EXPECT_EQ(m.ResetCounters(), "");
  EXPECT_EQ(m.ClearEventLog(), "");
  EXPECT_EQ(m.ClearPortLog(), "");
  EXPECT_EQ(m.ClearSMTPQueue(), "");
  for (const char* name : {"ResetCounters", "ClearEventLog", "ClearPortLog", "ClearSMTPQueue"}) {
    EXPECT_EQ(ErrorsFrom(name), 1) << name;
  }
}

}  // namespace
}  // namespace monitor
