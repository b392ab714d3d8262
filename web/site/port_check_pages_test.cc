// A port's application check in the front end, through the site's handler on a database
// made from the schema: the port form's fields, the reasons a row is refused for (the same
// the monitor skips it for), the device page's details and the overview's reason.
#include <gtest/gtest.h>

#include <ctime>

#include "platform/base/utc_date.h"
#include "platform/check/web_check.h"
#include "platform/database/database_test_util.h"
#include "tests/support/test_db.h"
#include "web/site/site.h"
#include "web/site/site_test_util.h"
#include "web/store/store_test_util.h"

namespace web::site {
namespace {

using sitetest::SiteClient;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Each test starts with one device that has a TCP port (7) and an ICMP port (8), and with no
// application check on either. Tests write what the monitor would have found straight into the
// tables and read the results through the site.
class PortCheckPagesTest : public platform::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip in the base SetUp only returns from that function, so this one has to stop by itself
    // before it touches the database.
    if (IsSkipped()) return;
    storetest::Seed(db(),
                    "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Servers');"
                    "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Icon) "
                    "VALUES (1, 1, 'web1', 2);"
                    "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) "
                    "VALUES (7, 1, 'TCP', 443), (8, 1, 'ICMP', 0);"
                    "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (7, 1), (8, 1);");
    SiteOptions o;
    // The site opens the same database as db(), so a row written by either side is seen by the
    // other.
    o.db_path = db().DataSource();
    site_ = std::make_unique<Site>(o, clock_);
    browser_ = std::make_unique<SiteClient>(*site_);
  }
  // Posts the port form with the check's fields appended to the fixed ones. An empty list leaves
  // the check fields out of the form altogether, which is not the same as sending them empty. Port
  // 8 sends no number, as an ICMP echo has none.
  http::Response SavePort(int port, const Fields& check, const char* type = "TCP") {
    Fields f = {
        {"Port_Type", type}, {"Port_Num", port == 8 ? "" : "443"}, {"Email_Template_ID", ""}};
    f.insert(f.end(), check.begin(), check.end());
    return browser_->Post("/config/port/" + std::to_string(port), f);
  }
  // The check's row as one text, such as "TLS|||||30" for a kind and days with four empty fields
  // between. In SQL a NULL operand makes the whole concatenation NULL, so a match also shows that
  // unused fields are stored as empty text.
  std::string Row(int port) {
    return db().QueryText(
        "SELECT Check_Kind || '|' || Check_Target || '|' || Check_Expect || '|' || "
        "Check_Keyword || '|' || Check_Record || '|' || Check_Cert_Days FROM tblPortCheck "
        "WHERE Port_ID = " +
        std::to_string(port));
  }
  int64_t Rows() { return db().QueryInt("SELECT count(*) FROM tblPortCheck"); }

  // The order matters on destruction, which runs backwards: the client goes before the site it
  // calls, and the site before the clock it was given.
  platform::ManualClock clock_;
  std::unique_ptr<Site> site_;
  std::unique_ptr<SiteClient> browser_;
};
WC_ON_BOTH_ENGINES(PortCheckPagesTest);

// The full set of check fields as the form sends them. A case names only what it is about; the
// rest are sent empty, apart from the days, which default to "14".
Fields Check(const char* kind, const char* target, const char* expect = "",
             const char* keyword = "", const char* record = "", const char* days = "14") {
  return {{"Check_Kind", kind},       {"Check_Target", target}, {"Check_Expect", expect},
          {"Check_Keyword", keyword}, {"Check_Record", record}, {"Check_Cert_Days", days}};
}

// One check is followed through its whole life: set on port 7, changed to another kind, left
// alone, removed, then made and deleted together with a new port. The steps build on each other,
// so their order has to stay.
TEST_P(PortCheckPagesTest, TheFormSetsChangesAndRemovesTheCheck) {
  const http::Response form = browser_->Get("/config/port/7");
  ASSERT_EQ(form.status, 200);
  for (const char* part : {"name=\"Check_Kind\"", "data-kinds=\"HTTP\"", "data-kinds=\"DNS\"",
                           "<label for=\"p-Check_Target\">"}) {
    EXPECT_NE(form.body.find(part), std::string::npos) << part;
  }
  ASSERT_EQ(SavePort(7, Check("HTTP", "https://www.web1.test/health", "200-299", "ok")).status,
            303);
  EXPECT_EQ(Row(7), "HTTP|https://www.web1.test/health|200-299|ok||14");
  // What the monitor wrote stays when the form changes the row.
  db().Exec("UPDATE tblPortCheck SET Check_Last_Code = 503 WHERE Port_ID = 7");
  ASSERT_EQ(SavePort(7, Check("TLS", "", "", "", "", "30")).status, 303);
  // Changing the kind replaces every field of the form: the old URL, status list and keyword are
  // gone, not kept beside the new kind.
  EXPECT_EQ(Row(7), "TLS|||||30");
  EXPECT_EQ(db().QueryInt("SELECT Check_Last_Code FROM tblPortCheck"), 503);
  EXPECT_NE(browser_->Get("/config/port/7").body.find("<option value=\"TLS\" selected>"),
            std::string::npos);
  // A form without the fields (made before they existed) leaves the check as it is.
  ASSERT_EQ(SavePort(7, {}).status, 303);
  EXPECT_EQ(Rows(), 1);
  // An empty kind is what removes the row, even though the days are still sent as "14".
  ASSERT_EQ(SavePort(7, Check("", "")).status, 303);
  EXPECT_EQ(Rows(), 0);
  // A new port of the device comes with its check.
  const http::Response added =
      browser_->Post("/config/device/1/port", {{"Port_Type", "TCP"},
                                               {"Port_Num", "53"},
                                               {"Email_Template_ID", ""},
                                               {"Check_Kind", "DNS"},
                                               {"Check_Target", "www.web1.test"},
                                               {"Check_Expect", "192.0.2.10"},
                                               {"Check_Keyword", ""},
                                               {"Check_Record", "A"},
                                               {"Check_Cert_Days", "14"}});
  ASSERT_EQ(added.status, 303) << added.body;
  // The new port's id is not known here, so the check is found by port number; 53 is used by no
  // seeded port.
  EXPECT_EQ(db().QueryText("SELECT Check_Target FROM tblPortCheck p JOIN tblPortMain m "
                           "ON m.Port_ID = p.Port_ID WHERE m.Port_Num = 53"),
            "www.web1.test");
  // Deleting the port deletes its check.
  const std::string id = db().QueryText("SELECT Port_ID FROM tblPortMain WHERE Port_Num = 53");
  ASSERT_EQ(browser_->Post("/config/port/" + id + "/delete", {}).status, 303);
  // Port 7's check was removed above, so the new port's check was the only row and the table must
  // now be empty.
  EXPECT_EQ(Rows(), 0);
}

// Each case breaks one rule and must bring back 422 with a message that quotes the offending value
// or states the limit. Nothing may be stored: the table starts empty, so a count of 0 after each
// case shows that no earlier case slipped a row in either.
TEST_P(PortCheckPagesTest, ARowTheMonitorWouldSkipIsRefusedWithItsReason) {
  const struct {
    int port;
    Fields check;
    const char* type;
    const char* reason;
  } cases[] = {
      {7, Check("FTP", "x"), "TCP", "Its Check_Kind (FTP) is not HTTP, TLS or DNS."},
      {7, Check("HTTP", "gopher://web1/"), "TCP",
       "Its Check_Target (gopher://web1/) is not an http:// or https:// URL."},
      {7, Check("HTTP", "http://web1/", "2xx"), "TCP",
       "Its Check_Expect (2xx) is not a list of status codes such as 200-299,301."},
      {7, Check("DNS", "web1.test", "", "", "SRV"), "TCP",
       "Its Check_Record (SRV) is not one of A, AAAA, CNAME, MX, TXT, NS."},
      {7, Check("TLS", "", "", "", "", "-3"), "TCP", "from 0 to 3650"},
      {8, Check("HTTP", "http://web1/"), "ICMP", "An ICMP echo has no application check"},
  };
  for (const auto& c : cases) {
    // The type is posted along with the check, so it has to agree with the port: "ICMP" for port
    // 8, whose check is refused because of the type although its kind and target are in order.
    const http::Response r = SavePort(c.port, c.check, c.type);
    EXPECT_EQ(r.status, 422) << c.reason;
    EXPECT_NE(r.body.find(c.reason), std::string::npos) << c.reason << "\n" << r.body;
    EXPECT_EQ(Rows(), 0) << c.reason;
  }
}

TEST_P(PortCheckPagesTest, TheDevicePageShowsWhatTheLastCheckFoundAndTheOverviewWhy) {
  // The end is reckoned from the system time, not from clock_: 5 * 86400 = 432,000 s ahead, which
  // the device page must show as "5 days left".
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const int64_t end = now + 5 * 86400;
  // Two sources are filled: the check's own row, whose details the device page shows, and the
  // port's last error, whose wording the overview must repeat as its reason.
  db().Exec(
      "INSERT INTO tblPortCheck (Port_ID, Check_Kind, Check_Target, Check_Last_Code, "
      "Check_Cert_Subject, Check_Cert_Issuer, Check_Cert_Not_After) VALUES (7, 'HTTP', "
      "'https://www.web1.test/', 200, 'CN = www.web1.test', 'CN = Lab CA', " +
      std::to_string(end) +
      ");"
      "UPDATE tblPortStatus SET Port_Mode = -1, Port_Icon = 7, Port_Status = 'Failed', "
      "Port_Last_Error = 'certificate expires in 5 days (" +
      platform::UtcDate(end) +
      ")' WHERE Port_ID = 7;"
      "UPDATE tblDevices SET Device_Icon = 4, Device_Status = 'Problems Detected'");
  const http::Response device = browser_->Get("/device/1");
  ASSERT_EQ(device.status, 200);
  // The parts are spelled as std::string because one of them is built at run time, and a braced
  // list in a range-for needs a single element type.
  for (const std::string part :
       {std::string("Application checks"), std::string("https://www.web1.test/"),
        std::string("status 200"), std::string("CN = www.web1.test"),
        std::string("issued by CN = Lab CA"), "<time>" + platform::UtcDate(end) + "</time>",
        std::string("5 days left")}) {
    EXPECT_NE(device.body.find(part), std::string::npos) << part;
  }
  const http::Response overview = browser_->Get("/");
  ASSERT_EQ(overview.status, 200);
  EXPECT_NE(overview.body.find("certificate expires in 5 days"), std::string::npos);
}

TEST_P(PortCheckPagesTest, MetricsAndTheStatusApiCarryTheCertificateAndTheStatusCode) {
  // Without checks, neither family is written at all.
  const http::Response before = browser_->Get("/metrics");
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.body.find("devicemonitor_port_cert_not_after_seconds"), std::string::npos);
  EXPECT_EQ(before.body.find("devicemonitor_port_http_status"), std::string::npos);
  EXPECT_EQ(browser_->Get("/api/status").body.find("\"check\""), std::string::npos);

  // The kind is stored in lower case on purpose of the comparison below, where the status API must
  // still give it as "HTTP".
  db().Exec(
      "INSERT INTO tblPortCheck (Port_ID, Check_Kind, Check_Target, Check_Last_Code, "
      "Check_Cert_Subject, Check_Cert_Issuer, Check_Cert_Not_After) VALUES (7, 'http', "
      "'https://www.web1.test/', 503, 'CN = www.web1.test', 'CN = Lab CA', 1799405332)");
  // Matched as one text, so the order of the labels counts as well as their values; the type is
  // lower case here although the port is stored as 'TCP'.
  const std::string labels =
      "{group=\"Servers\",device=\"web1\",port=\"443\",type=\"tcp\",port_id=\"7\"}";
  const http::Response metrics = browser_->Get("/metrics");
  ASSERT_EQ(metrics.status, 200);
  // The line break in the text searched for pins the end of the number, so a longer value that
  // merely begins with these digits does not match.
  EXPECT_NE(
      metrics.body.find("devicemonitor_port_cert_not_after_seconds" + labels + " 1799405332\n"),
      std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("devicemonitor_port_http_status" + labels + " 503\n"),
            std::string::npos);
  const http::Response api = browser_->Get("/api/status");
  ASSERT_EQ(api.status, 200);
  // The order of the keys is part of the match. 1799405332 is 2027-01-08 10:48:52 UTC, hence the
  // date; no answer was stored, so that key is null rather than left out.
  EXPECT_NE(api.body.find("\"check\":{\"kind\":\"HTTP\",\"target\":\"https://www.web1.test/\","
                          "\"http_status\":503,\"answer\":null,\"cert_not_after\":1799405332,"
                          "\"cert_not_after_date\":\"2027-01-08\",\"cert_subject\":\"CN = "
                          "www.web1.test\",\"cert_issuer\":\"CN = Lab CA\"}"),
            std::string::npos)
      << api.body;
}

TEST_P(PortCheckPagesTest, ATableThatCannotBeReadLeavesThePagesAsTheyWere) {
  // The new table keeps its name but lacks most of the columns, so reading a check's details
  // fails. It still holds a row for port 7, so the pages cannot pass merely because there is no
  // check to show.
  db().Exec("DROP TABLE tblPortCheck; CREATE TABLE tblPortCheck (Port_ID INTEGER, "
            "Check_Kind TEXT); INSERT INTO tblPortCheck VALUES (7, 'HTTP')");
  for (const char* page : {"/metrics", "/api/status", "/device/1", "/"}) {
    const http::Response r = browser_->Get(page);
    EXPECT_EQ(r.status, 200) << page << "\n" << r.body;
    EXPECT_EQ(r.body.find("devicemonitor_port_http_status"), std::string::npos) << page;
  }
}

}  // namespace
}  // namespace web::site
