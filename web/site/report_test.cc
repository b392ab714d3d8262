// The availability report through the site, against events whose figures are worked out by
// hand, on each engine.
#include <gtest/gtest.h>

#include "platform/database/database_test_util.h"
#include "tests/support/test_db.h"
#include "web/site/site.h"
#include "web/site/site_test_util.h"
#include "web/store/store_test_util.h"

namespace web::site {
namespace {

using sitetest::SiteClient;

// A period of two days, 2026-06-01 and 2026-06-02: 172,800 s.
//   port 101 (router, port 22): down 23:30 to 00:30 across midnight: 3,600 s.
//   port 102 (router, ICMP): down from 06-02 23:15, still down: 2,700 s to the period's end.
//   port 202 (printer, port 80): down since 05-31 22:00, back 06-01 01:00: 3,600 s inside.
//   port 201 (printer, port 9100), added in the period (first checked 06-02 06:00): down
//     06-02 12:00 to 12:10: 600 s of the 64,800 s it was monitored.
//   port 301 (spare): no event.
//   port 302 (spare, port 443): never checked, so not in the report.
// The others were checked before the database kept the first check: the whole period.
constexpr const char* kSeed =
    "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Office'), (2, 'Spare, room \"B\"');"
    "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias) VALUES "
    "(1, 1, '10.0.0.1', 'router'), (2, 1, '10.0.0.2', 'printer'), (3, 2, 'spare', '');"
    "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES "
    "(101, 1, 'TCP', 22), (102, 1, 'ICMP', 0), (201, 2, 'TCP', 9100), (202, 2, 'TCP', 80), "
    "(301, 3, 'TCP', 80), (302, 3, 'TCP', 443);"
    "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Status, Port_First_Check) VALUES "
    "(101, 1, 'Connected', NULL), (102, 1, 'Failed', NULL), "
    "(201, 2, 'Connected', '2026-06-02 06:00:00'), (202, 2, 'Connected', NULL), "
    "(301, 3, 'Connected', NULL), (302, 3, 'Not checked', NULL);"
    "INSERT INTO tblEventLog (Event_Date, Event_Type, Group_ID, Device_ID, Port_ID, Event) VALUES "
    "('2026-05-01 00:00:00', 'Information', 0, 0, 0, 'Database opened'),"
    "('2026-05-31 22:00:00', 'Failure', 1, 2, 202, 'x'),"
    "('2026-06-01 01:00:00', 'Recovered', 1, 2, 202, 'x'),"
    "('2026-06-01 23:30:00', 'Failure', 1, 1, 101, 'x'),"
    "('2026-06-02 00:30:00', 'Recovered', 1, 1, 101, 'x'),"
    "('2026-06-02 12:00:00', 'Failure', 1, 2, 201, 'x'),"
    "('2026-06-02 12:05:00', 'Failure', 1, 2, 201, 'a second failure while down'),"
    "('2026-06-02 12:10:00', 'Recovered', 1, 2, 201, 'x'),"
    "('2026-06-02 23:15:00', 'Failure', 1, 1, 102, 'x'),"
    "('2026-06-04 08:00:00', 'Recovered', 1, 1, 102, 'after the period');";

class ReportTest : public platform::EngineTest {
 protected:
  void SetUp() override {
    platform::EngineTest::SetUp();
    if (IsSkipped()) return;
    storetest::Seed(db(), kSeed);
    clock_.SetLocal(platform::DateTime::FromParts(2026, 6, 10, 12, 0, 0));
    SiteOptions o;
    o.db_path = db().DataSource();
    site_ = std::make_unique<Site>(o, clock_);
  }

  platform::ManualClock clock_;
  std::unique_ptr<Site> site_;
};
WC_ON_BOTH_ENGINES(ReportTest);

TEST_P(ReportTest, FiguresMatchTheHandWorkedTable) {
  SiteClient browser(*site_);
  const http::Response r = browser.Get("/report?from=2026-06-01&to=2026-06-02&format=csv");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "text/csv; charset=utf-8; header=present");
  const std::string* disposition = r.FindHeader("Content-Disposition");
  ASSERT_NE(disposition, nullptr);
  EXPECT_EQ(*disposition, "attachment; filename=\"availability-2026-06-01-to-2026-06-02.csv\"");
  // Worst first at each level; percentages cut to three decimals.
  const std::string expected =
      "Level,Group,Device,Port,Availability (%),Downtime (min),Outages,Longest outage (min)\r\n"
      // 3,600 + 2,700 + 3,600 + 600 = 10,500 s in four stretches.
      "group,Office,,,93.923,175.0,4,60.0\r\n"
      // 6,300 s: the outage across midnight and the one still open.
      "device,Office,router,,96.354,105.0,2,60.0\r\n"
      "port,Office,router,port 22,97.916,60.0,1,60.0\r\n"
      "port,Office,router,ICMP ping,98.437,45.0,1,45.0\r\n"
      // 4,200 s.
      "device,Office,printer,,97.569,70.0,2,60.0\r\n"
      "port,Office,printer,port 80,97.916,60.0,1,60.0\r\n"
      // 600 s of 64,800: counted from its first check.
      "port,Office,printer,port 9100,99.074,10.0,1,10.0\r\n"
      "group,\"Spare, room \"\"B\"\"\",,,100.000,0.0,0,0.0\r\n"
      "device,\"Spare, room \"\"B\"\"\",spare,,100.000,0.0,0,0.0\r\n"
      "port,\"Spare, room \"\"B\"\"\",spare,port 80,100.000,0.0,0,0.0\r\n";
  EXPECT_EQ(r.body, expected);

  // One group alone; the HTML shows the same figures.
  const http::Response one =
      browser.Get("/report?from=2026-06-01&to=2026-06-02&group=2&format=csv");
  EXPECT_EQ(one.body.find("Office"), std::string::npos);
  EXPECT_NE(one.body.find("spare,port 80"), std::string::npos);
  EXPECT_EQ(one.body.find("port 443"), std::string::npos) << "never checked";
  const http::Response html = browser.Get("/report?from=2026-06-01&to=2026-06-02");
  ASSERT_EQ(html.status, 200);
  EXPECT_NE(html.body.find("93.92 %"), std::string::npos);
  EXPECT_NE(html.body.find("175.0"), std::string::npos);
}

// Planned work leaves the figures: a window over port 22's outage (2026-06-01 23:00, two
// hours) takes its hour of downtime out and the window's two hours out of the time counted,
// for the port, its device and its group; the page says how much was left out.
TEST_P(ReportTest, MaintenanceIsLeftOutOfTheFigures) {
  storetest::Seed(db(),
                  "INSERT INTO tblMaintenance (Maint_ID, Maint_Label, Port_ID, Maint_Start, "
                  "Maint_Minutes) VALUES (1, 'Switch firmware', 101, '2026-06-01 23:00:00', 120)");
  SiteClient browser(*site_);
  const http::Response r = browser.Get("/report?from=2026-06-01&to=2026-06-02&format=csv");
  ASSERT_EQ(r.status, 200) << r.body;
  for (const char* line : {
           "port,Office,router,port 22,100.000,0.0,0,0.0\r\n",
           // The ICMP port's 2,700 s of the 172,800 - 7,200 s outside the window.
           "device,Office,router,,98.369,45.0,1,45.0\r\n",
           // 2,700 + 3,600 + 600 = 6,900 s in three stretches.
           "group,Office,,,95.833,115.0,3,60.0\r\n",
       }) {
    EXPECT_NE(r.body.find(line), std::string::npos) << line << r.body;
  }
  const http::Response html = browser.Get("/report?from=2026-06-01&to=2026-06-02");
  EXPECT_NE(html.body.find("Planned maintenance is left out of the figures: 2 h"),
            std::string::npos)
      << html.body;
}

TEST_P(ReportTest, APeriodBeforeTheLogBeginsCountsFromItsFirstRowAndSaysSo) {
  SiteClient browser(*site_);
  // 2026-04-30 and 05-01: the log begins 05-01 00:00, so one day is measured, all up.
  const http::Response r = browser.Get("/report?from=2026-04-30&to=2026-05-01");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("The event log begins at 2026-05-01 00:00:00"), std::string::npos);
  const http::Response before = browser.Get("/report?from=2026-04-01&to=2026-04-02");
  EXPECT_NE(before.body.find("No data for this period"), std::string::npos);
}

TEST_P(ReportTest, ABadPeriodIsExplained) {
  SiteClient browser(*site_);
  struct Case {
    const char* query;
    int status;
    const char* says;
  } cases[] = {
      {"from=2026-06-31&to=2026-07-01", 400, "from must be a day as YYYY-MM-DD."},
      {"from=2026-6-1&to=2026-07-01", 400, "from must be a day as YYYY-MM-DD."},
      {"from=2026-06-01&to=yesterday", 400, "to must be a day as YYYY-MM-DD."},
      {"from=2026-06-05&to=2026-06-01", 400, "to must not be before from."},
      {"from=2020-01-01&to=2026-06-01", 400, "A report covers at most 400 days."},
      {"from=2026-06-01&to=2026-06-02&group=x", 400, "group must be a group id."},
      {"from=2026-06-01&to=2026-06-02&group=9", 404, "There is no group 9."},
      {"from=2026-06-01&to=2026-06-02&format=pdf", 400, "format must be csv or html."},
  };
  for (const Case& c : cases) {
    const http::Response r = browser.Get(std::string("/report?") + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << c.query;
  }
}

}  // namespace
}  // namespace web::site
