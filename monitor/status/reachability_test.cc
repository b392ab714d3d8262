#include "monitor/status/reachability.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "monitor/status/status_test_fixture.h"
#include "platform/database/database.h"
#include "tests/support/pg_server.h"
#include "tests/support/test_db.h"

namespace monitor {
namespace {

// Devices by letter: "U" all ports up, "D" all failed (down), "P" some failed, "O" out of
// monitoring with failed ports, "E" no ports.
std::vector<DeviceFacts> Devices(const std::string& kinds) {
  std::vector<DeviceFacts> devices;
  for (size_t i = 0; i < kinds.size(); ++i) {
    DeviceFacts d{static_cast<int32_t>(i + 1), kinds[i] != 'O', 2, 0};
    if (kinds[i] == 'D' || kinds[i] == 'O') d.failed = 2;
    if (kinds[i] == 'P') d.failed = 1;
    if (kinds[i] == 'E') d.ports = 0;
    devices.push_back(d);
  }
  return devices;
}

std::map<int32_t, int32_t> Sorted(const ReachabilityResult& r) {
  return {r.unreachable.begin(), r.unreachable.end()};
}

TEST(ReachabilityTest, UnreachableWhenEveryParentIsDownOrUnreachable) {
  struct Case {
    const char* name;
    std::string kinds;
    std::vector<ParentRow> parents;
    std::map<int32_t, int32_t> unreachable;  // device: behind
  };
  const Case cases[] = {
      {"no parents", "DD", {}, {}},
      {"behind a down parent", "DD", {{2, 1}}, {{2, 1}}},
      {"a partly failed device too", "DP", {{2, 1}}, {{2, 1}}},
      {"not without a failed port of its own", "DU", {{2, 1}}, {}},
      {"not while a parent answers", "PD", {{2, 1}}, {}},
      {"one of two parents answers", "DUD", {{3, 1}, {3, 2}}, {}},
      {"both of two parents down: behind the first", "DDD", {{3, 2}, {3, 1}}, {{3, 1}}},
      {"a parent out of monitoring is not down", "OD", {{2, 1}}, {}},
      {"a parent without ports is not down", "ED", {{2, 1}}, {}},
      {"out of monitoring is never unreachable", "DO", {{2, 1}}, {}},
      // Router 1, switch 2 behind it, servers 3 and 4 behind the switch: all behind 1,
      // whatever the order of the rows or of the devices.
      {"three levels", "DDDP", {{3, 2}, {4, 2}, {2, 1}}, {{2, 1}, {3, 1}, {4, 1}}},
      {"three levels, children first", "PDDD", {{1, 3}, {2, 3}, {3, 4}}, {{1, 4}, {2, 4}, {3, 4}}},
      // A switch that is down and reachable is where a server is held, not the router
      // above it that answers.
      {"down switch, router up", "UDD", {{2, 1}, {3, 2}}, {{3, 2}}},
      // Behind the parent that is down and reachable rather than one unreachable itself.
      {"prefers the down parent", "DDDD", {{2, 1}, {4, 2}, {4, 3}}, {{2, 1}, {4, 3}}},
  };
  for (const Case& c : cases) {
    const ReachabilityResult r = EvaluateReachability(Devices(c.kinds), c.parents);
    EXPECT_EQ(Sorted(r), c.unreachable) << c.name;
    EXPECT_TRUE(r.cycles.empty()) << c.name;
    EXPECT_TRUE(r.dangling.empty()) << c.name;
  }
}

TEST(ReachabilityTest, CyclesAndDanglingRowsAreSetAsideAndTheRestStillCounts) {
  struct Case {
    const char* name;
    std::string kinds;
    std::vector<ParentRow> parents;
    std::vector<std::vector<int32_t>> cycles;
    size_t dangling;
    std::map<int32_t, int32_t> unreachable;
  };
  const Case cases[] = {
      {"own parent", "DD", {{1, 1}, {2, 1}}, {{1}}, 0, {{2, 1}}},
      {"two", "DD", {{1, 2}, {2, 1}}, {{1, 2}}, 0, {}},
      // 2 -> 3 -> 4 -> 2 a cycle; 5 behind 2 is still held behind it, 2 counting as without
      // parents and down.
      {"three and a child", "UDDDD", {{2, 3}, {3, 4}, {4, 2}, {5, 2}}, {{2, 3, 4}}, 0, {{5, 2}}},
      {"two cycles", "DDDD", {{1, 2}, {2, 1}, {3, 4}, {4, 3}}, {{1, 2}, {3, 4}}, 0, {}},
      {"a parent that is no device", "DD", {{2, 1}, {2, 9}}, {}, 1, {{2, 1}}},
      {"a device that is no device", "DD", {{9, 1}}, {}, 1, {}},
  };
  for (const Case& c : cases) {
    const ReachabilityResult r = EvaluateReachability(Devices(c.kinds), c.parents);
    std::vector<std::vector<int32_t>> cycles = r.cycles;
    std::sort(cycles.begin(), cycles.end());
    EXPECT_EQ(cycles, c.cycles) << c.name;
    EXPECT_EQ(r.dangling.size(), c.dangling) << c.name;
    EXPECT_EQ(Sorted(r), c.unreachable) << c.name;
  }
}

TEST(ReachabilityTest, ALongChainIsEvaluatedWithoutRecursion) {
  constexpr int kDevices = 200000;
  std::vector<DeviceFacts> devices;
  std::vector<ParentRow> parents;
  for (int i = 1; i <= kDevices; ++i) {
    devices.push_back({i, true, 1, 1});
    if (i > 1) parents.push_back({i, i - 1});
  }
  const ReachabilityResult r = EvaluateReachability(devices, parents);
  EXPECT_EQ(r.unreachable.size(), static_cast<size_t>(kDevices - 1));
  EXPECT_EQ(r.unreachable.at(kDevices), 1);
  parents.push_back({1, kDevices});  // now one cycle of all
  const ReachabilityResult cycle = EvaluateReachability(devices, parents);
  ASSERT_EQ(cycle.cycles.size(), 1u);
  EXPECT_EQ(cycle.cycles[0].size(), static_cast<size_t>(kDevices));
  EXPECT_TRUE(cycle.unreachable.empty());
}

// A database made before the parents gets their tables at its opening, as the schema has
// them, on both engines.
void ExpectTablesAdded(const wctest::TestDatabase& db, const std::string& columns_sql) {
  const std::vector<std::string> before = db.QueryColumn(columns_sql);
  db.Exec("DROP TABLE tblDeviceParent; DROP TABLE tblDeviceUnreachable");
  platform::Connection conn;
  conn.Open(db.ConnectionString());
  EXPECT_FALSE(KeepsDependencies(conn));
  EXPECT_TRUE(EnsureDependencyTables(conn));
  EXPECT_TRUE(EnsureDependencyTables(conn)) << "a second time changes nothing";
  conn.Close();
  EXPECT_EQ(db.QueryColumn(columns_sql), before);
  db.Exec("INSERT INTO tblDeviceUnreachable (Device_ID) VALUES (1)");
  EXPECT_EQ(db.QueryText("SELECT count(*) FROM tblDeviceUnreachable"), "1");
}

TEST(ReachabilityTest, TablesAreAddedToAnOlderSqliteFile) {
  wctest::TempDatabase db;
  ExpectTablesAdded(db,
                    "SELECT lower(m.name || '.' || c.name || ' ' || c.type || ' ' || c.pk || ' ' "
                    "|| c.\"notnull\") FROM sqlite_master m, pragma_table_info(m.name) c WHERE "
                    "m.name LIKE 'tblDevice%' ORDER BY 1");
}

TEST(ReachabilityTest, TablesAreAddedToAnOlderPostgresDatabase) {
  WC_REQUIRE_POSTGRES(server);
  wctest::TempPgDatabase db(*server);
  ExpectTablesAdded(db,
                    "SELECT table_name || '.' || column_name || ' ' || data_type || ' ' || "
                    "is_nullable FROM information_schema.columns WHERE table_schema = 'public' "
                    "AND table_name LIKE 'tbldevice%' ORDER BY 1");
}

// With a list of groups: the router is another host's, and counts as its stored rows say;
// of the devices behind it only those this host's check read are held and announced here.
TEST_F(StatusTest, WithAListOfGroupsAParentOfAnotherHostCountsAsItsRowsSay) {
  AddGroup(1, "Core");
  AddGroup(2, "Lab");
  AddDevice(1, 1, "rtr");
  AddDevice(2, 2, "srv-a");
  AddDevice(3, 2, "srv-b");
  AddDevice(4, 1, "srv-c");  // behind the router too, but the other host's
  for (int d = 1; d <= 4; ++d) AddPort(d, d, 80);
  AddStatus(1, 1, -1, 7, -3, "connection refused");  // down for three checks already
  AddStatus(2, 2);
  AddStatus(3, 3);
  AddStatus(4, 4, -1, 7, -1, "connection refused");
  db_.Exec("UPDATE tblPortStatus SET Port_Announce = 1 WHERE Port_ID = 4;"
           "INSERT INTO tblDeviceParent VALUES (2, 1), (3, 1), (4, 1)");
  ctx_.props.MonitorGroupIds = {2};
  ctx_.CheckDevices = std::unordered_set<int32_t>{2, 3};
  ResultTable results{{"2", "Failed", "-1", "Connection refused"},
                      {"3", "Failed", "-1", "Connection refused"}};
  status_.WritePortResults(results);
  ctx_.CheckInProgress = true;
  status_.Monitor_Finish();

  EXPECT_TRUE(CheckEvents().empty()) << CheckEvents().front().text;
  EXPECT_EQ(db_.QueryColumn("SELECT Event FROM tblEventLog WHERE Event_Type = 'Unreachable' "
                            "ORDER BY Device_ID"),
            (std::vector<std::string>{"Lab - srv-a is unreachable: rtr is down.",
                                      "Lab - srv-b is unreachable: rtr is down."}));
  EXPECT_EQ(db_.QueryColumn("SELECT Device_ID || ':' || Behind_Device_ID FROM "
                            "tblDeviceUnreachable ORDER BY Device_ID"),
            (std::vector<std::string>{"2:1", "3:1"}));
  EXPECT_EQ(StatusInt(2, "Port_Announce"), kFailureEventHeldBehindParent);
  EXPECT_EQ(StatusInt(4, "Port_Announce"), kOwedFailureEvent) << "the other host's to announce";
  EXPECT_TRUE(ReportedErrors().empty());
}

}  // namespace
}  // namespace monitor
