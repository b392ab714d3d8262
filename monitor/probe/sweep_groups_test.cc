// A host with a list of groups reports and mails the ports its own check probed, also when
// a device changes group or the list changes while the check runs: the host whose sweep
// moved a port's flag is the one that reports it, so no failure goes unreported and none
// is reported twice.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "monitor/notify/mail_queueing.h"
#include "monitor/probe/sweep_test_fixture.h"

namespace monitor {
namespace {

using fake::Refuse;

struct MidCheckCase {
  const char* name;
  // Runs as the check's first probe starts.
  std::function<void(FakeSweep&)> change;
};

TEST(SweepGroupsTest, TheCheckThatProbedAPortReportsAndMailsIt) {
  const MidCheckCase cases[] = {
      {"the devices swap groups",
       [](FakeSweep& f) {
         f.h.db.Exec("UPDATE tblDevices SET Group_ID = 3 - Group_ID WHERE Device_ID IN (1, 2)");
       }},
      {"the host's list changes", [](FakeSweep& f) { f.h.ctx.props.MonitorGroupIds = {2}; }},
  };
  for (const MidCheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSweep f;
    f.h.ctx.props.MonitorGroupIds = {1};
    f.h.ctx.props.Failure_Count = 1;
    f.h.ctx.props.SendOnActivity = 1;
    // alpha in this host's group 1 fails now; bravo in group 2 failed in the check that
    // the other host has just written and is about to close.
    f.h.db.Exec(
        "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Here'), (2, 'There');"
        "INSERT INTO tblPortEmailTemplate (Email_Template_ID, Email_From, Email_Address, "
        "Email_Subject, Email_Failure, Email_Recovery) VALUES (1, 'f@x', 't@x', 's', 'b', 'r');"
        "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (1, 1, 'alpha'), "
        "(2, 2, 'bravo');"
        "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, Port_Email_Notify, "
        "Email_Template_ID) VALUES (10, 1, 'TCP', 80, -1, 1), (20, 2, 'TCP', 80, -1, 1);"
        "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (10, 1);"
        "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, Port_Icon_Flag, "
        "Port_Status, Port_Last_Error) VALUES (20, 2, -1, 7, -1, 'Failed', 'refused')");
    f.world.attempts["alpha:80"] = Refuse();
    bool changed = false;
    f.world.on_start = [&](const std::string&) {
      if (!changed) c.change(f);
      changed = true;
    };

    f.h.RunSweep(f.sweep);
    MailQueueing mail(f.h.ctx, f.h.status);
    mail.QueueMail();

    EXPECT_TRUE(f.h.ReportedErrors().empty()) << f.h.ReportedErrors()[0];
    EXPECT_EQ(f.h.db.QueryText("SELECT group_concat(Port_ID) FROM tblEventLog "
                               "WHERE Event_Type = 'Failure'"),
              "10");
    EXPECT_EQ(f.h.db.QueryText("SELECT group_concat(Device_Name) FROM tblMailQueue"), "alpha");
  }
}

}  // namespace
}  // namespace monitor
