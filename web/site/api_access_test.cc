// Who may read /metrics and the JSON API: basic authentication against the users file, the
// metrics token, a logged-in browser, and nothing at all without logins.
#include <gtest/gtest.h>

#include "tests/support/test_db.h"
#include "tests/support/test_files.h"
#include "web/auth/users.h"
#include "web/site/site.h"
#include "web/site/site_test_util.h"

namespace web::site {
namespace {

// The Authorization constants below carry this password in base64, so a change here needs
// kAliceRight encoded again.
constexpr char kPassword[] = "correct horse";
// The near-miss cases of the first test spell this value out with one character less and one more,
// and its log check searches for the first part of it. Change them together.
constexpr char kToken[] = "scrape-token-7f3a9c";
// base64 of "alice:correct horse" and "alice:wrong"
constexpr char kAliceRight[] = "Basic YWxpY2U6Y29ycmVjdCBob3JzZQ==";
// The password encoded here is the word "wrong" itself, which is what the throttle test searches
// for in the log.
constexpr char kAliceWrong[] = "Basic YWxpY2U6d3Jvbmc=";

class ApiAccessTest : public ::testing::Test {
 protected:
  // The users file is written for each test, even those that build a site without logins. Members
  // are initialised before this body runs, so users_ already holds its path.
  ApiAccessTest() { auth::AddUser(users_, "alice", kPassword); }

  // Without `logins` the users file still exists on disk; only its path is left out of the
  // options. Sites made in one test share the database and the clock.
  std::unique_ptr<Site> MakeSite(bool logins, bool token) {
    SiteOptions o;
    o.db_path = db_.path();
    if (logins) o.users_path = users_;
    if (token) o.metrics_token = kToken;
    return std::make_unique<Site>(o, clock_);
  }

  // Hands a request straight to the site's handler, with no socket between. Only the headers asked
  // for are added, so an empty argument means an absent header, not an empty one.
  http::Response Get(Site& site, const std::string& path, const std::string& authorization = "",
                     const std::string& cookie = "") {
    http::Request r;
    r.method = "GET";
    r.path = path;
    // Splits the path as the handler expects it, starting at 1 to skip the leading slash.
    // "/api/v1/export" gives "api" (from 1), "v1" (from 5) and "export" (from 8). For the last
    // part `slash` is npos, the count stays huge and substr stops at the end of the string.
    for (size_t at = 1; at < path.size();) {
      const size_t slash = path.find('/', at);
      r.segments.push_back(path.substr(at, slash - at));
      at = slash == std::string::npos ? path.size() : slash + 1;
    }
    if (!authorization.empty()) r.headers.push_back({"Authorization", authorization});
    if (!cookie.empty())
      r.headers.push_back({"Cookie", std::string(kSessionCookie) + "=" + cookie});
    // The same address for every request made here, so a wait earned by one request also meets the
    // next one. The log checks expect this address too.
    r.remote_address = "127.0.0.1";
    return site.Handle(r);
  }

  // Keeps only the scheme, the word before the first blank, of each challenge, in header order. A
  // value without a blank is kept whole, as find then returns npos.
  static std::vector<std::string> Challenges(const http::Response& r) {
    std::vector<std::string> out;
    for (const http::Header& h : r.headers) {
      if (h.name == "WWW-Authenticate") out.push_back(h.value.substr(0, h.value.find(' ')));
    }
    return out;
  }

  // Must stay declared before users_, whose initialiser asks it for the directory.
  wctest::TempDatabase db_;
  std::string users_ = db_.dir() + "/users";
  // Waits pass by Advance, not by sleeping. The sites are locals of the tests, so they are gone
  // before this clock is.
  platform::ManualClock clock_;
};

TEST_F(ApiAccessTest, WithLoginsEachRouteTakesItsCredentials) {
  auto site = MakeSite(/*logins=*/true, /*token=*/true);
  const struct {
    const char* path;
    std::string authorization;
    int status;
  } cases[] = {
      {"/metrics", "", 401},
      {"/metrics", kAliceRight, 200},
      {"/metrics", std::string("Bearer ") + kToken, 200},
      {"/metrics", "Bearer scrape-token-7f3a9", 401},    // one character short
      {"/metrics", "Bearer scrape-token-7f3a9cc", 401},  // one too many
      {"/metrics", "Digest username=\"alice\"", 401},
      {"/api/status", "", 401},
      {"/api/status", kAliceRight, 200},
      {"/api/status", std::string("Bearer ") + kToken, 401},  // the token is for /metrics only
      {"/api/events", kAliceRight, 200},
      {"/api/events", "", 401},
      {"/api/v1/export", kAliceRight, 200},
      {"/api/v1/export", "", 401},
      {"/api/v1/export", std::string("Bearer ") + kToken, 401},
  };
  // Capture starts after the site is made, so only what the requests log is examined. GoogleTest
  // allows one capture of stderr at a time; GetCapturedStderr below ends it.
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    const http::Response r = Get(*site, c.path, c.authorization);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.authorization << ": " << r.body;
    EXPECT_EQ(r.FindHeader("Set-Cookie"), nullptr) << "programs get no session";
    // A refusal must name the schemes that would work on that path: /metrics offers Basic and then
    // Bearer, the API routes Basic alone. The vectors are compared in order, so the order of the
    // headers counts as well.
    if (r.status == 401) {
      const std::vector<std::string> expected = std::string(c.path) == "/metrics"
                                                    ? std::vector<std::string>{"Basic", "Bearer"}
                                                    : std::vector<std::string>{"Basic"};
      EXPECT_EQ(Challenges(r), expected) << c.path;
    }
    // Each wrong token slows the address down; let the wait pass before the next case.
    clock_.Advance(auth::LoginThrottle::kMaxWaitMs);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("wrong metrics token from 127.0.0.1"), std::string::npos) << log;
  // The common start of the right token and both near misses, so this catches a logged wrong token
  // as well as the real one.
  EXPECT_EQ(log.find("scrape-token"), std::string::npos) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
}

TEST_F(ApiAccessTest, AWrongPasswordSlowsTheNextAttemptAsTheLoginFormDoes) {
  auto site = MakeSite(/*logins=*/true, /*token=*/false);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Get(*site, "/metrics", kAliceWrong).status, 401);
  // The password is right this time, yet the answer is 429 and not 200: the wait from the failure
  // before is looked at before the password.
  const http::Response held = Get(*site, "/metrics", kAliceRight);
  EXPECT_EQ(held.status, 429) << "refused unchecked while the wait lasts";
  ASSERT_NE(held.FindHeader("Retry-After"), nullptr);
  // Retry-After counts in seconds, so "1" matches the 1000 ms the clock is moved by next. Exactly
  // that much must be enough.
  EXPECT_EQ(*held.FindHeader("Retry-After"), "1");
  clock_.Advance(1000);
  EXPECT_EQ(Get(*site, "/metrics", kAliceRight).status, 200);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("failed basic authentication for \"alice\" from 127.0.0.1"), std::string::npos)
      << log;
  // "wrong" is the password that was sent, so the log message for this failure cannot use that
  // word either.
  EXPECT_EQ(log.find("wrong"), std::string::npos) << "no password in the log: " << log;
}

TEST_F(ApiAccessTest, ALoggedInBrowserReadsTheApiToo) {
  auto site = MakeSite(/*logins=*/true, /*token=*/false);
  sitetest::SiteClient browser(*site);
  browser.Get("/login");
  // An assertion, since the requests below need the session cookie that a successful login leaves
  // in the client.
  ASSERT_EQ(browser.Post("/login", {{"name", "alice"}, {"password", kPassword}}).status, 303);
  EXPECT_EQ(Get(*site, "/api/status", "", browser.cookie()).status, 200);
  EXPECT_EQ(Get(*site, "/metrics", "", browser.cookie()).status, 200);
  // A cookie the site did not issue counts as no login, and the answer is a 401, not an error or a
  // redirect.
  EXPECT_EQ(Get(*site, "/api/status", "", "not-a-session").status, 401);
}

TEST_F(ApiAccessTest, WithoutLoginsOnlyTheTokenIsAskedFor) {
  auto open = MakeSite(/*logins=*/false, /*token=*/false);
  EXPECT_EQ(Get(*open, "/metrics").status, 200);
  EXPECT_EQ(Get(*open, "/api/status").status, 200);
  EXPECT_EQ(Get(*open, "/metrics", kAliceWrong).status, 200) << "nothing is checked";

  // A second site on the same database. The clock stands still through these requests, so neither
  // the bare one nor the Basic one may start a wait that would hold up the right token.
  auto token = MakeSite(/*logins=*/false, /*token=*/true);
  const http::Response refused = Get(*token, "/metrics");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Challenges(refused), std::vector<std::string>{"Bearer"});
  EXPECT_EQ(Get(*token, "/metrics", kAliceRight).status, 401) << "no users to check against";
  EXPECT_EQ(Get(*token, "/metrics", std::string("Bearer ") + kToken).status, 200);
  // The metrics token guards /metrics alone; without logins the API stays open beside it.
  EXPECT_EQ(Get(*token, "/api/status").status, 200);
}

TEST_F(ApiAccessTest, TheTokenFileMustBeTheOwnersAlone) {
  const struct {
    const char* name;
    std::string text;
    mode_t mode;
    const char* token;  // nullptr: refused
    const char* error;
  } cases[] = {
      {"plain", "s3cr3t-t0ken\n", 0600, "s3cr3t-t0ken", ""},
      {"blanks and CRLF", "  s3cr3t-t0ken \r\nsecond line\n", 0400, "s3cr3t-t0ken", ""},
      {"no line break", "s3cr3t-t0ken", 0600, "s3cr3t-t0ken", ""},
      {"readable by the group", "s3cr3t-t0ken\n", 0640, nullptr,
       "can be read by others than its owner (mode 0640)"},
      {"readable by everyone", "s3cr3t-t0ken\n", 0644, nullptr,
       "can be read by others than its owner (mode 0644)"},
      {"empty", "", 0600, nullptr, "holds no token on its first line"},
      {"blank first line", "\ns3cr3t-t0ken\n", 0600, nullptr, "holds no token on its first line"},
      {"two words", "s3cr3t t0ken\n", 0600, nullptr, "one word of visible ASCII"},
  };
  // Each case gets a file named after it, so the path in an error also tells which case it came
  // from.
  for (const auto& c : cases) {
    const std::string path = wctest::WriteFileWithMode(db_.dir() + "/" + c.name, c.text, c.mode);
    std::string error;
    const std::optional<std::string> token = LoadMetricsToken(path, &error);
    if (c.token != nullptr) {
      ASSERT_TRUE(token) << c.name << ": " << error;
      EXPECT_EQ(*token, c.token) << c.name;
    } else {
      EXPECT_FALSE(token) << c.name;
      EXPECT_NE(error.find("metrics token file " + path), std::string::npos) << error;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
      // The refused files that hold text all contain "s3cr3t", so an error that quotes the file,
      // even the first of two words, fails here.
      EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << "no token in the error: " << error;
    }
  }
  std::string error;
  EXPECT_FALSE(LoadMetricsToken(db_.dir() + "/missing", &error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

// The configuration's export and import for programs: the file as YAML, a dry run that
// writes nothing, the import, a refused file, and nothing at all when read-only.
TEST_F(ApiAccessTest, TheConfigurationIsExportedAndImportedWithCredentials) {
  auto site = MakeSite(/*logins=*/true, /*token=*/false);
  // Takes the site as an argument so that the read-only site at the end can be posted to in the
  // same way. The segments are set by hand because only Get splits a path.
  auto post = [&](Site& on, std::vector<std::pair<std::string, std::string>> fields,
                  const std::string& authorization) {
    http::Request r;
    r.method = "POST";
    r.path = "/api/v1/import";
    r.segments = {"api", "v1", "import"};
    for (auto& [name, value] : fields) r.form.Add(name, value);
    if (!authorization.empty()) r.headers.push_back({"Authorization", authorization});
    r.remote_address = "127.0.0.1";
    return on.Handle(r);
  };
  const std::string yaml = "groups:\n  - label: Core\n    devices:\n      - name: gw1\n";
  EXPECT_EQ(post(*site, {{"yaml", yaml}}, "").status, 401);
  {
    // A logged-in browser's cookie alone is not taken for an import.
    sitetest::SiteClient browser(*site);
    browser.Get("/login");
    browser.Post("/login", {{"name", "alice"}, {"password", kPassword}});
    http::Request r;
    r.method = "POST";
    r.path = "/api/v1/import";
    r.segments = {"api", "v1", "import"};
    r.form.Add("yaml", yaml);
    r.headers.push_back({"Cookie", std::string(kSessionCookie) + "=" + browser.cookie()});
    r.remote_address = "127.0.0.1";
    // The same cookie reads the export, which proves the session is good; the 401 that follows is
    // therefore about the import and not about a failed login.
    EXPECT_EQ(Get(*site, "/api/v1/export", "", browser.cookie()).status, 200);
    EXPECT_EQ(site->Handle(r).status, 401);
  }
  http::Response dry = post(*site, {{"yaml", yaml}, {"dry_run", "1"}}, kAliceRight);
  EXPECT_EQ(dry.status, 200);
  EXPECT_EQ(dry.body, "+ group \"Core\"\n+ device Core/gw1\nDry run: nothing was changed.\n");
  // The dry run has just listed gw1 as an addition, so the empty table shows that the listing was
  // not carried out.
  EXPECT_EQ(db_.QueryInt("SELECT count(*) FROM tblDevices"), 0);
  http::Response bad = post(*site, {{"yaml", "groups:\n  - label: Core\n    colour: red\n"}},
                            kAliceRight);
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.body.rfind("line 3, column 5: unknown key \"colour\"", 0), 0u) << bad.body;
  // A form without the yaml field is a malformed request, 400, while a file that was read and
  // refused is 422.
  EXPECT_EQ(post(*site, {}, kAliceRight).status, 400);
  EXPECT_EQ(post(*site, {{"yaml", yaml}}, kAliceRight).status, 200);
  EXPECT_EQ(db_.QueryInt("SELECT count(*) FROM tblDevices"), 1);

  const http::Response exported = Get(*site, "/api/v1/export", kAliceRight);
  EXPECT_EQ(exported.status, 200);
  EXPECT_EQ(exported.content_type, "application/yaml; charset=utf-8");
  // Only the beginning is compared, so the export may write more about the device after its name.
  EXPECT_EQ(exported.body.rfind("groups:\n  - label: Core\n    devices:\n      - name: gw1\n", 0),
            0u)
      << exported.body;

  // MakeSite has no switch for read-only, so the options are filled in here. The database is the
  // one just imported into, which gives the refused import a device to lose.
  SiteOptions o;
  o.db_path = db_.path();
  o.users_path = users_;
  o.read_only = true;
  Site read_only(o, clock_);
  EXPECT_EQ(Get(read_only, "/api/v1/export", kAliceRight).status, 200);
  EXPECT_EQ(post(read_only, {{"yaml", "{}"}, {"prune", "1"}}, kAliceRight).status, 403);
  EXPECT_EQ(db_.QueryInt("SELECT count(*) FROM tblDevices"), 1);
}

}  // namespace
}  // namespace web::site
