// Managing the status pages on the configuration pages, and the overview's links to them.
#include <gtest/gtest.h>

#include "tests/support/test_db.h"
#include "web/site/site.h"
#include "web/site/site_test_util.h"
#include "web/store/store_test_util.h"

namespace web::site {
namespace {

using sitetest::Location;
using sitetest::SiteClient;

// Each test gets its own database, seeded with groups 1 and 2, and its own clock. Requests go
// through a SiteClient into a Site opened on that database, and the tests then check both the
// response and the stored rows, so a page that looks right but was saved wrongly still fails.
class StatusConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storetest::Seed(db_,
                    "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Shop'), (2, 'Lab');");
  }
  // The site opens the database by its path, so rows a test writes through db_ reach it without
  // its forms being involved. The overview cache time is 0 so that a change just made can be
  // checked on the overview at once.
  std::unique_ptr<Site> MakeSite(bool read_only = false) {
    SiteOptions o;
    o.db_path = db_.path();
    o.read_only = read_only;
    o.overview_cache_ms = 0;
    return std::make_unique<Site>(o, clock_);
  }
  // Ordering by slug keeps the comparison independent of insertion order. The groups come back as
  // one text, such as "1,2".
  std::vector<std::vector<std::string>> Pages() {
    return db_.QueryRows(
        "SELECT Page_Slug, Page_Title, Page_Groups, Page_Note FROM tblStatusPage ORDER BY 1");
  }

  wctest::TempDatabase db_;
  // Time moves for the site when a test calls Advance, which lets the 30 s limit be tested without
  // waiting.
  platform::ManualClock clock_;
};

TEST_F(StatusConfigTest, APageIsAddedEditedAndDeletedThroughItsForms) {
  auto site = MakeSite();
  SiteClient browser(*site);
  // Page_Groups is sent once per ticked group, and the two fields must end up joined in one column
  // as "1,2".
  http::Response r = browser.Post("/config/status-pages", {{"Page_Slug", "shop"},
                                                           {"Page_Title", "Shop status"},
                                                           {"Page_Note", "Hello"},
                                                           {"Page_Groups", "1"},
                                                           {"Page_Groups", "2"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(Location(r), "/config/status-pages");
  EXPECT_EQ(Pages(),
            (std::vector<std::vector<std::string>>{{"shop", "Shop status", "1,2", "Hello"}}));
  EXPECT_EQ(browser.Get("/status/shop").status, 200);

  // No Page_Slug is sent: the path names the page, and the slug stays "shop". The groups sent
  // replace the stored ones, so "1,2" becomes "2".
  r = browser.Post("/config/status-pages/shop",
                   {{"Page_Title", "Shop"}, {"Page_Note", ""}, {"Page_Groups", "2"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(Pages(), (std::vector<std::vector<std::string>>{{"shop", "Shop", "2", ""}}));

  // The overview links a group to its page; the other group has none.
  const http::Response overview = browser.Get("/");
  EXPECT_NE(overview.body.find("<a class=\"status-link\" href=\"/status/shop\">"),
            std::string::npos);
  // The first and last match are at the same position just when there is a single link; the check
  // above rules out there being none.
  EXPECT_EQ(overview.body.find("status-link"), overview.body.rfind("status-link"));

  // Anonymous visitors, however many, cost one drawing of the page per 30 s; a change made
  // through the forms shows at once.
  ASSERT_EQ(browser.Get("/status/shop").status, 200);
  // Written directly to the database, so the site gets no sign of a change. The device is in group
  // 2, which the page shows at this point.
  storetest::Seed(db_,
                  "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias) "
                  "VALUES (5, 2, 'x', 'Lab printer');");
  EXPECT_EQ(browser.Get("/status/shop").body.find("Lab printer"), std::string::npos);
  // Exactly 30,000 ms after the last drawing, the old copy must no longer be served.
  clock_.Advance(30'000);
  EXPECT_NE(browser.Get("/status/shop").body.find("Lab printer"), std::string::npos);
  // The clock stands still here, so the copy showing the printer is 0 ms old. It disappears
  // because saving the form takes effect at once and the page now covers group 1 alone.
  ASSERT_EQ(browser
                .Post("/config/status-pages/shop",
                      {{"Page_Title", "Shop"}, {"Page_Note", ""}, {"Page_Groups", "1"}})
                .status,
            303);
  EXPECT_EQ(browser.Get("/status/shop").body.find("Lab printer"), std::string::npos);

  // A GET of the delete address just answers with a page; the POST that follows removes the row.
  EXPECT_EQ(browser.Get("/config/status-pages/shop/delete").status, 200);
  EXPECT_EQ(browser.Post("/config/status-pages/shop/delete", {}).status, 303);
  EXPECT_TRUE(Pages().empty());
  // The clock has not moved since the page was last served, so this also shows that a deletion is
  // not hidden by a copy still within its 30 s.
  EXPECT_EQ(browser.Get("/status/shop").status, 404);
  EXPECT_EQ(browser.Get("/config/status-pages/shop").status, 404);
}

TEST_F(StatusConfigTest, ARefusedValueIsExplainedAndKept) {
  auto site = MakeSite();
  SiteClient browser(*site);
  // Occupies the slug for the "taken" case and is the one row the final count expects. It also
  // shows that a page without groups is accepted.
  ASSERT_EQ(browser
                .Post("/config/status-pages",
                      {{"Page_Slug", "taken"}, {"Page_Title", "T"}, {"Page_Note", ""}})
                .status,
            303);
  // A value that is well formed but not acceptable gives 422; a missing field or a group id that
  // is not a number gives 400. The text in says needs to be just a part of the body.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    const char* says;
  } cases[] = {
      {"upper case",
       {{"Page_Slug", "Shop"}, {"Page_Title", "T"}, {"Page_Note", ""}},
       422,
       "Lower-case letters a to z, digits and - only."},
      {"a path",
       {{"Page_Slug", "../x"}, {"Page_Title", "T"}, {"Page_Note", ""}},
       422,
       "Lower-case letters a to z, digits and - only."},
      {"taken",
       {{"Page_Slug", "taken"}, {"Page_Title", "T2"}, {"Page_Note", ""}},
       422,
       "Already in use by another status page."},
      {"no title",
       {{"Page_Slug", "new"}, {"Page_Title", " "}, {"Page_Note", ""}},
       422,
       "Required."},
      {"a group gone",
       {{"Page_Slug", "new"}, {"Page_Title", "T"}, {"Page_Note", ""}, {"Page_Groups", "9"}},
       422,
       "Group 9 no longer exists."},
      {"not a group id",
       {{"Page_Slug", "new"}, {"Page_Title", "T"}, {"Page_Note", ""}, {"Page_Groups", "1 OR 1"}},
       400,
       "Page_Groups must be group ids."},
      {"no slug field", {{"Page_Title", "T"}, {"Page_Note", ""}}, 400, "Page_Slug"},
  };
  for (const Case& c : cases) {
    const http::Response r = browser.Post("/config/status-pages", c.fields);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << c.name << ": " << r.body;
  }
  // The slug fails for its capitals and space while the other fields are valid, so the answer must
  // be the form again, with the typed title and the tick on group 2 still in place.
  const http::Response kept = browser.Post("/config/status-pages", {{"Page_Slug", "Bad Slug"},
                                                                    {"Page_Title", "Kept title"},
                                                                    {"Page_Note", ""},
                                                                    {"Page_Groups", "2"}});
  EXPECT_NE(kept.body.find("value=\"Kept title\""), std::string::npos);
  EXPECT_NE(kept.body.find("value=\"2\" checked"), std::string::npos);
  // Still just "taken": none of the seven cases, nor the post above, stored a row.
  EXPECT_EQ(db_.QueryInt("SELECT count(*) FROM tblStatusPage"), 1);
}

TEST_F(StatusConfigTest, ReadOnlyShowsThePagesAndChangesNothing) {
  // The values follow the table's column order: slug, title, groups, note. The row is inserted
  // directly because a read-only site is not expected to accept it through the form.
  storetest::Seed(db_, "INSERT INTO tblStatusPage VALUES ('shop', 'Shop', '1', '');");
  auto site = MakeSite(true);
  SiteClient browser(*site);
  const http::Response list = browser.Get("/config/status-pages");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("/status/shop"), std::string::npos);
  EXPECT_EQ(list.body.find("Add status page"), std::string::npos);
  EXPECT_EQ(browser.Post("/config/status-pages/shop/delete", {}).status, 403);
  // The 403 alone would not show that the row survived, so the table is counted too.
  EXPECT_EQ(db_.QueryInt("SELECT count(*) FROM tblStatusPage"), 1);
}

}  // namespace
}  // namespace web::site
