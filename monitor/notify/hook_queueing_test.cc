// The webhook messages the monitor control queues with its mails, on a database made from
// the schema.
#include "monitor/notify/hook_queueing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitor/notify/mail_queueing.h"
#include "monitor/shell/control_context.h"
#include "monitor/status/status_accounting.h"
#include "platform/base/clock.h"
#include "platform/base/local_time.h"
#include "platform/loop/message_loop.h"
#include "shared/runtime.h"
#include "tests/support/fakes.h"
#include "tests/support/test_db.h"

namespace monitor {
namespace {

class HookQueueingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.SetAppLog(&app_log);
    rt.SetClock(&clock);
    rt.DBFilename = db.path();
    ASSERT_TRUE(rt.InitializeDB());
    db.Exec("DELETE FROM tblEventLog");
    ctx.props.Failure_Count = 1;
    ctx.props.SendOnActivity = 1;
    db.Exec(
        "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Servers');"
        "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias) VALUES "
        "(4, 1, '10.0.0.5', 'web1');"
        "INSERT INTO tblPortEmailTemplate VALUES (1, 'm@example.com', 'o@example.com', 's', "
        "'down', 'up'), (2, 'm@example.com', 'o@example.com', 's', 'down', 'up');"
        // Port 9 (TCP 80) mails with template 1, port 10 (ICMP) with template 2.
        "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, Port_Email_Notify, "
        "Email_Template_ID) VALUES (9, 4, 'TCP', 80, -1, 1), (10, 4, 'ICMP', 0, -1, 2);"
        "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, Port_Icon_Flag, "
        "Port_Last_Error) VALUES (9, 4, -1, 7, -1, 'connection \"refused\"'), "
        "(10, 4, 2, 6, 1, '');"
        "INSERT INTO tblWebhooks (Hook_ID, Hook_Label, Hook_URL, Hook_Kind, Hook_Template, "
        "Hook_Status) VALUES "
        "(1, 'JSON', 'https://h.example/1', 'json', '', -1),"
        "(2, 'Chat', 'https://h.example/2', 'mattermost', '', -1),"
        "(3, 'Off', 'https://h.example/3', 'json', '', 0),"
        "(4, 'Odd kind', 'https://h.example/4', 'pager', '', -1),"
        "(5, 'Bad template', 'https://h.example/5', 'json', '{\"d\": <DEVICE>}', -1),"
        "(6, 'Own template', 'https://h.example/6', 'json', '{\"m\":\"<STATE> <DEVICE>\"}', -1);"
        "INSERT INTO tblTemplateHooks VALUES (1, 1), (1, 2), (1, 3), (1, 4), (1, 5), (1, 42),"
        "(2, 6);");
    ctx.PublicUrl = "https://monitor.example/";
  }
  void TearDown() override { rt.ReleaseConnection(); }

  std::vector<std::vector<std::string>> Messages() {
    return db.QueryRows(
        "SELECT Hook_ID, Hook_Type, Hook_Group, Hook_Device, Hook_Body, Hook_Attempts, "
        "Hook_Date = Hook_Next_Try FROM tblHookQueue ORDER BY Hook_Queue_ID");
  }
  std::vector<std::string> Warnings() {
    return db.QueryColumn(
        "SELECT Event FROM tblEventLog WHERE Event_Type = 'Warning' ORDER BY "
        "Event_ID");
  }
  int Errors() {
    int n = 0;
    for (const wctest::LogEntry& e : app_log.entries()) n += e.type == platform::kLogError;
    return n;
  }

  wctest::TempDatabase db;
  platform::ManualClock clock{1'000'000, platform::DateTime::FromParts(2026, 3, 7, 14, 5, 9)};
  platform::MessageLoop loop{&clock};
  wctest::FakeSite site{loop};
  wctest::CapturingAppLog app_log;
  shared::Runtime rt{shared::Deliverable::kMonitor};
  ControlContext ctx{site, rt};
  StatusAccounting status{ctx};
  MailQueueing mail{ctx, status};
};

TEST_F(HookQueueingTest, EveryMailQueuesOneMessagePerLinkedHookInUse) {
  mail.QueueMail();
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblMailQueue"), 2);
  const auto rows = Messages();
  ASSERT_EQ(rows.size(), 3u);
  const std::string date = platform::LocalZone().ToIso8601(clock.LocalNow());
  // The failure of port 9 to hooks 1 and 2, then the recovery of port 10 to hook 6.
  EXPECT_EQ(rows[0][0], "1");
  EXPECT_EQ(rows[0][1], "Failed");
  EXPECT_EQ(rows[0][2], "Servers");
  EXPECT_EQ(rows[0][3], "web1 port 80");
  EXPECT_EQ(rows[0][4],
            "{\"type\":\"Failed\",\"group\":\"Servers\",\"device\":\"web1\",\"port\":\"80\","
            "\"reason\":\"connection \\\"refused\\\"\",\"date\":\"" +
                date + "\",\"device_id\":4,\"port_id\":9}");
  EXPECT_EQ(rows[0][5], "0");
  EXPECT_EQ(rows[0][6], "1");  // due at once
  EXPECT_EQ(rows[1][0], "2");
  EXPECT_EQ(rows[1][4].rfind("{\"text\":\"DOWN: Servers - web1 port 80: connection", 0), 0u);
  EXPECT_NE(rows[1][4].find("[Open the device page](https://monitor.example/device/4)"),
            std::string::npos)
      << rows[1][4];
  EXPECT_EQ(rows[2][0], "6");
  EXPECT_EQ(rows[2][1], "Recovered");
  EXPECT_EQ(rows[2][3], "web1 ICMP Ping");
  EXPECT_EQ(rows[2][4], "{\"m\":\"recovered web1\"}");
  // The hook that is off queues nothing; the others that cannot are named.
  EXPECT_EQ(Warnings(),
            (std::vector<std::string>{
                "No message was queued for hook 4 (Odd kind): its kind \"pager\" is not one of "
                "json, slack, mattermost, teams, discord, ntfy, gotify.",
                "No message was queued for hook 5 (Bad template): its template filled is not "
                "valid JSON (invalid value at offset 6).",
                "Template 1 is linked to hook 42, which does not exist: no message was queued "
                "for it."}));
  EXPECT_EQ(Errors(), 0);
}

TEST_F(HookQueueingTest, WithoutTheHookTablesMailsAreQueuedAsBefore) {
  db.Exec("DROP TABLE tblTemplateHooks; DROP TABLE tblWebhooks; DROP TABLE tblHookQueue");
  mail.QueueMail();
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblMailQueue"), 2);
  EXPECT_TRUE(Warnings().empty());
  EXPECT_EQ(Errors(), 0);
}

// The mails of a check are written in its batch where the database keeps what announcements
// are owed, in a transaction each otherwise: either way a mail and its messages go together.
TEST_F(HookQueueingTest, AMailAndItsMessagesAreStoredTogetherOrNotAtAll) {
  // The messages cannot be stored: neither is the mail of port 9; the mail of port 10,
  // whose template has its own link, fails the same way.
  db.Exec("DROP TABLE tblHookQueue");
  mail.QueueMail();
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblMailQueue"), 0);
  EXPECT_EQ(Errors(), 2);
  // A template whose links all lead nowhere still mails.
  db.Exec("DELETE FROM tblTemplateHooks");
  mail.QueueMail();
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblMailQueue"), 2);
}

TEST_F(HookQueueingTest, InAFileWithoutOwedAnnouncementsEachMailIsItsOwnTransaction) {
  db.Exec("DROP INDEX idxPortStatusAnnounce; ALTER TABLE tblPortStatus DROP COLUMN Port_Announce");
  db.Exec("ALTER TABLE tblHookQueue RENAME TO tblHookQueueAway");
  mail.QueueMail();
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblMailQueue"), 0);
  EXPECT_EQ(Errors(), 2);
  db.Exec("ALTER TABLE tblHookQueueAway RENAME TO tblHookQueue");
  mail.QueueMail();
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblMailQueue"), 2);
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblHookQueue"), 3);
}

}  // namespace
}  // namespace monitor
