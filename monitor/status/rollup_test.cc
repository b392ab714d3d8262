#include <string>
#include <utility>
#include <vector>

#include "monitor/status/status_test_fixture.h"

namespace monitor {
namespace {

constexpr int kKeptGroupIcon = 99;  // an icon the roll-up never writes

struct PortState {
  int mode;
  int icon;
};

struct DeviceCase {
  const char* name;
  int icon;
  const char* status;
  std::vector<PortState> ports;
  int icon_after;
  const char* status_after;
  int group_icon_after;  // the device is alone in its group
};

TEST_F(StatusTest, DeviceAndGroupIconsFollowThePortModes) {
  const DeviceCase cases[] = {
      {"a failed port wins over one back up", 2, "Not checked", {{-1, 7}, {2, 6}}, 4,
       "Problems Detected", 16},
      {"a port back up wins over a healthy one", 2, "Not checked", {{0, 5}, {1, 6}}, 3,
       "Recovered", 15},
      {"mode 2 is back up too", 4, "Problems Detected", {{2, 6}}, 3, "Recovered", 15},
      {"all ports healthy", 4, "Problems Detected", {{0, 5}, {0, 5}}, 2, "No Problems Detected",
       14},
      {"a failed port with icon 13 still counts", 2, "Not checked", {{0, 5}, {-1, 13}}, 4,
       "Problems Detected", 16},
      {"no status rows: the device keeps its icon", 3, "Recovered", {}, 3, "Recovered", 15},
      {"only other mode values: the device keeps its icon", 9, "Front end text", {{-2, 7}}, 9,
       "Front end text", kKeptGroupIcon},
      {"icon 12 is never changed and does not count for the group", 12, "Maintenance",
       {{-1, 7}, {0, 5}}, 12, "Maintenance", kKeptGroupIcon},
  };
  int id = 0;
  int port_id = 0;
  for (const DeviceCase& c : cases) {
    ++id;
    AddGroup(id, "G" + std::to_string(id), kKeptGroupIcon);
    AddDevice(id, id, "dev" + std::to_string(id), std::nullopt, false, c.icon, c.status);
    for (const PortState& p : c.ports) {
      ++port_id;
      AddPort(port_id, id, 80);
      AddStatus(port_id, id, p.mode, p.icon, 5);
    }
  }
  ctx_.CheckInProgress = true;
  status_.Monitor_Finish();

  id = 0;
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const std::string where = " WHERE Device_ID = " + std::to_string(id);
    EXPECT_EQ(db_.QueryInt("SELECT Device_Icon FROM tblDevices" + where), c.icon_after);
    EXPECT_EQ(db_.QueryText("SELECT Device_Status FROM tblDevices" + where), c.status_after);
    EXPECT_EQ(db_.QueryInt("SELECT Group_Icon FROM tblGroup WHERE Group_ID = " +
                           std::to_string(id)),
              c.group_icon_after);
  }
  EXPECT_TRUE(ReportedErrors().empty());
}

TEST_F(StatusTest, GroupIconIsTheWorstOfItsDevices) {
  struct Member {
    int device_icon;  // 12 or the icon its one port's mode yields
    int mode;
  };
  const struct {
    const char* name;
    std::vector<Member> devices;
    int group_icon_after;
  } cases[] = {
      {"healthy and recovered devices", {{2, 0}, {2, 1}}, 15},
      {"healthy and failed devices", {{2, 0}, {2, -1}, {2, 2}}, 16},
      {"a failed device with icon 12 does not count", {{2, 0}, {12, -1}}, 14},
      {"only a device with icon 12", {{12, -1}}, kKeptGroupIcon},
      {"no devices", {}, kKeptGroupIcon},
  };
  int group = 0;
  int device = 0;
  for (const auto& c : cases) {
    ++group;
    AddGroup(group, "G", kKeptGroupIcon);
    for (const Member& m : c.devices) {
      ++device;
      AddDevice(device, group, "d" + std::to_string(device), std::nullopt, false, m.device_icon);
      AddPort(device, device, 80);
      AddStatus(device, device, m.mode, m.mode < 0 ? 7 : 5, 4);
    }
  }
  ctx_.CheckInProgress = true;
  status_.Monitor_Finish();
  group = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++group;
    EXPECT_EQ(db_.QueryInt("SELECT Group_Icon FROM tblGroup WHERE Group_ID = " +
                           std::to_string(group)),
              c.group_icon_after);
  }
}

TEST_F(StatusTest, MonitorFinishRaisesTheEndOfTheCheckAlsoAfterAFailedRollUp) {
  const struct {
    const char* name;
    bool close_database;
    std::vector<std::string> error_sources;
  } cases[] = {
      {"no devices at all", false, {}},
      {"the connection is gone", true,
       {"GetFailedDevices", "GetRecoveredDevices", "Process_Results"}},
  };
  AddGroup(1, "G", kKeptGroupIcon);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.close_database) {
      ASSERT_TRUE(rt_.CloseDB());
    }
    site_.events.clear();
    app_log_.Clear();
    ctx_.CheckInProgress = true;
    status_.Monitor_Finish();
    ASSERT_EQ(site_.events.size(), 2u);
    EXPECT_EQ(site_.events[0].name, "CheckComplete");
    EXPECT_TRUE(site_.events[0].args.empty());
    EXPECT_EQ(site_.events[1].name, "CheckStatus");
    EXPECT_EQ(site_.events[1].args, (std::vector<platform::Variant>{platform::Variant("")}));
    EXPECT_FALSE(ctx_.CheckInProgress);
    EXPECT_EQ(db_.QueryInt("SELECT Group_Icon FROM tblGroup"), kKeptGroupIcon);
    std::vector<std::string> sources;
    for (const std::string& e : ReportedErrors()) {
      sources.push_back(e.substr(e.rfind("Error Source: ") + 14));
    }
    EXPECT_EQ(sources, c.error_sources);
  }
}

// The roll-up joins on the status row's own Device_ID: a row that names another device than
// its port counts for that device.
TEST_F(StatusTest, StatusRowCountsForTheDeviceItNames) {
  AddGroup(1, "G", kKeptGroupIcon);
  AddDevice(1, 1, "owner", std::nullopt, false, 3, "Recovered");
  AddDevice(2, 1, "named", std::nullopt, false, 2, "Not checked");
  AddPort(1, 1, 80);
  AddStatus(1, 2, -1, 7, -2);
  ctx_.CheckInProgress = true;
  status_.Monitor_Finish();
  EXPECT_EQ(db_.QueryInt("SELECT Device_Icon FROM tblDevices WHERE Device_ID = 1"), 3);
  EXPECT_EQ(db_.QueryInt("SELECT Device_Icon FROM tblDevices WHERE Device_ID = 2"), 4);
  EXPECT_EQ(db_.QueryInt("SELECT Group_Icon FROM tblGroup"), 16);
}

// A roll-up that fails part-way keeps what it already wrote: here the device icons are
// updated and the groups, whose table is gone, are not reached.
TEST_F(StatusTest, RollUpStoppedPartWayKeepsTheStatementsAlreadyRun) {
  AddGroup(1, "G");
  AddDevice(1, 1, "d1", std::nullopt, false, 2, "Not checked");
  AddPort(1, 1, 80);
  AddStatus(1, 1, -1, 7, -1, "refused");
  db_.Exec("ALTER TABLE tblGroup RENAME TO tblGroupGone");
  ctx_.CheckInProgress = true;
  status_.Monitor_Finish();
  EXPECT_EQ(db_.QueryInt("SELECT Device_Icon FROM tblDevices"), 4);
  EXPECT_EQ(db_.QueryText("SELECT Device_Status FROM tblDevices"), "Problems Detected");
  std::vector<std::string> sources;
  for (const std::string& e : ReportedErrors()) {
    sources.push_back(e.substr(e.rfind("Error Source: ") + 14));
  }
  // The event lists join the group table too, so they fail first and write no event.
  EXPECT_EQ(sources, (std::vector<std::string>{"GetFailedDevices", "GetRecoveredDevices",
                                               "Process_Results"}));
  EXPECT_TRUE(CheckEvents().empty());
  EXPECT_FALSE(ctx_.CheckInProgress);
}

// The entry traces of the close of a check, in call order, at the levels that write them.
TEST_F(StatusTest, CloseOfACheckTraces) {
  AddGroup(1, "G");
  AddDevice(1, 1, "d1");
  AddPort(1, 1, 80);
  AddStatus(1, 1, -1, 7, -1, "refused");
  AddPort(2, 1, 0);
  AddStatus(2, 1, 1, 6, 1);
  const struct {
    int level;
    std::vector<std::string> events;  // type and text of every event, in order
  } cases[] = {
      {4, {"Failure G - d1 port 80 because refused.", "Recovered G - d1 ICMP Ping."}},
      {5,
       {"Debug Entered Monitor_Finish Sub.", "Debug Entered Process_Results Sub.",
        "Debug Entered GetFailedDevices Sub.", "Debug Entered GetRecoveredDevices Sub.",
        "Debug Entered RecordToLog Sub.", "Failure G - d1 port 80 because refused.",
        "Recovered G - d1 ICMP Ping."}},
      {10,
       {"Debug Entered Monitor_Finish Sub.", "Debug Entered Process_Results Sub.",
        "Debug Entered GetFailedDevices Sub.", "Debug Entered GetDeviceAlias Sub.",
        "Debug Entered GetRecoveredDevices Sub.", "Debug Entered GetDeviceAlias Sub.",
        "Debug Entered RecordToLog Sub.", "Failure G - d1 port 80 because refused.",
        "Recovered G - d1 ICMP Ping."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    db_.Exec("DELETE FROM tblEventLog");
    rt_.DebugLevel = c.level;
    ctx_.CheckInProgress = true;
    status_.Monitor_Finish();
    std::vector<std::string> events;
    const int64_t n = db_.QueryInt("SELECT count(*) FROM tblEventLog");
    for (int64_t i = 0; i < n; ++i) {
      events.push_back(
          db_.QueryText("SELECT Event_Type || ' ' || Event FROM tblEventLog ORDER BY "
                        "Event_ID LIMIT 1 OFFSET " +
                        std::to_string(i)));
    }
    EXPECT_EQ(events, c.events);
  }
}

TEST_F(StatusTest, RollUpYieldsOncePerDevice) {
  // The device-by-device roll-up; the set-based one yields once before its statements.
  ctx_.StatusWork = DatabaseWork::kPerRow;
  AddGroup(1, "G");
  for (int d = 1; d <= 3; ++d) {
    AddDevice(d, 1, "d" + std::to_string(d));
    AddPort(d, d, 80);
    AddStatus(d, d);
  }
  int dispatched = 0;
  std::function<void()> tick = [&] {
    if (++dispatched < 10) loop_.Post(tick);
  };
  loop_.Post(tick);
  ctx_.CheckInProgress = true;
  status_.Monitor_Finish();
  EXPECT_EQ(dispatched, 3);
}

}  // namespace
}  // namespace monitor

namespace monitor {
namespace {

// Rows already holding what a rule would write are left as they are: a check in which
// nothing changed rewrites no device and no group whose ports or devices all agree, and one
// port that changed rewrites only its device and its group. (Counted by triggers of the
// test's own.)
TEST_F(StatusTest, TheRollUpWritesOnlyTheRowsThatChange) {
  for (int g = 1; g <= 3; ++g) AddGroup(g, "G" + std::to_string(g), 14);
  for (int d = 1; d <= 9; ++d) {
    AddDevice(d, 1 + (d - 1) / 3, "dev" + std::to_string(d), std::nullopt, false, 2,
              "No Problems Detected");
    AddPort(d, d, 80);
    AddStatus(d, d, 0, 5, 0);
  }
  db_.Exec(
      "CREATE TABLE writes (what TEXT);"
      "CREATE TRIGGER device_written AFTER UPDATE ON tblDevices BEGIN "
      "INSERT INTO writes VALUES ('device ' || new.Device_ID); END;"
      "CREATE TRIGGER group_written AFTER UPDATE ON tblGroup BEGIN "
      "INSERT INTO writes VALUES ('group ' || new.Group_ID); END;");
  auto writes = [&] {
    std::vector<std::string> out;
    const int64_t n = db_.QueryInt("SELECT COUNT(*) FROM writes");
    for (int64_t i = 0; i < n; ++i) {
      out.push_back(
          db_.QueryText("SELECT what FROM writes ORDER BY rowid LIMIT 1 OFFSET " + std::to_string(i)));
    }
    db_.Exec("DELETE FROM writes");
    return out;
  };

  ctx_.CheckInProgress = true;
  status_.Monitor_Finish();
  EXPECT_EQ(writes(), std::vector<std::string>{});

  db_.Exec("UPDATE tblPortStatus SET Port_Mode = -1, Port_Icon = 7, Port_Icon_Flag = -3 "
           "WHERE Port_ID = 5");
  ctx_.CheckInProgress = true;
  status_.Monitor_Finish();
  // Device 5 has no healthy port any more: only its failed port's rule writes it.
  EXPECT_EQ(writes(), (std::vector<std::string>{"device 5", "group 2"}));
  EXPECT_EQ(db_.QueryText("SELECT Device_Status FROM tblDevices WHERE Device_ID = 5"),
            "Problems Detected");
  EXPECT_EQ(db_.QueryInt("SELECT Group_Icon FROM tblGroup WHERE Group_ID = 2"), 16);

  // Unchanged since: device 5 is not written again, but group 2, with a healthy and a failed
  // device, still goes 16 -> 14 -> 16 through the rules in their order, as it always did.
  ctx_.CheckInProgress = true;
  status_.Monitor_Finish();
  EXPECT_EQ(writes(), (std::vector<std::string>{"group 2", "group 2"}));
  EXPECT_EQ(db_.QueryInt("SELECT Group_Icon FROM tblGroup WHERE Group_ID = 2"), 16);
  EXPECT_TRUE(ReportedErrors().empty());
}

}  // namespace
}  // namespace monitor
