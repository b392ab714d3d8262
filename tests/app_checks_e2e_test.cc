// The application checks end to end: a real wchost with both controls checks one device on
// loopback whose ports have tblPortCheck rows for an HTTP server, TLS servers with the
// test's certificates (good, ending in 5 days, expired, for another name, self-signed), a
// DNS server answering from the test's table and a port that takes connections and never
// says a word; one port has no row and is probed by TCP. The test reads back the status
// rows, the details, the events and the mails. Waits are bounded polls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/utc_date.h"
#include "platform/check/web_check.h"
#include "tests/child_process.h"
#include "tests/support/check_servers.h"
#include "tests/support/net_test_util.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_db.h"
#include "tests/system_fixture.h"

namespace wctest {
namespace {

// Builds one device with nineteen ports, lets the host check them and compares what it wrote with
// the expected outcome of each port. SetUp starts the servers first, because their port numbers go
// into the URLs and rows, then fills the tables through AddPort and writes the property sets. The
// test body starts the host only after that, so its first check finds everything in place. Ports
// are known by Port_ID throughout: the ids given in SetUp have to agree with the lists of expected
// results in the test. The last test needs neither database nor servers, only the program's
// command line.
constexpr int kTickMs = 300;
constexpr int kWaitMs = 90000;
// Also written out in the reason expected for port 13, "timed out after 3000 ms", so both have to
// change together.
constexpr int kPortTimeoutMs = 3000;

// Adds the quotes without escaping, so the text must hold no single quote itself; none of the rows
// here does.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

class AppChecksTest : public SystemTest {
 protected:
  AppChecksTest() : SystemTest(kTickMs) {}

  void SetUp() override {
    SystemTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // looked for here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    certs_ = CertificatesForTlsTest();
    if (certs_ == nullptr) return;
    if (const std::string why = CheckServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    // A self-signed certificate that nothing trusts, and the file --check-ca names: the
    // test's authority and the other self-signed certificate.
    const std::string dir = dir_.path();
    const std::string untrusted =
        "/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-days 30 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout " +
        dir + "/untrusted.key -out " + dir + "/untrusted.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(untrusted.c_str()), 0);
    {
      // The block closes the stream, so the file is complete before the host can read it. The
      // certificate made above is left out on purpose: port 8 passes with its self-signed
      // certificate and port 9 fails with this one.
      std::ofstream trust(dir + "/trust.pem");
      trust << ReadFileText(certs_->ca_file()) << ReadFileText(certs_->self_signed.cert);
    }
    host_.SetExtraOptions({"--check-ca", dir + "/trust.pem"});

    std::string error;
    // ASSERT_ cannot be used in a lambda that returns a value, so a server that fails to start is
    // only recorded here and the HasFailure line below ends the setup.
    auto start = [&](const CertificateFiles& cert) {
      std::unique_ptr<CheckServer> s = CheckServer::StartHttp({.cert = cert}, &error);
      EXPECT_TRUE(s) << error;
      return s;
    };
    http_ = start({});
    good_ = start(certs_->good);
    expiring_ = start(certs_->expiring);
    expired_ = start(certs_->expired);
    other_ = start(certs_->other_name);
    self_ = start(certs_->self_signed);
    untrusted_ = start({dir + "/untrusted.pem", dir + "/untrusted.key"});
    // The table holds one name with one A record; gone.lab.test is not in it, which gives port 11
    // its nxdomain.
    dns_ = CheckServer::StartDns({{"www.lab.test", {{"A", {"192.0.2.7"}}}}}, &error);
    ASSERT_TRUE(dns_) << error;
    // Stops before the pointers are used: a server that did not start is null, and its port is
    // asked for just below.
    ASSERT_FALSE(HasFailure());

    // The group label and alias show up in the events ("Lab - web1 port ..."), and the subject
    // template gives the subjects looked for at the end, such as "web1 port N - http status 503".
    db_.Exec(
        "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Lab');"
        "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias) "
        "  VALUES (1, 1, '127.0.0.1', 'web1');"
        "INSERT INTO tblPortEmailTemplate VALUES (1, 'noc@example.com', 'ops@example.com', "
        "  '<DEVICE> port <PORT> - <REASON>', 'failed: <REASON>', 'back: <REASON>');"
        "INSERT INTO tblSMTPServers (SMTP_ID, SMTPServer_Name, SMTPServer_Timeout, "
        "  SMTPServer_Port, SMTP_Status) VALUES (1, '127.0.0.1', 10000, " +
        std::to_string(smtp_->port()) + ", -1);");
    const std::string h = std::to_string(http_->port());
    const std::string silent = std::to_string(silent_.port());
    // The kinds are written in mixed case on purpose (HTTP, http, Http, dns), and all of them have
    // to be accepted.
    AddPort(1, http_->port(), "HTTP", "http://localhost:" + h + "/status/503", "", "", "", true);
    AddPort(2, http_->port(), "http", "http://localhost:" + h + "/body/fine", "", "ok");
    // A leading "!" turns the keyword round: the check fails when the text is present, as "error"
    // is in "an-error". Status 200 is accepted, so the keyword alone decides.
    AddPort(3, http_->port(), "Http", "http://www.lab.test:" + h + "/body/an-error", "200",
            "!error");
    AddPort(4, good_->port(), "HTTP", "https://localhost:" + std::to_string(good_->port()) + "/");
    AddPort(5, expiring_->port(), "HTTP",
            "https://localhost:" + std::to_string(expiring_->port()) + "/", "", "", "", true);
    AddPort(6, expired_->port(), "TLS", "");
    AddPort(7, other_->port(), "TLS", "localhost");
    AddPort(8, self_->port(), "TLS", "localhost");
    AddPort(9, untrusted_->port(), "TLS", "");
    AddPort(10, dns_->port(), "DNS", "www.lab.test", "192.0.2.10");
    AddPort(11, dns_->port(), "dns", "gone.lab.test");
    AddPort(12, dns_->port(), "DNS", "www.lab.test", "192.0.2.7", "", "a");
    AddPort(13, silent_.port(), "TLS", "localhost");
    // Expected to end as a missing keyword and not as a timeout, so a change in how a long body is
    // read shows up here.
    AddPort(14, http_->port(), "HTTP", "http://localhost:" + h + "/endless", "", "not-there");
    AddPort(15, silent_.port(), "", "");  // no row: a TCP connection attempt
    // Each of the last four rows has one unusable field: the kind, the target, the expected codes
    // or the record type. The warning must name that field.
    AddPort(16, http_->port(), "FTP", "ftp://localhost/");
    AddPort(17, http_->port(), "HTTP", "ftp://localhost/");
    AddPort(18, http_->port(), "HTTP", "http://localhost:" + h + "/", "2xx");
    AddPort(19, dns_->port(), "DNS", "www.lab.test", "", "", "SRV");
    WritePropertySets({{"Debugging", "2"},
                       {"Failure_Count", "1"},
                       {"Min_Between_Checks", "1"},
                       {"Port_Timeout", std::to_string(kPortTimeoutMs)},
                       {"Probe_Pause", "0"},
                       {"Monitoring", "1"},
                       {"SendOnActivity", "1"}},
                      {{"SMTP_Checking", "1"}, {"Min_Between_Checks", "0"}});
  }

  // A port of the device with its status row, and its tblPortCheck row unless `kind` is
  // empty; mailed when `mailed`.
  void AddPort(int id, int number, const std::string& kind, const std::string& target,
               const std::string& expect = "", const std::string& keyword = "",
               const std::string& record = "", bool mailed = false) {
    const std::string n = std::to_string(id);
    // Port_Type is TCP for every port, DNS ones included, so the tblPortCheck row alone selects
    // the kind of check. The status row gets only its keys; the refused ports are later expected
    // to read "Not checked" still.
    db_.Exec(
        "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, "
        "Port_Email_Notify, Email_Template_ID) VALUES (" +
        n + ", 1, 'TCP', " + std::to_string(number) + ", " + (mailed ? "-1" : "0") +
        ", 1);"
        "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (" +
        n + ", 1);");
    if (kind.empty()) return;
    db_.Exec(
        "INSERT INTO tblPortCheck (Port_ID, Check_Kind, Check_Target, Check_Expect, "
        "Check_Keyword, Check_Record) VALUES (" +
        n + ", " + Quote(kind) + ", " + Quote(target) + ", " + Quote(expect) + ", " +
        Quote(keyword) + ", " + Quote(record) + ")");
  }

  std::string Column(const std::string& column, const std::string& table, int id) const {
    return db_.QueryText("SELECT " + column + " FROM " + table +
                         " WHERE Port_ID = " + std::to_string(id));
  }
  std::string Status(int id) const { return Column("Port_Status", "tblPortStatus", id); }
  std::string Reason(int id) const { return Column("Port_Last_Error", "tblPortStatus", id); }

  const TestCertificates* certs_ = nullptr;
  // Shared by ports 13 and 15, so its count of accepted connections covers both.
  platform::nettest::SilentListener silent_;
  std::unique_ptr<CheckServer> http_, good_, expiring_, expired_, other_, self_, untrusted_, dns_;
};

WC_ON_BOTH_ENGINES(AppChecksTest);

TEST_P(AppChecksTest, OutcomesEventsMailsAndDetails) {
  std::string error;
  ASSERT_TRUE(host_.Start(&error)) << error;
  // Two checks, because each refused port must have warned at least twice by then.
  ASSERT_TRUE(host_.WaitForChecks(2, kWaitMs)) << host_.Out() << host_.Err();

  // The expected reason is built from the stored date, so the date itself is tested separately
  // below, against the clock.
  const int64_t not_after =
      db_.QueryInt("SELECT Check_Cert_Not_After FROM tblPortCheck WHERE Port_ID = 5");
  const std::string expiring =
      "certificate expires in 5 days (" + platform::UtcDate(not_after) + ")";
  // Ports 4, 8, 12 and 15 are expected to connect and 16 to 19 to be refused; the other eleven are
  // listed here.
  const std::map<int, std::string> failed = {
      {1, "http status 503"},
      {2, "keyword \"ok\" not found"},
      {3, "keyword \"error\" found"},
      {5, expiring},
      {6, "certificate expired on 2020-01-02"},
      {7, "certificate name mismatch: localhost"},
      {9, "certificate verify failed: ssl certificate problem: self-signed certificate"},
      {10, "dns answer 192.0.2.7 not expected 192.0.2.10"},
      {11, "dns server answered nxdomain"},
      {13, "timed out after 3000 ms"},
      {14, "keyword \"not-there\" not found"},
  };
  const std::vector<EventRow> events = ReadEvents(db_);
  for (const auto& [id, reason] : failed) {
    EXPECT_EQ(Status(id), "Failed") << id;
    EXPECT_EQ(Reason(id), reason) << id;
    const std::string number = Column("Port_Num", "tblPortMain", id);
    // Exactly one event although at least two checks have run: a failure that goes on is not
    // logged again. Ports 1, 2, 3 and 14 share a port number, so only the reason tells their
    // events apart.
    EXPECT_EQ(
        Find(events, "Failure", "Lab - web1 port " + number + " because " + reason + ".").size(),
        1u)
        << id << " " << reason;
  }
  for (int id : {4, 8, 12, 15}) {
    EXPECT_EQ(Status(id), "Connected") << id << ": " << Reason(id);
    EXPECT_GE(
        db_.QueryInt("SELECT Port_Cur FROM tblPortStatus WHERE Port_ID = " + std::to_string(id)),
        0);
  }
  // The port without a row went by TCP: the silent port took its connection, while the
  // TLS check on the same port waited for a handshake that never came.
  EXPECT_GE(silent_.Accepted(), 2);

  // Rows that cannot be used: skipped with a warning per check, never probed.
  const struct {
    int id;
    const char* why;
  } refused[] = {
      {16, "its Check_Kind (FTP) is not HTTP, TLS or DNS"},
      {17, "its Check_Target (ftp://localhost/) is not an http:// or https:// URL"},
      {18, "its Check_Expect (2xx) is not a list of status codes such as 200-299,301"},
      {19, "its Check_Record (SRV) is not one of A, AAAA, CNAME, MX, TXT, NS"},
  };
  // Read before the events, since the host goes on checking during the loop. The warnings must
  // number at least begun - 1, as the newest check may not have reached the port yet, and at most
  // the count of begun checks read after them. With 3 begun here and 4 by then, 2 to 4 warnings
  // pass.
  const int begun = host_.CheckBegins();
  for (const auto& r : refused) {
    const std::string text =
        "Port " + std::to_string(r.id) + " of 127.0.0.1 not checked: " + r.why + ".";
    const size_t warnings = Find(ReadEvents(db_), "Warning", text).size();
    EXPECT_GE(warnings, 2u) << text;
    EXPECT_LE(warnings, static_cast<size_t>(host_.CheckBegins())) << text;
    EXPECT_GE(static_cast<int>(warnings), begun - 1) << text;
    EXPECT_EQ(Status(r.id), "Not checked") << r.id;
  }

  // What the checks saw besides, for the front end.
  EXPECT_EQ(Column("Check_Last_Code", "tblPortCheck", 1), "503");
  EXPECT_EQ(Column("Check_Last_Code", "tblPortCheck", 4), "200");
  // The answer is kept for a failed check too: port 10 got this address but expected another.
  EXPECT_EQ(Column("Check_Last_Answer", "tblPortCheck", 10), "192.0.2.7");
  EXPECT_EQ(Column("Check_Last_Answer", "tblPortCheck", 11), "nxdomain");
  EXPECT_NE(Column("Check_Cert_Subject", "tblPortCheck", 4).find("localhost"), std::string::npos);
  EXPECT_EQ(Column("Check_Cert_Issuer", "tblPortCheck", 4), "CN = Device monitor test CA");
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  EXPECT_EQ(platform::DaysBetween(now, not_after), 5);
  // The URL's host went out as the host name; the connection went to the device.
  bool sent_name = false;
  // Several ports use this server, so one matching request among all of them is enough.
  for (const std::string& line : http_->Requests()) {
    sent_name =
        sent_name || line == "GET /body/an-error www.lab.test:" + std::to_string(http_->port());
  }
  EXPECT_TRUE(sent_name);

  // The two mailed failures arrive with their reasons.
  ASSERT_TRUE(WaitFor([&] { return smtp_->Received().size() >= 2; }, kWaitMs));
  std::string subjects;
  for (const ReceivedMail& mail : smtp_->Received()) {
    DecodedMail decoded;
    ASSERT_TRUE(SmtpServer::Decode(mail.file, &decoded, &error)) << error;
    subjects += decoded.subject + "\n";
  }
  EXPECT_NE(subjects.find("web1 port " + std::to_string(http_->port()) + " - http status 503"),
            std::string::npos)
      << subjects;
  EXPECT_NE(subjects.find("web1 port " + std::to_string(expiring_->port()) + " - " + expiring),
            std::string::npos)
      << subjects;
  // Stopped last, as the warning counts above are compared with a host that is still checking.
  EXPECT_EQ(host_.Stop(), 0);
}

TEST(AppChecksCommandLine, ACheckCaFileThatCannotBeReadStopsTheStart) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing.pem";
  const RunResult r =
      RunProgram({kWchost, "--monitor", dir.path() + "/monitor.props", "--check-ca", missing});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "wchost: --check-ca: CA file " + missing +
                       ": No such file or directory\nTry 'wchost --help'.\n");
  // The monitor file did not exist before the run, so its absence shows that the CA file is tested
  // before a control is set up.
  EXPECT_FALSE(std::ifstream(dir.path() + "/monitor.props").good()) << "no control was created";
  EXPECT_NE(RunProgram({kWchost, "--help"}).out.find("--check-ca FILE"), std::string::npos);
}

}  // namespace
}  // namespace wctest
