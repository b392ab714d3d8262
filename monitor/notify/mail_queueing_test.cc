#include "monitor/notify/mail_queueing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitor/shell/control_context.h"
#include "monitor/status/status_accounting.h"
#include "platform/base/clock.h"
#include "platform/base/variant.h"
#include "platform/loop/message_loop.h"
#include "shared/runtime.h"
#include "tests/support/fakes.h"
#include "tests/support/scoped_time_zone.h"
#include "tests/support/test_db.h"

namespace monitor {
namespace {

// A text as an SQL literal, for seeding rows with texts that hold apostrophes.
std::string Q(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// One port status as the status update leaves it after a check.
struct PortState {
  int mode;
  int icon;
  int flag;
};

// The general date-and-time text of the fixture's local time.
constexpr const char* kNowText = "3/7/2026 2:05:09 PM";

class MailQueueingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.SetAppLog(&app_log);
    rt.SetClock(&clock);
    rt.DBFilename = db.path();
    ASSERT_TRUE(rt.InitializeDB());
    db.Exec("DELETE FROM tblEventLog");
    ctx.props.Failure_Count = 3;
    ctx.props.SendOnActivity = 1;

    db.Exec("INSERT INTO tblGroup (Group_ID, Group_Label, Group_Icon) VALUES (1, 'Servers', 14)");
    AddDevice(1, "10.0.0.5", "web1");
    db.Exec(
        "INSERT INTO tblPortEmailTemplate (Email_Template_ID, Email_From, Email_Address, "
        "Email_Subject, Email_Failure, Email_Recovery) VALUES (1, 'monitor@example.com', "
        "'ops@example.com', '<DEVICE> <PORT> down', '<GROUP>/<DEVICE> port <PORT>: <REASON>', "
        "'<GROUP>/<DEVICE> port <PORT> back: <REASON> at <DATE>')");
  }
  void TearDown() override { rt.ReleaseConnection(); }

  void AddDevice(int device_id, const std::string& name, const std::string& alias) {
    db.Exec(
        "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias, "
        "MSAgent_Referr_Device, Device_Icon, Device_Status) VALUES (" +
        std::to_string(device_id) + ", 1, " + Q(name) + ", " + Q(alias) +
        ", 0, 2, 'No Problems Detected')");
  }
  // A port of device 1, up, with its status row. `template_id` is an SQL value.
  void AddPort(int port_id, int port_num, int notify = -1, const std::string& template_id = "1") {
    const std::string id = std::to_string(port_id);
    db.Exec(
        "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, Port_Email_Notify, "
        "Email_Template_ID) VALUES (" +
        id + ", 1, " + (port_num == 0 ? "'ICMP'" : "'TCP'") + ", " + std::to_string(port_num) +
        ", " + std::to_string(notify) + ", " + template_id + ")");
    db.Exec(
        "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, Port_Icon_Flag, "
        "Port_Status, Port_Last_Error, Port_Success, Port_Failure, Port_Cur, Port_Min, "
        "Port_Max, Port_Avg) VALUES (" +
        id + ", 1, 0, 5, 0, 'Connected', '', 0, 0, 0, 0, 0, 0)");
  }
  void SetState(int port_id, PortState s, const std::string& last_error = "connection refused") {
    db.Exec("UPDATE tblPortStatus SET Port_Mode = " + std::to_string(s.mode) + ", Port_Icon = " +
            std::to_string(s.icon) + ", Port_Icon_Flag = " + std::to_string(s.flag) +
            ", Port_Last_Error = " + Q(last_error) + " WHERE Port_ID = " + std::to_string(port_id));
  }
  void Failing(int port_id) { SetState(port_id, {-1, 7, -3}); }   // the failure to mail
  void Recovering(int port_id) { SetState(port_id, {2, 6, 1}); }  // the recovery to mail

  int QueueRows() { return db.QueryInt("SELECT COUNT(*) FROM tblMailQueue"); }
  // A column of the n-th queue row in Queue_ID order.
  std::string Queued(int n, const std::string& column) {
    return db.QueryText("SELECT " + column +
                        " FROM tblMailQueue ORDER BY Queue_ID LIMIT 1 OFFSET " + std::to_string(n));
  }
  int QueuedInt(int n, const std::string& column) {
    return db.QueryInt("SELECT " + column + " FROM tblMailQueue ORDER BY Queue_ID LIMIT 1 OFFSET " +
                       std::to_string(n));
  }
  // The texts of the events of `type`, in the order written.
  std::vector<std::string> Events(const std::string& type) {
    std::vector<std::string> out;
    const int n = db.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = " + Q(type));
    for (int i = 0; i < n; ++i) {
      out.push_back(db.QueryText("SELECT Event FROM tblEventLog WHERE Event_Type = " + Q(type) +
                                 " ORDER BY rowid LIMIT 1 OFFSET " + std::to_string(i)));
    }
    return out;
  }
  // Errors reported under `source` with error `number`.
  int Reported(const std::string& source, int number) {
    int n = 0;
    const std::string num = "  Error Number: " + std::to_string(number) + "  ";
    const std::string tail = "  Error Source: " + source;
    for (const wctest::LogEntry& e : app_log.entries()) {
      if (e.type == platform::kLogError && e.text.find(num) != std::string::npos &&
          e.text.size() >= tail.size() &&
          e.text.compare(e.text.size() - tail.size(), tail.size(), tail) == 0) {
        ++n;
      }
    }
    return n;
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

// With Failure_Count 3 the failure is mailed in its third failed check only, and the
// recovery only after such a failure; a failure of fewer checks is never mailed.
TEST_F(MailQueueingTest, FailureCountThreeOverSequenceOfChecks) {
  struct Check {
    PortState state;
    const char* queued;  // the queue kind this check adds, or "" for none
  };
  struct Case {
    const char* name;
    std::vector<Check> checks;
  };
  const std::vector<Case> cases = {
      {"failure of four checks, then up",
       {{{-1, 7, -1}, ""},
        {{-1, 7, -2}, ""},
        {{-1, 7, -3}, "Failed"},
        {{-1, 7, -4}, ""},
        {{2, 6, 1}, "Recovered"},
        {{2, 6, 2}, ""},
        {{2, 6, 3}, ""}}},
      {"failure of exactly three checks, then up",
       {{{-1, 7, -1}, ""}, {{-1, 7, -2}, ""}, {{-1, 7, -3}, "Failed"}, {{2, 6, 1}, "Recovered"}}},
      {"failure of two checks, then up",
       {{{-1, 7, -1}, ""}, {{-1, 7, -2}, ""}, {{1, 6, 1}, ""}, {{1, 6, 2}, ""}}},
      {"failure of one check, then a new failure of three",
       {{{-1, 7, -1}, ""},
        {{1, 6, 1}, ""},
        {{-1, 7, -1}, ""},
        {{-1, 7, -2}, ""},
        {{-1, 7, -3}, "Failed"}}},
  };
  AddPort(10, 80);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.Exec("DELETE FROM tblMailQueue");
    db.Exec("DELETE FROM tblEventLog");
    std::vector<std::string> expected;
    for (size_t i = 0; i < c.checks.size(); ++i) {
      SCOPED_TRACE("check " + std::to_string(i + 1));
      SetState(10, c.checks[i].state);
      mail.QueueMail();
      if (*c.checks[i].queued != '\0') expected.push_back(c.checks[i].queued);
      ASSERT_EQ(QueueRows(), static_cast<int>(expected.size()));
      if (!expected.empty()) {
        EXPECT_EQ(Queued(static_cast<int>(expected.size()) - 1, "Queue_Type"), expected.back());
      }
    }
    EXPECT_EQ(Events("Email").size(), expected.size());
  }
  EXPECT_EQ(Errors(), 0);
}

// The same over whole checks: the status update applies each result, the check is closed
// (Failure and Recovered events), then the mails are queued, as in the tick of a check.
TEST_F(MailQueueingTest, ChecksThroughTheStatusUpdate) {
  struct Case {
    const char* name;
    int notify;
    std::vector<bool> answers;        // the port's result in each check
    std::vector<const char*> queued;  // the queue kind each check adds, or ""
  };
  const std::vector<Case> cases = {
      {"failure of four checks",
       -1,
       {false, false, false, false, true, true},
       {"", "", "Failed", "", "Recovered", ""}},
      {"failure of two checks", -1, {false, false, true, true}, {"", "", "", ""}},
      {"notify off", 0, {false, false, false, true}, {"", "", "", ""}},
  };
  int port_id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.Exec("DELETE FROM tblMailQueue");
    db.Exec("DELETE FROM tblEventLog");
    db.Exec("DELETE FROM tblPortStatus");
    db.Exec("DELETE FROM tblPortMain");
    AddPort(++port_id, 80, c.notify);
    int expected_rows = 0;
    for (size_t i = 0; i < c.answers.size(); ++i) {
      SCOPED_TRACE("check " + std::to_string(i + 1));
      ResultTable results = {
          c.answers[i] ? ResultRow{std::to_string(port_id), "Connected", "12", ""}
                       : ResultRow{std::to_string(port_id), "Failed", "-1", "Connection refused"}};
      status.WritePortResults(results);
      ctx.CheckInProgress = true;
      status.Monitor_Finish();
      mail.QueueMail();
      const bool mailed = *c.queued[i] != '\0';
      if (mailed) ++expected_rows;
      ASSERT_EQ(QueueRows(), expected_rows);
      if (mailed) {
        EXPECT_EQ(Queued(expected_rows - 1, "Queue_Type"), c.queued[i]);
      }
    }
    // Every failure and recovery is logged, mailed or not.
    EXPECT_EQ(Events("Failure").size(), 1u);
    EXPECT_EQ(Events("Recovered").size(), 1u);
    EXPECT_EQ(Events("Email").size(), static_cast<size_t>(expected_rows));
  }
  EXPECT_EQ(Errors(), 0);
}

// Only the exact flag values of the mailing check, with notification on and the port not
// left alone, select a port.
TEST_F(MailQueueingTest, SelectsByExactStateAndNotifyFlag) {
  struct Case {
    const char* name;
    PortState state;
    int notify;
    const char* queued;
  };
  const Case cases[] = {
      {"failed, third check", {-1, 7, -3}, -1, "Failed"},
      {"failed, second check", {-1, 7, -2}, -1, ""},
      {"failed, fourth check", {-1, 7, -4}, -1, ""},
      {"failed, port left alone", {-1, 13, -3}, -1, ""},
      {"failed, notify off", {-1, 7, -3}, 0, ""},
      {"up with a stale flag", {0, 5, -3}, -1, ""},
      {"back up after a long failure", {2, 6, 1}, -1, "Recovered"},
      {"back up after a short failure", {1, 6, 1}, -1, ""},
      {"back up, second good check", {2, 6, 2}, -1, ""},
      {"back up, port left alone", {2, 13, 1}, -1, ""},
      {"back up, notify off", {2, 6, 1}, 0, ""},
  };
  int port_id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.Exec("DELETE FROM tblMailQueue");
    db.Exec("DELETE FROM tblPortStatus");
    db.Exec("DELETE FROM tblPortMain");
    AddPort(++port_id, 80, c.notify);
    SetState(port_id, c.state);
    mail.QueueMail();
    if (*c.queued == '\0') {
      EXPECT_EQ(QueueRows(), 0);
    } else {
      ASSERT_EQ(QueueRows(), 1);
      EXPECT_EQ(Queued(0, "Queue_Type"), c.queued);
    }
  }
  EXPECT_EQ(Errors(), 0);
}

// A device taken out of monitoring is not probed, so its ports' flags stay where the last
// check left them; that must not queue the same mail after every check.
TEST_F(MailQueueingTest, DevicesOutOfMonitoringQueueNothing) {
  db.Exec("UPDATE tblDevices SET Device_Icon = 12 WHERE Device_ID = 1");
  AddPort(11, 80);
  Failing(11);
  AddPort(12, 81);
  SetState(12, {2, 6, 1});
  mail.QueueMail();
  mail.QueueMail();
  EXPECT_EQ(QueueRows(), 0);
  EXPECT_EQ(Errors(), 0);
}

// A device whose group row is missing is mailed as it is logged: with an empty group label.
TEST_F(MailQueueingTest, DevicesWithoutAGroupRowAreMailedWithAnEmptyLabel) {
  db.Exec("DELETE FROM tblGroup");
  AddPort(11, 80);
  Failing(11);
  AddPort(12, 0);
  Recovering(12);
  mail.QueueMail();
  ASSERT_EQ(QueueRows(), 2);
  EXPECT_EQ(Queued(0, "Mail_Body"), "/web1 port 80: connection refused\r\n");
  EXPECT_EQ(Queued(1, "Queue_Type"), "Recovered");
  EXPECT_EQ(Events("Email"), (std::vector<std::string>{"Email queued:   - web1 port 80 has failed.",
                                                       "Email queued:   - web1 ICMP Ping has "
                                                       "recovered."}));
  EXPECT_EQ(Errors(), 0);
}

// SendOnActivity 0 queues nothing and writes no Email event, although both lists are read.
TEST_F(MailQueueingTest, SendOnActivityZeroQueuesNothing) {
  ctx.props.SendOnActivity = 0;
  rt.DebugLevel = 5;
  AddPort(10, 80);
  AddPort(11, 0);
  Failing(10);
  Recovering(11);
  mail.QueueMail();
  EXPECT_EQ(QueueRows(), 0);
  EXPECT_TRUE(Events("Email").empty());
  const std::vector<std::string> traces = Events("Debug");
  const std::vector<std::string> expected = {
      "Entered QueueMail Subroutine.", "Entered GetFailedEmailDevices Subroutine.",
      "Entered GetRecoveredEmailDevices Subroutine.", "Entered Check_EmailOutput Subroutine."};
  // GetDeviceAlias traces only from level 10, so these are all the traces of the check.
  EXPECT_EQ(traces, expected);

  // Switching it on later does not make up the mails of that check's state: only the
  // state of the next check counts, and it has moved on.
  ctx.props.SendOnActivity = 1;
  SetState(10, {-1, 7, -4});
  SetState(11, {2, 6, 2});
  mail.QueueMail();
  EXPECT_EQ(QueueRows(), 0);
}

// The texts and the nine values of one queue row, for a TCP and an ICMP port, failure and
// recovery.
TEST_F(MailQueueingTest, ComposesTextsAndQueueRow) {
  struct Case {
    const char* name;
    int port_num;
    PortState state;
    const char* kind;
    const char* subject;
    const char* body;
    const char* event;
  };
  const std::string now = kNowText;
  const Case cases[] = {
      {"tcp failure",
       25,
       {-1, 7, -3},
       "Failed",
       "web1 25 down",
       "Servers/web1 port 25: connection refused\r\n",
       "Email queued:  Servers - web1 port 25 has failed."},
      {"icmp failure",
       0,
       {-1, 7, -3},
       "Failed",
       "web1 ICMP Ping down",
       "Servers/web1 port ICMP Ping: connection refused\r\n",
       "Email queued:  Servers - web1 ICMP Ping has failed."},
      {"tcp recovery",
       25,
       {2, 6, 1},
       "Recovered",
       "web1 25 down",
       "Servers/web1 port 25 back: device recovered at 3/7/2026 2:05:09 PM\r\n",
       "Email queued:  Servers - web1 port 25 has recovered."},
      {"icmp recovery",
       0,
       {2, 6, 1},
       "Recovered",
       "web1 ICMP Ping down",
       "Servers/web1 port ICMP Ping back: device recovered at 3/7/2026 2:05:09 PM\r\n",
       "Email queued:  Servers - web1 ICMP Ping has recovered."},
  };
  int port_id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.Exec("DELETE FROM tblMailQueue");
    db.Exec("DELETE FROM tblEventLog");
    db.Exec("DELETE FROM tblPortStatus");
    db.Exec("DELETE FROM tblPortMain");
    AddPort(++port_id, c.port_num);
    SetState(port_id, c.state);
    mail.QueueMail();
    ASSERT_EQ(QueueRows(), 1);
    EXPECT_EQ(Queued(0, "Queue_Date"), "2026-03-07 14:05:09");
    EXPECT_EQ(QueuedInt(0, "Queue_Icon"), 2);
    EXPECT_EQ(Queued(0, "Queue_Type"), c.kind);
    EXPECT_EQ(Queued(0, "Device_Name"), "web1");
    EXPECT_EQ(QueuedInt(0, "Device_Port"), c.port_num);
    EXPECT_EQ(QueuedInt(0, "typeof(Device_Port) = 'integer'"), 1);
    EXPECT_EQ(Queued(0, "Mail_From"), "monitor@example.com");
    EXPECT_EQ(Queued(0, "Mail_To"), "ops@example.com");
    EXPECT_EQ(Queued(0, "Mail_Subject"), c.subject);
    EXPECT_EQ(Queued(0, "Mail_Body"), c.body);
    EXPECT_EQ(Events("Email"), std::vector<std::string>{c.event});
    EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = 'Email' AND "
                          "Event_Icon = 10 AND Group_ID = 0 AND Device_ID = 0 AND Port_ID = 0"),
              1);
  }
  EXPECT_EQ(Errors(), 0);
}

// The placeholders are replaced one after the other in a fixed order, case-sensitively:
// text that one replacement inserts is seen by the later ones only.
TEST_F(MailQueueingTest, ReplacesPlaceholdersInFixedOrder) {
  struct Case {
    const char* name;
    const char* group;
    const char* alias;
    const char* reason;
    const char* subject_template;
    const char* expected;
  };
  const Case cases[] = {
      {"group label holding <DEVICE>", "Lab <DEVICE>", "web1", "refused", "<GROUP>", "Lab web1"},
      {"display name holding <GROUP>", "Lab", "web<GROUP>", "refused", "<DEVICE>", "web<GROUP>"},
      {"reason holding <DATE>", "Lab", "web1", "since <date> <DATE>", "<REASON>",
       "since <date> 3/7/2026 2:05:09 PM"},
      {"reason holding <PORT>", "Lab", "web1", "on <PORT>", "<REASON>", "on <PORT>"},
      {"other letter case", "Lab", "web1", "refused", "<device> <Port> <GROUP >",
       "<device> <Port> <GROUP >"},
      {"no placeholder", "Lab", "web1", "refused", "plain text", "plain text"},
      {"every placeholder twice", "Lab", "web1", "refused",
       "<GROUP><GROUP>|<DEVICE><DEVICE>|<PORT><PORT>|<REASON><REASON>",
       "LabLab|web1web1|8080|refusedrefused"},
  };
  AddPort(10, 80);
  Failing(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.Exec("DELETE FROM tblMailQueue");
    db.Exec("UPDATE tblGroup SET Group_Label = " + Q(c.group));
    db.Exec("UPDATE tblDevices SET Device_Alias = " + Q(c.alias));
    db.Exec("UPDATE tblPortStatus SET Port_Last_Error = " + Q(c.reason));
    db.Exec("UPDATE tblPortEmailTemplate SET Email_Subject = " + Q(c.subject_template) +
            ", Email_Failure = " + Q(c.subject_template));
    mail.QueueMail();
    ASSERT_EQ(QueueRows(), 1);
    EXPECT_EQ(Queued(0, "Mail_Subject"), c.expected);
    EXPECT_EQ(Queued(0, "Mail_Body"), std::string(c.expected) + "\r\n");
  }
}

// A template id that names no template still queues the mail, with empty texts.
TEST_F(MailQueueingTest, TemplateIdWithoutTemplateRowQueuesEmptyMail) {
  AddPort(10, 80, -1, "99");
  AddPort(11, 0, -1, "99");
  Failing(10);
  Recovering(11);
  mail.QueueMail();
  ASSERT_EQ(QueueRows(), 2);
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Queued(n, "Mail_From"), "");
    EXPECT_EQ(Queued(n, "Mail_To"), "");
    EXPECT_EQ(Queued(n, "Mail_Subject"), "");
    EXPECT_EQ(Queued(n, "Mail_Body"), "\r\n");
    EXPECT_EQ(Queued(n, "Device_Name"), "web1");
  }
  EXPECT_EQ(Queued(0, "Queue_Type"), "Failed");
  EXPECT_EQ(Queued(1, "Queue_Type"), "Recovered");
  EXPECT_EQ(Events("Email"),
            (std::vector<std::string>{"Email queued:  Servers - web1 port 80 has failed.",
                                      "Email queued:  Servers - web1 ICMP Ping has recovered."}));
  EXPECT_EQ(Errors(), 0);
}

// A template id that is not a number leaves the template unread; the queueing of the
// check stops there, and what was queued before it stays.
TEST_F(MailQueueingTest, TemplateIdNotANumberStopsTheQueueingOfTheCheck) {
  AddPort(10, 80);
  AddPort(11, 81, -1, "'first'");
  Failing(10);
  Recovering(11);
  mail.QueueMail();
  ASSERT_EQ(QueueRows(), 1);
  EXPECT_EQ(Queued(0, "Queue_Type"), "Failed");
  EXPECT_EQ(Events("Email"),
            std::vector<std::string>{"Email queued:  Servers - web1 port 80 has failed."});
  EXPECT_EQ(Reported("GetEmailSetting", platform::kErrTypeMismatch), 1);
  EXPECT_EQ(Reported("Check_EmailOutput", platform::kErrSubscriptOutOfRange), 1);
  EXPECT_EQ(Errors(), 2);
  // Each report is also a Warning event.
  EXPECT_EQ(Events("Warning").size(), 2u);
}

// A missing template id empties its own list for the check; the other list still goes.
TEST_F(MailQueueingTest, NullInListEmptiesOnlyThatList) {
  AddPort(10, 80, -1, "NULL");
  AddPort(11, 0);
  Failing(10);
  Recovering(11);
  mail.QueueMail();
  ASSERT_EQ(QueueRows(), 1);
  EXPECT_EQ(Queued(0, "Queue_Type"), "Recovered");
  EXPECT_EQ(Reported("GetFailedEmailDevices", platform::kErrInvalidUseOfNull), 1);
  EXPECT_EQ(Errors(), 1);
}

// A failure list of more rows than a 16-bit counter holds is queued whole, and the
// recovery list after it.
TEST_F(MailQueueingTest, ListOfMoreThan32767RowsIsQueuedWhole) {
  AddPort(1, 0);
  Recovering(1);
  db.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 32769) "
      "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, Port_Email_Notify, "
      "Email_Template_ID) SELECT i, 1, 'TCP', 80, -1, 1 FROM n");
  db.Exec(
      "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, Port_Icon_Flag, "
      "Port_Status, Port_Last_Error, Port_Success, Port_Failure, Port_Cur, Port_Min, Port_Max, "
      "Port_Avg) SELECT Port_ID, 1, -1, 7, -3, 'Failed', 'refused', 0, 0, 0, 0, 0, 0 "
      "FROM tblPortMain WHERE Port_ID >= 2");
  ASSERT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblPortStatus WHERE Port_Mode = -1"), 32768);
  mail.QueueMail();
  EXPECT_EQ(Errors(), 0);
  ASSERT_EQ(QueueRows(), 32769);
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblMailQueue WHERE Queue_Type = 'Failed'"), 32768);
  EXPECT_EQ(Queued(32768, "Queue_Type"), "Recovered") << "the recovery after the failures";
}

// Texts pass into the queue row exactly as they stand in the database.
TEST_F(MailQueueingTest, StoresApostrophesQuotesAndNonAsciiUnchanged) {
  const std::string group = "O'Brien's \"Lab\"";
  const std::string alias = "Zürich-Straße ñ 日本 'n' \"q\"";
  const std::string reason = "can't connect: \"refused\" -- ; DROP TABLE tblMailQueue; --";
  const std::string from = "o'hara@example.com";
  const std::string to = "\"Ops, Team\" <ops@example.com>; d'arcy@example.com";
  db.Exec("UPDATE tblGroup SET Group_Label = " + Q(group));
  db.Exec("UPDATE tblDevices SET Device_Alias = " + Q(alias));
  db.Exec("UPDATE tblPortEmailTemplate SET Email_From = " + Q(from) + ", Email_Address = " + Q(to) +
          ", Email_Subject = " + Q("<DEVICE>'s \"<PORT>\" – ärger") +
          ", Email_Failure = " + Q("Grüße: <GROUP> '<REASON>'"));
  AddPort(10, 443);
  SetState(10, {-1, 7, -3}, reason);
  mail.QueueMail();
  ASSERT_EQ(QueueRows(), 1);
  EXPECT_EQ(Queued(0, "Device_Name"), alias);
  EXPECT_EQ(Queued(0, "Mail_From"), from);
  EXPECT_EQ(Queued(0, "Mail_To"), to);
  EXPECT_EQ(Queued(0, "Mail_Subject"), alias + "'s \"443\" – ärger");
  EXPECT_EQ(Queued(0, "Mail_Body"), "Grüße: " + group + " '" + reason + "'\r\n");
  EXPECT_EQ(Events("Email"), std::vector<std::string>{"Email queued:  " + group + " - " + alias +
                                                      " port 443 has failed."});
  EXPECT_EQ(Errors(), 0);
}

// Several mails of one check: all failures first, then all recoveries, each with a higher
// Queue_ID than the one before, in the order of their Email events.
TEST_F(MailQueueingTest, QueueIdOrderOfSeveralMailsOfOneCheck) {
  AddDevice(2, "10.0.0.6", "");  // shown by its name
  AddPort(10, 80);
  AddPort(11, 0);
  AddPort(12, 22);
  AddPort(13, 0);
  db.Exec("UPDATE tblPortMain SET Device_ID = 2 WHERE Port_ID IN (11, 13)");
  db.Exec("UPDATE tblPortStatus SET Device_ID = 2 WHERE Port_ID IN (11, 13)");
  Recovering(10);
  Failing(11);
  Recovering(12);
  Failing(13);
  mail.QueueMail();
  ASSERT_EQ(QueueRows(), 4);
  const std::vector<std::string> events = Events("Email");
  ASSERT_EQ(events.size(), 4u);
  int previous_id = -1;
  for (int n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    const int id = QueuedInt(n, "Queue_ID");
    EXPECT_GT(id, previous_id);
    previous_id = id;
    const std::string kind = Queued(n, "Queue_Type");
    EXPECT_EQ(kind, n < 2 ? "Failed" : "Recovered");
    // The n-th event tells of the n-th row.
    const std::string port = Queued(n, "Device_Port");
    const std::string shown = port == "0" ? " ICMP Ping" : " port " + port;
    EXPECT_EQ(events[n], "Email queued:  Servers - " + Queued(n, "Device_Name") + shown +
                             (kind == "Failed" ? " has failed." : " has recovered."));
  }
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblMailQueue WHERE Queue_Type = 'Failed' AND "
                        "Device_Name = '10.0.0.6' AND Device_Port = 0"),
            2);
  // A later check continues the sequence.
  db.Exec("UPDATE tblPortStatus SET Port_Icon_Flag = Port_Icon_Flag - 1 WHERE Port_Mode = -1");
  db.Exec("UPDATE tblPortStatus SET Port_Icon_Flag = Port_Icon_Flag + 1 WHERE Port_Mode = 2");
  Failing(12);
  mail.QueueMail();
  ASSERT_EQ(QueueRows(), 5);
  EXPECT_GT(QueuedInt(4, "Queue_ID"), previous_id);
  EXPECT_EQ(Queued(4, "Queue_Type"), "Failed");
  EXPECT_EQ(Queued(4, "Device_Port"), "22");
}

// The procedures of one mail run in their order, each mail's event after its queue row,
// and a row that cannot be stored is reported without stopping the next mail.
TEST_F(MailQueueingTest, StoreFailureIsReportedAndTheNextMailGoesOn) {
  rt.DebugLevel = 5;
  AddPort(10, 80);
  AddPort(11, 0);
  Failing(10);
  Recovering(11);
  db.Exec("DROP TABLE tblMailQueue");
  mail.QueueMail();
  EXPECT_EQ(Reported("QueMail", platform::kErrDatabase), 2);
  EXPECT_EQ(Errors(), 2);
  std::vector<std::string> order;
  const int n = db.QueryInt("SELECT COUNT(*) FROM tblEventLog");
  for (int i = 0; i < n; ++i) {
    const std::string type = db.QueryText(
        "SELECT Event_Type FROM tblEventLog ORDER BY rowid "
        "LIMIT 1 OFFSET " +
        std::to_string(i));
    const std::string text = db.QueryText(
        "SELECT Event FROM tblEventLog ORDER BY rowid "
        "LIMIT 1 OFFSET " +
        std::to_string(i));
    order.push_back(type == "Warning" ? "Warning " + text.substr(text.rfind("Source: ")) : text);
  }
  const std::vector<std::string> expected = {
      "Entered QueueMail Subroutine.",
      "Entered GetFailedEmailDevices Subroutine.",
      "Entered GetRecoveredEmailDevices Subroutine.",
      "Entered Check_EmailOutput Subroutine.",
      "Queueing SMTP mail for delivery.",
      "Entered GetEmailSetting Function.",
      "Entered GetPort Subroutine.",
      "Entered QueMail Subroutine.",
      "Warning Source: QueMail",
      "Email queued:  Servers - web1 port 80 has failed.",
      "Entered GetEmailSetting Function.",
      "Entered GetPort Subroutine.",
      "Entered QueMail Subroutine.",
      "Warning Source: QueMail",
      "Email queued:  Servers - web1 ICMP Ping has recovered.",
  };
  EXPECT_EQ(order, expected);
}

// One subject for both mails of a template tells them apart with <STATE>, and <ISODATE> is
// the date as every page shows it, with the zone's offset.
TEST_F(MailQueueingTest, StateAndIsoDatePlaceholders) {
  const wctest::ScopedTimeZone berlin("CET-1CEST,M3.5.0,M10.5.0/3");
  db.Exec(
      "UPDATE tblPortEmailTemplate SET Email_Subject = '<DEVICE> <PORT> <STATE>', "
      "Email_Failure = 'down since <ISODATE>', Email_Recovery = 'up at <ISODATE> (<STATE>)'");
  AddPort(10, 80);
  AddPort(11, 0);
  Failing(10);
  Recovering(11);
  mail.QueueMail();
  ASSERT_EQ(QueueRows(), 2);
  EXPECT_EQ(Queued(0, "Mail_Subject"), "web1 80 failed");
  EXPECT_EQ(Queued(0, "Mail_Body"), "down since 2026-03-07T14:05:09+01:00\r\n");
  EXPECT_EQ(Queued(1, "Mail_Subject"), "web1 ICMP Ping recovered");
  EXPECT_EQ(Queued(1, "Mail_Body"), "up at 2026-03-07T14:05:09+01:00 (recovered)\r\n");
}

// A mail owed from a check that was cut short (its mark set, the flag moved on since) is
// queued by the next queueing, once; one that cannot be sent at all is dropped.
TEST_F(MailQueueingTest, OwedMailsAreQueuedOnceByALaterCheck) {
  struct Case {
    const char* name;
    PortState state;  // where the flags stand now
    int owed;         // Port_Announce
    int notify;
    int send_on_activity;
    std::vector<std::string> queued;  // Queue_Type of the rows
  } cases[] = {
      {"failure, flag moved on", {-1, 7, -5}, 4, -1, 1, {"Failed"}},
      {"failure and recovery", {0, 5, 3}, 12, -1, 1, {"Failed", "Recovered"}},
      {"no notification", {-1, 7, -5}, 4, 0, 1, {}},
      {"mail sending off", {-1, 7, -5}, 4, -1, 0, {}},
      {"nothing owed", {-1, 7, -5}, 3, -1, 1, {}},
      {"recovery of a held-back failure", {2, 6, 1}, 16, -1, 1, {}},
      {"recovery owed, failure held back", {0, 5, 4}, 24, -1, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.Exec("DELETE FROM tblMailQueue; DELETE FROM tblPortMain; DELETE FROM tblPortStatus");
    AddPort(10, 80, c.notify);
    SetState(10, c.state);
    db.Exec("UPDATE tblPortStatus SET Port_Announce = " + std::to_string(c.owed));
    ctx.props.SendOnActivity = c.send_on_activity;
    mail.QueueMail();
    std::vector<std::string> types;
    for (int i = 0; i < QueueRows(); ++i) types.push_back(Queued(i, "Queue_Type"));
    EXPECT_EQ(types, c.queued);
    EXPECT_EQ(db.QueryInt("SELECT Port_Announce & 28 FROM tblPortStatus"), 0) << "still owed";
    // The next check moves the flag on.
    db.Exec(
        "UPDATE tblPortStatus SET Port_Icon_Flag = Port_Icon_Flag + "
        "CASE WHEN Port_Icon_Flag > 0 THEN 1 ELSE -1 END");
    mail.QueueMail();
    EXPECT_EQ(QueueRows(), static_cast<int>(c.queued.size())) << "queued again";
  }
}

// A mail whose row could not be stored stays owed, and the next queueing stores it, though
// the flags have moved on meanwhile.
TEST_F(MailQueueingTest, AMailThatCouldNotBeStoredIsQueuedByTheNextCheck) {
  AddPort(10, 80);
  Failing(10);
  db.Exec("UPDATE tblPortStatus SET Port_Announce = 4");
  db.Exec("ALTER TABLE tblMailQueue RENAME TO tblMailQueueAway");
  mail.QueueMail();
  EXPECT_EQ(Reported("QueMail", platform::kErrDatabase), 1);
  db.Exec("ALTER TABLE tblMailQueueAway RENAME TO tblMailQueue");
  SetState(10, {-1, 7, -4});
  mail.QueueMail();
  ASSERT_EQ(QueueRows(), 1);
  EXPECT_EQ(Queued(0, "Queue_Type"), "Failed");
  EXPECT_EQ(db.QueryInt("SELECT Port_Announce FROM tblPortStatus"), 0);
}

}  // namespace
}  // namespace monitor
