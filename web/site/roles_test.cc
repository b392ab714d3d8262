// Roles: what a viewer, an operator and an admin may do, checked by the site before any
// handler runs, on every route that changes something; what each role's pages offer; and
// the audit rows of the changes made through the forms.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/database/database_test_util.h"
#include "tests/support/test_db.h"
#include "tests/support/test_files.h"
#include "web/auth/users.h"
#include "web/site/form_audit.h"
#include "web/site/route_roles.h"
#include "web/site/site.h"
#include "web/site/site_test_util.h"
#include "web/store/store_test_util.h"

namespace web::site {
namespace {

using auth::Role;
using sitetest::SiteClient;

// The users the fixture adds share one password, so LogIn needs no more than a name.
constexpr char kPassword[] = "correct horse";

// Gives the whole file as one string. A file that cannot be opened gives an empty string and no
// error, so a wrong path shows up in the checks that follow.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// The stream is a temporary, so it is closed at the end of the statement and a later read of the
// same path sees the full text. Old content is replaced, not added to.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A route's pattern with every {name} as 1.
std::string PathOf(const std::string& pattern) {
  // "/config/device/{id}/port" has its brace at 15: the first pass appends "/config/device/" and
  // "1" and moves on to 19, the second finds no brace and appends "/port". Each '{' must have its
  // '}', since the next search starts just after it.
  std::string path;
  for (size_t at = 0; at < pattern.size();) {
    const size_t open = pattern.find('{', at);
    if (open == std::string::npos) {
      path += pattern.substr(at);
      break;
    }
    path += pattern.substr(at, open - at) + "1";
    at = pattern.find('}', open) + 1;
  }
  return path;
}

// One database with a row in each table the forms touch, one user of each role and a site over
// both. The tests act through the site and look at the result through db().
class RolesTest : public platform::EngineTest {
 protected:
  void SetUp() override {
    platform::EngineTest::SetUp();
    // A skip in the base's SetUp returns from that function alone, so the rest of this one has to
    // stop by itself.
    if (IsSkipped()) return;
    // The ids are all 1, so that the paths made by PathOf hit real rows. Device_Icon starts at 2,
    // so that a posted 12 shows as a change.
    storetest::Seed(db(),
                    "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Servers');"
                    "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Icon) "
                    "VALUES (1, 1, 'web1', 2);"
                    "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES "
                    "(1, 1, 'TCP', 80);"
                    "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, "
                    "Port_Icon_Flag, Port_Status) VALUES (1, 1, -1, 7, -3, 'Failed');"
                    "INSERT INTO tblMailQueue (Queue_Date, Queue_Type, Device_Name, Mail_To) "
                    "VALUES ('2027-01-01 10:00:00', 'Failed', 'web1', 'ops@example.com')");
    // The users must be in the file before the Site is built, because its constructor loads it.
    auth::AddUser(users_, "vera", kPassword, Role::kViewer);
    auth::AddUser(users_, "otto", kPassword, Role::kOperator);
    auth::AddUser(users_, "ada", kPassword, Role::kAdmin);
    SiteOptions o;
    // The site opens the same database as db(), and a users path that is not empty is what turns
    // logins on.
    o.db_path = db().DataSource();
    o.users_path = users_;
    site_ = std::make_unique<Site>(o, clock_);
  }

  // Each call makes its own client, so that several users can be logged in side by side. The check
  // is an EXPECT because an ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<SiteClient> LogIn(const std::string& name) {
    auto browser = std::make_unique<SiteClient>(*site_);
    EXPECT_EQ(browser->Post("/login", {{"name", name}, {"password", kPassword}}).status, 303)
        << name;
    return browser;
  }

  // Everything a refused form could have changed.
  std::string State() {
    // After the seed the text starts with "1,1,1,1,2," and ends with ",Servers". The icon and the
    // label are read without a WHERE, so this is meant for a time when tblDevices and tblGroup
    // hold one row each.
    return db().QueryText(
        "SELECT (SELECT count(*) FROM tblGroup) || ',' || (SELECT count(*) FROM tblDevices) || ','"
        " || (SELECT count(*) FROM tblPortMain) || ',' || (SELECT count(*) FROM tblMailQueue) || "
        "',' || (SELECT Device_Icon FROM tblDevices) || ',' || (SELECT count(*) FROM "
        "tblMaintenance) || ',' || (SELECT count(*) FROM tblPortAck) || ',' || (SELECT "
        "Group_Label FROM tblGroup)");
  }

  wctest::TempDatabase scratch_;
  // Built from scratch_, which therefore has to be declared above it.
  std::string users_ = scratch_.dir() + "/users";
  platform::ManualClock clock_;
  std::unique_ptr<Site> site_;
};
WC_ON_BOTH_ENGINES(RolesTest);

// The status alone does not tell: the site also answers 403 for a bad form token, a foreign
// origin, a missing login and read-only mode. The words come from the message in Site::Dispatch.
bool RefusedForRole(const http::Response& r) {
  return r.status == 403 && r.body.find("needs the role") != std::string::npos;
}

// Takes the routes from the site itself, so a newly added route is tested without touching this
// test.
TEST_P(RolesTest, EveryRouteThatChangesSomethingHasItsRoleAndAViewerChangesNothing) {
  auto viewer = LogIn("vera");
  const std::string before = State();
  int posts = 0;
  for (const auto& [method, pattern] : site_->RouteList()) {
    if (IsReading(method)) continue;
    // A missing entry would not show in the answers below, since RequiredRole falls back to admin
    // and the viewer is refused all the same.
    EXPECT_TRUE(InRoleTable(method, pattern))
        << method << " " << pattern << " needs its place in the table of roles";
    // PUT, PATCH and DELETE routes are checked against the table but not sent. Login and logout
    // are open to a viewer, so a refusal cannot be expected of them.
    if (method != "POST" || pattern == "/login" || pattern == "/logout") continue;
    // The API writes its audit rows itself (config_api.cc).
    EXPECT_TRUE(IsAuditedRoute(pattern) || pattern.rfind("/api/", 0) == 0)
        << pattern << " needs its place in the audit trail";
    const std::string path = PathOf(pattern);
    // One form serves all routes, with fields that would change something if a handler ran: an
    // icon other than the seeded 2, the id of a queued mail, a confirmation.
    const http::Response r = viewer->Post(path, {{"Group_Label", "x"},
                                                 {"Device_Name", "x"},
                                                 {"Device_Icon", "12"},
                                                 {"Queue_ID", "1"},
                                                 {"Ack_Text", "on it"},
                                                 {"confirmed", "yes"}});
    EXPECT_TRUE(RefusedForRole(r)) << path << ": " << r.status << " " << r.body;
    ++posts;
  }
  // Without a lower bound the test would also pass if the loop skipped everything.
  EXPECT_GE(posts, 30) << "every form of the site";
  // The 403s show what was answered; this shows that no handler changed the counted rows before
  // the answer.
  EXPECT_EQ(State(), before);
  // A viewer reads every page all the same, and logs out.
  EXPECT_EQ(viewer->Get("/config").status, 200);
  EXPECT_EQ(viewer->Get("/device/1").status, 200);
  // Comes last because it ends the session the reads above need.
  EXPECT_EQ(viewer->Post("/logout", {}).status, 303);
}

// The cases run in order against one database, so the counts at the end are the sum of what all of
// them did.
TEST_P(RolesTest, EachRoleDoesWhatItMayAndIsRefusedTheRest) {
  struct Case {
    const char* user;
    const char* path;
    std::vector<std::pair<std::string, std::string>> form;
    bool allowed;
  };
  // The /control rows show that one path can need different roles: otto may switch Monitoring but
  // not send ClearEventLog, because the form decides through the table's refine function.
  const std::vector<Case> cases = {
      {"otto", "/device/1", {{"Device_Icon", "12"}}, true},
      {"otto", "/port/1/ack", {{"Ack_Text", "on it"}, {"Ack_Until", ""}}, true},
      {"otto", "/control", {{"control", "monitor"}, {"member", "Monitoring"}, {"value", "0"}}, true},
      {"otto", "/control", {{"control", "mail"}, {"member", "SMTP_Checking"}, {"value", "1"}}, true},
      {"otto", "/control", {{"control", "monitor"}, {"member", "ClearEventLog"}}, false},
      {"otto", "/control", {{"control", "monitor"}, {"member", "DB_Compact"}}, false},
      {"otto", "/control", {{"control", "monitor"}, {"member", "Failure_Count"}, {"value", "3"}},
       false},
      {"otto", "/config/group", {{"Group_Label", "New"}}, false},
      {"otto", "/config/device/1/delete", {}, false},
      {"otto", "/queue", {{"Queue_ID", "1"}}, false},
      {"ada", "/control", {{"control", "monitor"}, {"member", "ClearEventLog"}}, true},
      {"ada", "/config/group", {{"Group_Label", "New"}}, true},
      {"ada", "/queue", {{"Queue_ID", "1"}}, true},
  };
  for (const Case& c : cases) {
    auto browser = LogIn(c.user);
    const http::Response r = browser->Post(c.path, c.form);
    // Checks the refusal by role and nothing else. An allowed form whose handler answers with an
    // error of its own still counts as allowed here.
    EXPECT_EQ(RefusedForRole(r), !c.allowed)
        << c.user << " " << c.path << " " << ::testing::PrintToString(c.form) << ": " << r.status
        << " " << r.body;
  }
  // What the allowed ones did, and the refused ones did not.
  EXPECT_EQ(db().QueryInt("SELECT Device_Icon FROM tblDevices WHERE Device_ID = 1"), 12);
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblPortAck"), 1);
  // The seeded group and the one ada added; had otto's form been carried out as well, there would
  // be 3.
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblGroup"), 2);
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblMailQueue"), 0);
  // Still the seeded device, as otto's delete was refused.
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblDevices"), 1);
}

// Hiding a button is not what protects a route; this test is about the pages not offering what
// would end in a 403.
TEST_P(RolesTest, EachRolesPagesOfferOnlyWhatItMayDo) {
  struct Case {
    const char* user;
    bool operate, change;
  };
  for (const Case& c : {Case{"vera", false, false}, Case{"otto", true, false},
                        Case{"ada", true, true}}) {
    auto browser = LogIn(c.user);
    const std::string device = browser->Get("/device/1").body;
    // Comparing the search result with the flag tests both ways: the button must be there for
    // those who may use it and absent for the others.
    EXPECT_EQ(device.find("Stop monitoring") != std::string::npos, c.operate) << c.user;
    // The closing quote ends the attribute, so only this exact address matches.
    EXPECT_EQ(device.find("/port/1/ack\"") != std::string::npos, c.operate) << c.user;
    EXPECT_EQ(device.find("Delete device") != std::string::npos, c.change) << c.user;
    const std::string config = browser->Get("/config").body;
    EXPECT_EQ(config.find("action=\"/config/group\"") != std::string::npos, c.change) << c.user;
    const std::string maintenance = browser->Get("/maintenance").body;
    EXPECT_EQ(maintenance.find("method=\"post\" action=\"/maintenance\"") != std::string::npos, c.operate)
        << c.user;
    const std::string queue = browser->Get("/queue").body;
    EXPECT_EQ(queue.find("name=\"Queue_ID\"") != std::string::npos, c.change) << c.user;
    // The std::string makes this compare text and not pointers. For otto the page must contain
    // "(operator)".
    EXPECT_NE(device.find("(" + std::string(c.user == std::string("vera")   ? "viewer"
                                            : c.user == std::string("otto") ? "operator"
                                                                            : "admin") +
                          ")"),
              std::string::npos)
        << c.user << ": the layout names the role";
  }
}

// The posts are made in the order of the expected rows. Successful logins leave no row, which is
// why none is listed for the two at work here.
TEST_P(RolesTest, AFormChangeLeavesItsAuditRowAndARefusedOneNone) {
  auto admin = LogIn("ada");
  ASSERT_EQ(admin->Post("/config/group/1", {{"Group_Label", "Web servers"}}).status, 303);
  ASSERT_EQ(admin->Post("/config/group", {{"Group_Label", "Routers"}}).status, 303);
  // The role allows this one but the handler refuses the empty label with 422, and such a form
  // must leave no row either.
  ASSERT_EQ(admin->Post("/config/group/1", {{"Group_Label", ""}}).status, 422);
  auto operator_ = LogIn("otto");
  ASSERT_EQ(operator_->Post("/device/1", {{"Device_Icon", "12"}}).status, 303);
  // Deleted after otto's change, so the row's before-image holds icon 12 and not the seeded 2.
  ASSERT_EQ(admin->Post("/config/device/1/delete", {}).status, 303);
  ASSERT_EQ(admin->Post("/login", {{"name", "ada"}, {"password", "wrong"}}).status, 403);
  // coalesce is needed because NULL joined with || makes the whole text NULL; the failed login has
  // no before or after and so ends in "||". A change lists the changed column alone, a delete the
  // columns of the lost row.
  EXPECT_EQ(db().QueryColumn("SELECT Audit_User || '|' || Audit_Action || '|' || Audit_Object || "
                             "'|' || coalesce(Audit_Before, '') || '|' || coalesce(Audit_After, "
                             "'') FROM tblAudit ORDER BY Audit_ID"),
            (std::vector<std::string>{
                R"(ada|change|tblGroup 1|{"Group_Label":"Servers"}|{"Group_Label":"Web servers"})",
                R"(ada|add|tblGroup 2|{}|{"Group_Label":"Routers"})",
                R"(otto|change|tblDevices 1|{"Device_Icon":"2"}|{"Device_Icon":"12"})",
                R"(ada|delete|tblDevices 1|{"Device_Alias":null,"Device_Icon":"12","Device_Name":"web1","Group_ID":"1","MSAgent_Referr_Device":"0"}|{})",
                R"(ada|login failed|login form||)",
            }));
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblAudit WHERE Audit_Date IS NULL"), 0);
}

TEST_P(RolesTest, TheAuditPageIsAnAdminsWithFiltersAndOldRowsArePruned) {
  // A day of its own, so that this process prunes on it.
  clock_.SetLocal(platform::DateTime::FromParts(2031, 5, 5, 12, 0, 0));
  // 400 days before 2031-05-05 12:00 is 2030-03-31 12:00: 365 days lead to 2030-05-05 and 35 more
  // to 31 March. The first row is one hour too old, the second two days inside.
  storetest::Seed(db(),
                  "INSERT INTO tblAudit (Audit_Date, Audit_User, Audit_Action, Audit_Object) "
                  "VALUES ('2030-03-31 11:00:00', 'old', 'change', 'tblGroup 1'), "
                  "('2030-04-02 12:00:00', 'kept', 'change', 'tblGroup 1')");
  auto admin = LogIn("ada");
  // The markup in the label is there for the escaping check on the audit page below.
  ASSERT_EQ(admin->Post("/config/group/1", {{"Group_Label", "<b>Web</b>"}}).status, 303);
  auto operator_ = LogIn("otto");
  ASSERT_EQ(operator_->Post("/device/1", {{"Device_Icon", "12"}}).status, 303);
  EXPECT_EQ(db().QueryColumn("SELECT Audit_User FROM tblAudit ORDER BY Audit_ID"),
            (std::vector<std::string>{"kept", "ada", "otto"}))
      << "rows older than 400 days go with the day's first change";

  // A GET is held to the table too: /audit is the reading route that needs more than a viewer.
  EXPECT_TRUE(RefusedForRole(operator_->Get("/audit")));
  const std::string all = admin->Get("/audit").body;
  EXPECT_NE(all.find("tblDevices 1"), std::string::npos);
  EXPECT_NE(all.find("&lt;b&gt;Web&lt;/b&gt;"), std::string::npos) << "escaped";
  EXPECT_NE(all.find("href=\"/audit\""), std::string::npos) << "in the navigation";
  struct Case {
    const char* query;
    std::vector<const char*> shown, hidden;
  };
  // The row of 2030-04-02 12:00 must appear for to=2030-04-02, so the last day counts in full. The
  // angle brackets in ">kept<" match the text of an element and not a value inside a tag.
  const std::vector<Case> cases = {
      {"?user=otto", {"tblDevices 1"}, {"tblGroup 1"}},
      {"?action=change&object=tblGroup", {"tblGroup 1"}, {"tblDevices 1"}},
      {"?from=2031-05-05", {"tblGroup 1", "tblDevices 1"}, {">kept<"}},
      {"?to=2030-04-02", {">kept<"}, {"tblDevices 1"}},
  };
  for (const Case& c : cases) {
    const http::Response r = admin->Get(std::string("/audit") + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    for (const char* text : c.shown) EXPECT_NE(r.body.find(text), std::string::npos) << c.query << " " << text;
    for (const char* text : c.hidden) EXPECT_EQ(r.body.find(text), std::string::npos) << c.query << " " << text;
  }
  // A date that cannot be read is an error, not a filter that is silently dropped.
  const http::Response bad = admin->Get("/audit?from=yesterday");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("A date such as"), std::string::npos);
}

TEST(UsersRolesTest, ALineWithoutARoleIsAnAdminAndAddUserKeepsOrSetsTheRole) {
  wctest::TempDatabase scratch;
  const std::string path = scratch.dir() + "/users";
  auth::AddUser(path, "old", kPassword);
  // A file written before roles: "name:hash".
  std::string text = ReadText(path);
  // Cuts at the last colon, which takes off the role and the line end; the line end is then put
  // back.
  text = text.substr(0, text.rfind(':')) + "\n";
  WriteText(path, text);
  auth::Users users(path);
  users.Load();
  EXPECT_EQ(users.RoleOf("old"), Role::kAdmin);
  // An unknown user has no role here; it is Site::RoleOf that turns this into a viewer.
  EXPECT_EQ(users.RoleOf("nobody"), std::nullopt);

  // Load is not called again before the checks below, so they also show that a Users object picks
  // up a file changed after it was loaded.
  auth::AddUser(path, "otto", kPassword, Role::kOperator);
  auth::AddUser(path, "otto", "a new password");  // keeps its role
  auth::AddUser(path, "new", kPassword);          // a new user without a role: admin
  auth::AddUser(path, "old", kPassword, Role::kViewer);
  EXPECT_EQ(users.RoleOf("otto"), Role::kOperator);
  EXPECT_EQ(users.RoleOf("new"), Role::kAdmin);
  EXPECT_EQ(users.RoleOf("old"), Role::kViewer);
  EXPECT_TRUE(users.Verify("otto", "a new password"));

  // The file holds old, otto and new by now, so eve's line is the fourth, which is the 4 in the
  // expected message.
  WriteText(path, ReadText(path) + "eve:" +
                                  auth::HashPassword("x") + ":root\n");
  auth::Users bad(path);
  // Caught by hand because the message is checked as well as the throw.
  try {
    bad.Load();
    ADD_FAILURE() << "a line with an unknown role is refused";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(":4: unknown role \"root\""), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace web::site
