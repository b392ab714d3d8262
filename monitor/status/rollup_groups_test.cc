// A host restricted to some groups (Monitor_Groups) rolls up only those groups and their
// devices: another host's groups and devices keep the icons their own host gave them,
// even where their ports' modes say otherwise, since rewriting them would take the locks
// of rows that host writes meanwhile.
#include <gtest/gtest.h>

#include <string>

#include "monitor/status/status_test_fixture.h"

namespace monitor {
namespace {

using RollUpGroupsTest = StatusTest;

TEST_F(RollUpGroupsTest, OnlyTheHostsOwnGroupsAndDevicesAreRolledUp) {
  // Groups 1 and 3 are this host's, 2 and 4 another's. Each has one device whose one port
  // is down with its flag moved on (no event due), and icons not yet rolled up: none in
  // groups 1 to 3, only the device's in group 4.
  for (int g : {1, 2, 3, 4}) {
    AddGroup(g, "G" + std::to_string(g), 14);
    AddDevice(g, g, "d" + std::to_string(g), std::nullopt, false, g == 4 ? 4 : 2,
              g == 4 ? "Problems Detected" : "No Problems Detected");
    AddPort(g, g, 80);
    AddStatus(g, g, /*mode=*/-1, /*icon=*/7, /*flag=*/-3);
  }
  ctx_.props.MonitorGroupIds = {1, 3};
  ctx_.CheckInProgress = true;
  status_.Monitor_Finish();

  const auto icons = [&](int id) {
    return std::to_string(db_.QueryInt("SELECT Device_Icon FROM tblDevices WHERE Device_ID = " +
                                       std::to_string(id))) +
           " " +
           db_.QueryText("SELECT Device_Status FROM tblDevices WHERE Device_ID = " +
                         std::to_string(id)) +
           " " +
           std::to_string(db_.QueryInt("SELECT Group_Icon FROM tblGroup WHERE Group_ID = " +
                                       std::to_string(id)));
  };
  EXPECT_EQ(icons(1), "4 Problems Detected 16");
  EXPECT_EQ(icons(2), "2 No Problems Detected 14") << "another host's device and group";
  EXPECT_EQ(icons(3), "4 Problems Detected 16");
  EXPECT_EQ(icons(4), "4 Problems Detected 14") << "another host's group";
  EXPECT_TRUE(ReportedErrors().empty());

  // Without a list the host rolls up every group.
  ctx_.props.MonitorGroupIds.clear();
  ctx_.CheckInProgress = true;
  status_.Monitor_Finish();
  EXPECT_EQ(icons(2), "4 Problems Detected 16");
  EXPECT_EQ(icons(4), "4 Problems Detected 16");
}

}  // namespace
}  // namespace monitor
