// Monitor hosts that check only their own groups, through the real programs: wchost with the
// monitor control restricted by Monitor_Groups, on an SQLite file and on a PostgreSQL
// database, and two wchost processes sharing one PostgreSQL database.
//
// Two groups of one device each, on 127.0.0.1: in each device a TCP port on a listener that
// accepts and one on a listener that refuses. Group 2 starts with its failing port already
// failed and its flags set for an event and a mail, so a host that reads beyond its groups
// writes group 2's Failure event, queues its mail and rolls its icons up, and the test sees
// it. The mail controls do not send (SMTP_Checking 0): queued mails stay in tblMailQueue.
//
// A check that is under way when monitoring is switched off completes without writing its
// results, so a port's count of results is its host's completed checks or one fewer.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/database/database_test_util.h"
#include "tests/child_process.h"
#include "tests/support/pg_server.h"
#include "tests/support/test_db.h"
#include "tests/system_fixture.h"
#include "web/site/site.h"
#include "web/site/site_test_util.h"

namespace wctest {
namespace {

constexpr int kTickMs = 100;
constexpr int kWaitMs = 60000;

// The configuration the front end would have written: groups 1 and 2, devices 1 and 2, the
// ports 1 (answers) and 2 (refused) of device 1 and 3 (answers) and 4 (refused) of
// device 2, all mailed with one template.
void SeedTwoGroups(const TestDatabase& db, int open_port, int closed_port) {
  const std::string open = std::to_string(open_port), closed = std::to_string(closed_port);
  db.Exec(
      "INSERT INTO tblGroup (Group_ID, Group_Label, Group_Icon) VALUES (1, 'Site A', 14), "
      "  (2, 'Site B', 15);"
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias, Device_Icon) "
      "  VALUES (1, 1, '127.0.0.1', 'a1', 2), (2, 2, '127.0.0.1', 'b1', 3);"
      "INSERT INTO tblPortEmailTemplate VALUES (1, 'noc@example.com', 'ops@example.com', "
      "  '<GROUP>: <DEVICE> port <PORT>', 'failed', 'back');"
      "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, Port_Email_Notify, "
      "  Email_Template_ID) VALUES (1, 1, 'TCP', " +
      open + ", -1, 1), (2, 1, 'TCP', " + closed + ", -1, 1), (3, 2, 'TCP', " + open +
      ", -1, 1), (4, 2, 'TCP', " + closed +
      ", -1, 1);"
      "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (1, 1), (2, 1), (3, 2);"
      "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Status, Port_Mode, Port_Icon, "
      "  Port_Icon_Flag, Port_Last_Error) VALUES (4, 2, 'Failed', -1, 7, -1, 'refused');");
}

// A monitor host's saved sets: checks at every tick, a failure mailed in its first check.
void WriteHostSets(const SystemHost& host, const std::string& source, const std::string& groups) {
  const std::string db = PropertyLines({{"DB_Filename", source}});
  WriteFileText(host.files().monitor_props, PropertyLines({{"Failure_Count", "1"},
                                                           {"Min_Between_Checks", "0"},
                                                           {"Monitoring", "1"},
                                                           {"SendOnActivity", "1"},
                                                           {"Monitor_Groups", groups}}) +
                                                db);
  WriteFileText(host.files().mail_props, PropertyLines({{"SMTP_Checking", "0"}}) + db);
}

// Switches monitoring off and waits until no check is under way; the checks completed.
int SwitchOff(SystemHost& host) {
  EXPECT_EQ(host.Ctl("monitor", "Monitoring", "0").status, 0);
  EXPECT_TRUE(WaitFor([&] { return !host.InCheck(); }, kWaitMs)) << host.Out();
  return host.Checks();
}

int64_t Results(const TestDatabase& db, int port) {
  return db.QueryInt("SELECT Port_Success + Port_Failure FROM tblPortStatus WHERE Port_ID = " +
                     std::to_string(port));
}

// The Failure and Recovered events as "type group device port".
std::vector<std::string> CheckEvents(const TestDatabase& db) {
  std::vector<std::string> out;
  for (const EventRow& e : ReadEvents(db)) {
    if (e.type != "Failure" && e.type != "Recovered") continue;
    out.push_back(e.type + " " + std::to_string(e.group) + " " + std::to_string(e.device) + " " +
                  std::to_string(e.port));
  }
  return out;
}

std::vector<std::vector<std::string>> QueuedMails(const TestDatabase& db) {
  return QueryRows(db, {"Device_Name", "Device_Port", "Queue_Type"},
                   "FROM tblMailQueue ORDER BY Queue_ID");
}

void ExpectNoErrors(const SystemHost& host) {
  EXPECT_EQ(host.AppLog().find("Un unexpected error"), std::string::npos) << host.AppLog();
  EXPECT_EQ(host.ErrBesideRangeWarnings(), "");
}

// The front end's control page on the database, reaching the controls of `host`.
std::string ControlPage(const TestDatabase& db, const SystemHost& host) {
  web::site::SiteOptions o;
  o.db_path = db.DataSource();
  o.socket_path = host.files().socket;
  web::site::Site site(o, *platform::SystemClock::Get());
  web::sitetest::SiteClient browser(site);
  const web::http::Response r = browser.Get("/control");
  EXPECT_EQ(r.status, 200);
  return r.body;
}

class MonitorGroupsTest : public ::testing::TestWithParam<platform::Engine> {
 protected:
  void SetUp() override {
    std::string why_not;
    db_ = platform::MakeDatabase(GetParam(), &why_not);
    if (!db_) GTEST_SKIP() << "needs PostgreSQL: " << why_not;
    refusing_.Close();
    SeedTwoGroups(*db_, answering_.port(), refusing_.port());
  }

  std::unique_ptr<TestDatabase> db_;
  SwitchableListener answering_, refusing_;
  TempDir dir_;
};

WC_ON_BOTH_ENGINES(MonitorGroupsTest);

// One host with group 1: it reads, writes, rolls up, reports and mails group 1 only, and a
// device moved into group 1 is its own from the next check.
TEST_P(MonitorGroupsTest, AHostChecksOnlyItsGroups) {
  SystemHost host(dir_.path(), kTickMs);
  WriteHostSets(host, db_->DataSource(), "1");
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;
  ASSERT_TRUE(host.WaitForChecks(3, kWaitMs)) << host.Out();
  const int checks = SwitchOff(host);

  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(QueryRows(*db_, {"Port_ID", "Port_Status", "Port_Mode", "Port_Icon_Flag"},
                      "FROM tblPortStatus ORDER BY Port_ID"),
            (Rows{{"1", "Connected", "0", "0"},
                  {"2", "Failed", "-1", std::to_string(-Results(*db_, 2))},
                  {"3", "Not checked", "0", "0"},
                  {"4", "Failed", "-1", "-1"}}))
      << "a failed port's flag counts its failed checks";
  EXPECT_GE(Results(*db_, 1), checks - 1);
  EXPECT_LE(Results(*db_, 1), checks);
  EXPECT_EQ(Results(*db_, 2), Results(*db_, 1));
  EXPECT_EQ(Results(*db_, 3), 0);
  EXPECT_EQ(Results(*db_, 4), 0);
  EXPECT_EQ(QueryRows(*db_, {"Device_ID", "Device_Icon", "Device_Status"},
                      "FROM tblDevices ORDER BY Device_ID"),
            (Rows{{"1", "4", "Problems Detected"}, {"2", "3", "Not checked"}}));
  EXPECT_EQ(QueryRows(*db_, {"Group_ID", "Group_Icon"}, "FROM tblGroup ORDER BY Group_ID"),
            (Rows{{"1", "16"}, {"2", "15"}}));
  EXPECT_EQ(CheckEvents(*db_), std::vector<std::string>{"Failure 1 1 2"});
  EXPECT_EQ(QueuedMails(*db_), (Rows{{"a1", std::to_string(refusing_.port()), "Failed"}}));

  // Device 2 joins group 1: its ports are checked from then on.
  db_->Exec("UPDATE tblDevices SET Group_ID = 1 WHERE Device_ID = 2");
  ASSERT_EQ(host.Ctl("monitor", "Monitoring", "1").status, 0);
  ASSERT_TRUE(host.WaitForChecks(checks + 2, kWaitMs)) << host.Out();
  SwitchOff(host);
  EXPECT_GE(Results(*db_, 3), 1);
  EXPECT_EQ(Results(*db_, 4), Results(*db_, 3));
  EXPECT_EQ(QueryRows(*db_, {"Group_ID", "Group_Icon"}, "FROM tblGroup ORDER BY Group_ID"),
            (Rows{{"1", "16"}, {"2", "15"}}))
      << "group 2 has no device left and keeps its icon";
  EXPECT_EQ(host.Stop(), 0) << host.Err();
  ExpectNoErrors(host);
}

// Two monitor hosts on one PostgreSQL database made from the schema and seeded with the two
// groups.
class MonitorHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WC_REQUIRE_POSTGRES(server);
    db_ = std::make_unique<TempPgDatabase>(*server);
    refusing_.Close();
    SeedTwoGroups(*db_, answering_.port(), refusing_.port());
  }
  // Starts host a with the list `groups_a` and host b with `groups_b`, lets each complete
  // four checks and switches both off; then *checks_a and *checks_b are their checks.
  void RunBoth(const std::string& groups_a, const std::string& groups_b, int* checks_a,
               int* checks_b) {
    WriteHostSets(a_, db_->DataSource(), groups_a);
    WriteHostSets(b_, db_->DataSource(), groups_b);
    std::string error;
    ASSERT_TRUE(a_.Start(&error)) << error;
    ASSERT_TRUE(b_.Start(&error)) << error;
    ASSERT_TRUE(a_.WaitForChecks(4, kWaitMs)) << a_.Out();
    ASSERT_TRUE(b_.WaitForChecks(4, kWaitMs)) << b_.Out();
    *checks_a = SwitchOff(a_);
    *checks_b = SwitchOff(b_);
  }
  void StopBoth() {
    EXPECT_EQ(a_.Stop(), 0) << a_.Err();
    EXPECT_EQ(b_.Stop(), 0) << b_.Err();
    ExpectNoErrors(a_);
    ExpectNoErrors(b_);
  }

  std::unique_ptr<TempPgDatabase> db_;
  SwitchableListener answering_, refusing_;
  TempDir dir_a_, dir_b_;
  SystemHost a_{dir_a_.path(), kTickMs}, b_{dir_b_.path(), kTickMs};
};

// Two hosts on one PostgreSQL database, one per group: each port is checked by its own host
// once per check and by no other, and each failure is reported and mailed once.
TEST_F(MonitorHostsTest, TwoHostsWithDisjointGroupsCheckEveryPortOnce) {
  const TestDatabase& db = *db_;
  // Group 2's failure of before is settled, so both groups start alike.
  db.Exec("UPDATE tblPortStatus SET Port_Mode = 0, Port_Icon = 5, Port_Icon_Flag = 0");
  int checks_a = 0, checks_b = 0;
  ASSERT_NO_FATAL_FAILURE(RunBoth("1", " 2 ", &checks_a, &checks_b));

  const std::vector<std::pair<int, int>> checks_of_port = {
      {1, checks_a}, {2, checks_a}, {3, checks_b}, {4, checks_b}};
  for (const auto& [port, checks] : checks_of_port) {
    EXPECT_GE(Results(db, port), checks - 1) << "port " << port;
    EXPECT_LE(Results(db, port), checks) << "port " << port;
  }
  EXPECT_EQ(Results(db, 2), Results(db, 1));
  EXPECT_EQ(Results(db, 4), Results(db, 3));
  EXPECT_EQ(db.QueryInt("SELECT Port_Failure FROM tblPortStatus WHERE Port_ID = 2"),
            Results(db, 2));
  EXPECT_EQ(db.QueryInt("SELECT Port_Success FROM tblPortStatus WHERE Port_ID = 3"),
            Results(db, 3));
  std::vector<std::string> events = CheckEvents(db);
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"Failure 1 1 2", "Failure 2 2 4"}));
  using Rows = std::vector<std::vector<std::string>>;
  const std::string refused = std::to_string(refusing_.port());
  Rows mails = QueuedMails(db);
  std::sort(mails.begin(), mails.end());
  EXPECT_EQ(mails, (Rows{{"a1", refused, "Failed"}, {"b1", refused, "Failed"}}));
  EXPECT_EQ(QueryRows(db, {"Group_Icon"}, "FROM tblGroup ORDER BY Group_ID"),
            (Rows{{"16"}, {"16"}}));
  // The front end knows both hosts and warns of nothing.
  const std::string page = ControlPage(db, a_);
  const std::string groups = "</code></td><td data-label=\"Groups\">";
  EXPECT_NE(page.find(":" + dir_a_.path() + groups + "1</td>"), std::string::npos) << page;
  EXPECT_NE(page.find(":" + dir_b_.path() + groups + "2</td>"), std::string::npos) << page;
  EXPECT_EQ(page.find("both check"), std::string::npos) << page;
  StopBoth();
}

// Two hosts that both claim group 1 (and one of them group 2 too): the shared ports are
// checked by both, and the row lock keeps every count: a shared port's results are the sum
// of both hosts' checks. This is what an operator sees after a typo in a host's list.
TEST_F(MonitorHostsTest, OverlappingGroupsAreCountedByBothHostsWithoutLosingAResult) {
  const TestDatabase& db = *db_;
  int checks_a = 0, checks_b = 0;
  ASSERT_NO_FATAL_FAILURE(RunBoth("1,2", "1", &checks_a, &checks_b));

  for (const int port : {1, 2}) {
    EXPECT_GE(Results(db, port), checks_a + checks_b - 2) << "port " << port;
    EXPECT_LE(Results(db, port), checks_a + checks_b) << "port " << port;
  }
  for (const int port : {3, 4}) {
    EXPECT_GE(Results(db, port), checks_a - 1) << "port " << port;
    EXPECT_LE(Results(db, port), checks_a) << "port " << port;
  }
  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(QueryRows(db, {"Port_Status", "Port_Mode"}, "FROM tblPortStatus ORDER BY Port_ID"),
            (Rows{{"Connected", "0"}, {"Failed", "-1"}, {"Connected", "0"}, {"Failed", "-1"}}));
  EXPECT_EQ(db.QueryInt("SELECT Port_Failure FROM tblPortStatus WHERE Port_ID = 2"),
            Results(db, 2));
  EXPECT_EQ(QueryRows(db, {"Device_Icon"}, "FROM tblDevices ORDER BY Device_ID"),
            (Rows{{"4"}, {"4"}}));
  // The front end warns of the shared group.
  const std::string page = ControlPage(db, b_);
  EXPECT_NE(page.find("both check group 1: those ports are checked and counted twice"),
            std::string::npos)
      << page;
  StopBoth();
}

}  // namespace
}  // namespace wctest
