// The status tree read in slices over many ports, on both engines.
#include "web/pages/status_queries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/database/database_test_util.h"
#include "web/store/store_test_util.h"

namespace web::pages {
namespace {

using StatusTreeTest = platform::EngineTest;
WC_ON_BOTH_ENGINES(StatusTreeTest);

// 2,500 ports (more than two slices of the read) on 50 devices in 5 groups, every row
// written in an order unlike its key's, then a third of the status rows updated from the
// highest id down (on PostgreSQL an update moves a row to another place in the table). The
// tree still has every group, device and port once, each in the order of its key, each
// port with its own status row.
TEST_P(StatusTreeTest, ManyPortsComeInKeyOrderWhateverOrderTheRowsWereWrittenIn) {
  constexpr int kGroups = 5, kDevices = 50, kPorts = 2500;
  // Ids written in the order 1, 8, 15, ... (mod n, n prime to 7): every id once, none next
  // to its key's neighbours.
  const auto scrambled = [](int i, int n) { return (i * 7) % n + 1; };
  std::string sql = "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES ";
  for (int i = 0; i < kGroups; ++i) {
    const int g = kGroups - i;
    sql += std::string(i ? "," : "") + "(" + std::to_string(g) + ", 'g" + std::to_string(g) + "')";
  }
  sql += "; INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES ";
  for (int i = 0; i < kDevices; ++i) {
    const int d = scrambled(i, kDevices);
    sql += std::string(i ? "," : "") + "(" + std::to_string(d) + ", " +
           std::to_string(d % kGroups + 1) + ", 'd" + std::to_string(d) + "')";
  }
  std::string status =
      "; INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, Port_Status, "
      "Port_Success) VALUES ";
  sql += "; INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES ";
  for (int i = 0; i < kPorts; ++i) {
    const int p = scrambled(i, kPorts);
    const std::string device = std::to_string(p % kDevices + 1);
    sql += std::string(i ? "," : "") + "(" + std::to_string(p) + ", " + device + ", 'TCP', " +
           std::to_string(p) + ")";
    status += std::string(i ? "," : "") + "(" + std::to_string(p) + ", " + device +
              ", 0, 5, 'Connected', " + std::to_string(p) + ")";
  }
  storetest::Seed(db(), sql + status);
  std::string updates;
  for (int p = kPorts; p >= 1; --p) {
    if (p % 3 == 0) {
      updates += "UPDATE tblPortStatus SET Port_Success = Port_Success + 100000 WHERE Port_ID = " +
                 std::to_string(p) + ";";
    }
  }
  db().Exec(updates);
  platform::Connection conn;
  conn.Open(db().ConnectionString());
  for (const StatusDetail detail : {StatusDetail::kFull, StatusDetail::kSummary}) {
    const std::vector<GroupRow> groups = ReadStatusTree(conn, detail);
    ASSERT_EQ(groups.size(), static_cast<size_t>(kGroups));
    int ports = 0, last_group = 0;
    for (const GroupRow& g : groups) {
      EXPECT_GT(g.id, last_group) << "groups by id";
      last_group = g.id;
      int last_device = 0;
      for (const DeviceRow& d : g.devices) {
        EXPECT_GT(d.id, last_device) << "devices by id in group " << g.id;
        last_device = d.id;
        EXPECT_EQ(d.group_id, g.id);
        int last_port = 0;
        for (const PortRow& p : d.ports) {
          ++ports;
          EXPECT_GT(p.port_id, last_port) << "ports by id on device " << d.id;
          last_port = p.port_id;
          EXPECT_EQ(p.device_id, d.id);
          ASSERT_TRUE(p.has_status) << p.port_id;
          EXPECT_EQ(p.num, p.port_id);
          EXPECT_EQ(p.status, "Connected") << p.port_id;
          if (detail == StatusDetail::kFull) {
            EXPECT_EQ(p.success, p.port_id + (p.port_id % 3 == 0 ? 100000 : 0)) << p.port_id;
          }
        }
      }
    }
    EXPECT_EQ(ports, kPorts) << "every port once";
  }
}

// A port with two status rows (a file edited by hand), the monitor's update applied check
// after check: the port is shown once, with one of its rows; on SQLite always the first
// written, the one the monitor updates. (PostgreSQL keeps no order among such rows: the
// monitor's own read may take either.)
TEST_P(StatusTreeTest, APortWithTwoStatusRowsIsShownOnceWithOneOfThem) {
  storetest::Seed(db(),
                  "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'g');"
                  "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (1, 1, 'd');"
                  "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES "
                  "(1, 1, 'TCP', 80), (2, 1, 'TCP', 443);"
                  "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Success) VALUES "
                  "(1, 1, 100), (1, 1, 500), (2, 1, 7);");
  platform::Connection conn;
  conn.Open(db().ConnectionString());
  for (int check = 0; check <= 5; ++check) {
    if (check > 0) platform::IncrementHeldRow(conn, 1);
    const std::vector<std::string> rows =
        db().QueryColumn("SELECT Port_Success FROM tblPortStatus WHERE Port_ID = 1");
    const std::vector<GroupRow> tree = ReadStatusTree(conn);
    const std::optional<DeviceRow> device = ReadDevice(conn, 1);
    ASSERT_TRUE(device);
    for (const std::vector<PortRow>* ports : {&tree.at(0).devices.at(0).ports, &device->ports}) {
      ASSERT_EQ(ports->size(), 2u) << "each port once";
      const std::string shown = std::to_string(ports->at(0).success);
      EXPECT_NE(std::find(rows.begin(), rows.end(), shown), rows.end())
          << shown << " is none of " << storetest::Joined(rows);
      if (!pg()) {
        EXPECT_EQ(shown, std::to_string(100 + check)) << "check " << check;
      }
      EXPECT_EQ(ports->at(1).success, 7);
    }
  }
}

}  // namespace
}  // namespace web::pages
