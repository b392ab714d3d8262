// The site's rules, through its request handler: the form token, logins, read-only mode,
// escaping, and answers when the database cannot be used.
#include "web/site/site.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>

#include "platform/database/database_test_util.h"
#include "tests/support/pg_server.h"
#include "tests/support/scoped_time_zone.h"
#include "tests/support/test_db.h"
#include "web/auth/users.h"
#include "web/site/site_test_util.h"
#include "web/store/store_test_util.h"

namespace web::site {
namespace {

using sitetest::Location;
using sitetest::SiteClient;

// The site on each engine, with a fresh database each time.
class SiteTest : public platform::EngineTest {
 protected:
  // Takes the options by value, so a test's own copy stays as it was. The fixture's database is
  // filled in only when db_path is empty, which lets a test name a database of its own, as the 503
  // test does.
  std::unique_ptr<Site> MakeSite(SiteOptions o = {}) {
    if (o.db_path.empty()) o.db_path = db().DataSource();
    return std::make_unique<Site>(o, clock_);
  }
  // Counts through the fixture's connection, not through the site, so a check does not rest on the
  // code under test. The table name is pasted into the statement unquoted and must be a plain
  // literal of the test.
  int64_t Count(const std::string& table) { return db().QueryInt("SELECT count(*) FROM " + table); }

  // Site keeps a reference to this clock, not a copy, so it must outlive the sites, which are
  // locals of the test bodies. Setting it after MakeSite would change the time the site sees too.
  platform::ManualClock clock_;
};
WC_ON_BOTH_ENGINES(SiteTest);

// Posts the same form five times, and only the token differs: absent, wrong, empty, another
// visitor's, and last the client's own. As the last one succeeds, the refusals can hang on nothing
// but the token.
TEST_P(SiteTest, APostWithoutTheSessionsTokenChangesNothing) {
  auto site = MakeSite();
  SiteClient browser(*site);
  const std::string wrong = "0123";
  const std::string empty;
  struct Case {
    const char* name;
    // A pointer, so that null (no token field sent) can be told from an empty token. Leaving the
    // argument out of Post is a third thing: the client then sends its own token.
    const std::string* token;
  } cases[] = {{"no token", nullptr}, {"wrong token", &wrong}, {"empty token", &empty}};
  for (const Case& c : cases) {
    const http::Response r = browser.Post("/config/group", {{"Group_Label", "x"}}, c.token);
    EXPECT_EQ(r.status, 403) << c.name;
  }
  // Another visitor's token is no good either.
  SiteClient other(*site);
  // The second client must have loaded a page before its token is borrowed, so that the POST
  // carries a token that is good for somebody and not just an empty one.
  other.Get("/");
  const http::Response r = browser.Post("/config/group", {{"Group_Label", "x"}}, &other.csrf());
  EXPECT_EQ(r.status, 403);
  // One count after the four refusals covers them together: a single row written by any of them
  // would show here.
  EXPECT_EQ(Count("tblGroup"), 0);

  const http::Response ok = browser.Post("/config/group", {{"Group_Label", "Servers"}});
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(db().QueryText("SELECT Group_Label FROM tblGroup"), "Servers");
}

TEST_P(SiteTest, EveryResponseCarriesTheSecurityHeadersAndTheCookieIsStrict) {
  auto site = MakeSite();
  SiteClient browser(*site);
  const http::Response r = browser.Get("/");
  EXPECT_EQ(r.status, 200);
  const std::string* cookie = r.FindHeader("Set-Cookie");
  ASSERT_NE(cookie, nullptr);
  EXPECT_NE(cookie->find("HttpOnly"), std::string::npos) << *cookie;
  EXPECT_NE(cookie->find("SameSite=Strict"), std::string::npos) << *cookie;
  bool csp = false;
  for (const http::Header& h : Site::CommonHeaders()) {
    // Looks in the static list and not in the response above. rfind with position 0 is a test for
    // a prefix, so the policy must begin with default-src 'self', not merely contain it. Once
    // true, csp stays true for the headers that follow.
    csp =
        csp || (h.name == "Content-Security-Policy" && h.value.rfind("default-src 'self'", 0) == 0);
  }
  EXPECT_TRUE(csp);
  // The database is empty, so no stored text can bring an absolute address into the page: one
  // found here would come from the page's own markup.
  EXPECT_EQ(r.body.find("http://"), std::string::npos) << "nothing from another host";
  EXPECT_EQ(r.body.find("https://"), std::string::npos) << "nothing from another host";
}

TEST_P(SiteTest, TextsFromTheDatabaseAreEscaped) {
  // Four columns carry four different tags (group label, device alias, last error, event), so a
  // failing check below tells which text got through. The error starts with a quote and a closing
  // bracket, to break out of an attribute's value as well.
  storetest::Seed(
      db(),
      "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, '<b>g</b>');"
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias) VALUES "
      "(1, 1, 'h', '<img src=x onerror=alert(1)>');"
      "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES (1, 1, 'TCP', 80);"
      "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, Port_Icon_Flag, "
      "Port_Status, Port_Last_Error) VALUES (1, 1, -1, 7, -1, 'Failed', '\"><script>x</script>');"
      "INSERT INTO tblEventLog (Event_Date, Event_Type, Event, Device_ID) VALUES "
      "('2026-01-05 09:00:00', 'Failure', '<svg onload=alert(2)>', 1)");
  auto site = MakeSite();
  SiteClient browser(*site);
  // The checks in this loop look for raw markup on each page. A page that shows none of the texts
  // passes them too, which is why the escaped form is asked for after the loop.
  for (const char* page : {"/", "/device/1", "/events", "/config", "/config/device/1"}) {
    const http::Response r = browser.Get(page);
    EXPECT_EQ(r.status, 200) << page;
    EXPECT_EQ(r.body.find("<img src=x"), std::string::npos) << page;
    EXPECT_EQ(r.body.find("<script>x"), std::string::npos) << page;
    EXPECT_EQ(r.body.find("<svg onload"), std::string::npos) << page;
    EXPECT_EQ(r.body.find("<b>g</b>"), std::string::npos) << page;
  }
  // Proves that the alias is really shown: the absence checks above would also pass if the
  // overview dropped the text altogether.
  EXPECT_NE(browser.Get("/").body.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
}

// Every table's texts hold markup, so that each page shows some of it.
void SeedMarkupEverywhere(const wctest::TestDatabase& db) {
  // Opens an SQL literal and leaves it open; each use appends a word and the closing quote, so m +
  // "alias'" becomes one quoted text. The word after the tag names the column and must be letters
  // only, since the page test reads it back up to the first character that is no letter.
  const std::string m = "'<i data-x=1>";
  // The group, device, port, template and mail server get the number 1 because PathOf puts 1 into
  // each route. With other numbers those pages would answer 404 and show nothing to check.
  storetest::Seed(
      db,
      "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, " + m +
          "group');"
          "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias) VALUES "
          "(1, 1, " +
          m + "name', " + m +
          "alias');"
          "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, Port_Email_Notify, "
          "Email_Template_ID) VALUES (1, 1, 'TCP', 80, -1, 1);"
          "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, Port_Icon_Flag, "
          "Port_Status, Port_Last_Error) VALUES (1, 1, -1, 7, -1, " +
          m + "status', " + m +
          "error');"
          "INSERT INTO tblEventLog (Event_Date, Event_Type, Event, Device_ID) VALUES "
          "('2026-01-05 09:00:00', 'Failure', " +
          m +
          "event', 1);"
          "INSERT INTO tblPortEmailTemplate (Email_Template_ID, Email_From, Email_Address, "
          "Email_Subject, Email_Failure, Email_Recovery) VALUES (1, " +
          m + "from', " + m + "to', " + m + "subject', " + m + "failure', " + m +
          "recovery');"
          "INSERT INTO tblSMTPServers (SMTP_ID, SMTPServer_Name) VALUES (1, " +
          m +
          "smtp');"
          "INSERT INTO tblMailQueue (Queue_Date, Queue_Type, Device_Name, Mail_From, Mail_To, "
          "Mail_Subject, Mail_Body) VALUES ('2026-01-05 09:00:00', 'Failure', " +
          m + "qdevice', " + m + "qfrom', " + m + "qto', " + m + "qsubject', " + m + "qbody')");
}

// The path of a route with every {name} given as 1.
std::string PathOf(const std::string& pattern) {
  // For "/config/group/{id}" the first turn copies "/config/group/" and adds "1", and the search
  // goes on after the closing brace. At the end of the pattern the loop stops, with
  // "/config/group/1" as the result.
  std::string path;
  size_t at = 0;
  while (at < pattern.size()) {
    const size_t open = pattern.find('{', at);
    // No further placeholder: the rest is copied as it is. A pattern without braces, such as
    // "/events", comes back unchanged on the first turn.
    if (open == std::string::npos) {
      path += pattern.substr(at);
      break;
    }
    path += pattern.substr(at, open - at) + "1";
    // Needs a closing brace for each opening one: find would otherwise give npos, and npos + 1 is
    // 0, the start of the pattern again.
    at = pattern.find('}', open) + 1;
  }
  return path;
}

// Walks the site's own route list, so a page added later is covered without a change here. Two
// things are held: the raw tag appears on no HTML page, and each text of the list at the end was
// seen escaped at least once, so an empty page cannot pass for a correct one.
TEST_P(SiteTest, EveryPageEscapesEveryTextItShows) {
  SeedMarkupEverywhere(db());
  // A control socket that answers nothing: the control page is drawn all the same.
  wctest::TempDatabase scratch;
  SiteOptions o;
  // The path must not be empty, as an empty one stands for having no control socket at all. It
  // lies in a scratch directory of its own, where nothing listens.
  o.socket_path = scratch.dir() + "/no-wchost.sock";
  auto site = MakeSite(o);
  SiteClient browser(*site);
  std::set<std::string> shown;  // which texts some page showed, escaped
  int pages = 0;
  for (const auto& [method, pattern] : site->RouteList()) {
    if (method != "GET") continue;
    const std::string path = PathOf(pattern);
    const http::Response r = browser.Get(path);
    // The metrics, the JSON API and pictures are no HTML: their own tests hold their
    // quoting.
    if (r.content_type.rfind("text/html", 0) != 0) continue;
    // 409: a template a port still uses; 303: /login without logins; 404: a route of
    // something the fixture has none of (every text below is shown all the same).
    EXPECT_TRUE(r.status == 200 || r.status == 409 || r.status == 303 || r.status == 404)
        << path << ": " << r.status;
    // The comparison adds 1 or 0. Redirects, 404s and 409s are still searched for raw markup below
    // but do not count toward the minimum of pages.
    pages += r.status == 200;
    EXPECT_EQ(r.body.find("<i data-x"), std::string::npos) << path;
    // Stops at each escaped tag in the body. The step of one character moves off the match just
    // handled; without it, find would return the same place for ever.
    for (size_t at = 0; (at = r.body.find("&lt;i data-x=1&gt;", at)) != std::string::npos; ++at) {
      // Reads the word behind the tag: an escaped tag followed by "alias" and then the next piece
      // of markup gives "alias", as the scan ends at the first character that is no letter.
      const size_t from = at + std::strlen("&lt;i data-x=1&gt;");
      size_t end = from;
      while (end < r.body.size() && std::isalpha(static_cast<unsigned char>(r.body[end]))) ++end;
      // A set, because the same text appears on several pages. The count of a word is therefore 0
      // or 1, which is what the final check compares with.
      shown.insert(r.body.substr(from, end - from));
    }
  }
  // Keeps the loop from passing on nothing: with a short route list, or pages that answer other
  // than 200, the checks inside it would hold without having looked at much.
  EXPECT_GE(pages, 15) << "every page of the site";
  for (const char* text : {"group", "name", "alias", "error", "event", "from", "to", "subject",
                           "failure", "recovery", "smtp", "qdevice", "qto", "qsubject"}) {
    // Three seeded words, "status", "qfrom" and "qbody", are not asked for here. Their markup is
    // still caught by the search for the raw tag if a page shows it.
    EXPECT_EQ(shown.count(text), 1u)
        << text << " is shown escaped on some page; shown: " << ::testing::PrintToString(shown);
  }
}

// Sends a POST to each changing route and compares a summary of the tables before and after, then
// reads the GET routes for forms that post.
TEST_P(SiteTest, EveryPostRouteIsRefusedReadOnlyBeforeTheDatabase) {
  SeedMarkupEverywhere(db());
  // Logged in, the page's own logout form gives the token that every form would carry.
  wctest::TempDatabase scratch;
  SiteOptions o;
  o.read_only = true;
  o.users_path = scratch.dir() + "/users";
  // The file must exist before MakeSite, as the Site constructor reads it and throws when it
  // cannot.
  auth::AddUser(o.users_path, "alice", "correct horse");
  auto site = MakeSite(o);
  SiteClient browser(*site);
  // An ASSERT, since the rest means nothing without the login: the later POSTs would be turned
  // away for having no user and not for the read-only mode.
  ASSERT_EQ(browser.Post("/login", {{"name", "alice"}, {"password", "correct horse"}}).status, 303);
  // Six row counts and the group's label joined into one text. The counts catch added and deleted
  // rows; the label catches a rename, which leaves the counts alone. The last subquery needs
  // exactly one group, as the fixture has.
  const std::string before = db().QueryText(
      "SELECT (SELECT count(*) FROM tblGroup) || ',' || (SELECT count(*) FROM tblDevices) || ',' "
      "|| (SELECT count(*) FROM tblPortMain) || ',' || (SELECT count(*) FROM tblMailQueue) || ',' "
      "|| (SELECT count(*) FROM tblPortEmailTemplate) || ',' || (SELECT count(*) FROM "
      "tblSMTPServers) || ',' || (SELECT Group_Label FROM tblGroup)");
  int posts = 0;
  for (const auto& [method, pattern] : site->RouteList()) {
    // These two routes are left out because read-only mode lets them through; a POST to /logout
    // would also end the session that the rest of the loop needs.
    if (method != "POST" || pattern == "/login" || pattern == "/logout") continue;
    const std::string path = PathOf(pattern);
    // One set of fields serves the different forms, so that several of them have a value to act on
    // if the refusal ever failed to come first.
    const http::Response r = browser.Post(
        path,
        {{"Group_Label", "x"}, {"Device_Name", "x"}, {"Queue_ID", "1"}, {"confirmed", "yes"}});
    EXPECT_EQ(r.status, 403) << path << ": " << r.body;
    // A wrong token gives 403 as well, so the status alone does not tell the cause. The body must
    // name the read-only mode.
    EXPECT_NE(r.body.find("read-only"), std::string::npos) << path;
    ++posts;
  }
  EXPECT_GE(posts, 15) << "every form of the site";
  // The same query as before the loop, word for word: a difference in any of its seven parts fails
  // here.
  EXPECT_EQ(
      db().QueryText("SELECT (SELECT count(*) FROM tblGroup) || ',' || (SELECT count(*) FROM "
                     "tblDevices) || ',' || (SELECT count(*) FROM tblPortMain) || ',' || (SELECT "
                     "count(*) FROM tblMailQueue) || ',' || (SELECT count(*) FROM "
                     "tblPortEmailTemplate) || ',' || (SELECT count(*) FROM tblSMTPServers) || ',' "
                     "|| (SELECT Group_Label FROM tblGroup)"),
      before);
  // Nor does any page offer a form that changes something.
  for (const auto& [method, pattern] : site->RouteList()) {
    if (method != "GET") continue;
    // The status is not looked at: a route that answers 404 or something other than HTML just has
    // no form in it.
    const http::Response r = browser.Get(PathOf(pattern));
    std::string body = r.body;
    // Logging out is no change.
    const size_t logout = body.find("action=\"/logout\"");
    // rfind goes back from the action to the form tag it belongs to, and erase with one argument
    // drops everything from there to the end of the body. The search below sees what stands before
    // the logout form.
    if (logout != std::string::npos) body.erase(body.rfind("<form", logout));
    EXPECT_EQ(body.find("method=\"post\""), std::string::npos) << pattern;
  }
}

TEST_P(SiteTest, ABadDateInTheEventFilterIsRefusedWithItsReason) {
  auto site = MakeSite();
  SiteClient browser(*site);
  // The cases sit on both sides of the limits: 0999-12-31 is refused and 1000-01-01 taken,
  // 9999-12-31 taken and 10000-01-01 refused. 2026-02-30 has the right form but is no day of the
  // calendar; 2026-1-5 lacks the leading zeros. The five-digit year makes 11 characters, hence the
  // second wording accepted below.
  const struct {
    const char* query;
    int status;
  } cases[] = {
      {"from=0000-01-01", 422}, {"to=0000-12-31", 422}, {"from=0999-12-31", 422},
      {"from=2026-02-30", 422}, {"from=2026-1-5", 422}, {"to=10000-01-01", 422},
      {"from=1000-01-01", 200}, {"to=9999-12-31", 200}, {"from=2026-01-05&to=2026-01-06", 200},
  };
  for (const auto& c : cases) {
    const http::Response r = browser.Get(std::string("/events?") + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body.substr(0, 300);
    if (c.status != 200) {
      // The reason beside the field, as for any refused value.
      EXPECT_TRUE(r.body.find("A date as YYYY-MM-DD") != std::string::npos ||
                  r.body.find("At most 10 characters") != std::string::npos)
          << c.query << ": " << r.body;
    }
  }
}

// A port the monitor holds back for says so beside its state, on the overview (a down
// port) and on the device page (any port); the others say nothing of it.
TEST_P(SiteTest, HeldPortsSayWhyBesideTheirState) {
  // Port 80 is down, acknowledged and flapping; port 443 is up, flapping and in a maintenance
  // window; port 22 is down with nothing recorded against it. The three together give each mark a
  // port that has it and one that does not.
  storetest::Seed(
      db(),
      "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Lab');"
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (1, 1, 'h');"
      "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES "
      "(1, 1, 'TCP', 80), (2, 1, 'TCP', 443), (3, 1, 'TCP', 22);"
      "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, Port_Icon_Flag, "
      "Port_Status, Port_Last_Error) VALUES (1, 1, -1, 7, -3, 'Failed', 'refused'), "
      "(2, 1, 0, 5, 9, 'Connected', ''), (3, 1, -1, 7, -1, 'Failed', 'refused');"
      "INSERT INTO tblPortAck (Port_ID, Ack_User, Ack_Text, Ack_Date) VALUES (1, 'ana', "
      "'replacing the switch', "
      "'2026-01-05 09:00:00');"
      "INSERT INTO tblPortFlap (Port_ID, Flap_Results, Flap_State) VALUES (1, '10', -1), "
      "(2, '01', -1);"
      "INSERT INTO tblMaintenance (Maint_ID, Maint_Label, Port_ID, Maint_Start, Maint_Open) "
      "VALUES (1, 'Patch', 2, '2026-01-05 08:00:00', -1)");
  auto site = MakeSite();
  SiteClient browser(*site);
  const std::string overview = browser.Get("/").body;
  // The overview has the short form. The device page checked next adds who acknowledged, when, and
  // with what text.
  EXPECT_NE(overview.find("acknowledged · flapping"), std::string::npos) << overview;
  const std::string device = browser.Get("/device/1").body;
  EXPECT_NE(device.find("acknowledged by ana (2026-01-05 09:00:00): replacing the switch · "
                        "flapping"),
            std::string::npos)
      << device;
  EXPECT_NE(device.find("in maintenance · flapping"), std::string::npos) << device;
  // Must hold before the next line uses the position: a search that starts at npos finds nothing,
  // and the check would pass without having looked.
  ASSERT_NE(device.find("port 22"), std::string::npos);
  // Searches from port 22 to the end of the page, so it relies on port 80 and its acknowledgement
  // standing earlier in the page.
  EXPECT_EQ(device.find("acknowledged", device.find("port 22")), std::string::npos)
      << "port 22 is held by nothing";
}

// Acknowledging a down port through its form: the text is required, an expiry must be a
// date in the future, a port that is not down cannot be acknowledged; the button on the
// device page takes it back.
TEST_P(SiteTest, ADownPortIsAcknowledgedThroughItsFormAndUnacknowledged) {
  // Port 1 has failed and can be acknowledged. Port 2 is connected and serves for the refusal of a
  // port that is not down.
  storetest::Seed(
      db(),
      "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Lab');"
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (1, 1, 'h');"
      "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES "
      "(1, 1, 'TCP', 80), (2, 1, 'TCP', 443);"
      "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, Port_Icon_Flag, "
      "Port_Status, Port_Last_Error) VALUES (1, 1, -1, 7, -3, 'Failed', 'refused'), "
      "(2, 1, 0, 5, 9, 'Connected', '')");
  // Fixes "now" at 09:00, which makes 08:59 in the table below one minute too early and gives the
  // stored Ack_Date a known value.
  clock_.SetLocal(platform::DateTime::FromParts(2026, 1, 5, 9, 0, 0));
  auto site = MakeSite();
  SiteClient browser(*site);
  EXPECT_NE(browser.Get("/device/1").body.find("href=\"/port/1/ack\""), std::string::npos);
  EXPECT_EQ(browser.Get("/port/1/ack").status, 200);
  // The three refusals are a missing text, an expiry that is no date, and one that can be read but
  // lies in the past. Each expects a reason of its own, so one general error message would not do.
  const struct {
    const char* text;
    const char* until;
    int status;
    const char* reason;
  } refused[] = {
      {"", "", 422, "field-error"},
      {"on it", "tomorrow", 422, "must be a date and time such as 2026-01-05 18:00, or empty"},
      {"on it", "2026-01-05 08:59", 422,
       "must be in the future, or empty for as long as the failure lasts"},
  };
  for (const auto& c : refused) {
    const http::Response r =
        browser.Post("/port/1/ack", {{"Ack_Text", c.text}, {"Ack_Until", c.until}});
    EXPECT_EQ(r.status, c.status) << c.text << c.until;
    EXPECT_NE(r.body.find(c.reason), std::string::npos) << c.text << c.until << r.body;
  }
  EXPECT_EQ(Count("tblPortAck"), 0);
  // Port 2 exists but is up, which conflicts with the request (409); port 9 is in no table (404).
  EXPECT_EQ(browser.Post("/port/2/ack", {{"Ack_Text", "x"}, {"Ack_Until", ""}}).status, 409);
  EXPECT_EQ(browser.Post("/port/9/ack", {{"Ack_Text", "x"}, {"Ack_Until", ""}}).status, 404);

  // The T between date and time is how a browser's datetime-local field writes its value. The
  // refused 08:59 above used a space and was still understood as a time, so both spellings are
  // read.
  http::Response r = browser.Post("/port/1/ack",
                                  {{"Ack_Text", "replacing the switch"}, {"Ack_Until", "2026-01-05T18:00"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(Location(r), "/device/1");
  EXPECT_EQ(db().QueryText("SELECT Ack_Text FROM tblPortAck WHERE Port_ID = 1"),
            "replacing the switch");
  // The dates are compared inside the query, so the way an engine prints a date plays no part. The
  // T form has become 18:00:00, and Ack_Date is the time of the manual clock.
  EXPECT_EQ(db().QueryInt("SELECT COUNT(*) FROM tblPortAck WHERE Ack_Until = '2026-01-05 18:00:00'"
                          " AND Ack_Date = '2026-01-05 09:00:00'"),
            1);
  const std::string page = browser.Get("/device/1").body;
  // While the acknowledgement stands, the page offers to take it back in place of the link to make
  // one.
  EXPECT_NE(page.find("action=\"/port/1/unack\""), std::string::npos);
  EXPECT_EQ(page.find("href=\"/port/1/ack\""), std::string::npos);
  EXPECT_EQ(browser.Post("/port/1/unack", {}).status, 303);
  EXPECT_EQ(Count("tblPortAck"), 0);
}

// Maintenance windows through their forms: each bad value refused beside its field, a
// good window listed with its next starts in its own zone and in wcweb's, edited, deleted.
TEST_P(SiteTest, MaintenanceWindowsAreAddedEditedAndDeletedThroughTheirForms) {
  // Makes wcweb's own zone UTC for this test, so the second time of each pair below is the same on
  // any machine.
  const wctest::ScopedTimeZone tz("UTC0");
  // A Friday, nine days before Berlin's change to summer time, so that the next three Sundays fall
  // before, on and after the change.
  clock_.SetLocal(platform::DateTime::FromParts(2026, 3, 20, 12, 0, 0));
  auto site = MakeSite();
  SiteClient browser(*site);
  using Form = std::vector<std::pair<std::string, std::string>>;
  // Returns a complete valid form with one field replaced. A refusal can then come only from that
  // field. A name that is not in the list changes nothing, so it must be spelled as in the list.
  const auto form = [](const std::string& field, const std::string& value) {
    // The start is itself a Sunday and fits the weekly rule. It lies before the clock's date, so
    // the list has to work out coming starts from the rule and cannot just repeat this value.
    Form f = {{"Maint_Label", "Patch"},     {"Group_ID", ""},          {"Device_ID", ""},
              {"Port_ID", ""},              {"Maint_Start", "2026-03-01 02:00"},
              {"Maint_Minutes", "120"},     {"Maint_Repeat", "weekly:Sun"},
              {"Maint_TZ", "Europe/Berlin"}, {"Maint_Mode", "0"}};
    for (auto& [k, v] : f) {
      if (k == field) v = value;
    }
    return f;
  };
  // Some reasons are the message itself, others a marker that carries the field's name, which ties
  // the error to its field whatever the wording. 525601 minutes is one more than 365 days have
  // (365 * 1440 = 525600).
  const struct {
    const char* field;
    const char* value;
    const char* reason;
  } refused[] = {
      {"Maint_TZ", "Mars/Olympus", "Maint_TZ (Mars/Olympus) is not a known time zone"},
      {"Maint_Repeat", "fortnightly", "Maint_Repeat (fortnightly) is not empty, daily"},
      {"Maint_Minutes", "0", "m-Maint_Minutes-e"},
      {"Maint_Minutes", "525601", "m-Maint_Minutes-e"},
      {"Device_ID", "3", "more than one of Group_ID, Device_ID and Port_ID is set"},
      {"Maint_Start", "soon", "Maint_Start (soon) is not a date and time"},
      {"Maint_Label", "", "m-Maint_Label-e"},
  };
  for (const auto& c : refused) {
    Form f = form(c.field, c.value);
    // Index 1 is Group_ID, so this line depends on the order of the list in the lambda. With
    // device 3 already set, the form names two scopes at once.
    if (std::string(c.field) == "Device_ID") f[1].second = "1";  // two scopes
    const http::Response r = browser.Post("/maintenance", f);
    EXPECT_EQ(r.status, 422) << c.field << "=" << c.value;
    EXPECT_NE(r.body.find(c.reason), std::string::npos) << c.field << "=" << c.value;
  }
  EXPECT_EQ(Count("tblMaintenance"), 0);

  http::Response r = browser.Post("/maintenance", form("Group_ID", "1"));
  EXPECT_EQ(r.status, 303);
  // Five columns joined into one text, so a value stored in the wrong column fails as surely as a
  // wrong value.
  EXPECT_EQ(db().QueryText("SELECT Maint_Label || '|' || Group_ID || '|' || Maint_Minutes || "
                           "'|' || Maint_Repeat || '|' || Maint_TZ FROM tblMaintenance"),
            "Patch|1|120|weekly:Sun|Europe/Berlin");
  // Each pair expected below is the start in the window's zone, then in wcweb's. On 29 March,
  // 02:00 does not exist in Berlin, as the clocks go from 02:00 to 03:00; the window starts at
  // 03:00 summer time, which is 01:00 UTC.
  const std::string list = browser.Get("/maintenance").body;
  // 02:00 Berlin: 01:00 UTC in winter, 00:00 UTC after the change.
  for (const char* next : {"2026-03-22 02:00:00 / 2026-03-22 01:00:00",
                           "2026-03-29 03:00:00 / 2026-03-29 01:00:00",
                           "2026-04-05 02:00:00 / 2026-04-05 00:00:00"}) {
    EXPECT_NE(list.find(next), std::string::npos) << next << list;
  }
  // In the viewer's zone when they name one.
  const std::string tokyo = browser.Get("/maintenance?tz=Asia/Tokyo").body;
  // Only the second time follows the viewer: 01:00 UTC is 10:00 in Tokyo (UTC+9), while the first
  // stays in Berlin time.
  EXPECT_NE(tokyo.find("2026-03-22 02:00:00 / 2026-03-22 10:00:00"), std::string::npos) << tokyo;
  EXPECT_NE(browser.Get("/maintenance?tz=Nowhere/Land").body.find("not a known time zone"),
            std::string::npos);
  // The number was given by the insert, so it is read back and not assumed. It is kept as text, to
  // be put into the paths below.
  const std::string id = db().QueryText("SELECT Maint_ID FROM tblMaintenance");
  EXPECT_EQ(browser.Get("/maintenance/" + id).status, 200);
  // An edit sends the whole form, not just the changed field; Group_ID is empty this time, and the
  // form is still accepted.
  EXPECT_EQ(browser.Post("/maintenance/" + id, form("Maint_Minutes", "30")).status, 303);
  EXPECT_EQ(db().QueryInt("SELECT Maint_Minutes FROM tblMaintenance"), 30);
  // An edit is checked like a new window: the unknown zone that the table above refused for an
  // addition is refused here too.
  EXPECT_EQ(browser.Post("/maintenance/" + id, form("Maint_TZ", "Nowhere/Land")).status, 422);
  EXPECT_EQ(browser.Get("/maintenance/" + id + "/delete").status, 200);
  EXPECT_EQ(browser.Post("/maintenance/" + id + "/delete", {}).status, 303);
  EXPECT_EQ(Count("tblMaintenance"), 0);
  // The number of a deleted window leads to a 404, not to an empty form.
  EXPECT_EQ(browser.Get("/maintenance/" + id).status, 404);
}

// Planned work leaves the availability figures' denominator, and they say so: port 80 was
// down for an hour, half of it inside a two-hour window.
TEST_P(SiteTest, AvailabilityCountsMaintenanceApart) {
  const wctest::ScopedTimeZone tz("UTC0");
  clock_.SetLocal(platform::DateTime::FromParts(2026, 3, 20, 12, 0, 0));
  // Both devices have the same hour of failure, 08:30 to 09:30, but the window from 09:00 to 11:00
  // belongs to device 1 alone. Device 2 is the measure: what differs between the two pages comes
  // from the window.
  storetest::Seed(
      db(),
      "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Lab');"
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (1, 1, 'h'), (2, 1, 'g');"
      "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES "
      "(1, 1, 'TCP', 80), (2, 2, 'TCP', 80);"
      "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, Port_Icon_Flag, "
      "Port_Status) VALUES (1, 1, 0, 5, 9, 'Connected'), (2, 2, 0, 5, 9, 'Connected');"
      "INSERT INTO tblEventLog (Event_Date, Event_Type, Event, Group_ID, Device_ID, Port_ID) "
      "VALUES ('2026-03-20 08:30:00', 'Failure', 'x', 1, 1, 1), "
      "('2026-03-20 09:30:00', 'Recovered', 'x', 1, 1, 1), "
      "('2026-03-20 08:30:00', 'Failure', 'x', 1, 2, 2), "
      "('2026-03-20 09:30:00', 'Recovered', 'x', 1, 2, 2);"
      "INSERT INTO tblMaintenance (Maint_ID, Maint_Label, Device_ID, Maint_Start, Maint_Minutes) "
      "VALUES (1, 'Patch', 1, '2026-03-20 09:00:00', 120)");
  auto site = MakeSite();
  SiteClient browser(*site);
  // With the window taken out, 30 minutes down are set against 1320 minutes: 97.73 %. Were only
  // the downtime reduced and the full 1440 minutes kept, the figure would be 97.92 %, so the
  // digits looked for tell the two apart.
  const std::string held = browser.Get("/device/1").body;
  // 30 min down in 22 h outside the window: 97.73 %.
  EXPECT_NE(held.find("97.7"), std::string::npos) << held;
  EXPECT_NE(held.find("outside 2 h of maintenance"), std::string::npos) << held;
  const std::string plain = browser.Get("/device/2").body;
  EXPECT_EQ(plain.find("of maintenance"), std::string::npos);
  EXPECT_NE(plain.find("95.8"), std::string::npos) << "an hour down in 24: 95.83 %";
}

// Logins, on an SQLite file (the users file lies beside it).
class LoginTest : public ::testing::Test {
 protected:
  // Runs before each test's own MakeSite, which needs the file in place. The file gets a name and
  // password that the tests then type in.
  void SetUp() override {
    users_ = db_.dir() + "/users";
    auth::AddUser(users_, "alice", "correct horse");
  }
  // Sets the database but leaves users_path to the test: without it the site would have no logins,
  // and the redirects tested here would not come.
  std::unique_ptr<Site> MakeSite(SiteOptions o) {
    o.db_path = db_.path();
    return std::make_unique<Site>(o, clock_);
  }
  int64_t Count(const std::string& table) { return db_.QueryInt("SELECT count(*) FROM " + table); }

  wctest::TempDatabase db_;
  platform::ManualClock clock_;
  std::string users_;
};

// Follows one browser through three states: not logged in, logged in, and logged out again. The
// same GET and POST are repeated between them, so the change in the answer comes from the login
// alone.
TEST_F(LoginTest, EveryPageButLoginAndHealthNeedsALogin) {
  SiteOptions o;
  o.users_path = users_;
  auto site = MakeSite(o);
  SiteClient browser(*site);
  http::Response r = browser.Get("/device/3?hours=24");
  EXPECT_EQ(r.status, 303);
  // The page asked for travels inside the query of /login, so its own characters are escaped: %2F
  // is a slash, %3F the question mark, %3D the equals sign. Unescaped, they could be taken for
  // parts of the login address.
  EXPECT_EQ(Location(r), "/login?next=%2Fdevice%2F3%3Fhours%3D24");
  EXPECT_EQ(browser.Get("/config").status, 303);
  EXPECT_EQ(browser.Get("/login").status, 200);
  EXPECT_EQ(browser.Get("/healthz").status, 200);
  // A POST is refused outright and not sent to /login, as a redirect would lose the form's fields.
  EXPECT_EQ(browser.Post("/config/group", {{"Group_Label", "x"}}).status, 403);
  EXPECT_EQ(Count("tblGroup"), 0);

  r = browser.Post("/login",
                   {{"name", "alice"}, {"password", "correct horse"}, {"next", "/config"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(Location(r), "/config");
  EXPECT_EQ(browser.Get("/config").status, 200);
  EXPECT_EQ(browser.Post("/config/group", {{"Group_Label", "x"}}).status, 303);
  EXPECT_EQ(Count("tblGroup"), 1);

  EXPECT_EQ(browser.Post("/logout", {}).status, 303);
  // The 303 is the way to /login again, as before the login; with a live session this page
  // answered 200.
  EXPECT_EQ(browser.Get("/config").status, 303);
}

TEST_F(LoginTest, ALoginStartsAFreshSessionAndNeverLeavesForAnotherHost) {
  SiteOptions o;
  o.users_path = users_;
  auto site = MakeSite(o);
  SiteClient browser(*site);
  browser.Get("/login");
  // A copy, taken before the first login, because the client's cookie changes from then on. Each
  // login in the loop is compared with this one id.
  const std::string before = browser.cookie();
  // The first two begin with a slash like a local path, yet browsers read them as another host:
  // two slashes start a host name, and a backslash counts as a slash. The third is a full address,
  // and the last has no leading slash. Each must end at "/".
  for (const char* next : {"//evil.example/", "/\\evil.example", "https://evil.example/", "x"}) {
    browser.Get("/login");
    const http::Response r =
        browser.Post("/login", {{"name", "alice"}, {"password", "correct horse"}, {"next", next}});
    EXPECT_EQ(Location(r), "/") << next;
    EXPECT_NE(browser.cookie(), before) << "a session id is never carried over a login";
    // Ends the login, so that the next turn starts again as a visitor who is not logged in.
    browser.Post("/logout", {});
  }
}

// The waits traced: the first wrong guess holds the client back for 1000 ms, the second for 2000
// ms. The manual clock makes the edges exact to the millisecond, without any real waiting.
TEST_F(LoginTest, FailedLoginsAreSlowedDown) {
  SiteOptions o;
  o.users_path = users_;
  auto site = MakeSite(o);
  SiteClient browser(*site);
  browser.Get("/login");
  http::Response r = browser.Post("/login", {{"name", "alice"}, {"password", "wrong"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("Wrong name or password."), std::string::npos);
  // Even the right password is not checked until the wait is over.
  r = browser.Post("/login", {{"name", "alice"}, {"password", "correct horse"}});
  EXPECT_EQ(r.status, 429);
  // Exactly the first wait. The attempt refused with 429 in between did not lengthen it, or the
  // next login would be held back too.
  clock_.Advance(1000);
  r = browser.Post("/login", {{"name", "nobody"}, {"password", "x"}});
  EXPECT_EQ(r.status, 403) << "an unknown name reads like a wrong password";
  // One millisecond short of the second wait. That wait was earned with the name "nobody" and
  // still stops alice, so it holds for the client and not just for the name guessed.
  clock_.Advance(1999);
  EXPECT_EQ(browser.Post("/login", {{"name", "alice"}, {"password", "correct horse"}}).status, 429);
  clock_.Advance(1);
  EXPECT_EQ(browser.Post("/login", {{"name", "alice"}, {"password", "correct horse"}}).status, 303);
}

// No users file here, so the visitor is not logged in and there is no logout form to leave out:
// the pages must hold no posting form whatever.
TEST_P(SiteTest, ReadOnlyHidesAndRefusesEveryChange) {
  storetest::Seed(db(),
                  "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'g');"
                  "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (1, 1, 'h')");
  SiteOptions o;
  o.read_only = true;
  auto site = MakeSite(o);
  SiteClient browser(*site);
  for (const char* page : {"/config", "/device/1", "/queue", "/config/device/1"}) {
    const http::Response r = browser.Get(page);
    EXPECT_EQ(r.status, 200) << page;
    EXPECT_EQ(r.body.find("method=\"post\""), std::string::npos) << page;
  }
  EXPECT_EQ(browser.Post("/config/group", {{"Group_Label", "x"}}).status, 403);
  EXPECT_EQ(browser.Post("/device/1", {{"Device_Icon", "12"}}).status, 403);
  EXPECT_EQ(Count("tblGroup"), 1);
  // The seed does not set Device_Icon, so 2 is the column's default. The refused POST would have
  // made it 12.
  EXPECT_EQ(db().QueryInt("SELECT Device_Icon FROM tblDevices"), 2);
}

TEST_P(SiteTest, ADatabaseThatCannotBeUsedIsA503WithTheReason) {
  // A file that is not there, or a database the server does not have, named as the layer
  // names it: a password in the URI is masked.
  std::string source = "/nonexistent/missing.db", named = source;
  if (pg()) {
    // The cast holds only in this branch: db() is a PostgreSQL database just when pg() says so.
    const auto& pgdb = static_cast<const wctest::TempPgDatabase&>(db());
    source = pgdb.server().Uri("wct_missing", "wcsecret", "Sekret-42%2FPass");
    named = platform::ShownDataSource(source);
    // Makes sure that the expected text is itself masked. Otherwise the checks for `named` below
    // would demand the password in the page.
    ASSERT_EQ(named.find("Sekret-42"), std::string::npos);
  }
  SiteOptions o;
  o.db_path = source;
  // Making the site must not throw, although its database cannot be opened: the error belongs to
  // the requests, each of which answers with it.
  auto site = MakeSite(o);
  SiteClient browser(*site);
  const http::Response page = browser.Get("/");
  EXPECT_EQ(page.status, 503);
  EXPECT_NE(page.body.find(named), std::string::npos) << page.body;
  const http::Response health = browser.Get("/healthz");
  EXPECT_EQ(health.status, 503);
  // The health answer must begin with the reason, since programs and people read its first line;
  // rfind with position 0 tests for the prefix.
  EXPECT_EQ(health.body.rfind("database: open " + named, 0), 0u) << health.body;
  for (const http::Response* r : {&page, &health}) {
    EXPECT_EQ(r->body.find("Sekret-42"), std::string::npos) << r->body;
  }

  auto good = MakeSite();
  SiteClient b2(*good);
  EXPECT_EQ(b2.Get("/healthz").body, "ok\n");
  // The connection still works after this, so the 503 that follows shows that the health check
  // looks at the tables as well.
  db().Exec("DROP TABLE tblMailQueue");
  EXPECT_EQ(b2.Get("/healthz").status, 503) << "a table is missing";
}

TEST_P(SiteTest, ALockedDatabaseRefusesTheFormAndWritesNothing) {
  storetest::Seed(db(), "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'g')");
  auto site = MakeSite();
  SiteClient browser(*site);
  // Fetched while the database is still free, so that the client has its cookie and token before
  // the lock is taken.
  browser.Get("/config");
  // Another program holds what the form writes: the whole file (SQLite), or the group's row
  // as the monitor holds a row it updates (PostgreSQL).
  std::unique_ptr<wctest::SqliteShell> shell;
  // Declared outside the branch, as the connection and the open record must live until after the
  // POST. Closing them earlier would free the row and let the form through.
  platform::Connection holder;
  platform::Recordset held;
  if (pg()) {
    holder.Open(db().ConnectionString());
    // PostgreSQL keeps a row lock until the transaction ends. Without one, the lock would be gone
    // as soon as the statement was done.
    holder.BeginTrans();
    held.Open("SELECT * FROM tblGroup WHERE Group_ID = 1", holder, platform::CursorType::kStatic,
              platform::LockType::kPessimistic);
  } else {
    if (!wctest::SqliteShell::Available()) GTEST_SKIP() << "the sqlite3 program is not installed";
    shell = std::make_unique<wctest::SqliteShell>(db().DataSource());
    // The lock is held by the sqlite3 program, a connection apart from the site's, and stays until
    // the COMMIT below.
    shell->Run("BEGIN EXCLUSIVE;");
  }
  // Waits out the busy time-out, then gives up with the reason.
  const http::Response r = browser.Post("/config/group/1", {{"Group_Label", "renamed"}});
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("lock"), std::string::npos) << r.body;
  if (pg()) {
    held.Close();
    holder.CommitTrans();
  } else {
    shell->Run("COMMIT;");
  }
  // Read after the lock is released, so the query cannot be held up itself. The old label shows
  // that the refused form was not carried out late, once the row came free.
  EXPECT_EQ(db().QueryText("SELECT Group_Label FROM tblGroup"), "g");
  // The same form now goes through, so it was the lock that stopped it, and the site recovers
  // without being made anew.
  EXPECT_EQ(browser.Post("/config/group/1", {{"Group_Label", "renamed"}}).status, 303);
  EXPECT_EQ(db().QueryText("SELECT Group_Label FROM tblGroup"), "renamed");
}

// The database is empty, so the three device paths end in a 404 whether the number is unknown, no
// number, or written with leading zeros.
TEST_P(SiteTest, UnknownPagesAndMethods) {
  auto site = MakeSite();
  SiteClient browser(*site);
  EXPECT_EQ(browser.Get("/nothing").status, 404);
  EXPECT_EQ(browser.Get("/device/999").status, 404);
  EXPECT_EQ(browser.Get("/device/abc").status, 404);
  EXPECT_EQ(browser.Get("/device/0012").status, 404);
  // The path exists but has no POST route, which is a 405 and not a 404. The Allow header names
  // HEAD along with GET.
  const http::Response r = browser.Post("/events", {});
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(*r.FindHeader("Allow"), "GET, HEAD");
  EXPECT_EQ(browser.Get("/static/style.css").status, 200);
  EXPECT_EQ(browser.Get("/static/none.css").status, 404);
}

}  // namespace
}  // namespace web::site
