// The latency and loss of sampled ports in the pages, through the site's handler on both
// engines: the smoke chart of the device page, read back from its SVG, and the degraded
// ports of the overview.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/database/database_test_util.h"
#include "web/site/site.h"
#include "web/site/site_test_util.h"
#include "web/store/store_test_util.h"
#include "web/view/smoke_chart.h"

namespace web::site {
namespace {

using sitetest::SiteClient;

class SamplesPagesTest : public platform::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    storetest::Seed(
        db(),
        "INSERT INTO tblGroup (Group_ID, Group_Label, Group_Icon) VALUES (1, 'Lab', 14);"
        "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias, Device_Icon,"
        " Device_Status) VALUES (1, 1, '10.0.0.1', 'far', 2, 'No Problems Detected');"
        "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES "
        "(1, 1, 'ICMP', 0), (2, 1, 'TCP', 22);"
        "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, Port_Status, "
        "Port_Success, Port_Cur, Port_Loss, Port_Jitter) VALUES "
        "(1, 1, 0, 5, 'Connected', 5, 212, 40, 3.5), (2, 1, 0, 5, 'Connected', 5, 1, NULL, NULL);");
    SiteOptions o;
    o.db_path = db().DataSource();
    site_ = std::make_unique<Site>(o, clock_);
    browser_ = std::make_unique<SiteClient>(*site_);
  }

  // The stroke colours of the median, in document order, and the hover titles.
  static std::vector<std::string> All(const std::string& body, const std::string& pattern) {
    std::vector<std::string> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator();
         ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  }

  platform::ManualClock clock_;  // 2026-01-05 09:00:00 local
  std::unique_ptr<Site> site_;
  std::unique_ptr<SiteClient> browser_;
};
WC_ON_BOTH_ENGINES(SamplesPagesTest);

// Three checks within the last three hours, at 0 %, 30 % and 100 % loss: each check's
// hover area carries the colour of its loss, the median line of the first two is drawn in
// theirs, and the check without an answer has no median and no bands.
TEST_P(SamplesPagesTest, TheSmokeChartColoursTheMedianByLoss) {
  storetest::Seed(
      db(),
      "INSERT INTO tblPortSamples (Port_ID, Sample_Date, Sample_Loss, Sample_Median, Sample_Min,"
      " Sample_Max, Sample_Values) VALUES "
      "(1, '2026-01-05 08:00:00', 0, 10, 8, 14, '8 9 10 11 14'),"
      "(1, '2026-01-05 08:05:00', 30, 20, 15, 30, '15 20 22 30'),"
      "(1, '2026-01-05 08:10:00', 100, NULL, NULL, NULL, ''),"
      "(1, '2026-01-04 09:00:00', 0, 99, 99, 99, '99');");
  const http::Response r = browser_->Get("/device/1");
  ASSERT_EQ(r.status, 200) << r.body;
  const size_t svg = r.body.find("<svg class=\"chart smoke\"");
  ASSERT_NE(svg, std::string::npos) << "a chart for the sampled port";
  const std::string chart = r.body.substr(svg, r.body.find("</svg>", svg) - svg);
  EXPECT_EQ(
      All(chart, "data-loss-colour=\"(#[0-9a-f]{6})\""),
      (std::vector<std::string>{view::LossColour(0), view::LossColour(30), view::LossColour(100)}));
  EXPECT_EQ(view::LossColour(0), "#1a7f37") << "green";
  EXPECT_EQ(view::LossColour(30), "#9a3fb0") << "violet";
  EXPECT_EQ(view::LossColour(50), "#cf222e") << "red";
  EXPECT_EQ(view::LossColour(100), "#6e0f1c") << "dark red";
  // The stroke at the first check, the one at the second and the line between them.
  EXPECT_EQ(
      All(chart,
          "<line x1=\"[^\"]+\" y1=\"[^\"]+\" x2=\"[^\"]+\" y2=\"[^\"]+\" "
          "stroke=\"(#[0-9a-f]{6})\""),
      (std::vector<std::string>{view::LossColour(0), view::LossColour(30), view::LossColour(30)}));
  // Bands: two pairs of the five samples, two of the four, none of the lost check.
  EXPECT_EQ(
      All(chart, "<rect x=\"[^\"]+\" y=\"([^\"]+)\" width=\"[^\"]+\" height=\"[^\"]+\"/>").size(),
      4u);
  const std::vector<std::string> titles = All(chart, "<title>([^<]*)</title>");
  ASSERT_EQ(titles.size(), 3u);
  EXPECT_EQ(titles[1], "08:05: loss 30 %, median 20 ms, 15 to 30 ms");
  EXPECT_EQ(titles[2], "08:10: loss 100 %");
  // The figures over the range leave out the check of the day before.
  EXPECT_NE(r.body.find("Over the range (3 checks): median 15 ms · average 15 ms · min 8 ms · "
                        "max 30 ms · standard deviation 5 ms · loss 43.3 %"),
            std::string::npos)
      << r.body.substr(svg, 4000);
  EXPECT_EQ(r.body.find("<h3>port 22</h3>"), std::string::npos) << "no chart without samples";

  // Ten days: the day before is in, merged with nothing; the three of today fall in one
  // bucket: median of medians, loss averaged.
  const http::Response longer = browser_->Get("/device/1?smoke=10d");
  ASSERT_EQ(longer.status, 200);
  const size_t at = longer.body.find("<svg class=\"chart smoke\"");
  ASSERT_NE(at, std::string::npos);
  const std::vector<std::string> merged =
      All(longer.body.substr(at, longer.body.find("</svg>", at) - at), "<title>([^<]*)</title>");
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_NE(merged[1].find("loss 43.3 %, median 15 ms, 8 to 30 ms"), std::string::npos)
      << merged[1];
}

TEST_P(SamplesPagesTest, TheOverviewShowsDegradedPortsApartFromDownOnes) {
  http::Response r = browser_->Get("/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("degraded"), std::string::npos) << "nothing degraded yet";
  storetest::Seed(db(),
                  "INSERT INTO tblPortDegraded (Port_ID, Degraded_State, Degraded_Reason) VALUES "
                  "(1, -1, 'loss 40 %, median 212 ms')");
  clock_.Advance(60000);  // past the overview's shared build
  r = browser_->Get("/");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<span class=\"st st-degraded\">degraded</span> ICMP ping: <span "
                        "class=\"why\">loss 40 %, median 212 ms, jitter 3.5 ms</span>"),
            std::string::npos)
      << r.body.substr(r.body.find("degraded") - 300, 800);
  EXPECT_NE(r.body.find("<strong>1 port degraded</strong>"), std::string::npos);
  EXPECT_NE(r.body.find("No port down"), std::string::npos) << "degraded is not down";
}

}  // namespace
}  // namespace web::site
