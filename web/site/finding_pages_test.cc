// Finding things through the pages' GET forms (?q=), as a browser without script sends
// them: the overview and the configuration show only what the text finds, the events page
// searches its events (each date with its zone) and keeps the text in its links, and only its
// first page follows the log.
#include <gtest/gtest.h>

#include "platform/database/database_test_util.h"
#include "tests/support/scoped_time_zone.h"
#include "tests/support/test_db.h"
#include "web/http/request.h"
#include "web/pages/find.h"
#include "web/site/site.h"
#include "web/site/site_test_util.h"
#include "web/store/store_test_util.h"

namespace web::site {
namespace {

using sitetest::SiteClient;

TEST(FindTextTest, TrimsCutsAndMatchesInAnyCase) {
  http::Request r;
  r.query.Add("q", "  Gate \t");
  EXPECT_EQ(pages::FindText(r), "Gate");
  http::Request blank;
  blank.query.Add("q", "   ");
  EXPECT_EQ(pages::FindText(blank), "");
  http::Request longer;
  // 199 bytes, then "é" (two bytes) across the cut: the cut leaves the whole letter out.
  longer.query.Add("q", std::string(199, 'a') + "\xc3\xa9" + "bbb");
  EXPECT_EQ(pages::FindText(longer), std::string(199, 'a'));
  const std::string key = pages::FindKey({"core-SW1", "", "Gateway"});
  EXPECT_EQ(key, "core-sw1\ngateway");
  for (const char* found : {"", "SW1", "gate", "core-sw1"}) EXPECT_TRUE(pages::Found(key, found)) << found;
  for (const char* missed : {"sw1 gate", "sw1\ngate", "x"}) EXPECT_FALSE(pages::Found(key, missed)) << missed;
}

class FindingPagesTest : public platform::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    storetest::Seed(
        db(),
        "INSERT INTO tblGroup (Group_ID, Group_Label, Group_Icon) VALUES (1, 'Core network', 14),"
        " (2, 'Branch office', 14);"
        "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias, Device_Icon) "
        "VALUES (1, 1, '10.0.0.1', 'Gateway', 2), (2, 1, 'core-sw1', '', 2), "
        "(3, 2, 'branch-rtr', 'Branch router', 2);"
        "INSERT INTO tblEventLog (Event_Date, Event_Type, Event, Group_ID, Device_ID) VALUES "
        "('2026-01-05 08:00:00', 'Failure', 'Core network - Gateway ICMP Ping because request "
        "timed out.', 1, 1), "
        "('2026-01-05 08:10:00', 'Recovered', 'Core network - Gateway ICMP Ping.', 1, 1), "
        "('2026-01-05 08:20:00', 'Failure', 'Branch office - Branch router port 22 because "
        "connection refused.', 2, 3), "
        "('2026-01-05 08:30:00', 'Information', 'Monitoring switched on.', NULL, NULL)");
    SiteOptions o;
    o.db_path = db().DataSource();
    site_ = std::make_unique<Site>(o, clock_);
  }

  platform::ManualClock clock_;
  std::unique_ptr<Site> site_;
};
WC_ON_BOTH_ENGINES(FindingPagesTest);

TEST_P(FindingPagesTest, TheOverviewAndTheConfigurationShowWhatTheTextFinds) {
  SiteClient browser(*site_);
  const struct {
    const char* q;
    std::vector<std::string> shown, hidden;
  } cases[] = {
      {"gate", {"Gateway"}, {"core-sw1", "Branch router"}},
      {"10.0.0", {"Gateway"}, {"core-sw1", "Branch router"}},
      {"CORE-SW", {"core-sw1"}, {"Gateway", "Branch router"}},
      {"branch+off", {"Branch router"}, {"Gateway", "core-sw1"}},
      {"core+network", {"Gateway", "core-sw1"}, {"Branch router"}},
      {"", {"Gateway", "core-sw1", "Branch router"}, {}},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/?q=", "/config?q="}) {
      const std::string page = browser.Get(std::string(path) + c.q).body;
      for (const std::string& name : c.shown) {
        EXPECT_NE(page.find(">" + name + "<"), std::string::npos) << path << c.q << ": " << name;
      }
      for (const std::string& name : c.hidden) {
        EXPECT_EQ(page.find(">" + name + "<"), std::string::npos) << path << c.q << ": " << name;
      }
    }
  }
  EXPECT_EQ(browser.Get("/").body.find("Show all"), std::string::npos) << "nothing to undo";
  EXPECT_NE(browser.Get("/config?q=gate").body.find(">Show all</a>"), std::string::npos);
  // Nothing found: said so, and the summary still counts every device.
  const std::string page = browser.Get("/?q=nothing").body;
  EXPECT_NE(page.find("data-find-none>No group or device matches"), std::string::npos) << page;
  EXPECT_NE(page.find("value=\"nothing\""), std::string::npos);
  EXPECT_NE(browser.Get("/config?q=%3Cb%3E").body.find("value=\"&lt;b&gt;\""), std::string::npos)
      << "the text is escaped in the box";
}

TEST_P(FindingPagesTest, TheEventsPageSearchesAndOnlyItsFirstPageFollowsTheLog) {
  const wctest::ScopedTimeZone tz("Europe/Berlin");
  SiteClient browser(*site_);
  std::string page = browser.Get("/events?q=gateway").body;
  EXPECT_NE(page.find("<time title=\"Europe/Berlin\">2026-01-05 08:00:00 CET</time>"),
            std::string::npos)
      << "each date with its zone";
  EXPECT_NE(page.find("request timed out"), std::string::npos) << page;
  EXPECT_NE(page.find("Gateway ICMP Ping.<"), std::string::npos);
  EXPECT_EQ(page.find("connection refused"), std::string::npos);
  EXPECT_EQ(page.find("switched on"), std::string::npos);
  EXPECT_NE(page.find("data-refresh=\"5\""), std::string::npos) << "the first page follows";
  // By the device's host name, which the event's text does not hold.
  page = browser.Get("/events?q=branch-rtr").body;
  EXPECT_NE(page.find("connection refused"), std::string::npos);
  EXPECT_EQ(page.find("request timed out"), std::string::npos);
  page = browser.Get("/events?q=office&Event_Type=Failure").body;
  EXPECT_NE(page.find("connection refused"), std::string::npos);
  page = browser.Get("/events?q=office&Event_Type=Recovered").body;
  EXPECT_NE(page.find("No events match this filter."), std::string::npos) << page;
  // A page further back stays as it was read.
  page = browser.Get("/events?before=4").body;
  EXPECT_EQ(page.find("data-refresh="), std::string::npos);
  // A text too long is refused beside its field.
  const http::Response r = browser.Get("/events?q=" + std::string(201, 'a'));
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("id=\"q-e\""), std::string::npos) << r.body;
}

}  // namespace
}  // namespace web::site
