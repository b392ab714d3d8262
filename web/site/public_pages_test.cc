// What an anonymous visitor can fetch: the status pages, the badges of what they publish
// and the static files, with or without logins, read-only or not; nothing else, and nothing
// on those pages beyond what they promise.
#include <gtest/gtest.h>

#include <regex>

#include "platform/base/local_time.h"
#include "tests/support/test_db.h"
#include "web/auth/users.h"
#include "web/site/site.h"
#include "web/site/site_test_util.h"
#include "web/store/store_test_util.h"

namespace web::site {
namespace {

using sitetest::SiteClient;

// Group 1 is published by the page 'public' and group 2 by none, so device 3 and port 31 must stay
// unseen. The capitalised texts are markers that the tests search for in answers. Device 2 has no
// alias, so the page has to name it without giving its address. Port 11 failed an hour before the
// fixture's now, and the log begins well before that, which the uptime figures rely on.
constexpr const char* kSeed =
    "INSERT INTO tblGroup (Group_ID, Group_Label, Group_Icon) VALUES (1, 'Public', 16), "
    "(2, 'Hidden group', 16);"
    "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias, Device_Icon, "
    "Device_Status) VALUES (1, 1, '10.9.8.7', 'Web shop', 4, 'Port 443 failed'), "
    "(2, 1, '192.0.2.5', '', 2, 'ok'), (3, 2, 'hidden-host', 'HIDDEN-DEVICE', 4, 'x');"
    "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES "
    "(11, 1, 'TCP', 443), (21, 2, 'ICMP', 0), (31, 3, 'TCP', 5432);"
    "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, Port_Icon_Flag, "
    "Port_Status, Port_Last_Error, Port_Cur, Port_Fail_Date) VALUES "
    "(11, 1, -1, 7, -3, 'Failed', 'SECRET-ERROR-TEXT', 0, '2026-06-10 11:00:00'), "
    "(21, 2, 0, 5, 0, 'Connected', '', 12, NULL), "
    "(31, 3, -1, 7, -1, 'Failed', 'OTHER-ERROR', 0, '2026-06-10 11:00:00');"
    "INSERT INTO tblEventLog (Event_Date, Event_Type, Group_ID, Device_ID, Port_ID, Event) "
    "VALUES ('2026-05-01 00:00:00', 'Information', 0, 0, 0, 'Database opened'), "
    "('2026-06-10 11:00:00', 'Failure', 1, 1, 11, 'EVENT-TEXT Web shop port 443');"
    "INSERT INTO tblStatusPage (Page_Slug, Page_Title, Page_Groups, Page_Note) VALUES "
    "('public', 'Our services', '1', 'Planned <b>work</b> on Sunday');"
    // Port 11's HTTPS check saw a certificate that ends 20 days and an hour after the
    // fixture's now (2026-06-10 12:00 local time).
    "INSERT INTO tblPortCheck (Port_ID, Check_Kind, Check_Target, Check_Cert_Not_After) VALUES "
    "(11, 'HTTP', 'https://shop.example/', 0);";

// One way of running the site. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits or underscores.
struct Variant {
  const char* name;
  bool logins;
  bool read_only;
};

class PublicPagesTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    storetest::Seed(db_, kSeed);
    SiteOptions o;
    o.db_path = db_.path();
    o.read_only = GetParam().read_only;
    // Only the variants with logins get a users file; in the others users_path stays unset and
    // every page is open to anyone.
    if (GetParam().logins) {
      o.users_path = db_.dir() + "/users";
      auth::AddUser(o.users_path, "alice", "correct horse");
    }
    // Set before the site is made, so it never sees another time than noon on 2026-06-10, the
    // moment the dates in the seed are laid out around.
    clock_.SetLocal(platform::DateTime::FromParts(2026, 6, 10, 12, 0, 0));
    site_ = std::make_unique<Site>(o, clock_);
  }

  // The site is declared last so that it is destroyed first, while the database and the clock it
  // was given still exist.
  wctest::TempDatabase db_;
  platform::ManualClock clock_;
  std::unique_ptr<Site> site_;
};

TEST_P(PublicPagesTest, AnAnonymousClientFetchesOnlyThePublishedPagesBadgesAndFiles) {
  // The refusals differ in kind: "/status/Public" differs from the real slug only by case, port 31
  // exists but is unpublished, port 999 does not exist, and "1y" is no known span. A bad style on
  // a published badge is a 400 instead, as the badge itself may be seen.
  struct Fetch {
    const char* path;
    int status;  // what an anonymous client gets; 0: not served to it (a login is asked)
  } fetches[] = {
      {"/status/public", 200},
      {"/badge/port/11/status", 200},
      {"/badge/port/21/rtt", 200},
      {"/badge/port/11/uptime/24h", 200},
      {"/badge/port/11/uptime/90d?style=flat-square&label=shop", 200},
      {"/badge/port/11/cert", 200},
      {"/badge/device/1/status", 200},
      {"/badge/device/2/status", 200},
      {"/static/style.css", 200},
      {"/status/missing", 404},
      {"/status/Public", 404},
      {"/status/a.b", 404},
      {"/badge/port/31/status", 404},  // its group is on no page
      {"/badge/port/31/uptime/7d", 404},
      {"/badge/port/31/rtt", 404},
      {"/badge/port/31/cert", 404},
      {"/badge/device/3/status", 404},
      {"/badge/port/999/status", 404},
      {"/badge/device/0/status", 404},
      {"/badge/port/11/uptime/1y", 404},
      {"/badge/port/11/status?style=round", 400},
      {"/", 0},
      {"/device/1", 0},
      {"/device/3", 0},
      {"/events", 0},
      {"/report", 0},
      {"/report?format=csv", 0},
      {"/map", 0},
      {"/config", 0},
      {"/config/status-pages", 0},
      {"/queue", 0},
      {"/api/status", 0},
      {"/api/events", 0},
      {"/metrics", 0},
  };
  SiteClient anonymous(*site_);
  for (const Fetch& f : fetches) {
    // Each fetch comes from a new visitor, so a cookie handed out by one answer cannot affect the
    // next.
    anonymous.ForgetCookie();
    const http::Response r = anonymous.Get(f.path);
    if (f.status == 0 && !GetParam().logins) continue;  // without logins every page is open
    if (f.status == 0) {
      // Either way of asking for a login will do, a redirect or a plain 401, but the answer must
      // not give away the device's name.
      EXPECT_TRUE(r.status == 303 || r.status == 401) << f.path << ": " << r.status;
      EXPECT_EQ(r.body.find("Web shop"), std::string::npos) << f.path;
      continue;
    }
    EXPECT_EQ(r.status, f.status) << f.path;
    if (std::string(f.path).rfind("/static/", 0) == 0) continue;
    EXPECT_EQ(r.FindHeader("Set-Cookie"), nullptr) << f.path << ": no session for the public";
  }
}

// If an unpublished id answered differently from one that does not exist, a visitor could find out
// which ports and devices there are by trying numbers. The status, body, content type and number
// of headers are therefore held against those of a page that does not exist.
TEST_P(PublicPagesTest, AMissingPageAndAnUnpublishedBadgeAnswerTheSame) {
  SiteClient anonymous(*site_);
  const http::Response missing = anonymous.Get("/status/missing");
  ASSERT_EQ(missing.status, 404);
  for (const char* path : {"/status/nothing-here", "/status/BAD_SLUG", "/badge/port/31/status",
                           "/badge/port/999/status", "/badge/device/3/status",
                           "/badge/port/31/uptime/30d", "/badge/port/31/rtt"}) {
    const http::Response r = anonymous.Get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, missing.body) << path;
    EXPECT_EQ(r.content_type, missing.content_type) << path;
    EXPECT_EQ(r.headers.size(), missing.headers.size()) << path;
  }
}

TEST_P(PublicPagesTest, TheStatusPageShowsOnlyWhatItPromises) {
  SiteClient anonymous(*site_);
  const http::Response r = anonymous.Get("/status/public");
  ASSERT_EQ(r.status, 200);
  const std::string* cache = r.FindHeader("Cache-Control");
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(*cache, "public, max-age=30");
  // The note comes out escaped, so its markup shows as text. "1 of 2" counts the published group
  // alone: the shop is down, the unnamed device is up, and the failed device of the hidden group
  // is not in the sum.
  for (const char* shown :
       {"Our services", "Planned &lt;b&gt;work&lt;/b&gt; on Sunday", "Web shop", "unnamed device",
        "1 of 2 systems down", "problems", "since <time>2026-06-10 11:00:00</time>"}) {
    EXPECT_NE(r.body.find(shown), std::string::npos) << shown;
  }
  // Besides the markers, "443" guards against the port number and the device's status text 'Port
  // 443 failed', and the last three against the menu and forms of the pages behind the login.
  for (const char* hidden : {"10.9.8.7", "192.0.2.5", "SECRET-ERROR-TEXT", "OTHER-ERROR",
                             "EVENT-TEXT", "HIDDEN-DEVICE", "hidden-host", "Hidden group",
                             "/device/", "443", "csrf_token", "Log out", "Configuration"}) {
    EXPECT_EQ(r.body.find(hidden), std::string::npos) << hidden;
  }
  // The only link is the stylesheet; no id of a device or port appears.
  const std::regex link(R"re((href|src)="([^"]*)")re");
  // Group 2 of the match is the address between the quotes; a default-constructed iterator marks
  // the end.
  for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), link);
       it != std::sregex_iterator(); ++it) {
    EXPECT_EQ((*it)[2].str(), "/static/style.css");
  }
  // 90 days a device: two devices.
  const std::regex cell("<rect [^>]*class=\"day-");
  // 2 * 90 = 180 cells; with the hidden device's history there would be 270.
  EXPECT_EQ(std::distance(std::sregex_iterator(r.body.begin(), r.body.end(), cell),
                          std::sregex_iterator()),
            180);
}

// The maintenance windows of the next 7 days that touch the page's devices are listed with
// their label, what they cover by the names the page shows, and their times; a window of
// another group and one further ahead are not.
TEST_P(PublicPagesTest, TheStatusPageListsThePlannedWorkOfItsDevicesForTheNextWeek) {
  // From noon on 06-10 the week reaches to 06-17, so the window on 06-20 falls outside. Windows 1
  // and 4 reach the page by different ways, one through its group and the other through a single
  // device.
  db_.Exec(
      "INSERT INTO tblMaintenance (Maint_ID, Maint_Label, Group_ID, Device_ID, Maint_Start, "
      "Maint_Minutes) VALUES "
      "(1, 'Router swap', 1, NULL, '2026-06-11 02:00:00', 90),"
      "(2, 'HIDDEN-WINDOW', 2, NULL, '2026-06-11 02:00:00', 60),"
      "(3, 'Far away', 1, NULL, '2026-06-20 02:00:00', 60),"
      "(4, 'Shop patch', NULL, 1, '2026-06-12 22:00:00', 30)");
  SiteClient anonymous(*site_);
  const http::Response r = anonymous.Get("/status/public");
  ASSERT_EQ(r.status, 200);
  const std::string& b = r.body;
  const size_t planned = b.find("Planned maintenance");
  ASSERT_NE(planned, std::string::npos) << b;
  // The search starts at the heading, so a label found elsewhere on the page does not count and
  // the two positions can be compared for order.
  const size_t swap = b.find("Router swap", planned), patch = b.find("Shop patch", planned);
  ASSERT_NE(swap, std::string::npos) << b;
  ASSERT_NE(patch, std::string::npos) << b;
  EXPECT_LT(swap, patch) << "soonest first";
  // A window for a whole group is shown under the group's label, one for a device under its alias,
  // never its address.
  EXPECT_NE(b.find("Router swap</span> · Public · <time>2026-06-11 02:00"), std::string::npos) << b;
  EXPECT_NE(b.find("Shop patch</span> · Web shop · "), std::string::npos) << b;
  EXPECT_EQ(b.find("HIDDEN-WINDOW"), std::string::npos);
  EXPECT_EQ(b.find("Far away"), std::string::npos);
}

TEST_P(PublicPagesTest, BadgesSayTheStateAndNothingElse) {
  SiteClient anonymous(*site_);
  // Taken from the fixture's clock and converted in the local zone, so the certificate's end fits
  // the site's idea of now wherever the test runs.
  const int64_t now = platform::LocalZone().ToUnix(clock_.LocalNow());
  // The extra hour keeps the remaining time above 20 full days, so the count does not hang on the
  // exact boundary. Port 11 has the only check, so no WHERE is needed.
  db_.Exec("UPDATE tblPortCheck SET Check_Cert_Not_After = " +
           std::to_string(now + 20 * 86400 + 3600));
  // An hour down in 24 leaves 23 / 24 = 95.83 %. A port that is down says so instead of giving its
  // stored time of 0, and a port without a check says that there is no certificate. The label
  // given in the query is decoded first and then escaped for the SVG.
  struct Case {
    const char* path;
    const char* text;  // the badge's accessible name
  } cases[] = {
      {"/badge/port/11/status", "status: down"},
      {"/badge/device/1/status", "status: problems"},
      {"/badge/device/2/status", "status: ok"},
      {"/badge/port/21/rtt", "rtt: 12 ms"},
      {"/badge/port/11/rtt", "rtt: down"},
      // Down for the last hour of the day, with the log reaching back far enough.
      {"/badge/port/11/uptime/24h", "uptime 24h: 95.83 %"},
      {"/badge/port/21/uptime/7d?label=ping%20%3Cuptime%3E", "ping &lt;uptime&gt;: 100 %"},
      {"/badge/port/11/cert", "certificate: 20 days"},
      {"/badge/port/21/cert", "certificate: no certificate"},
  };
  for (const Case& c : cases) {
    const http::Response r = anonymous.Get(c.path);
    ASSERT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.content_type, "image/svg+xml; charset=utf-8") << c.path;
    // The closing quote is part of the text searched for, so the name must end there and cannot
    // carry anything more.
    EXPECT_NE(r.body.find(std::string("aria-label=\"") + c.text + "\""), std::string::npos)
        << c.path << ": " << r.body;
    const std::string* cache = r.FindHeader("Cache-Control");
    ASSERT_NE(cache, nullptr) << c.path;
    EXPECT_EQ(*cache, "public, max-age=60") << c.path;
    for (const char* hidden : {"Web shop", "10.9.8.7", "SECRET-ERROR-TEXT", "EVENT-TEXT"}) {
      EXPECT_EQ(r.body.find(hidden), std::string::npos) << c.path << ": " << hidden;
    }
  }
}

// Both switches in all four combinations, since what the public sees must depend on neither. The
// function at the end names each run after its variant instead of its index.
INSTANTIATE_TEST_SUITE_P(Modes, PublicPagesTest,
                         ::testing::Values(Variant{"Open", false, false},
                                           Variant{"Logins", true, false},
                                           Variant{"LoginsReadOnly", true, true},
                                           Variant{"OpenReadOnly", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace web::site
