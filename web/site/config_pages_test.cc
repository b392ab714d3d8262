// The configuration forms and the changes a front end makes, through the site's handler
// on a database made from the schema.
#include <gtest/gtest.h>

#include "platform/database/database_test_util.h"
#include "tests/support/test_db.h"
#include "web/site/site.h"
#include "web/site/site_test_util.h"
#include "web/store/store_test_util.h"

namespace web::site {
namespace {

using sitetest::Location;
using sitetest::SiteClient;
using storetest::Joined;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The forms on each engine, with a fresh database each time.
class ConfigPagesTest : public platform::EngineTest {
 protected:
  // The base class prepares the database of the engine under test. A skip there only returns from
  // the base's SetUp, so it has to be asked about here before db() is used.
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    // Group 1 and template 1 are what the tests below name by number, and the counts of one group
    // and one template start from here. The placeholders in the template are what the preview test
    // sees filled in.
    Seed(
        "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Servers');"
        "INSERT INTO tblPortEmailTemplate (Email_Template_ID, Email_From, Email_Address, "
        "Email_Subject, Email_Failure, Email_Recovery) VALUES (1, 'mon@example.com', "
        "'ops@example.com', '<DEVICE> <PORT> down', '<GROUP>/<DEVICE> port <PORT>: <REASON>', "
        "'<DEVICE> <PORT> back');");
    SiteOptions o;
    o.db_path = db().DataSource();
    // The site opens the database by its data source, apart from the fixture's own db(), so the
    // queries below see what the site has really stored.
    site_ = std::make_unique<Site>(o, clock_);
    browser_ = std::make_unique<SiteClient>(*site_);
  }
  // Rows made by another tool, with keys of their own.
  void Seed(const std::string& sql) { storetest::Seed(db(), sql); }
  int64_t Int(const std::string& sql) { return db().QueryInt(sql); }
  std::string Text(const std::string& sql) { return db().QueryText(sql); }
  // The first column of every row, joined by `sep`.
  std::string Column(const std::string& sql, const std::string& sep = ",") {
    return Joined(db().QueryColumn(sql), sep);
  }
  // Adds device web1 with ICMP and TCP 22, 80; returns its id.
  int64_t AddWeb1() {
    // "ICMP" adds a port row besides the two numbers, so callers start with three ports. The empty
    // template and the absent notify field leave mail off.
    const http::Response r = browser_->Post("/config/device", {{"Group_ID", "1"},
                                                               {"Device_Name", "web1"},
                                                               {"Device_Alias", ""},
                                                               {"Port_Type", "ICMP"},
                                                               {"Port_Num", "22, 80"},
                                                               {"Email_Template_ID", ""}});
    EXPECT_EQ(r.status, 303) << r.body;
    // The highest id is the new device's because the callers add web1 before any other device. A
    // test that seeds a device with a high key first would get the wrong id.
    return Int("SELECT max(Device_ID) FROM tblDevices");
  }

  // Declared before the site and the browser that use it. Members are destroyed in reverse, so the
  // browser goes first, then the site, then the clock.
  platform::ManualClock clock_;
  std::unique_ptr<Site> site_;
  std::unique_ptr<SiteClient> browser_;
};
// Supplies the engines as parameters; a TEST_P suite has nothing to run with until it is
// instantiated.
WC_ON_BOTH_ENGINES(ConfigPagesTest);

TEST_P(ConfigPagesTest, ADeviceComesWithItsFirstPortsAndTheirStatusRows) {
  // The port list mixes a comma and a blank as separators on purpose; both must work. The two
  // ticked boxes are posted as -1.
  const http::Response r = browser_->Post("/config/device", {{"Group_ID", "1"},
                                                             {"Device_Name", "web1"},
                                                             {"Device_Alias", "Web"},
                                                             {"MSAgent_Referr_Device", "-1"},
                                                             {"Port_Type", "ICMP"},
                                                             {"Port_Num", "22, 80 443"},
                                                             {"Port_Email_Notify", "-1"},
                                                             {"Email_Template_ID", "1"}});
  ASSERT_EQ(r.status, 303) << r.body;
  const int64_t id = Int("SELECT Device_ID FROM tblDevices WHERE Device_Name = 'web1'");
  // The redirect leads to the page of the new device, so its id must be known once the rows are
  // written.
  EXPECT_EQ(Location(r), "/config/device/" + std::to_string(id));
  EXPECT_EQ(Text("SELECT Device_Alias FROM tblDevices"), "Web");
  EXPECT_EQ(Int("SELECT MSAgent_Referr_Device FROM tblDevices"), -1);
  // 2 is also the value StopAndResumeMonitoring posts to resume, so a new device starts out
  // monitored.
  EXPECT_EQ(Int("SELECT Device_Icon FROM tblDevices"), 2);
  // Ordering by key shows the order of insertion: ICMP first with port number 0, then the TCP
  // ports as typed. The one form therefore makes four rows.
  EXPECT_EQ(Column("SELECT Port_Type || ':' || Port_Num FROM tblPortMain ORDER BY Port_ID", " "),
            "ICMP:0 TCP:22 TCP:80 TCP:443");
  // The notify flag and the template are given once on the form and must reach all four ports.
  EXPECT_EQ(Int("SELECT count(*) FROM tblPortMain WHERE Port_Email_Notify = -1 AND "
                "Email_Template_ID = 1"),
            4);
  // One status row per port, for the right device, as the schema's defaults make it.
  EXPECT_EQ(Int("SELECT count(*) FROM tblPortStatus s JOIN tblPortMain p ON p.Port_ID = s.Port_ID "
                "AND p.Device_ID = s.Device_ID WHERE s.Port_Mode = 0 AND s.Port_Icon = 5 AND "
                "s.Port_Icon_Flag = 0 AND s.Port_Status = 'Not checked' AND s.Port_Success = 0 AND "
                "s.Port_Last_Error = ''"),
            4);
  // The join above counts only the rows that match a port and its device; this total shows that
  // there are no others besides those four.
  EXPECT_EQ(Int("SELECT count(*) FROM tblPortStatus"), 4);
}

TEST_P(ConfigPagesTest, ARefusedValueKeepsWhatWasTypedAndSaysWhyBesideTheField) {
  // `field` is the input that must be refused and `reason` a part of the message shown for it. An
  // empty `typed` leaves out the check that the input still holds its value, as for the label of
  // 300 letters.
  struct Case {
    const char* target;
    Fields fields;
    const char* field;
    const char* typed;
    const char* reason;
  } cases[] = {
      {"/config/device",
       {{"Group_ID", "1"}, {"Device_Name", "web 1"}, {"Device_Alias", ""}, {"Port_Num", ""}},
       "Device_Name",
       "web 1",
       "no blanks"},
      {"/config/device",
       {{"Group_ID", "1"},
        {"Device_Name", "web1"},
        {"Device_Alias", ""},
        {"Port_Num", "22, 70000"}},
       "Port_Num",
       "22, 70000",
       "not a TCP port"},
      {"/config/device",
       {{"Group_ID", "9"}, {"Device_Name", "web1"}, {"Device_Alias", ""}, {"Port_Num", ""}},
       "Group_ID",
       "",
       "There is no group 9"},
      {"/config/device",
       {{"Group_ID", "1"},
        {"Device_Name", "web1"},
        {"Device_Alias", ""},
        {"Port_Num", "80"},
        {"Port_Email_Notify", "-1"},
        {"Email_Template_ID", ""}},
       "Email_Template_ID",
       "",
       "needs a template"},
      {"/config/smtp",
       {{"SMTPServer_Name", "mx"},
        {"SMTPServer_Timeout", "5000"},
        {"SMTPServer_Port", "25"},
        {"SMTPServer_Security", "0"}},
       "SMTPServer_Timeout",
       "5000",
       "Must be from 10000 to 60000"},
      {"/config/smtp",
       {{"SMTPServer_Name", "mx"},
        {"SMTPServer_Timeout", "30000"},
        {"SMTPServer_Port", "65001"},
        {"SMTPServer_Security", "0"}},
       "SMTPServer_Port",
       "65001",
       "Must be from 1 to 65000"},
      {"/config/smtp",
       {{"SMTPServer_Name", "mx"},
        {"SMTPServer_Timeout", "thirty"},
        {"SMTPServer_Port", "25"},
        {"SMTPServer_Security", "0"}},
       "SMTPServer_Timeout",
       "thirty",
       "Not a whole number"},
      {"/config/template",
       {{"Email_From", "mon"},
        {"Email_Address", "ops@example.com"},
        {"Email_Subject", "s"},
        {"Email_Failure", ""},
        {"Email_Recovery", ""}},
       "Email_From",
       "mon",
       "An address"},
      {"/config/template",
       {{"Email_From", "m@x"},
        {"Email_Address", "ops@example.com"},
        {"Email_Subject", "a\r\nBcc: x"},
        {"Email_Failure", ""},
        {"Email_Recovery", ""}},
       "Email_Subject",
       "",
       "One line only"},
      {"/config/group", {{"Group_Label", std::string(300, 'g')}}, "Group_Label", "", "At most 255"},
  };
  // The cases share one database, which works only because none of them may store anything; the
  // counts after the loop check this for all of them together.
  for (const Case& c : cases) {
    const http::Response r = browser_->Post(c.target, c.fields);
    EXPECT_EQ(r.status, 422) << c.target << " " << c.field;
    const size_t at = r.body.find("name=\"" + std::string(c.field) + "\"");
    // Must stop the test here, since `at` is the starting point of the next search and of the
    // distance below.
    ASSERT_NE(at, std::string::npos) << c.field;
    // The reason stands right after the field that was refused.
    const size_t reason = r.body.find(c.reason, at);
    EXPECT_NE(reason, std::string::npos) << c.field << ": " << c.reason;
    // The message must begin within 800 bytes of the field's name, or a message further down the
    // page, beside another field, would pass as well. Had the search failed, npos minus `at` would
    // be far above the limit too.
    EXPECT_LT(reason - at, 800u) << c.field;
    if (*c.typed != '\0') {
      EXPECT_NE(r.body.find("value=\"" + std::string(c.typed) + "\""), std::string::npos)
          << c.field << ": what was typed is kept";
    }
  }
  // The case with ports "22, 70000" has a good name and one good port. Nothing of it may remain,
  // neither the device nor port 22.
  EXPECT_EQ(Int("SELECT count(*) FROM tblDevices"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM tblPortMain"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM tblSMTPServers"), 0);
  // One template and one group are the rows from SetUp, so the refused forms added none.
  EXPECT_EQ(Int("SELECT count(*) FROM tblPortEmailTemplate"), 1);
  EXPECT_EQ(Int("SELECT count(*) FROM tblGroup"), 1);
}

TEST_P(ConfigPagesTest, AFormThatCannotBeThePagesOwnIsMalformed) {
  struct Case {
    const char* name;
    Fields fields;
  } cases[] = {
      {"missing field", {{"SMTPServer_Name", "mx"}, {"SMTPServer_Port", "25"}}},
      {"repeated field",
       {{"SMTPServer_Name", "mx"},
        {"SMTPServer_Name", "my"},
        {"SMTPServer_Timeout", "30000"},
        {"SMTPServer_Port", "25"}}},
  };
  for (const Case& c : cases) {
    // 400 and not 422: these fields do not add up to a form the page could have sent, so this is
    // not a typing mistake to show beside a field.
    EXPECT_EQ(browser_->Post("/config/smtp", c.fields).status, 400) << c.name;
  }
  EXPECT_EQ(Int("SELECT count(*) FROM tblSMTPServers"), 0);
}

TEST_P(ConfigPagesTest, PortsAreCheckedOnceAndDeletedWithWhatHangsOnThem) {
  const int64_t dev = AddWeb1();
  const std::string base = "/config/device/" + std::to_string(dev);
  // Port 80 is one of those AddWeb1 made, so the form is well formed and only the duplicate can be
  // the reason for the refusal.
  Fields dup = {{"Port_Type", "TCP"}, {"Port_Num", "80"}, {"Email_Template_ID", ""}};
  http::Response r = browser_->Post(base + "/port", dup);
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("has TCP port 80 already"), std::string::npos);
  // A device has one ICMP row at most. The number is left empty here, so the type alone has to
  // reveal the duplicate.
  r = browser_->Post(base + "/port",
                     {{"Port_Type", "ICMP"}, {"Port_Num", ""}, {"Email_Template_ID", ""}});
  EXPECT_EQ(r.status, 422) << "a second ICMP row";
  r = browser_->Post(base + "/port",
                     {{"Port_Type", "TCP"}, {"Port_Num", "443"}, {"Email_Template_ID", ""}});
  EXPECT_EQ(r.status, 303);
  // Three ports from AddWeb1 plus 443. The two refused forms added neither a port nor, by the next
  // line, a status row.
  EXPECT_EQ(Int("SELECT count(*) FROM tblPortMain"), 4);
  EXPECT_EQ(Int("SELECT count(*) FROM tblPortStatus"), 4);

  const int64_t port = Int("SELECT Port_ID FROM tblPortMain WHERE Port_Num = 443");
  // Gives the port one stored result and one event, so that the delete has something to take along
  // and something to leave behind.
  Seed("INSERT INTO tblPortResults (Port_ID, Port_Date, Port_RTT) VALUES (" + std::to_string(port) +
       ", '2026-01-05 09:00:00', 3);"
       "INSERT INTO tblEventLog (Event_Date, Event_Type, Event, Device_ID, Port_ID) VALUES "
       "('2026-01-05 09:00:00', 'Failure', 'x', " +
       std::to_string(dev) + ", " + std::to_string(port) + ")");
  const std::string del = "/config/port/" + std::to_string(port) + "/delete";
  // A GET only asks; the rows go with the POST to the same address. The count in the question
  // comes from the result seeded above.
  r = browser_->Get(del);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("1 stored result"), std::string::npos) << "asks first, saying what goes";
  EXPECT_EQ(browser_->Post(del, {}).status, 303);
  EXPECT_EQ(Int("SELECT count(*) FROM tblPortMain WHERE Port_ID = " + std::to_string(port)), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM tblPortStatus WHERE Port_ID = " + std::to_string(port)), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM tblPortResults"), 0);
  // The event refers to a port that no longer exists, and this is intended: the log outlives what
  // it reports on.
  EXPECT_EQ(Int("SELECT count(*) FROM tblEventLog"), 1) << "events stay";
  // Sending the same delete twice finds no port the second time and answers 404 rather than
  // repeating the redirect.
  EXPECT_EQ(browser_->Post(del, {}).status, 404);
}

// The bounds of the degraded state: whole numbers in range or empty for none; what the
// monitor cannot use is shown as stored and refused on saving. The samples and the state go
// with the port.
TEST_P(ConfigPagesTest, DegradedBoundsAreCheckedStoredAndGoWithThePort) {
  const int64_t dev = AddWeb1();
  const std::string base = "/config/device/" + std::to_string(dev);
  http::Response r = browser_->Post(base + "/port", {{"Port_Type", "TCP"},
                                                     {"Port_Num", "443"},
                                                     {"Email_Template_ID", ""},
                                                     {"Port_Warn_RTT", "200"},
                                                     {"Port_Warn_Loss", "20"}});
  ASSERT_EQ(r.status, 303) << r.body;
  const std::string port =
      std::to_string(Int("SELECT Port_ID FROM tblPortMain WHERE Port_Num = 443"));
  // The cast makes the loss read as a whole number, "20", whatever way an engine would write the
  // stored value.
  EXPECT_EQ(Text("SELECT Port_Warn_RTT || ' ' || CAST(Port_Warn_Loss AS INTEGER) FROM "
                 "tblPortMain WHERE Port_ID = " +
                 port),
            "200 20");
  // The order matters, as `stored` is what the port holds after each case. The first four are
  // refused and leave 200 and 20 from the form above; the fifth clears both; the last stores 35
  // and 100. So a loss of 0 is refused while 100 is allowed, and an RTT of 600001 is too large.
  const struct {
    const char* rtt;
    const char* loss;
    int status;
    const char* stored;  // Null reads as ""
  } cases[] = {
      {"abc", "20", 422, "200 20"},  {"200", "0", 422, "200 20"}, {"-5", "", 422, "200 20"},
      {"600001", "", 422, "200 20"}, {"", "", 303, ""},           {"35", "100", 303, "35 100"},
  };
  for (const auto& tc : cases) {
    r = browser_->Post("/config/port/" + port, {{"Port_Type", "TCP"},
                                                {"Port_Num", "443"},
                                                {"Email_Template_ID", ""},
                                                {"Port_Warn_RTT", tc.rtt},
                                                {"Port_Warn_Loss", tc.loss}});
    EXPECT_EQ(r.status, tc.status) << tc.rtt << "/" << tc.loss;
    // Joining with a null gives null in SQL, which COALESCE turns into the empty string the
    // cleared case expects.
    EXPECT_EQ(Text("SELECT COALESCE(Port_Warn_RTT || ' ' || CAST(Port_Warn_Loss AS INTEGER), '')"
                   " FROM tblPortMain WHERE Port_ID = " +
                   port),
              tc.stored)
        << tc.rtt << "/" << tc.loss;
  }
  // A field that is absent differs from one that is sent empty: the empty pair above cleared the
  // bounds, while this form must leave the 35 of the last case in place.
  r = browser_->Post("/config/port/" + port,
                     {{"Port_Type", "TCP"}, {"Port_Num", "443"}, {"Email_Template_ID", ""}});
  EXPECT_EQ(r.status, 303) << "a form without the fields";
  EXPECT_EQ(Text("SELECT Port_Warn_RTT FROM tblPortMain WHERE Port_ID = " + port), "35")
      << "leaves them as they are";
  // Written straight into the table because the form refuses negative values, as the case with -5
  // shows.
  Seed("UPDATE tblPortMain SET Port_Warn_Loss = NULL, Port_Warn_RTT = -3 WHERE Port_ID = " + port);
  r = browser_->Get("/config/port/" + port);
  EXPECT_NE(r.body.find("name=\"Port_Warn_RTT\" value=\"-3\""), std::string::npos)
      << "shown as stored";

  // One sample row and one state row for the port, both keyed by its id, to be found gone after
  // the delete.
  Seed("INSERT INTO tblPortSamples (Port_ID, Sample_Loss, Sample_Values) VALUES (" + port +
       ", 0, '1 2');INSERT INTO tblPortDegraded (Port_ID, Degraded_State) VALUES (" + port +
       ", -1)");
  EXPECT_EQ(browser_->Post("/config/port/" + port + "/delete", {}).status, 303);
  EXPECT_EQ(Int("SELECT count(*) FROM tblPortSamples"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM tblPortDegraded"), 0);
}

TEST_P(ConfigPagesTest, DeletingAGroupTakesItsDevicesAndPorts) {
  const int64_t dev = AddWeb1();
  // A second group with one device, port and status row of its own. Key 50 keeps them clear of the
  // keys web1 was given, so a delete that reaches too far shows up below.
  Seed(
      "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (2, 'Other');"
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (50, 2, 'keep');"
      "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Num) VALUES (50, 50, 25);"
      "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (50, 50)");
  http::Response r = browser_->Get("/config/group/1/delete");
  // The question counts what group 1 holds: web1 and its ICMP, 22 and 80 rows. The seeded device
  // of the other group must not be counted.
  EXPECT_NE(r.body.find("1 device"), std::string::npos);
  EXPECT_NE(r.body.find("3 ports"), std::string::npos);
  r = browser_->Post("/config/group/1/delete", {});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(Int("SELECT count(*) FROM tblDevices WHERE Device_ID = " + std::to_string(dev)), 0);
  // Exact lists instead of counts: they show at once that the ports of web1 are gone and that port
  // 50 was spared.
  EXPECT_EQ(Column("SELECT Port_ID FROM tblPortMain"), "50");
  EXPECT_EQ(Column("SELECT Port_ID FROM tblPortStatus"), "50");
  EXPECT_EQ(Column("SELECT Group_ID FROM tblGroup"), "2");
}

TEST_P(ConfigPagesTest, PortsWithoutAUsableStatusRowAreShownAndMended) {
  // Three ports in three states: port 1 has no status row, port 2 has one that names device 99
  // instead of 7, and port 3 is in order. Two of them are thus unusable.
  Seed(
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (7, 1, 'h');"
      "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Num) VALUES (1, 7, 22), (2, 7, 80), (3, "
      "7, 443);"
      "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Success) VALUES (2, 99, 17), (3, 7, 5)");
  http::Response r = browser_->Get("/config");
  EXPECT_NE(r.body.find("2 ports without a usable status row"), std::string::npos);
  r = browser_->Post("/config/status-rows", {});
  EXPECT_EQ(r.status, 303);
  // Three rows for device 7 means one inserted for port 1, one corrected for port 2 and the one of
  // port 3 kept.
  EXPECT_EQ(Int("SELECT count(*) FROM tblPortStatus WHERE Device_ID = 7"), 3);
  // The row with the wrong device is corrected in place. Deleting and inserting it again would
  // lose the 17 successes counted so far.
  EXPECT_EQ(Int("SELECT Port_Success FROM tblPortStatus WHERE Port_ID = 2"), 17) << "mended, kept";
  EXPECT_EQ(Text("SELECT Port_Status FROM tblPortStatus WHERE Port_ID = 1"), "Not checked");
  EXPECT_EQ(browser_->Get("/config").body.find("without a usable status row"), std::string::npos);
}

TEST_P(ConfigPagesTest, StopAndResumeMonitoring) {
  const int64_t dev = AddWeb1();
  const std::string page = "/device/" + std::to_string(dev);
  // The device page takes the state as the icon number itself: 12 stops monitoring and 2 resumes
  // it. Any other number, such as the 4 below, is refused as malformed.
  EXPECT_EQ(browser_->Post(page, {{"Device_Icon", "12"}}).status, 303);
  EXPECT_EQ(Int("SELECT Device_Icon FROM tblDevices"), 12);
  EXPECT_NE(browser_->Get(page).body.find("Resume monitoring"), std::string::npos);
  EXPECT_EQ(browser_->Post(page, {{"Device_Icon", "2"}}).status, 303);
  EXPECT_EQ(Int("SELECT Device_Icon FROM tblDevices"), 2);
  EXPECT_EQ(Text("SELECT Device_Status FROM tblDevices"), "Not checked");
  EXPECT_EQ(browser_->Post(page, {{"Device_Icon", "4"}}).status, 400) << "only 12 and back";
  EXPECT_EQ(browser_->Post("/device/999", {{"Device_Icon", "12"}}).status, 404);
}

TEST_P(ConfigPagesTest, ThePreviewFillsTheTemplateForARealPortAndATestMailIsQueued) {
  const int64_t dev = AddWeb1();
  const int64_t port = Int("SELECT Port_ID FROM tblPortMain WHERE Port_Num = 80");
  // An UPDATE is enough since AddWeb1 left a status row for each port. This text is what <REASON>
  // in the template turns into.
  db().Exec("UPDATE tblPortStatus SET Port_Last_Error = 'connection refused' WHERE Port_ID = " +
            std::to_string(port));
  (void)dev;
  // The port is chosen in the query. It has no template of its own yet, so the preview must work
  // for a port that does not use the template.
  http::Response r = browser_->Get("/config/template/1?Port_ID=" + std::to_string(port));
  ASSERT_EQ(r.status, 200);
  // Follows from the seeded subject '<DEVICE> <PORT> down' with web1 and 80 put in; the body below
  // draws on the group's label as well.
  EXPECT_NE(r.body.find("web1 80 down"), std::string::npos) << "the subject, filled";
  EXPECT_NE(r.body.find("Servers/web1 port 80: connection refused"), std::string::npos);
  EXPECT_NE(r.body.find("web1 80 back"), std::string::npos) << "the recovery mail";

  // The test mail is put into the queue table, where its parts can be read back; nothing is sent
  // within this test.
  r = browser_->Post("/config/template/1/test", {{"Port_ID", std::to_string(port)}});
  EXPECT_EQ(r.status, 303);
  // The sender and recipient are the template's own, and the subject gains "[Test] " in front so
  // that it cannot be taken for a real alarm.
  EXPECT_EQ(Text("SELECT Queue_Type || '|' || Device_Name || '|' || Device_Port || '|' || "
                 "Mail_From || '|' || Mail_To || '|' || Mail_Subject FROM tblMailQueue"),
            "Test|web1|80|mon@example.com|ops@example.com|[Test] web1 80 down");
  // The template's text has no line break at its end; the queued body is closed with CRLF.
  EXPECT_EQ(Text("SELECT Mail_Body FROM tblMailQueue"),
            "Servers/web1 port 80: connection refused\r\n");
  const std::string id = Text("SELECT Queue_ID FROM tblMailQueue");
  EXPECT_NE(browser_->Get("/queue").body.find("[Test] web1 80 down"), std::string::npos);
  // Posting the id of an entry to the queue page removes it. An id that is not a number is refused
  // with 400 below.
  EXPECT_EQ(browser_->Post("/queue", {{"Queue_ID", id}}).status, 303);
  EXPECT_EQ(Int("SELECT count(*) FROM tblMailQueue"), 0);
  EXPECT_EQ(browser_->Post("/queue", {{"Queue_ID", "x"}}).status, 400);

  // Only now do the ports refer to the template. Both the question and the delete itself must then
  // answer 409, so that no port is left pointing to a missing template.
  db().Exec("UPDATE tblPortMain SET Email_Template_ID = 1");
  EXPECT_EQ(browser_->Get("/config/template/1/delete").status, 409) << "in use";
  EXPECT_EQ(browser_->Post("/config/template/1/delete", {}).status, 409);
  EXPECT_EQ(Int("SELECT count(*) FROM tblPortEmailTemplate"), 1);
}

TEST_P(ConfigPagesTest, TheSecurityModeIsKeptWhereTheColumnExists) {
  // SMTPServer_Security has to stay the last field: `bad` changes it through back() and `old_form`
  // drops it with pop_back().
  const Fields smtp = {{"SMTPServer_Name", "mx.example.com"},
                       {"SMTPServer_Timeout", "30000"},
                       {"SMTPServer_Port", "587"},
                       {"SMTP_Status", "-1"},
                       {"SMTPServer_Security", "1"}};
  EXPECT_NE(browser_->Get("/config").body.find("SMTPServer_Security"), std::string::npos);
  EXPECT_EQ(browser_->Post("/config/smtp", smtp).status, 303);
  EXPECT_EQ(Text("SELECT SMTPServer_Name || ' ' || SMTPServer_Port || ' ' || SMTP_Status || ' ' || "
                 "SMTPServer_Security FROM tblSMTPServers"),
            "mx.example.com 587 -1 1");
  Fields bad = smtp;
  bad.back().second = "3";
  const http::Response r = browser_->Post("/config/smtp", bad);
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("Must be from 0 to 2"), std::string::npos);

  // A database made before the column was added works as it did.
  db().Exec("ALTER TABLE tblSMTPServers DROP COLUMN SMTPServer_Security");
  // The same site object answered with the column a moment ago, so whether the column exists must
  // be found out anew and not remembered from the first request.
  EXPECT_EQ(browser_->Get("/config").body.find("SMTPServer_Security"), std::string::npos);
  Fields old_form = smtp;
  old_form.pop_back();
  EXPECT_EQ(browser_->Post("/config/smtp", old_form).status, 303);
  // The server saved before the column was dropped and the one from the old form; the refused form
  // with mode 3 added none.
  EXPECT_EQ(Int("SELECT count(*) FROM tblSMTPServers"), 2);
  EXPECT_EQ(browser_->Get("/config/smtp/2").status, 200);
}

}  // namespace
}  // namespace web::site
