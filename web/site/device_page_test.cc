// The device page: a port taken out of the check through its form and brought back, round
// trips under a millisecond, the chart's ranges and the zone of its times.
#include <gtest/gtest.h>

#include "platform/database/database_test_util.h"
#include "tests/support/scoped_time_zone.h"
#include "tests/support/test_db.h"
#include "web/site/site.h"
#include "web/site/site_test_util.h"
#include "web/store/store_test_util.h"

namespace web::site {
namespace {

using sitetest::Location;
using sitetest::SiteClient;

// Each test starts from the rows seeded in SetUp and a Site opened on the same data source. A test
// can therefore change rows through db() and look for the effect in the pages, or post a form and
// read the rows back.
class PortPauseTest : public platform::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip in the base's SetUp returns from that function alone, so this one has to stop by
    // itself before it touches the database.
    if (IsSkipped()) return;
    // Port 1 answered in under a millisecond; port 2 has never answered; port 3 has no
    // status row.
    storetest::Seed(
        db(),
        "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Lab');"
        "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (1, 1, 'h');"
        "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES "
        "(1, 1, 'TCP', 80), (2, 1, 'TCP', 443), (3, 1, 'TCP', 22);"
        "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, Port_Icon_Flag, "
        "Port_Status, Port_Success, Port_Cur, Port_Min, Port_Max, Port_Avg) VALUES "
        "(1, 1, 0, 5, 4, 'Connected', 4, 0, 0, 2, 0.5), "
        "(2, 1, 0, 5, 0, 'Not checked', 0, 0, 0, 0, 0)");
    SiteOptions o;
    o.db_path = db().DataSource();
    site_ = std::make_unique<Site>(o, clock_);
  }

  // Reads the row directly, so a check on the icon does not depend on how a page draws it.
  int64_t Icon(int port) {
    return db().QueryInt("SELECT Port_Icon FROM tblPortStatus WHERE Port_ID = " +
                         std::to_string(port));
  }

  // Declared before site_ and so destroyed after it. The chart test sets this clock when the Site
  // already exists and expects the pages to follow.
  platform::ManualClock clock_;
  std::unique_ptr<Site> site_;
};
WC_ON_BOTH_ENGINES(PortPauseTest);

TEST_P(PortPauseTest, StopAndResumeSetTheIconAndNothingElse) {
  SiteClient browser(*site_);
  // For port 1 this is "0,4,4,Connected". Port_Icon is left out because it is the one column the
  // form may change.
  const std::string before = db().QueryText(
      "SELECT Port_Mode || ',' || Port_Icon_Flag || ',' || Port_Success || ',' || Port_Status "
      "FROM tblPortStatus WHERE Port_ID = 1");
  EXPECT_NE(browser.Get("/device/1").body.find("action=\"/config/port/1/pause\""),
            std::string::npos);

  // Icon 13 pauses and 5 resumes. With "back" set to "device" the redirect goes to the device
  // page; the resume below leaves it out and lands on the port's form.
  http::Response r = browser.Post("/config/port/1/pause", {{"Port_Icon", "13"}, {"back", "device"}});
  EXPECT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(Location(r), "/device/1");
  EXPECT_EQ(Icon(1), 13);
  std::string page = browser.Get("/device/1").body;
  EXPECT_NE(page.find("not tracked"), std::string::npos) << page;
  EXPECT_NE(page.find("left alone by the monitor"), std::string::npos);
  page = browser.Get("/config/port/1").body;
  EXPECT_NE(page.find(">Resume</button>"), std::string::npos) << page;

  r = browser.Post("/config/port/1/pause", {{"Port_Icon", "5"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(Location(r), "/config/port/1") << "back to the form it came from";
  EXPECT_EQ(Icon(1), 5);
  // Compared after both posts, so a column that either the pause or the resume had reset would
  // show here.
  EXPECT_EQ(db().QueryText("SELECT Port_Mode || ',' || Port_Icon_Flag || ',' || Port_Success || "
                           "',' || Port_Status FROM tblPortStatus WHERE Port_ID = 1"),
            before);
  // Resuming a port that is not paused leaves a failed port's icon as the monitor wrote it.
  db().Exec("UPDATE tblPortStatus SET Port_Icon = 7, Port_Mode = -1 WHERE Port_ID = 2");
  // The post is still answered with the usual redirect, but the icon stays 7: a late click on
  // Resume must not hide a failure.
  EXPECT_EQ(browser.Post("/config/port/2/pause", {{"Port_Icon", "5"}}).status, 303);
  EXPECT_EQ(Icon(2), 7);
}

TEST_P(PortPauseTest, BadRequestsChangeNothing) {
  SiteClient browser(*site_);
  // An icon other than 13 or 5, a missing icon and an icon sent twice are malformed (400). Port 3
  // exists but has no status row to change (409), and port 9 does not exist (404).
  const struct {
    const char* path;
    std::vector<std::pair<std::string, std::string>> form;
    int status;
  } cases[] = {
      {"/config/port/1/pause", {{"Port_Icon", "7"}}, 400},
      {"/config/port/1/pause", {}, 400},
      {"/config/port/1/pause", {{"Port_Icon", "13"}, {"Port_Icon", "5"}}, 400},
      {"/config/port/3/pause", {{"Port_Icon", "13"}}, 409},
      {"/config/port/9/pause", {{"Port_Icon", "13"}}, 404},
  };
  for (const auto& c : cases) EXPECT_EQ(browser.Post(c.path, c.form).status, c.status) << c.path;
  // Both seeded status rows start with icon 5, so one count over the table shows that none of the
  // posts wrote an icon.
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblPortStatus WHERE Port_Icon <> 5"), 0);
}

TEST_P(PortPauseTest, RoundTripsUnderAMillisecondAreValuesAndNeverCheckedIsNone) {
  SiteClient browser(*site_);
  const std::string page = browser.Get("/device/1").body;
  const size_t p80 = page.find("<td class=\"nowrap\">port 80</td>");
  const size_t p443 = page.find("<td class=\"nowrap\">port 443</td>");
  ASSERT_NE(p80, std::string::npos) << page;
  ASSERT_NE(p443, std::string::npos);
  // Cuts the text from port 80's cell up to port 443's, so that a match cannot come from the other
  // port; if 443 is listed first, the cut runs to the end of the page.
  const std::string row80 = page.substr(p80, p443 > p80 ? p443 - p80 : std::string::npos);
  // The seeded 0, 0 and 0.5 are each shown as below one millisecond, and the maximum of 2 as a
  // plain number.
  EXPECT_NE(row80.find("<td class=\"num\">&lt;1 ms</td><td class=\"num\">&lt;1 ms</td>"
                       "<td class=\"num\">&lt;1 ms</td><td class=\"num\">2 ms</td>"),
            std::string::npos)
      << row80;
  // Port 2 stores zeros as well, but it has never answered, so they must appear as dashes and not
  // as fast replies.
  const std::string row443 = page.substr(p443, 600);
  EXPECT_NE(row443.find("<td class=\"num\">–</td><td class=\"num\">–</td>"), std::string::npos)
      << row443;
  EXPECT_NE(browser.Get("/").body.find("&lt;1 ms"), std::string::npos)
      << "the overview's average of its up ports";
}

TEST_P(PortPauseTest, TheChartOffersItsRangesAndNamesTheZoneOfItsTimes) {
  // Set explicitly so that the expected CET, Berlin's winter time, does not depend on the
  // machine's own zone.
  const wctest::ScopedTimeZone tz("Europe/Berlin");
  clock_.SetLocal(platform::DateTime::FromParts(2026, 1, 5, 9, 0, 0));
  // One answer 10 minutes ago and one 40 minutes ago: the 15 minute range shows only the
  // first, as a line of one point; the hour shows both.
  db().Exec("INSERT INTO tblPortResults (Port_ID, Port_Date, Port_RTT) VALUES "
            "(1, '2026-01-05 08:50:00', 3), (1, '2026-01-05 08:20:00', 5)");
  SiteClient browser(*site_);
  // A range that is not offered (2y) falls back to the 6 hours used when none is given, and
  // hours=1 selects the same range as range=1h.
  const struct {
    const char* query;
    const char* current;
    int points;
  } cases[] = {
      {"?range=15m", "15 min", 1}, {"?range=1h", "1 h", 2},   {"", "6 h", 2},
      {"?range=7d", "7 days", 2},  {"?range=2y", "6 h", 2}, {"?hours=1", "1 h", 2},
  };
  for (const auto& c : cases) {
    const std::string page = browser.Get(std::string("/device/1") + c.query).body;
    EXPECT_NE(page.find(std::string("aria-current=\"true\">") + c.current + "</a>"),
              std::string::npos)
        << c.query;
    const size_t path = page.find("<path class=\"line c0\" d=\"");
    ASSERT_NE(path, std::string::npos) << c.query;
    // The searched text is 25 characters long, so looking from 26 starts inside the path data and
    // finds its closing quote. The prefix kept in d has no capital M or L to disturb the count.
    const std::string d = page.substr(path, page.find('"', path + 26) - path);
    // Each point is one M or L command, so two points count as 2 whether they are joined by a line
    // or drawn apart.
    EXPECT_EQ(std::count(d.begin(), d.end(), 'M') + std::count(d.begin(), d.end(), 'L'),
              c.points)
        << c.query << ": " << d;
    EXPECT_NE(page.find("times in <abbr title=\"Europe/Berlin\">CET</abbr>"), std::string::npos)
        << c.query;
  }
  EXPECT_NE(browser.Get("/device/1").body.find("As of <time title=\"Europe/Berlin\">2026-01-05 "
                                               "09:00:00 CET</time>"),
            std::string::npos);
}

}  // namespace
}  // namespace web::site
