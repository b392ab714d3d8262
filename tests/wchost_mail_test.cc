// wchost --mail end to end: the real programs, the real SMTP sender and Debian's aiosmtpd on
// loopback, a database made from the schema. Waits for the host are bounded polls; nothing
// here asserts on how long something took.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/support/net_test_util.h"
#include "tests/support/smtp_server.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_db.h"
#include "tests/system_fixture.h"

namespace {

using wctest::HasLine;
using wctest::ReadFileText;
using wctest::RunProgram;
using wctest::RunResult;
using wctest::WaitFor;
using wctest::WriteFileText;

// Runs wchost as a child process on a temporary database and judges it from outside: by wcctl's
// answers over the socket, by rows in the database, by the files the host writes and by what a
// test mail server saw. A test fills the tables and writes the property file first, since the host
// is given that file on its command line, and then starts the host. Ctl and StopHost work on the
// running host, so they need a StartHost before them. Most final checks come after StopHost, when
// the log and the tables no longer change. The database, the file paths and the child process are
// members that the helpers share.
class WchostMailTest : public ::testing::Test {
 protected:
  // The saved set of a mail control on the test database, plus `extra` lines.
  void WriteProps(const std::string& extra = "") {
    // The newline after DB_Filename is added here, but lines in `extra` must bring their own, as
    // in "Debugging=3\nSMTP_Checking=1\n".
    WriteFileText(files_.mail_props, "DB_Filename=" + db_.path() + "\n" + extra);
  }

  // Starts wchost with the mail control (and `more` arguments) and waits until it answers.
  void StartHost(int tick_ms, std::vector<std::string> more = {}) {
    std::vector<std::string> argv =
        wctest::WchostCommand(files_, {"--mail", files_.mail_props}, tick_ms);
    // The extra arguments follow the complete basic command, so a test can add a second control or
    // the TLS options without building the command itself.
    argv.insert(argv.end(), more.begin(), more.end());
    // In a test that starts the host twice, this assignment destroys the object of the earlier
    // process, so that one should have been stopped before.
    host_ = std::make_unique<wctest::ChildProcess>(argv, files_.out, files_.err);
    // A failing ASSERT leaves only this helper, not the test that called it. That is why the tests
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(wctest::WaitUntilServing(*host_, files_.socket, "mail"))
        << ReadFileText(files_.err);
  }

  // With a value it sets the member, as in Ctl("SMTP_Checking", "1"). Without one it reads the
  // member or calls it as a method, as with DB_Compact. The answer arrives in `out` with a newline
  // at its end, so comparisons are with "1\n", not "1".
  RunResult Ctl(const std::string& member, std::optional<std::string> value = std::nullopt,
                const std::string& control = "mail") {
    return wctest::Wcctl(files_.socket, control, member, std::move(value));
  }

  // SIGTERM asks for an orderly stop, and the result is compared with 0. The limit of 60000 leaves
  // room for a mail that must first run into its server's time-out of 10000.
  int StopHost() { return host_->SignalAndWait(SIGTERM, 60000); }

  // The name goes into the statement between quotes as it stands, so it must not hold a single
  // quote. The time-out of 10000 is what ends a mail to a server that never answers, and the
  // status of -1 puts the server in use.
  void AddServer(int id, const std::string& name, int port) {
    db_.Exec(
        "INSERT INTO tblSMTPServers (SMTP_ID, SMTPServer_Name, SMTPServer_Timeout, "
        "SMTPServer_Port, SMTP_Status) VALUES (" +
        std::to_string(id) + ", '" + name + "', 10000, " + std::to_string(port) + ", -1)");
  }

  // One failure mail of router port 22 to noc@example.com.
  void QueueRouterMail() {
    // The device name and port come back in the events the tests look for, as in "Email
    // notification sent for router port 22."
    db_.Exec(
        "INSERT INTO tblMailQueue (Device_Name, Device_Port, Mail_From, Mail_To, "
        "Mail_Subject, Mail_Body) VALUES ('router', 22, 'monitor@example.com', "
        "'noc@example.com', 'router port 22 failed', 'Connection refused')");
  }

  // The timer's ticks (T) and the dispatcher's runs (B) in the order they were written.
  std::string TickPattern() const {
    // The host may still be writing while this runs. Counting first fixes how many rows are read,
    // and as new rows get higher IDs, the offsets below that count keep pointing at the same
    // events. Later rows are seen by the next call.
    const int64_t n = db_.QueryInt(
        "SELECT COUNT(*) FROM tblEventLog WHERE Event IN ('Entered SMTP Timer1_Timer Sub.', "
        "'SMTP check begin.')");
    std::string pattern;
    for (int64_t i = 0; i < n; ++i) {
      const std::string e = db_.QueryText(
          "SELECT Event FROM tblEventLog WHERE Event IN ('Entered SMTP Timer1_Timer Sub.', "
          "'SMTP check begin.') ORDER BY Event_ID LIMIT 1 OFFSET " +
          std::to_string(i));
      // With Min_Between_Checks=1 three runs read "TBTTBTTB": one tick before the first run, two
      // before each later one.
      pattern += e == "SMTP check begin." ? 'B' : 'T';
    }
    return pattern;
  }

  wctest::TempDatabase db_;
  // Initialised from db_, so it must stay declared after it.
  const wctest::HostFiles files_{db_.dir()};
  // Declared last and therefore destroyed first, before the database and the folder that the
  // process works in.
  std::unique_ptr<wctest::ChildProcess> host_;
};

TEST_F(WchostMailTest, RunsEveryMinBetweenChecksPlusOneTicks) {
  // A server in use keeps the control on; with nothing queued it is never contacted.
  AddServer(1, "127.0.0.1", 25);
  for (int min_between_checks : {1, 3}) {
    SCOPED_TRACE(min_between_checks);
    // TickPattern reads the whole event table, so rows left by the round before would spoil the
    // pattern of this one.
    db_.Exec("DELETE FROM tblEventLog");
    WriteProps("Debugging=3\nSMTP_Checking=1\nMin_Between_Checks=" +
               std::to_string(min_between_checks) + "\n");
    ASSERT_NO_FATAL_FAILURE(StartHost(50));
    auto runs = [&] {
      const std::string p = TickPattern();
      return std::count(p.begin(), p.end(), 'B');
    };
    // Four runs give at least three full periods to compare.
    ASSERT_TRUE(WaitFor([&] { return runs() >= 4; })) << TickPattern();
    // The host is stopped before the pattern is read for the comparison, so the log can no longer
    // grow.
    EXPECT_EQ(StopHost(), 0);

    // The first tick runs at once; then each run follows Min_Between_Checks + 1 ticks.
    std::string p = TickPattern();
    ASSERT_EQ(p.rfind("TB", 0), 0u) << p;
    // For 1 this is "TTB", for 3 it is "TTTTB": the value itself plus one tick, then the run.
    const std::string period = std::string(min_between_checks, 'T') + "TB";
    // Steps from run to run for as long as another one follows, so the unfinished stretch after
    // the last run is not compared. In "TBTTBT" the first B is at 1 and the next at 4; the three
    // characters from 2 on are "TTB", and the loop ends at 4 without looking at the last T.
    for (size_t b = p.find('B'); p.find('B', b + 1) != std::string::npos; b = p.find('B', b + 1)) {
      EXPECT_EQ(p.substr(b + 1, period.size()), period) << p;
    }
  }
}

TEST_F(WchostMailTest, DeliversTheQueueAndStopsCleanly) {
  if (const std::string why = wctest::SmtpServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  // The mail server has to be up before its row is written, because the row needs its port.
  auto server = wctest::SmtpServer::Start({}, &error);
  ASSERT_TRUE(server) << error;
  AddServer(1, "127.0.0.1", server->port());
  QueueRouterMail();
  // SMTP_Checking is left out here, so finding SMTP_Checking=1 in the file later shows that the
  // host wrote it.
  WriteProps("Min_Between_Checks=1\n");
  ASSERT_NO_FATAL_FAILURE(StartHost(100));
  EXPECT_EQ(Ctl("Get_Version").out, "2.0.0\n");
  // -1 means that the connection is open.
  EXPECT_EQ(Ctl("DB_State").out, "-1\n");
  ASSERT_EQ(Ctl("SMTP_Checking", "1").status, 0);
  // A mail leaves the queue once it is delivered, so an empty table is the sign that the server's
  // record and the event can be checked.
  ASSERT_TRUE(WaitFor([&] { return db_.QueryInt("SELECT COUNT(*) FROM tblMailQueue") == 0; }))
      << ReadFileText(files_.err);
  ASSERT_EQ(server->Received().size(), 1u);
  EXPECT_EQ(server->Received()[0].rcpt_to, std::vector<std::string>{"noc@example.com"});
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = 'SMTP' AND "
                         "Event_Icon = 9 AND Event = 'Email notification sent for router port "
                         "22.'"),
            1);
  EXPECT_TRUE(HasLine(ReadFileText(files_.mail_props), "SMTP_Checking=1"))
      << "the set is saved on change";

  EXPECT_EQ(StopHost(), 0) << ReadFileText(files_.err);
  // The stop itself logs that checking is OFF, yet the saved set must still say 1, or the next
  // start would come up with sending switched off.
  EXPECT_TRUE(HasLine(ReadFileText(files_.mail_props), "SMTP_Checking=1"))
      << "saved before switching off";
  const std::string log = ReadFileText(files_.app_log);
  const size_t off = log.find("\tcPelorinWCSMTP\tSMTP checking is OFF.\n");
  const size_t closed = log.find("\tcPelorinWCSMTP\tDatabase connection successfully closed.\n");
  const size_t stopped = log.find("\tcPelorinWCSMTP\tcPelorinWCSMTP Stopped.\n");
  // The positions are checked before they are compared: npos is the largest size_t, so a missing
  // line on the right of EXPECT_LT would pass as a late one.
  ASSERT_NE(off, std::string::npos) << log;
  ASSERT_NE(closed, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(off, closed);
  EXPECT_LT(closed, stopped);
}

// A mail the server refuses stays queued and counts each refusal in its row with the
// reason, beside the one event per refusal the mail control writes.
TEST_F(WchostMailTest, ARefusedMailCountsItsAttemptsInItsRow) {
  if (const std::string why = wctest::SmtpServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  wctest::SmtpServer::Options options;
  options.reject_recipients = {"noc@example.com"};
  std::string error;
  auto server = wctest::SmtpServer::Start(options, &error);
  ASSERT_TRUE(server) << error;
  AddServer(1, "127.0.0.1", server->port());
  QueueRouterMail();
  WriteProps("Min_Between_Checks=1\n");
  ASSERT_NO_FATAL_FAILURE(StartHost(100));
  ASSERT_EQ(Ctl("SMTP_Checking", "1").status, 0);
  // Waiting for a second attempt shows that the mail is tried again after a refusal. COALESCE lets
  // a row with no count yet read as 0.
  ASSERT_TRUE(WaitFor([&] {
    return db_.QueryInt("SELECT COALESCE(Mail_Attempts, 0) FROM tblMailQueue") >= 2;
  })) << ReadFileText(files_.err);
  // Sending is switched off and the host stopped before the rows are read, so the attempt count
  // and the number of events compared below are both final.
  ASSERT_EQ(Ctl("SMTP_Checking", "0").status, 0);
  EXPECT_EQ(StopHost(), 0) << ReadFileText(files_.err);
  const std::string reason = db_.QueryText("SELECT Mail_Last_Error FROM tblMailQueue");
  // 550 is the SMTP reply code for a refused mailbox, so the stored reason must carry the server's
  // own answer.
  EXPECT_NE(reason.find("550"), std::string::npos) << reason;
  EXPECT_FALSE(db_.QueryText("SELECT Mail_Last_Try FROM tblMailQueue").empty());
  // The number of attempts may have passed 2 by now, so the events are compared with the row's
  // count and not with a fixed number: three attempts need three events.
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = 'SMTP Error' AND "
                         "Event LIKE 'The notification email for router port 22 was not sent "
                         "because %'"),
            db_.QueryInt("SELECT Mail_Attempts FROM tblMailQueue"))
      << "one event per refused attempt, as before";
}

// SIGTERM during a run: the mail with the sender ends (here by its time-out, the server
// never says a word), the others are not offered, and wchost exits with them queued.
TEST_F(WchostMailTest, StopDuringARunEndsItAfterTheMailInFlight) {
  platform::nettest::SilentListener silent;
  AddServer(1, "127.0.0.1", silent.port());
  // Five mails, so that four are still waiting when the stop arrives.
  for (int i = 0; i < 5; ++i) {
    db_.Exec(
        "INSERT INTO tblMailQueue (Device_Name, Device_Port, Mail_From, Mail_To, Mail_Subject, "
        "Mail_Body) VALUES ('router', 0, 'monitor@example.com', 'noc@example.com', 'down', "
        "'down')");
  }
  WriteProps("SMTP_Checking=1\n");
  ASSERT_NO_FATAL_FAILURE(StartHost(100));
  // The first accepted connection proves that a run has begun and that one mail is with the
  // sender. A stop sent earlier might find no run to interrupt.
  ASSERT_TRUE(WaitFor([&] { return silent.Accepted() >= 1; })) << ReadFileText(files_.err);

  EXPECT_EQ(StopHost(), 0) << ReadFileText(files_.err);
  // The exit status alone would not show that the run was cut short: five time-outs of 10000 come
  // to 50000, still within StopHost's limit. The number of connections does show it.
  EXPECT_EQ(silent.Accepted(), 1) << "mails offered after the stop";
  // The mail that timed out must stay queued too, so all five rows remain.
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM tblMailQueue"), 5);
  EXPECT_TRUE(HasLine(ReadFileText(files_.mail_props), "SMTP_Checking=1"));
}

// Both controls of the shipped service in one wchost on one file: the monitor control's
// compaction has the host close the mail control's connection for it, after the mail run
// under way has ended, and open it again afterwards; sending stays switched on.
TEST_F(WchostMailTest, CompactionByTheMonitorInTheSameHostWaitsForTheMailRun) {
  platform::nettest::SilentListener silent;
  AddServer(1, "127.0.0.1", silent.port());
  db_.Exec(
      "INSERT INTO tblMailQueue (Device_Name, Device_Port, Mail_From, Mail_To, Mail_Subject, "
      "Mail_Body) VALUES ('router', 0, 'monitor@example.com', 'noc@example.com', 'down', 'down')");
  WriteProps("SMTP_Checking=1\nDebugging=2\n");
  // Each control has its own property file, but both name the same database, which is what makes
  // the compaction depend on the mail control letting go.
  const std::string monitor_props = db_.dir() + "/monitor.props";
  WriteFileText(monitor_props, "DB_Filename=" + db_.path() + "\n");
  ASSERT_NO_FATAL_FAILURE(StartHost(100, {"--monitor", monitor_props}));
  // A run is under way: the mail is with a server that never answers (10 s time-out).
  ASSERT_TRUE(WaitFor([&] { return silent.Accepted() >= 1; })) << ReadFileText(files_.err);

  const RunResult compact = Ctl("DB_Compact", std::nullopt, "monitor");
  EXPECT_EQ(compact.out, "True\n") << compact.err << ReadFileText(files_.app_log);
  // Polled, because the mail control may open its connection only after the compaction has
  // answered.
  ASSERT_TRUE(WaitFor([&] { return Ctl("DB_State").out == "-1\n"; })) << "open again";
  EXPECT_EQ(Ctl("SMTP_Checking").out, "1\n");
  EXPECT_EQ(Ctl("DB_State", std::nullopt, "monitor").out, "-1\n");

  // In the order it happened: the run ended, the mail control let go, the monitor control
  // compacted, the mail control opened the file again.
  const std::string log = ReadFileText(files_.app_log);
  const size_t closed = log.find("\tcPelorinWCSMTP\tDatabase connection successfully closed.\n");
  const size_t compacted =
      log.find("\tcPelorinWC\tThe database has been compacted successfully.\n");
  // Searched from the closing line onwards, because the same text from the host's first start
  // would otherwise be found. If the closing line is missing the search starts at 0, and the
  // assertion below reports it.
  const size_t reopened = log.find("\tcPelorinWCSMTP\tcPelorinWCSMTP successfully started.\n",
                                   closed == std::string::npos ? 0 : closed);
  ASSERT_NE(closed, std::string::npos) << log;
  ASSERT_NE(compacted, std::string::npos) << log;
  ASSERT_NE(reopened, std::string::npos) << log;
  EXPECT_LT(closed, compacted);
  EXPECT_LT(compacted, reopened);
  // Event IDs rise in the order of writing, so the lowest ID for a text tells when it was first
  // logged.
  const auto id_of = [&](const std::string& text) {
    return db_.QueryInt("SELECT MIN(Event_ID) FROM tblEventLog WHERE Event = '" + text + "'");
  };
  EXPECT_LT(id_of("SMTP check finish."), id_of("The database has been compacted successfully."))
      << "the connection was closed under the run";
  EXPECT_EQ(StopHost(), 0) << ReadFileText(files_.err);
  EXPECT_TRUE(HasLine(ReadFileText(files_.mail_props), "SMTP_Checking=1"));
}

// The server table is left empty, so the control finds nothing to send through although the file
// switches sending on.
TEST_F(WchostMailTest, NoServerInUseSwitchesItselfOffAndTheSetRemembers) {
  WriteProps("SMTP_Checking=1\n");
  ASSERT_NO_FATAL_FAILURE(StartHost(50));
  ASSERT_TRUE(WaitFor([&] { return Ctl("SMTP_Checking").out == "0\n"; }));
  // Waited for separately, because the property can read 0 before the file has been saved.
  EXPECT_TRUE(WaitFor([&] { return HasLine(ReadFileText(files_.mail_props), "SMTP_Checking=0"); }));
  EXPECT_NE(
      ReadFileText(files_.app_log)
          .find("\t4\tcPelorinWCSMTP\tSMTP mail notification is being disabled because no SMTP "
                "server information was found in the database.\n"),
      std::string::npos);
  EXPECT_TRUE(HasLine(ReadFileText(files_.out),
                      "cPelorinWCSMTP Event SMTP Error: SMTP mail notification is being disabled "
                      "because no SMTP server information was found in the database."))
      << "the mail control's event rows reach standard output under its own title";
  EXPECT_EQ(StopHost(), 0);
}

TEST_F(WchostMailTest, BothControlsInOneHost) {
  WriteProps();
  const std::string monitor_props = db_.dir() + "/monitor.props";
  WriteFileText(monitor_props, "DB_Filename=" + db_.path() + "\n");
  // A tick of a minute keeps the timers out of the way, so the answers below depend on the calls
  // made here.
  ASSERT_NO_FATAL_FAILURE(StartHost(60000, {"--monitor", monitor_props}));
  EXPECT_EQ(Ctl("Get_Version", std::nullopt, "monitor").out, "3.4.3\n");
  EXPECT_EQ(Ctl("Get_Version").out, "2.0.0\n");
  ASSERT_EQ(Ctl("Debugging", "4").status, 0);
  EXPECT_EQ(Ctl("Debugging").out, "4\n");
  EXPECT_EQ(Ctl("Debugging", std::nullopt, "monitor").out, "0\n") << "separate runtimes";
  // 61 is the first value above the permitted range. The refusal must show in wcctl's status, in
  // its error text and in the log, and the property then reads as the default of 5.
  const RunResult refused = Ctl("Min_Between_Checks", "61");
  EXPECT_EQ(refused.status, 1) << "the refusal's warning makes wcctl fail";
  EXPECT_EQ(refused.err,
            "Error: Min_Between_Checks is not valid, using default.  Must be between 1 and 60.\n");
  EXPECT_EQ(Ctl("Min_Between_Checks").out, "5\n");
  EXPECT_NE(ReadFileText(files_.app_log)
                .find("\t1\tcPelorinWCSMTP\tMin_Between_Checks is not valid, "
                      "using default.  Must be between 1 and 60.\n"),
            std::string::npos);
  // Only the start of the message is compared, which leaves the text after the error number open.
  EXPECT_EQ(Ctl("DB_Compact").err.rfind("Run-time error '438': ", 0), 0u)
      << "the mail control has no compaction";
  EXPECT_EQ(StopHost(), 0);
}

// ---- Mail through secured servers -------------------------------------------------------

// A credentials file others can read has given its passwords away: nothing starts.
TEST_F(WchostMailTest, RefusesToStartWithACredentialsFileOthersCanRead) {
  WriteProps("SMTP_Checking=1\n");
  const std::string netrc = db_.dir() + "/smtp.netrc";
  WriteFileText(netrc, "machine mx.example.com login noc password Secret-1\n");
  const std::string missing = db_.dir() + "/missing";
  // The first two cases also cover both ways to write the option, with the file as the next
  // argument and after an equals sign.
  const struct {
    const char* name;
    std::vector<std::string> options;
    mode_t mode;
    std::string error;
  } cases[] = {
      {"world-readable",
       {"--smtp-credentials", netrc},
       0644,
       "--smtp-credentials: credentials file " + netrc +
           " can be read by others than its owner (mode 0644)"},
      {"group-readable",
       {"--smtp-credentials=" + netrc},
       0640,
       "--smtp-credentials: credentials file " + netrc +
           " can be read by others than its owner (mode 0640)"},
      {"missing",
       {"--smtp-credentials", missing},
       0600,
       "--smtp-credentials: credentials file " + missing + ": No such file or directory"},
      {"a folder",
       {"--smtp-credentials", db_.dir()},
       0600,
       "--smtp-credentials: credentials file " + db_.dir() + " is not a regular file"},
      {"CA file missing",
       {"--smtp-credentials", netrc, "--smtp-ca", missing},
       0600,
       "--smtp-ca: CA file " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in every round, though it matters only where netrc is the file named. The CA case needs
    // 0600 so that the credentials file is accepted and the CA file is the one complained about.
    ASSERT_EQ(::chmod(netrc.c_str(), c.mode), 0);
    std::vector<std::string> argv = {wctest::kWchost, "--mail", files_.mail_props, "--app-log",
                                     files_.app_log};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    // RunProgram waits for the program to end, which suits a start that must be refused.
    const RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 2);
    // The whole of standard error is compared, so an additional line would fail the test as well.
    EXPECT_EQ(r.err, "wchost: " + c.error + "\nTry 'wchost --help'.\n");
    EXPECT_EQ(r.err.find("Secret-1"), std::string::npos);
  }
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM tblEventLog"), 0);
  EXPECT_EQ(ReadFileText(files_.app_log), "") << "no control was created";
}

TEST_F(WchostMailTest, DeliversOverStartTlsWithALogin) {
  const wctest::TestCertificates* certs = wctest::CertificatesForTlsTest();
  if (certs == nullptr) return;
  std::string error;
  const std::string password = "c0rrect-Horse";
  wctest::SmtpServer::Options options;
  options.tls = wctest::SmtpServer::Tls::kStartTls;
  options.cert_file = certs->good.cert;
  options.key_file = certs->good.key;
  options.login = "noc:" + password;
  auto server = wctest::SmtpServer::Start(options, &error);
  ASSERT_TRUE(server) << error;
  const std::string netrc = db_.dir() + "/smtp.netrc";
  WriteFileText(netrc, "machine localhost login noc password " + password + "\n");
  // Without this the host could refuse to start, as it does for a credentials file that others can
  // read.
  ASSERT_EQ(::chmod(netrc.c_str(), 0600), 0);
  AddServer(1, "localhost", server->port());
  db_.Exec("UPDATE tblSMTPServers SET SMTPServer_Security = 1");
  db_.Exec(
      "INSERT INTO tblMailQueue (Device_Name, Device_Port, Mail_From, Mail_To, Mail_Subject, "
      "Mail_Body) VALUES ('router', 22, 'monitor@example.com', 'noc@example.com', 'router "
      "port 22 failed', 'Connection refused')");
  // A high debug level makes the host write as much as possible about the login, which gives the
  // search for the password something to search.
  WriteProps("Debugging=10\nSMTP_Checking=1\n");
  ASSERT_NO_FATAL_FAILURE(
      StartHost(100, {"--smtp-ca", certs->ca_file(), "--smtp-credentials", netrc}));
  ASSERT_TRUE(WaitFor([&] { return db_.QueryInt("SELECT COUNT(*) FROM tblMailQueue") == 0; }))
      << ReadFileText(files_.out);
  EXPECT_EQ(StopHost(), 0);
  const auto mails = server->Received();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].login, "noc");
  // Only the start is compared, so both TLSv1.2 and TLSv1.3 pass.
  EXPECT_EQ(mails[0].tls.rfind("TLSv1.", 0), 0u) << mails[0].tls;
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event = 'Email notification "
                         "sent for router port 22.'"),
            1);
  std::string everything = ReadFileText(files_.app_log) + ReadFileText(files_.out) +
                           ReadFileText(files_.err) + ReadFileText(files_.mail_props);
  const int64_t rows = db_.QueryInt("SELECT COUNT(*) FROM tblEventLog");
  // The rows need no order, as the text is only searched, and with the host stopped the offsets
  // cannot shift.
  for (int64_t i = 0; i < rows; ++i) {
    everything +=
        db_.QueryText("SELECT Event FROM tblEventLog LIMIT 1 OFFSET " + std::to_string(i)) + "\n";
  }
  // Guards the search below: without the login lines in the text, finding no password would prove
  // nothing.
  EXPECT_NE(everything.find("Logged in"), std::string::npos) << "the debug lines were read";
  // The password is looked for in each form PasswordForms returns, since a search for the plain
  // text alone would miss one written in another form.
  for (const std::string& secret : wctest::SmtpServer::PasswordForms("noc", password)) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
