// Devices held unreachable, as /api/status and /metrics give them, on both engines; and a
// database without parents, which answers as it always did.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "platform/database/database_test_util.h"
#include "tests/support/scoped_time_zone.h"
#include "web/api/api_routes.h"
#include "web/metrics/metrics_page.h"
#include "web/site/site.h"
#include "web/site/site_test_util.h"
#include "web/store/store_test_util.h"

namespace web {
namespace {

using nlohmann::json;

// Each test starts from the same three devices with no parent rows, and calls WithParents() first
// when it wants rtr above the two servers. Status() and Metrics() hand a request straight to the
// handler, while the page tests build a whole Site on the same data source.
class UnreachableApiTest : public platform::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip in the base SetUp() only ends that function, so it has to be asked for here before
    // db() is used.
    if (IsSkipped()) return;
    // The store opens the test database by its data source, so the handlers read what the tests
    // seed through db().
    store_ = std::make_unique<store::Database>(store::Database::Options{db().DataSource()});
    // A router down, a server behind it held unreachable, another server that answers.
    storetest::Seed(
        db(),
        "INSERT INTO tblGroup (Group_ID, Group_Label, Group_Icon) VALUES (1, 'Lab', 16);"
        "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Icon, Device_Status)"
        " VALUES (1, 1, 'rtr', 4, 'Problems Detected'), (2, 1, 'srv1', 4, 'Problems Detected'),"
        " (3, 1, 'srv2', 2, 'No Problems Detected');");
  }
  // Both servers get rtr (1) as parent, but only srv1 (2) gets a row that holds it unreachable.
  // srv2 thus shows that having a parent alone does not change a device's state.
  void WithParents() {
    storetest::Seed(db(),
                    "INSERT INTO tblDeviceParent VALUES (2, 1), (3, 1);"
                    "INSERT INTO tblDeviceUnreachable VALUES (2, '2026-01-05 08:50:00', 1);");
  }

  // A wrong status is recorded without ending the test. A body that is not JSON makes parse()
  // throw, which fails the test as well.
  json Status() {
    http::Request r;
    r.method = "GET";
    r.path = "/api/status";
    pages::PageContext ctx(r, *store_, nullptr, clock_);
    const http::Response response = api::StatusApi(ctx);
    EXPECT_EQ(response.status, 200) << response.body;
    return json::parse(response.body);
  }
  // The MetricsState is new on each call, so a scrape here cannot be answered from an earlier one.
  std::string Metrics() {
    http::Request r;
    r.method = "GET";
    r.path = "/metrics";
    pages::PageContext ctx(r, *store_, nullptr, clock_);
    metrics::MetricsState state;
    const http::Response resp = metrics::MetricsPage(ctx, state);
    // The exposition is shared between scrapes rather than copied into each answer.
    return resp.shared_body ? *resp.shared_body : resp.body;
  }

  // The seeded time has no zone. With UTC as the local zone, '2026-01-05 08:50:00' is expected
  // back as 08:50:00+00:00 on whatever machine runs the test.
  const wctest::ScopedTimeZone tz_{"UTC0"};
  std::unique_ptr<store::Database> store_;
  platform::ManualClock clock_;
};
WC_ON_BOTH_ENGINES(UnreachableApiTest);

TEST_P(UnreachableApiTest, AnUnreachableDeviceHasItsWordItsParentsAndItsOwnCount) {
  WithParents();
  const json s = Status();
  const json& devices = s["groups"][0]["devices"];
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0]["state"], "problems");
  // The key is left out for a device without parents, rather than given as an empty array.
  EXPECT_FALSE(devices[0].contains("parents"));
  EXPECT_EQ(devices[1]["state"], "unreachable");
  EXPECT_EQ(devices[1]["parents"], json::array({1}));
  EXPECT_EQ(devices[1]["unreachable_behind"], 1);
  EXPECT_EQ(devices[1]["unreachable_since"], "2026-01-05T08:50:00+00:00");
  EXPECT_EQ(devices[2]["state"], "ok");
  // Parents are configuration, so srv2 lists its own while it answers.
  EXPECT_EQ(devices[2]["parents"], json::array({1}));
  // The seed stores 'Problems Detected' for both rtr and srv1. srv1 moves to the unreachable
  // count, so the two stored problems are told as 1 and 1, and no device is counted twice.
  EXPECT_EQ(s["summary"]["devices_with_problems"], 1) << "the router alone";
  EXPECT_EQ(s["summary"]["devices_unreachable"], 1);

  const std::string m = Metrics();
  // Each device has a sample, 0 as well as 1. The newline in the searched text ends the value, so
  // a 10 would not pass for a 1.
  for (const char* line :
       {"devicemonitor_device_unreachable{group=\"Lab\",device=\"rtr\",device_id=\"1\"} 0\n",
        "devicemonitor_device_unreachable{group=\"Lab\",device=\"srv1\",device_id=\"2\"} 1\n",
        "devicemonitor_device_unreachable{group=\"Lab\",device=\"srv2\",device_id=\"3\"} 0\n"}) {
    EXPECT_NE(m.find(line), std::string::npos) << line;
  }
}

TEST_P(UnreachableApiTest, WithoutParentsNothingIsAdded) {
  const json s = Status();
  for (const json& d : s["groups"][0]["devices"]) {
    EXPECT_FALSE(d.contains("parents"));
    EXPECT_FALSE(d.contains("unreachable_behind"));
  }
  EXPECT_FALSE(s["summary"].contains("devices_unreachable"));
  // Without parent rows srv1 is an ordinary problem again: the same seed that gives 1 above gives
  // 2 here.
  EXPECT_EQ(s["summary"]["devices_with_problems"], 2);
  // The bare family name is searched for, so even a header line without samples would fail this.
  EXPECT_EQ(Metrics().find("devicemonitor_device_unreachable"), std::string::npos);
}

TEST_P(UnreachableApiTest, PagesShowTheWordWhereItStandsBehindAndTheFamily) {
  WithParents();
  site::SiteOptions o;
  o.db_path = db().DataSource();
  site::Site site(o, clock_);
  sitetest::SiteClient browser(site);
  const std::string overview = browser.Get("/").body;
  EXPECT_NE(overview.find("<span class=\"st st-unreachable\">unreachable</span>"), std::string::npos)
      << overview;
  EXPECT_NE(overview.find("behind rtr · "), std::string::npos) << overview;
  EXPECT_NE(overview.find("1 with problems · 1 ok · 1 unreachable"), std::string::npos)
      << overview;
  // Folded into one line under the router, the server inside it.
  const size_t at_router = overview.find(">rtr</a>");
  const size_t at_fold =
      overview.find("unreachable</span> 1 device unreachable behind rtr</summary>");
  const size_t at_server = overview.find(">srv1</a>");
  // A failed find() gives npos, the largest size_t, and at_router < npos would hold. The fold must
  // therefore be known to exist before positions are compared.
  ASSERT_NE(at_fold, std::string::npos) << overview;
  EXPECT_LT(at_router, at_fold);
  EXPECT_LT(at_fold, at_server);
  // The first closing tag after the fold's summary comes later than srv1's link, which puts srv1
  // inside the fold.
  EXPECT_LT(at_server, overview.find("</details>", at_fold));
  EXPECT_EQ(overview.find("<details", overview.find(">srv2</a>")), std::string::npos)
      << "srv2 is not folded";
  const std::string server = browser.Get("/device/2").body;
  EXPECT_NE(server.find("behind <a href=\"/device/1\">rtr</a>"), std::string::npos) << server;
  EXPECT_NE(server.find("<dt>Parents</dt><dd><a href=\"/device/1\">rtr</a></dd>"),
            std::string::npos)
      << server;
  const std::string router = browser.Get("/device/1").body;
  EXPECT_NE(router.find("<dt>Children</dt><dd><a href=\"/device/2\">srv1</a>, <a "
                        "href=\"/device/3\">srv2</a></dd>"),
            std::string::npos)
      << router;
  // The router is down but not unreachable, and its list of children does not carry srv1's state.
  EXPECT_EQ(router.find("st-unreachable"), std::string::npos);
}

TEST_P(UnreachableApiTest, TheDeviceFormSetsParentsAndRefusesACycleWithItsReason) {
  WithParents();  // srv1 and srv2 behind rtr
  site::SiteOptions o;
  o.db_path = db().DataSource();
  site::Site site(o, clock_);
  sitetest::SiteClient browser(site);
  const std::string form = browser.Get("/config/device/2").body;
  EXPECT_NE(form.find("<option value=\"1\" selected>rtr</option>"), std::string::npos) << form;
  // The form leaves the device itself out of the choice. The post of parent 2 for device 2 below
  // checks that the server refuses it too.
  EXPECT_EQ(form.find("<option value=\"2\""), std::string::npos) << "not its own parent";

  // Sends the form as a browser does: one Parent_Device_ID field for each chosen parent, and no
  // such field when none is chosen. Parents_Shown goes along each time, also with the empty
  // choice.
  const auto post = [&](int device, const std::string& name,
                        const std::vector<std::string>& parents) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"Group_ID", "1"}, {"Device_Name", name}, {"Device_Alias", ""}, {"Parents_Shown", "1"}};
    for (const std::string& p : parents) fields.emplace_back("Parent_Device_ID", p);
    return browser.Post("/config/device/" + std::to_string(device), fields);
  };
  // srv2 behind srv1 as well: a second parent.
  EXPECT_EQ(post(3, "srv2", {"1", "2"}).status, 303);
  EXPECT_EQ(db().QueryText("SELECT count(*) FROM tblDeviceParent WHERE Device_ID = 3"), "2");

  struct Case {
    int device;
    const char* name;
    std::vector<std::string> parents;
    const char* reason;
  };
  // By now the links are 2 to 1, 3 to 1 and 3 to 2. Putting rtr behind either server closes a
  // loop, and so does srv1 behind srv2, which only the second parent just saved makes a cycle. The
  // last two cases are a device as its own parent and an id that does not exist.
  const Case cases[] = {
      {1, "rtr", {"3"}, "srv2 stands behind this device already"},
      {1, "rtr", {"2"}, "srv1 stands behind this device already"},
      {2, "srv1", {"3"}, "srv2 stands behind this device already"},
      {2, "srv1", {"2"}, "A device cannot be its own parent."},
      {2, "srv1", {"9"}, "There is no device 9."},
  };
  for (const Case& c : cases) {
    const http::Response r = post(c.device, c.name, c.parents);
    EXPECT_EQ(r.status, 422) << c.reason;
    EXPECT_NE(r.body.find(c.reason), std::string::npos) << r.body;
    // The reason has to come with the error element of the parents field, not just somewhere on
    // the page.
    EXPECT_NE(r.body.find("id=\"d-Parent_Device_ID-e\""), std::string::npos) << c.reason;
  }
  // The three rows are the two seeded ones and srv2 behind srv1, so none of the refused posts left
  // a part of itself behind.
  EXPECT_EQ(db().QueryText("SELECT count(*) FROM tblDeviceParent"), "3") << "nothing changed";
  // No parent chosen: none.
  EXPECT_EQ(post(3, "srv2", {}).status, 303);
  EXPECT_EQ(db().QueryText("SELECT count(*) FROM tblDeviceParent WHERE Device_ID = 3"), "0");
}

}  // namespace
}  // namespace web
