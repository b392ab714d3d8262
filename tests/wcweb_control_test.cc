// The front end's control page against a real wchost: each action reaches the control
// through the control socket and its own answer comes back to the page.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>

#include "host/mail_binding.h"
#include "host/monitor_binding.h"
#include "mail/cpelorinwcsmtp.h"
#include "monitor/shell/cpelorinwc.h"
#include "tests/child_process.h"
#include "tests/support/pg_server.h"
#include "tests/support/test_db.h"
#include "tests/system_fixture.h"
#include "web/pages/control_page/control_page.h"
#include "web/site/site.h"
#include "web/site/site_test_util.h"

namespace {

using wctest::WaitFor;
using web::sitetest::Location;
using web::sitetest::SiteClient;

// Runs one wchost that serves both controls, and a Site in the test's own process that talks to it
// through files_.socket. Both use the same database, so a test can act through the page and then
// check the result by SQL on db_ or by asking the control directly with Wcctl.
class WcwebControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both controls get the same database that the site opens below, so rows a test writes with
    // db_.Exec are the ones the controls and the page work on.
    wctest::WriteFileText(files_.monitor_props, "DB_Filename=" + db_.path() + "\n");
    wctest::WriteFileText(files_.mail_props, "DB_Filename=" + db_.path() + "\n");
    host_ = std::make_unique<wctest::ChildProcess>(
        wctest::WchostCommand(
            files_, {"--monitor", files_.monitor_props, "--mail", files_.mail_props}, 60000),
        files_.out, files_.err);
    // The host must answer before a test uses the page. A fatal failure here skips the test body
    // but not TearDown, which still stops the started process; the host's error output is shown as
    // the reason.
    ASSERT_TRUE(wctest::WaitUntilServing(*host_, files_.socket, "monitor"))
        << wctest::ReadFileText(files_.err);
    web::site::SiteOptions o;
    o.db_path = db_.path();
    o.socket_path = files_.socket;
    site_ = std::make_unique<web::site::Site>(o, clock_);
    browser_ = std::make_unique<SiteClient>(*site_);
    browser_->Get("/control");
  }
  void TearDown() override {
    // The pointer is null when a test has stopped the host itself and reset it, so the host isn't
    // signalled twice. Otherwise a SIGTERM must end it with exit code 0 within the time limit.
    if (host_) {
      EXPECT_EQ(host_->SignalAndWait(SIGTERM, 60000), 0);
    }
  }
  // The message the page shows after an action's redirect; `kind` gets its kind.
  std::string After(const web::http::Response& r, std::string* kind = nullptr) {
    // The redirect is followed by hand: the post's own answer is checked first, then the page is
    // fetched for the message. These checks don't stop the test, so a wrong status still yields a
    // text for the caller's comparison.
    EXPECT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(Location(r), "/control");
    const std::string page = browser_->Get("/control").body;
    const std::string mark = "<div class=\"flash flash-";
    const size_t at = page.find(mark);
    // Without a message the result is empty and `kind` keeps whatever it held before.
    if (at == std::string::npos) return "";
    // The kind is the rest of the class name up to the closing quote: class="flash flash-notice"
    // gives "notice".
    if (kind != nullptr) {
      *kind = page.substr(at + mark.size(), page.find('"', at + mark.size()) - at - mark.size());
    }
    // Searching from the message's own position skips paragraphs that stand earlier on the page; 3
    // is the length of the tag.
    const size_t from = page.find("<p>", at) + 3;
    return page.substr(from, page.find("</p>", from) - from);
  }
  // The input of a property's row on `page`, from its id to the end of its tag.
  static std::string Input(const std::string& page, const std::string& id) {
    // The closing quote after the id keeps a longer id with the same start from matching. With no
    // such row the result is empty, and the callers' searches in it then fail.
    const size_t at = page.find("<input type=\"text\" id=\"" + id + "\"");
    if (at == std::string::npos) return "";
    return page.substr(at, page.find('>', at) - at);
  }

  // The declaration order matters: files_ is initialised from db_.dir(), and members are destroyed
  // in reverse, so the browser goes before the site, the site before its clock, and the host
  // before its files and database.
  wctest::TempDatabase db_;
  wctest::HostFiles files_{db_.dir()};
  std::unique_ptr<wctest::ChildProcess> host_;
  // The site's time moves only when a test advances it, which lets the waiting times below be
  // exact to the second.
  platform::ManualClock clock_;
  std::unique_ptr<web::site::Site> site_;
  std::unique_ptr<SiteClient> browser_;
};

TEST_F(WcwebControlTest, ActionsReachTheControlsAndShowTheirAnswers) {
  db_.Exec(
      "INSERT INTO tblEventLog (Event_Date, Event_Type, Event) VALUES "
      "('2026-01-05 09:00:00', 'Debug', 'a'), ('2026-01-05 09:00:00', 'Debug', 'b')");
  // Sends the fields of the page's form. A missing value leaves the field out entirely, which
  // differs from sending an empty one.
  const auto post = [&](const std::string& control, const std::string& member,
                        std::optional<std::string> value = std::nullopt, bool confirmed = false) {
    std::vector<std::pair<std::string, std::string>> f = {{"control", control}, {"member", member}};
    if (value) f.emplace_back("value", *value);
    if (confirmed) f.emplace_back("confirmed", "yes");
    return browser_->Post("/control", f);
  };

  // Monitoring is still off here, so the reset goes through. The same post is repeated after
  // monitoring is switched on and must then bring the control's objection.
  EXPECT_EQ(After(post("monitor", "ResetCounters", std::nullopt, true)),
            "monitor ResetCounters: Device counters have been reset in the database.");
  // A clear asks first and does nothing until confirmed.
  const web::http::Response ask = post("monitor", "ClearEventLog");
  // A 200 instead of the redirect marks the question. Its page carries the same confirmed field
  // that post() adds when its last argument is true.
  EXPECT_EQ(ask.status, 200);
  EXPECT_NE(ask.body.find("name=\"confirmed\" value=\"yes\""), std::string::npos);
  EXPECT_GE(db_.QueryInt("SELECT count(*) FROM tblEventLog WHERE Event IN ('a', 'b')"), 2);
  const std::string cleared = After(post("monitor", "ClearEventLog", std::nullopt, true));
  // Only the start of the text is compared, because the number of removed rows may include events
  // other than the two inserted above.
  EXPECT_EQ(cleared.rfind("monitor ClearEventLog: Removed ", 0), 0u) << cleared;
  EXPECT_EQ(db_.QueryInt("SELECT count(*) FROM tblEventLog WHERE Event IN ('a', 'b')"), 0);

  std::string kind;
  EXPECT_EQ(After(post("monitor", "Monitoring", "1"), &kind),
            "monitor Monitoring = 1: done · Monitoring is ON.")
      << "the control's own notice comes back with its answer";
  EXPECT_EQ(kind, "notice");
  // Wcctl asks the control over the socket without the page, so this proves the control's state
  // and not just the page's message.
  EXPECT_EQ(wctest::Wcctl(files_.socket, "monitor", "Monitoring").out, "1\n");
  EXPECT_EQ(After(post("monitor", "ResetCounters", std::nullopt, true)),
            "monitor ResetCounters: Monitoring must be off before the counters can be reset.");
  EXPECT_EQ(After(post("mail", "Min_Between_Checks", "7")), "mail Min_Between_Checks = 7: done");
  EXPECT_EQ(wctest::Wcctl(files_.socket, "mail", "Min_Between_Checks").out, "7\n");

  EXPECT_EQ(After(post("monitor", "Port_Parallel", "256")), "monitor Port_Parallel = 256: done");
  EXPECT_EQ(wctest::Wcctl(files_.socket, "monitor", "Port_Parallel").out, "256\n");

  // A text property goes as typed; the control stores its own form of it, or refuses it.
  EXPECT_EQ(After(post("monitor", "Monitor_Groups", "5, 1")),
            "monitor Monitor_Groups = 5, 1: done");
  // The message repeats the text as typed, "5, 1", while the control holds it sorted and without
  // the blank, "1,5".
  EXPECT_EQ(wctest::Wcctl(files_.socket, "monitor", "Monitor_Groups").out, "1,5\n");
  // Refused by the control, by the page for its range, by the page for its form: each time
  // the page again, the typed value in its field, the reason beside it and in the summary
  // at the top, and nothing changed.
  const struct Refusal {
    const char* member;
    const char* typed;
    const char* shown;  // the value attribute as the page writes it
    const char* reason;
  } refusals[] = {
      {"Monitor_Groups", "5;1", "5;1",
       "The control refused it and keeps its value: "
       "Monitor_Groups is not valid"},
      {"Monitor_Groups", "1\n2", "1\n2", "Must be one line of at most 1000 characters"},
      {"Failure_Count", "61", "61", "Must be a whole number from 1 to 60"},
      {"Ping_Parallel", "many", "many", "Must be a whole number from 1 to 1024"},
  };
  // A refusal is answered with the page itself under status 422 rather than a redirect, so After()
  // can't be used and the body is examined directly.
  for (const Refusal& c : refusals) {
    const web::http::Response r = post("monitor", c.member, c.typed);
    EXPECT_EQ(r.status, 422) << c.member << " " << c.typed;
    // Field ids are built from control and member, for example v-monitor-Failure_Count. The
    // summary's link must point to the same id, so that it leads to the field in question.
    const std::string id = std::string("v-monitor-") + c.member;
    const std::string input = Input(r.body, id);
    EXPECT_NE(input.find(std::string("value=\"") + c.shown + "\""), std::string::npos)
        << c.typed << ": " << input;
    EXPECT_NE(input.find("aria-invalid=\"true\""), std::string::npos) << c.typed;
    const size_t summary = r.body.find("id=\"page-refused\"");
    // Fatal, because the position found is where the search for the link starts.
    ASSERT_NE(summary, std::string::npos) << c.typed;
    EXPECT_LT(summary, r.body.find("<main")) << "the summary stands above the page";
    EXPECT_NE(r.body.find("<a href=\"#" + id + "\">", summary), std::string::npos) << c.typed;
    EXPECT_NE(r.body.find(c.reason), std::string::npos) << c.typed;
    EXPECT_EQ(r.body.find("Value refused"), std::string::npos);
  }
  // Monitor_Groups still has the value accepted before the loop, and Failure_Count, which only the
  // refused 61 tried to change, still reads 5.
  EXPECT_EQ(wctest::Wcctl(files_.socket, "monitor", "Monitor_Groups").out, "1,5\n");
  EXPECT_EQ(wctest::Wcctl(files_.socket, "monitor", "Failure_Count").out, "5\n");
  // Members the page does not offer are not sent at all.
  EXPECT_EQ(post("monitor", "DB_Close").status, 400);
  // The 400 comes for a member that isn't on offer, unlike the 422 for an offered member with a
  // bad value. Reading DB_State from the control shows that the close didn't get there.
  EXPECT_EQ(wctest::Wcctl(files_.socket, "monitor", "DB_State").out, "-1\n");

  const std::string page = browser_->Get("/").body;
  EXPECT_NE(page.find("monitoring on"), std::string::npos) << "the overview's line";

  // Every action sent or refused is in the audit trail with how it ended; the question
  // before a clear is not.
  const std::vector<std::string> audit = db_.QueryColumn(
      "SELECT Audit_Action || ' ' || Audit_Object || ' ' || Audit_After FROM tblAudit "
      "ORDER BY Audit_ID");
  // Counts rows, not occurrences. The query joins action, object and details with blanks, so one
  // search text can span the columns.
  const auto has = [&](const std::string& text) {
    return std::count_if(audit.begin(), audit.end(), [&](const std::string& row) {
      return row.find(text) != std::string::npos;
    });
  };
  // ClearEventLog was posted twice, first unconfirmed and then confirmed; exactly one row shows
  // that the question left none.
  EXPECT_EQ(has("control monitor ClearEventLog"), 1) << ::testing::PrintToString(audit);
  EXPECT_EQ(has("\"outcome\":\"done: monitor Monitoring = 1: done · Monitoring is ON.\""), 1)
      << ::testing::PrintToString(audit);
  // The refused value is recorded as typed, as the string "61", together with the status that the
  // page answered.
  EXPECT_EQ(has("control monitor Failure_Count {\"control\":\"monitor\",\"member\":"
                "\"Failure_Count\",\"value\":\"61\",\"outcome\":\"refused (HTTP 422)\"}"),
            1)
      << ::testing::PrintToString(audit);
  EXPECT_EQ(has("\"outcome\":\"refused (HTTP 400)\""), 1) << "DB_Close, not offered";
}

// A mail that waits longer than two runs of the mail control (one every Min_Between_Checks
// + 1 minutes) is warned of on the overview, while sending is on.
TEST_F(WcwebControlTest, TheOverviewWarnsOfAMailWaitingLongerThanTwoMailRuns) {
  // With 4 the mail control runs every 4 + 1 = 5 minutes, so two runs take 10 minutes, the 600 s
  // that the cases below are built around.
  ASSERT_EQ(wctest::Wcctl(files_.socket, "mail", "Min_Between_Checks", "4").status, 0);
  ASSERT_EQ(wctest::Wcctl(files_.socket, "mail", "SMTP_Checking", "1").status, 0);
  const struct Case {
    int waited_s;  // since the oldest mail was queued; two runs are 600 s
    // The limit itself is still in time: 600 s gives no warning, 601 s does.
    bool warned;
  } cases[] = {{0, false}, {600, false}, {601, true}, {7200, true}};
  for (const Case& c : cases) {
    // Each case starts from an empty queue, so an old row from the case before can't cause the
    // warning.
    db_.Exec("DELETE FROM tblMailQueue");
    db_.Exec(
        "INSERT INTO tblMailQueue (Queue_Type, Device_Name) VALUES ('Failed', 'web1'), "
        "('Failed', 'web2')");
    // The clock is advanced before it is read, so the dates written below are measured from the
    // same moment at which the page is then built.
    clock_.Advance(60000);  // past the overview's shared content
    const platform::DateTime at = clock_.LocalNow();
    // web2 is queued just now and web1 waited_s earlier. The warning must therefore follow the
    // oldest mail, not the newest.
    db_.Exec("UPDATE tblMailQueue SET Queue_Date = '" + at.ToDbText() +
             "' WHERE Device_Name = 'web2'");
    db_.Exec("UPDATE tblMailQueue SET Queue_Date = '" + at.AddSeconds(-c.waited_s).ToDbText() +
             "' WHERE Device_Name = 'web1'");
    const std::string page = browser_->Get("/").body;
    EXPECT_EQ(page.find("id=\"mail-warning\"") != std::string::npos, c.warned) << c.waited_s;
    if (c.warned) {
      EXPECT_NE(page.find("more than two mail runs ago"), std::string::npos) << c.waited_s;
    }
  }
  // With sending off the line says so already.
  ASSERT_EQ(wctest::Wcctl(files_.socket, "mail", "SMTP_Checking", "0").status, 0);
  // Without another advance the overview could still show the shared content built while sending
  // was on.
  clock_.Advance(60000);
  // The queue still holds the last case's two rows, one of them 7200 s old. Its age would bring
  // the warning, so only the switched-off sending can explain that it is absent.
  const std::string off = browser_->Get("/").body;
  EXPECT_EQ(off.find("id=\"mail-warning\""), std::string::npos);
  EXPECT_NE(off.find("mail sending OFF, 2 queued"), std::string::npos);
}

// The page offers every numeric property the controls' setters test, with the setters'
// ranges: a property added to a control and not to the page's table fails here.
TEST(WcwebControlTable, OffersEveryRangedPropertyOfBothControlsWithItsRange) {
  // Generic, so that it accepts the member table of either control. A failed assertion leaves only
  // this lambda, so the second control is still checked when the first one fails.
  auto check = [](const char* control, const auto& members) {
    for (const auto& m : members) {
      // Members without a range have no limits to compare, and DB_OpenExclusive is exempt from
      // being offered.
      if (!m.range || std::string(m.name) == "DB_OpenExclusive") continue;
      const web::pages::ControlProperty* offered = nullptr;
      for (const web::pages::ControlProperty& p : web::pages::ControlProperties()) {
        // Control and name must both match, since a property of the other control with the same
        // name doesn't count as offered.
        if (std::string(p.control) == control && std::string(p.name) == m.name) offered = &p;
      }
      // Fatal, because the next two lines dereference the pointer.
      ASSERT_NE(offered, nullptr) << control << " " << m.name;
      EXPECT_EQ(offered->min, m.range->minimum) << control << " " << m.name;
      EXPECT_EQ(offered->max, m.range->maximum) << control << " " << m.name;
    }
  };
  check("monitor", monitor::cPelorinWC::Members());
  check("mail", mail::cPelorinWCSMTP::Members());
}

// And every text property but the database's name, which the host's files set.
TEST(WcwebControlTable, OffersEveryTextPropertyOfBothControls) {
  for (const host::ControlKind& kind : {host::MonitorControlKind(), host::MailControlKind()}) {
    for (const host::PropertyInfo& p : kind.properties) {
      // Numeric properties are left out here, as this test looks only in the page's table of text
      // properties.
      if (p.numeric || p.name == "DB_Filename") continue;
      bool offered = false;
      for (const web::pages::ControlTextProperty& t : web::pages::ControlTextProperties()) {
        offered |= kind.name == t.control && p.name == t.name;
      }
      EXPECT_TRUE(offered) << kind.name << " " << p.name;
    }
  }
}

// The number of times `what` stands in `text`.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa"
  // stands twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(WcwebControlTest, AHostThatIsGoneIsSaidSoOnceWithTheActionsOff) {
  // The host is stopped after SetUp has loaded the page, so the site loses a control that it has
  // already reached.
  ASSERT_EQ(host_->SignalAndWait(SIGTERM, 60000), 0);
  // Tells TearDown that there is no process left to stop.
  host_.reset();
  const web::http::Response overview = browser_->Get("/");
  EXPECT_EQ(overview.status, 200);
  EXPECT_NE(overview.body.find("monitor control not reached"), std::string::npos);
  const web::http::Response control = browser_->Get("/control");
  EXPECT_EQ(control.status, 200);
  // The expected text ends after "connect ", leaving the system's own wording of the error open.
  EXPECT_EQ(Count(control.body, "wchost is not reachable at " + files_.socket + ": connect "), 1u)
      << control.body;
  EXPECT_EQ(control.body.find("no answer from wchost"), std::string::npos) << "no cell repeats it";
  EXPECT_NE(control.body.find("Switch monitoring on</button>"), std::string::npos);
  // The button is still there but disabled; the attribute directly before the label ties it to
  // this button and not to another one.
  EXPECT_NE(control.body.find("disabled>Switch monitoring on"), std::string::npos);
  // Posts the action despite the disabled button, as a page loaded before the host stopped still
  // could.
  const web::http::Response r = browser_->Post(
      "/control", {{"control", "monitor"}, {"member", "Monitoring"}, {"value", "1"}});
  std::string kind;
  // An unreachable host isn't a refused value: the post still redirects, and the failure arrives
  // as a message of kind "error".
  EXPECT_NE(After(r, &kind).find("no answer from wchost"), std::string::npos);
  EXPECT_EQ(kind, "error");
  // The failed action is recorded with its failure.
  const std::string after =
      db_.QueryText("SELECT Audit_After FROM tblAudit WHERE Audit_Action = 'control'");
  EXPECT_NE(after.find("\"outcome\":\"failed: monitor Monitoring = 1: "), std::string::npos)
      << after;
  EXPECT_NE(after.find("no answer from wchost"), std::string::npos) << after;
}

// Stands outside the fixture because the host here is started with the monitor's file alone,
// whereas the fixture starts both controls.
TEST(WcwebControlWithoutMail, AHostWithoutAMailControlIsSaidSoOnceAndOffersNoMailSwitch) {
  wctest::TempDatabase db;
  const wctest::HostFiles files(db.dir());
  wctest::WriteFileText(files.monitor_props, "DB_Filename=" + db.path() + "\n");
  wctest::ChildProcess host(wctest::WchostCommand(files, {"--monitor", files.monitor_props}, 60000),
                            files.out, files.err);
  ASSERT_TRUE(wctest::WaitUntilServing(host, files.socket, "monitor"))
      << wctest::ReadFileText(files.err);
  platform::ManualClock clock;
  web::site::SiteOptions o;
  o.db_path = db.path();
  o.socket_path = files.socket;
  web::site::Site site(o, clock);
  SiteClient browser(site);
  const web::http::Response control = browser.Get("/control");
  EXPECT_EQ(control.status, 200);
  EXPECT_EQ(Count(control.body, "This host runs no mail control."), 1u) << control.body;
  EXPECT_EQ(control.body.find("error 424"), std::string::npos);
  // The common start of the label covers the switch in both directions, on and off.
  EXPECT_EQ(control.body.find("Switch mail sending"), std::string::npos);
  EXPECT_EQ(control.body.find("v-mail-"), std::string::npos) << "no mail property to set";
  // The counterpart to the check above: the monitor's properties are still on the page, so the
  // missing mail fields aren't just the result of an empty page.
  EXPECT_NE(control.body.find("v-monitor-Ping_Count"), std::string::npos);
  EXPECT_EQ(host.SignalAndWait(SIGTERM, 60000), 0);
}

TEST(WcwebControlOnPostgresTest, TheHostsDatabaseIsNamedWithoutItsPassword) {
  WC_REQUIRE_POSTGRES(server);
  wctest::TempPgDatabase db(*server);
  // The host and the site log in as this role, which needs rights on tables that it didn't create.
  db.Exec("GRANT ALL ON ALL TABLES IN SCHEMA public TO wcsecret");
  const std::string uri = server->Uri(db.name(), "wcsecret", "Sekret-42%2FPass");
  wctest::TempDatabase scratch;  // the host's files
  const wctest::HostFiles files(scratch.dir());
  wctest::WriteFileText(files.monitor_props, "DB_Filename=" + uri + "\n");
  wctest::ChildProcess host(wctest::WchostCommand(files, {"--monitor", files.monitor_props}, 60000),
                            files.out, files.err);
  ASSERT_TRUE(wctest::WaitUntilServing(host, files.socket, "monitor"))
      << wctest::ReadFileText(files.err);
  platform::ManualClock clock;
  web::site::SiteOptions o;
  // The site gets the full URI, password included, just like the host, so neither source may put
  // it on the page.
  o.db_path = uri;
  o.socket_path = files.socket;
  web::site::Site site(o, clock);
  SiteClient browser(site);
  const web::http::Response control = browser.Get("/control");
  EXPECT_EQ(control.status, 200);
  // User and database name stay readable, and only the password is replaced by asterisks.
  EXPECT_NE(control.body.find("postgresql://wcsecret:***@/" + db.name()), std::string::npos)
      << control.body;
  EXPECT_NE(control.body.find(">open<"), std::string::npos) << "the host has the database open";
  // Looks for just the part of the password before its percent escape, so it would be found in
  // either form, escaped or decoded.
  EXPECT_EQ(control.body.find("Sekret-42"), std::string::npos);
  EXPECT_EQ(browser.Get("/").status, 200);
  EXPECT_EQ(host.SignalAndWait(SIGTERM, 60000), 0);
}

}  // namespace
