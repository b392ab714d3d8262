// The set-based database work of a check writes what the row-by-row work writes: the same
// control, on the same fixture and the same scripted probe results, run check after check
// once each way on a fresh database of each engine, leaves every row of every table it
// touches, every event in its order, every queued mail and every icon the same, and raises
// the same events to the host.
//
// The fixture mixes what changes a check's writing: ports that fail and recover (short and
// long failures, mailed and not), ports without mail, a paused device, a device without
// ports, a port the monitor leaves alone, a child behind a failing parent, a muted and a
// skipped maintenance window, an acknowledged failure, a flapping port, reminders, the
// result history, and (on SQLite) a port with two status rows.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "monitor/probe/sweep_test_fixture.h"
#include "monitor/shell/control_context.h"
#include "monitor/shell/cpelorinwc.h"
#include "monitor/status/status_accounting.h"
#include "platform/base/clock.h"
#include "platform/database/database_test_util.h"
#include "platform/loop/message_loop.h"
#include "shared/runtime.h"
#include "tests/support/fakes.h"
#include "tests/support/pg_server.h"
#include "tests/support/test_db.h"

namespace monitor {
namespace {

constexpr int kChecks = 10;

constexpr const char* kFixture =
    "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Core'), (2, 'Edge'), (3, 'Lab'),"
    " (4, 'Empty');"
    "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias,"
    " MSAgent_Referr_Device, Device_Icon) VALUES"
    " (1, 1, 'alpha', 'Alpha One', 0, 2), (2, 1, 'bravo', NULL, 0, 2),"
    " (3, 2, 'charlie', NULL, 0, 2), (4, 2, 'delta', 'Delta', -1, 2), (5, 2, 'echo', NULL, 0, 12),"
    " (6, 3, 'foxtrot', NULL, 0, 2), (7, 3, 'golf', NULL, 0, 2), (8, 3, 'hotel', NULL, 0, 2),"
    " (9, 1, 'india', NULL, 0, 2), (10, 1, 'juliet', 'J', 0, 4), (11, 2, 'kilo', NULL, 0, 2),"
    " (12, 3, 'alpha', NULL, 0, 2);"
    "INSERT INTO tblPortEmailTemplate (Email_Template_ID, Email_From, Email_Address,"
    " Email_Subject, Email_Failure, Email_Recovery) VALUES (1, 'monitor@example.org',"
    " 'ops@example.org', '<DEVICE> <PORT>', 'Failed: <GROUP> <DEVICE> <PORT> <REASON> <DATE>',"
    " 'Back: <GROUP> <DEVICE> <PORT> <DATE>');"
    "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, Port_Email_Notify,"
    " Email_Template_ID) VALUES"
    " (1, 1, 'ICMP', 0, -1, 1), (2, 1, 'TCP', 80, -1, 1), (3, 1, 'TCP', 22, 0, NULL),"
    " (4, 2, 'ICMP', 0, 0, NULL), (5, 2, 'TCP', 443, -1, 1), (15, 2, 'TCP', 8080, -1, 1),"
    " (6, 3, 'ICMP', 0, -1, 1), (7, 4, 'ICMP', 0, -1, 1), (8, 4, 'TCP', 80, -1, 1),"
    " (9, 5, 'ICMP', 0, -1, 1), (10, 6, 'TCP', 25, -1, 1), (11, 7, 'ICMP', 0, -1, 1),"
    " (12, 8, 'TCP', 80, -1, 1), (13, 9, 'ICMP', 0, -1, 1), (14, 10, 'ICMP', 0, -1, 1),"
    " (16, 12, 'TCP', 8443, -1, 1);"
    "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (1, 1), (2, 1), (3, 1), (4, 2), (5, 2),"
    " (6, 3), (7, 4), (8, 4), (9, 5), (10, 6), (11, 7), (12, 8), (13, 9), (16, 12);"
    "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Icon) VALUES (15, 2, 13);"
    "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, Port_Icon_Flag,"
    " Port_Status, Port_Last_Error, Port_Failure, Port_Fail_Date) VALUES (14, 10, -1, 7, -3,"
    " 'Failed', 'request timed out', 3, '2026-01-05 08:50:00');"
    "INSERT INTO tblDeviceParent (Device_ID, Parent_Device_ID) VALUES (4, 3);"
    "INSERT INTO tblMaintenance (Maint_ID, Maint_Label, Device_ID, Maint_Start, Maint_Minutes,"
    " Maint_Repeat, Maint_Mode) VALUES (1, 'Away', 7, '2020-01-01 00:00:00', 1440, 'daily', 1),"
    " (2, 'Quiet', 8, '2020-01-01 00:00:00', 1440, 'daily', 0);"
    "INSERT INTO tblPortAck (Port_ID, Ack_User, Ack_Text, Ack_Date) VALUES (13, 'ops', 'known',"
    " '2026-01-05 08:00:00');";

// Whether a port answers in check `k` (from 0), by Port_ID.
bool Answers(int port, int k) {
  switch (port) {
    case 1:
      return k < 2 || k > 4;  // a failure long enough to be mailed
    case 2:
      return k != 1;  // a short one
    case 3:
      return k < 3 || k > 6;  // no mail
    case 5:
      return false;  // down throughout
    case 6:
      return k < 3 || k > 5;  // the parent
    case 7:
      return k < 3 || k > 6;  // behind it
    case 8:
      return k < 3 || k > 5;
    case 10:
      return k % 3 == 2;  // flapping, its failures long enough to be mailed
    case 11:
      return k < 1 || k > 3;  // skipped: never probed
    case 12:
      return k < 1 || k > 4;  // muted
    case 13:
      return false;  // acknowledged
    case 14:
      return k >= 2;  // failed before the first check
    case 16:
      return k != 4;
    default:
      return true;
  }
}

struct Port {
  int id;
  const char* host;
  int num;  // 0: ICMP
};
constexpr Port kPorts[] = {
    {1, "alpha", 0},   {2, "alpha", 80},    {3, "alpha", 22},    {4, "bravo", 0},
    {5, "bravo", 443}, {15, "bravo", 8080}, {6, "charlie", 0},   {7, "delta", 0},
    {8, "delta", 80},  {9, "echo", 0},      {10, "foxtrot", 25}, {11, "golf", 0},
    {12, "hotel", 80}, {13, "india", 0},    {14, "juliet", 0},   {16, "alpha", 8443}};

void Script(fake::ProbeWorld& world, int k) {
  world.ping_scripts.clear();
  world.attempts.clear();
  for (const Port& p : kPorts) {
    const bool up = Answers(p.id, k);
    if (p.num == 0) {
      world.ping_scripts[p.host] = {up ? fake::Reply(3 + (p.id * 7 + k * 5) % 40)
                                       : fake::NoReply()};
    } else {
      world.attempts[std::string(p.host) + ":" + std::to_string(p.num)] =
          up ? fake::Accept(2 + (p.id + k) % 9)
             : fake::Refuse(k % 2 ? "Connection refused" : "Host Unreachable");
    }
  }
}

// Everything a run leaves: the rows of the tables, in a fixed order, and what the host saw.
using Dump = std::map<std::string, std::vector<std::vector<std::string>>>;

const std::pair<const char*, const char*> kTables[] = {
    {"tblPortStatus", "Port_ID, Device_ID, Port_Success, Port_Failure"},
    {"tblDevices", "Device_ID"},
    {"tblGroup", "Group_ID"},
    {"tblEventLog", "Event_ID"},
    {"tblPortResults", "Port_Result_ID"},
    {"tblMailQueue", "Queue_ID"},
    {"tblHookQueue", "Hook_Queue_ID"},
    {"tblPortFlap", "Port_ID"},
    {"tblPortAck", "Port_ID"},
    {"tblDeviceUnreachable", "Device_ID"},
};

class DatabaseWorkTest : public ::testing::TestWithParam<platform::Engine> {
 protected:
  std::unique_ptr<wctest::TestDatabase> MakeDatabase() {
    if (GetParam() == platform::Engine::kSqlite) return std::make_unique<wctest::TempDatabase>();
    std::string why_not;
    wctest::PgServer* server = wctest::PgServer::Shared(&why_not);
    if (server == nullptr) {
      skipped_ = "needs PostgreSQL: " + why_not;
      return nullptr;
    }
    return std::make_unique<wctest::TempPgDatabase>(*server);
  }

  Dump Run(DatabaseWork work) {
    Dump dump;
    std::unique_ptr<wctest::TestDatabase> db = MakeDatabase();
    if (db == nullptr) return dump;
    db->Exec(kFixture);
    // A second status row of a port: the first in SQLite's key order is the one updated. A
    // server has no such order (a row is wherever its latest update put it), so there the
    // row updated is not fixed by either way of working.
    if (!db->IsPostgres())
      db->Exec("INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (16, 12)");
    platform::ManualClock clock;
    platform::MessageLoop loop(&clock);
    wctest::FakeSite site(loop);
    fake::ProbeWorld world(loop);
    ControlOptions options;
    options.timer1_interval_ms = 1000;
    options.probes = std::make_unique<fake::FakeProbeFactory>(world);
    options.database_work = work;
    {
      cPelorinWC control(site, std::move(options));
      control.InitProperties();
      control.DB_Filename(db->DataSource());
      EXPECT_TRUE(control.DB_Initialize());
      control.Min_Between_Checks(1);
      control.Failure_Count(2);
      control.Recovered_Icon_Reset(2);
      control.Enable_Results_History(1);
      control.SendOnActivity(1);
      control.Renotify_Checks(2);
      control.Flap_High(20);
      control.Flap_Low(10);
      control.Probe_Pause(0);
      control.Ping_Parallel(3);
      control.Port_Timeout(3000);
      control.Monitoring(1);
      for (int k = 0; k < kChecks; ++k) {
        Script(world, k);
        const size_t before = Completed(site);
        for (int guard = 0; Completed(site) == before && guard < 10000; ++guard) {
          loop.WaitForEvent();
        }
        EXPECT_EQ(Completed(site), before + 1) << "check " << k;
      }
      control.Monitoring(0);
      control.DB_Close();
    }
    for (const auto& [table, order] : kTables) {
      dump[table] = db->QueryRows(std::string("SELECT * FROM ") + table + " ORDER BY " + order);
    }
    for (const wctest::RaisedEvent& e : site.events) {
      std::vector<std::string> row{e.name};
      for (const platform::Variant& v : e.args) row.push_back(v.ToTextOrEmpty());
      dump["host events"].push_back(std::move(row));
    }
    for (const wctest::LogEntry& e : site.log().entries()) {
      dump["application log"].push_back({std::to_string(e.type), e.text});
    }
    return dump;
  }

  static size_t Completed(const wctest::FakeSite& site) {
    size_t n = 0;
    for (const wctest::RaisedEvent& e : site.events) n += e.name == "CheckComplete";
    return n;
  }

  std::string skipped_;
};

TEST_P(DatabaseWorkTest, SetBasedWorkWritesWhatRowByRowWorkWrites) {
  const Dump per_row = Run(DatabaseWork::kPerRow);
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  const Dump set_based = Run(DatabaseWork::kSetBased);
  ASSERT_EQ(per_row.size(), set_based.size());
  for (const auto& [table, rows] : per_row) {
    const std::vector<std::vector<std::string>>& other = set_based.at(table);
    EXPECT_EQ(rows.size(), other.size()) << table;
    for (size_t i = 0; i < std::min(rows.size(), other.size()); ++i) {
      EXPECT_EQ(rows[i], other[i]) << table << " row " << i;
    }
  }
  // The fixture is only a proof where it moves what it is meant to move.
  auto count = [&](const char* table) { return per_row.at(table).size(); };
  EXPECT_GT(count("tblMailQueue"), 4u);
  EXPECT_GT(count("tblPortResults"), 100u);
  EXPECT_GE(count("tblPortFlap"), 1u);
  int failures = 0, recoveries = 0;
  for (const std::vector<std::string>& e : per_row.at("tblEventLog")) {
    for (const std::string& v : e) {
      failures += v == "Failure";
      recoveries += v == "Recovered";
    }
  }
  EXPECT_GE(failures, 6);
  EXPECT_GE(recoveries, 4);
}

// A phase of many results spans several sets on either engine (a server's sets are larger
// than a file's): three phases of 2,345 results over 2,300 ports, some failing, one port
// twice in a phase across a set boundary and one without its row, leave the status rows
// and the history as the row-by-row writing leaves them.
TEST_P(DatabaseWorkTest, PhasesOfManySetsWriteWhatRowByRowWritingWrites) {
  constexpr int kManyPorts = 2300;
  auto run = [&](DatabaseWork work) {
    Dump dump;
    std::unique_ptr<wctest::TestDatabase> db = MakeDatabase();
    if (db == nullptr) return dump;
    db->Exec(
        "INSERT INTO tblPortStatus (Port_ID, Device_ID) SELECT g, 1 + g / 10 FROM"
        " (WITH RECURSIVE k(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM k WHERE g < " +
        std::to_string(kManyPorts) + ") SELECT g FROM k) AS s WHERE g <> 777");
    platform::ManualClock clock;
    platform::MessageLoop loop(&clock);
    wctest::FakeSite site(loop);
    wctest::CapturingAppLog app_log;
    shared::Runtime rt(shared::Deliverable::kMonitor);
    rt.SetAppLog(&app_log);
    rt.SetClock(&clock);
    rt.DBFilename = db->DataSource();
    EXPECT_TRUE(rt.InitializeDB());
    {
      ControlContext ctx(site, rt);
      ctx.StatusWork = work;
      ctx.props.Failure_Count = 2;
      ctx.props.Enable_Results_History = 1;
      StatusAccounting status(ctx);
      for (int k = 0; k < 3; ++k) {
        ResultTable results;
        for (int p = 1; p <= kManyPorts; ++p) {
          const bool up = (p * 7 + k * 3) % 11 != 0;
          results.push_back({std::to_string(p), up ? "Connected" : "Failed",
                             up ? std::to_string(1 + (p + k) % 97) : "-1",
                             up ? "" : "Connection refused"});
          // Port 1,000 again after the first server set's end, and a few more again.
          if (p == 1100 || p % 50 == 0) {
            const int again = p == 1100 ? 1000 : p - 1;
            results.push_back({std::to_string(again), k % 2 ? "Failed" : "Connected",
                               k % 2 ? "-1" : "9", k % 2 ? "Host Unreachable" : ""});
          }
        }
        clock.Advance(60'000);
        status.WritePortResults(results);
        EXPECT_TRUE(results.empty());
      }
    }
    rt.ReleaseConnection();
    for (const char* table : {"tblPortStatus", "tblPortResults"}) {
      dump[table] = db->QueryRows(std::string("SELECT * FROM ") + table +
                                  (std::string(table) == "tblPortStatus"
                                       ? " ORDER BY Port_ID"
                                       : " ORDER BY Port_Result_ID"));
    }
    for (const wctest::LogEntry& e : app_log.entries()) {
      dump["application log"].push_back({std::to_string(e.type), e.text});
    }
    return dump;
  };
  const Dump per_row = run(DatabaseWork::kPerRow);
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  const Dump set_based = run(DatabaseWork::kSetBased);
  ASSERT_EQ(per_row.size(), set_based.size());
  for (const auto& [table, rows] : per_row) {
    const std::vector<std::vector<std::string>>& other = set_based.at(table);
    EXPECT_EQ(rows.size(), other.size()) << table;
    for (size_t i = 0; i < std::min(rows.size(), other.size()); ++i) {
      ASSERT_EQ(rows[i], other[i]) << table << " row " << i;
    }
  }
  EXPECT_EQ(per_row.at("tblPortStatus").size(), static_cast<size_t>(kManyPorts - 1));
  EXPECT_GT(per_row.at("tblPortResults").size(), static_cast<size_t>(3 * kManyPorts));
}

INSTANTIATE_TEST_SUITE_P(Engines, DatabaseWorkTest,
                         ::testing::Values(platform::Engine::kSqlite, platform::Engine::kPostgres),
                         [](const auto& info) {
                           return info.param == platform::Engine::kSqlite ? "SQLite" : "PostgreSQL";
                         });

}  // namespace
}  // namespace monitor
