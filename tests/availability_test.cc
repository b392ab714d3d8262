// Availability on the device page counts only the time a port has been monitored, through
// the real programs: wchost checks a port that has never answered, on an SQLite file and on
// a PostgreSQL database, and the front end's device page, read a few minutes later on its
// own clock, shows it down for all of the time it was monitored, "monitored since" its first
// check, and "no data" for a port the monitor leaves alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/database/database_test_util.h"
#include "tests/child_process.h"
#include "tests/support/net_test_util.h"
#include "tests/support/test_db.h"
#include "tests/system_fixture.h"
#include "web/site/site.h"
#include "web/site/site_test_util.h"

namespace wctest {
namespace {

constexpr int kTickMs = 100;
constexpr int kWaitMs = 60000;

// The text of the cells of the ports table's row of `label`, tags removed, in order; empty
// when the page has no such row.
std::vector<std::string> PortCells(const std::string& page, const std::string& label) {
  const size_t label_at = page.find("class=\"nowrap\">" + label + "</td>");
  if (label_at == std::string::npos) return {};
  const size_t at = page.rfind("<td", label_at);
  const std::string row = page.substr(at, page.find("</tr>", at) - at);
  std::vector<std::string> cells;
  static const std::regex cell(R"re(<td[^>]*>([\s\S]*?)</td>)re");
  static const std::regex tag(R"re(<[^>]*>)re");
  for (auto it = std::sregex_iterator(row.begin(), row.end(), cell); it != std::sregex_iterator();
       ++it) {
    cells.push_back(std::regex_replace((*it)[1].str(), tag, " "));
  }
  return cells;
}

std::string Joined(const std::vector<std::string>& cells) {
  std::string out;
  for (const std::string& c : cells) out += "[" + c + "] ";
  return out;
}

// The leading figure of an availability cell ("0.41 % monitored since ..."), or -1.
double Percent(const std::string& cell) {
  std::smatch m;
  if (!std::regex_search(cell, m, std::regex(R"re(^\s*([0-9.]+) %)re"))) return -1;
  return std::stod(m[1]);
}

class DeviceAvailabilityTest : public ::testing::TestWithParam<platform::Engine> {
 protected:
  void SetUp() override {
    std::string why_not;
    db_ = platform::MakeDatabase(GetParam(), &why_not);
    if (!db_) GTEST_SKIP() << "needs PostgreSQL: " << why_not;
  }

  std::unique_ptr<TestDatabase> db_;
  platform::nettest::ClosedPort refusing_;
  TempDir dir_;
};

WC_ON_BOTH_ENGINES(DeviceAvailabilityTest);

// A port added just now that has never answered, and one left alone by the monitor (icon 13).
TEST_P(DeviceAvailabilityTest, ANeverUpPortIsDownForAllTheTimeItWasMonitored) {
  const std::string closed = std::to_string(refusing_.port());
  db_->Exec(
      "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Lab');"
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (1, 1, '127.0.0.1');"
      "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES "
      "  (1, 1, 'TCP', " +
      closed +
      "), (2, 1, 'TCP', 9);"
      "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (1, 1);"
      "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Icon) VALUES (2, 1, 13);");
  SystemHost host(dir_.path(), kTickMs);
  const std::string db = PropertyLines({{"DB_Filename", db_->DataSource()}});
  WriteFileText(host.files().monitor_props,
                PropertyLines({{"Min_Between_Checks", "0"}, {"Monitoring", "1"}}) + db);
  WriteFileText(host.files().mail_props, PropertyLines({{"SMTP_Checking", "0"}}) + db);
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;
  ASSERT_TRUE(host.WaitForChecks(3, kWaitMs)) << host.Out();
  EXPECT_EQ(host.Stop(), 0) << host.Err();

  const std::string failed = db_->QueryText(
      "SELECT Event_Date FROM tblEventLog WHERE Event_Type = 'Failure' AND Port_ID = 1");

  // Three minutes after the port's failure.
  platform::DateTime failed_at;
  ASSERT_TRUE(platform::DateTime::Parse(failed, &failed_at)) << failed;
  platform::ManualClock clock;
  clock.SetLocal(failed_at.AddSeconds(180));
  web::site::SiteOptions o;
  o.db_path = db_->DataSource();
  web::site::Site site(o, clock);
  web::sitetest::SiteClient browser(site);
  const web::http::Response page = browser.Get("/device/1");
  ASSERT_EQ(page.status, 200);

  // Port, state, error, four round-trip times, two counts, two dates, then 24 h, 7 and 30
  // days.
  const std::vector<std::string> down = PortCells(page.body, "port " + closed);
  ASSERT_EQ(down.size(), 14u) << Joined(down);
  for (size_t i : {11, 12, 13}) {
    const double percent = Percent(down[i]);
    EXPECT_GE(percent, 0) << down[i];
    EXPECT_LT(percent, 1) << "down from its first check on: " << down[i];
    EXPECT_NE(down[i].find("monitored since "), std::string::npos) << down[i];
  }
  const std::vector<std::string> alone = PortCells(page.body, "port 9");
  ASSERT_EQ(alone.size(), 14u) << Joined(alone);
  for (size_t i : {11, 12, 13}) EXPECT_EQ(alone[i], "no data") << i;

  // The device's own figures, the 30 days among them.
  for (const char* window : {"Last 24 hours: ", "Last 7 days: ", "Last 30 days: "}) {
    const size_t at = page.body.find(window);
    ASSERT_NE(at, std::string::npos) << window << page.body;
    const std::string heading = std::regex_replace(
        page.body.substr(at, page.body.find("</h3>", at) - at), std::regex("<[^>]*>"), "");
    EXPECT_LT(Percent(heading.substr(std::string(window).size())), 1) << heading;
    EXPECT_NE(heading.find("monitored since "), std::string::npos) << heading;
  }

  // The first check is kept, not each check's date, and is the date the page names.
  const std::string first_check =
      db_->QueryText("SELECT Port_First_Check FROM tblPortStatus WHERE Port_ID = 1");
  EXPECT_LE(first_check, failed);
  EXPECT_NE(down[11].find("monitored since " + first_check), std::string::npos) << down[11];
  EXPECT_EQ(db_->QueryText("SELECT Port_First_Check FROM tblPortStatus WHERE Port_ID = 2"), "");
}

// A database made before the column, with wchost checking it: wcweb adds the column at its
// start while the monitor runs, and the monitor goes on without an error, keeping the first
// check of a port added afterwards; the port it checked before has no date.
TEST_P(DeviceAvailabilityTest, WcwebAddsTheColumnToAnOlderDatabaseWhileTheMonitorRuns) {
  const std::string closed = std::to_string(refusing_.port());
  db_->Exec(
      "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Lab');"
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (1, 1, '127.0.0.1');"
      "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES (1, 1, 'TCP', " +
      closed +
      ");"
      "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (1, 1);");
  SystemHost host(dir_.path(), kTickMs);
  const std::string db = PropertyLines({{"DB_Filename", db_->DataSource()}});
  WriteFileText(host.files().monitor_props,
                PropertyLines({{"Min_Between_Checks", "0"}, {"Monitoring", "1"}}) + db);
  WriteFileText(host.files().mail_props, PropertyLines({{"SMTP_Checking", "0"}}) + db);
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;
  ASSERT_TRUE(host.WaitForChecks(2, kWaitMs)) << host.Out();
  // The monitor adds the column itself when it opens an older database; here it goes while
  // the monitor runs, so that wcweb adds it under the monitor's prepared statements.
  db_->Exec("ALTER TABLE tblPortStatus DROP COLUMN Port_First_Check");

  const std::string out = dir_.path() + "/wcweb.out", err = dir_.path() + "/wcweb.err";
  {
    ChildProcess web({WCWEB_PATH, "--db", db_->DataSource(), "--listen", "127.0.0.1:0"}, out, err);
    ASSERT_NE(WcwebServingPort(web, out), 0) << ReadFileText(err);
    EXPECT_EQ(web.SignalAndWait(SIGTERM, kWaitMs), 0);
  }
  EXPECT_NE(ReadFileText(out).find("wcweb: made column Port_First_Check in tblPortStatus"),
            std::string::npos)
      << ReadFileText(out);
  EXPECT_EQ(ReadFileText(err), "");

  db_->Exec(
      "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES (2, 1, 'TCP', " +
      closed +
      ");"
      "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (2, 1);");
  const int checks = host.Checks();
  ASSERT_TRUE(host.WaitForChecks(checks + 3, kWaitMs)) << host.Out();
  EXPECT_EQ(host.Stop(), 0) << host.Err();
  EXPECT_EQ(db_->QueryText("SELECT Port_First_Check FROM tblPortStatus WHERE Port_ID = 1"), "")
      << "checked before the column";
  EXPECT_NE(db_->QueryText("SELECT Port_First_Check FROM tblPortStatus WHERE Port_ID = 2"), "");
  EXPECT_GE(db_->QueryInt("SELECT Port_Failure FROM tblPortStatus WHERE Port_ID = 2"), 2);
  EXPECT_EQ(host.AppLog().find("Un unexpected error"), std::string::npos) << host.AppLog();
  EXPECT_EQ(host.ErrBesideRangeWarnings(), "");
}

}  // namespace
}  // namespace wctest
