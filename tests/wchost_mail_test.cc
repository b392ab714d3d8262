// wchost --mail end to end: the real programs, the real SMTP sender and Debian's aiosmtpd on
// loopback, a database made from the schema. Waits for the host are bounded polls; nothing
// here asserts on how long something took.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/child_process.h"
#include "tests/support/smtp_server.h"
#include "tests/support/test_db.h"

namespace {

using wctest::ReadFileText;
using wctest::RunProgram;
using wctest::RunResult;
using wctest::WriteFileText;

const std::string kWchost = WCHOST_PATH;
const std::string kWcctl = WCCTL_PATH;

// Polls `done` every 20 ms for up to `timeout_ms`.
bool WaitFor(const std::function<bool()>& done, int timeout_ms = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

class WchostMailTest : public ::testing::Test {
 protected:
  WchostMailTest()
      : props_(db_.dir() + "/mail.props"),
        socket_(db_.dir() + "/wchost.sock"),
        app_log_(db_.dir() + "/app.log"),
        out_(db_.dir() + "/wchost.out"),
        err_(db_.dir() + "/wchost.err") {}

  // The saved set of a mail control on the test database, plus `extra` lines.
  void WriteProps(const std::string& extra = "") {
    WriteFileText(props_, "DB_Filename=" + db_.path() + "\n" + extra);
  }

  // Starts wchost with the mail control (and `more` arguments) and waits until it answers.
  void StartHost(int tick_ms, std::vector<std::string> more = {}) {
    std::vector<std::string> argv = {kWchost,
                                     "--mail",
                                     props_,
                                     "--socket",
                                     socket_,
                                     "--app-log",
                                     app_log_,
                                     "--folder",
                                     db_.dir(),
                                     "--tick-ms",
                                     std::to_string(tick_ms)};
    argv.insert(argv.end(), more.begin(), more.end());
    host_ = std::make_unique<wctest::ChildProcess>(argv, out_, err_);
    const bool ready = WaitFor([&] { return !host_->Running() || Ctl("Get_Version").status == 0; });
    ASSERT_TRUE(ready && host_->Running()) << ReadFileText(err_);
  }

  RunResult Ctl(const std::string& member, std::optional<std::string> value = std::nullopt,
                const std::string& control = "mail") {
    std::vector<std::string> argv = {kWcctl, "--socket", socket_, control, member};
    if (value) {
      argv.push_back("=");
      argv.push_back(*value);
    }
    return RunProgram(argv);
  }

  int StopHost() {
    host_->Signal(SIGTERM);
    return host_->Wait(60000).value_or(-1000);
  }

  void AddServer(int id, const std::string& name, int port) {
    db_.Exec(
        "INSERT INTO tblSMTPServers (SMTP_ID, SMTPServer_Name, SMTPServer_Timeout, "
        "SMTPServer_Port, SMTP_Status) VALUES (" +
        std::to_string(id) + ", '" + name + "', 10000, " + std::to_string(port) + ", -1)");
  }

  // The timer's ticks (T) and the dispatcher's runs (B) in the order they were written.
  std::string TickPattern() const {
    const int64_t n = db_.QueryInt(
        "SELECT COUNT(*) FROM tblEventLog WHERE Event IN ('Entered SMTP Timer1_Timer Sub.', "
        "'SMTP check begin.')");
    std::string pattern;
    for (int64_t i = 0; i < n; ++i) {
      const std::string e = db_.QueryText(
          "SELECT Event FROM tblEventLog WHERE Event IN ('Entered SMTP Timer1_Timer Sub.', "
          "'SMTP check begin.') ORDER BY Event_ID LIMIT 1 OFFSET " +
          std::to_string(i));
      pattern += e == "SMTP check begin." ? 'B' : 'T';
    }
    return pattern;
  }

  wctest::TempDatabase db_;
  const std::string props_;
  const std::string socket_;
  const std::string app_log_;
  const std::string out_;
  const std::string err_;
  std::unique_ptr<wctest::ChildProcess> host_;
};

TEST_F(WchostMailTest, RunsEveryMinBetweenChecksPlusOneTicks) {
  // A server in use keeps the control on; with nothing queued it is never contacted.
  AddServer(1, "127.0.0.1", 25);
  for (int min_between_checks : {1, 3}) {
    SCOPED_TRACE(min_between_checks);
    db_.Exec("DELETE FROM tblEventLog");
    WriteProps("Debugging=3\nSMTP_Checking=1\nMin_Between_Checks=" +
               std::to_string(min_between_checks) + "\n");
    ASSERT_NO_FATAL_FAILURE(StartHost(50));
    auto runs = [&] {
      const std::string p = TickPattern();
      return std::count(p.begin(), p.end(), 'B');
    };
    ASSERT_TRUE(WaitFor([&] { return runs() >= 4; })) << TickPattern();
    EXPECT_EQ(StopHost(), 0);

    // The first tick runs at once; then each run follows Min_Between_Checks + 1 ticks.
    std::string p = TickPattern();
    ASSERT_EQ(p.rfind("TB", 0), 0u) << p;
    const std::string period = std::string(min_between_checks, 'T') + "TB";
    for (size_t b = p.find('B'); p.find('B', b + 1) != std::string::npos; b = p.find('B', b + 1)) {
      EXPECT_EQ(p.substr(b + 1, period.size()), period) << p;
    }
  }
}

TEST_F(WchostMailTest, DeliversTheQueueAndStopsCleanly) {
  if (const std::string why = wctest::SmtpServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  auto server = wctest::SmtpServer::Start({}, &error);
  ASSERT_TRUE(server) << error;
  AddServer(1, "127.0.0.1", server->port());
  db_.Exec(
      "INSERT INTO tblMailQueue (Device_Name, Device_Port, Mail_From, Mail_To, "
      "Mail_Subject, Mail_Body) VALUES ('router', 22, 'monitor@example.com', "
      "'noc@example.com', 'router port 22 failed', 'Connection refused')");
  WriteProps("Min_Between_Checks=1\n");
  ASSERT_NO_FATAL_FAILURE(StartHost(100));
  EXPECT_EQ(Ctl("Get_Version").out, "2.0.0\n");
  EXPECT_EQ(Ctl("DB_State").out, "-1\n");
  ASSERT_EQ(Ctl("SMTP_Checking", "1").status, 0);
  ASSERT_TRUE(WaitFor([&] { return db_.QueryInt("SELECT COUNT(*) FROM tblMailQueue") == 0; }))
      << ReadFileText(err_);
  ASSERT_EQ(server->Received().size(), 1u);
  EXPECT_EQ(server->Received()[0].rcpt_to, std::vector<std::string>{"noc@example.com"});
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = 'SMTP' AND "
                         "Event_Icon = 9 AND Event = 'Email notification sent for router port "
                         "22.'"),
            1);
  EXPECT_TRUE(HasLine(ReadFileText(props_), "SMTP_Checking=1")) << "the set is saved on change";

  EXPECT_EQ(StopHost(), 0) << ReadFileText(err_);
  EXPECT_TRUE(HasLine(ReadFileText(props_), "SMTP_Checking=1")) << "saved before switching off";
  const std::string log = ReadFileText(app_log_);
  const size_t off = log.find("\tcPelorinWCSMTP\tSMTP checking is OFF.\n");
  const size_t closed = log.find("\tcPelorinWCSMTP\tDatabase connection successfully closed.\n");
  const size_t stopped = log.find("\tcPelorinWCSMTP\tcPelorinWCSMTP Stopped.\n");
  ASSERT_NE(off, std::string::npos) << log;
  ASSERT_NE(closed, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(off, closed);
  EXPECT_LT(closed, stopped);
}

TEST_F(WchostMailTest, NoServerInUseSwitchesItselfOffAndTheSetRemembers) {
  WriteProps("SMTP_Checking=1\n");
  ASSERT_NO_FATAL_FAILURE(StartHost(50));
  ASSERT_TRUE(WaitFor([&] { return Ctl("SMTP_Checking").out == "0\n"; }));
  EXPECT_TRUE(WaitFor([&] { return HasLine(ReadFileText(props_), "SMTP_Checking=0"); }));
  EXPECT_NE(ReadFileText(app_log_).find(
                "\t4\tcPelorinWCSMTP\tSMTP mail notification is being disabled because no SMTP "
                "server information was found in the database.\n"),
            std::string::npos);
  EXPECT_EQ(StopHost(), 0);
}

TEST_F(WchostMailTest, BothControlsInOneHost) {
  WriteProps();
  const std::string monitor_props = db_.dir() + "/monitor.props";
  WriteFileText(monitor_props, "DB_Filename=" + db_.path() + "\n");
  ASSERT_NO_FATAL_FAILURE(StartHost(60000, {"--monitor", monitor_props}));
  EXPECT_EQ(Ctl("Get_Version", std::nullopt, "monitor").out, "3.4.3\n");
  EXPECT_EQ(Ctl("Get_Version").out, "2.0.0\n");
  ASSERT_EQ(Ctl("Debugging", "4").status, 0);
  EXPECT_EQ(Ctl("Debugging").out, "4\n");
  EXPECT_EQ(Ctl("Debugging", std::nullopt, "monitor").out, "0\n") << "separate runtimes";
  const RunResult refused = Ctl("Min_Between_Checks", "61");
  EXPECT_EQ(refused.status, 0) << "a refused value is not a failed call";
  EXPECT_EQ(Ctl("Min_Between_Checks").out, "5\n");
  EXPECT_NE(ReadFileText(app_log_).find("\t1\tcPelorinWCSMTP\tMin_Between_Checks is not valid, "
                                        "using default.  Must be between 1 and 60.\n"),
            std::string::npos);
  EXPECT_EQ(Ctl("DB_Compact").err.rfind("Run-time error '438': ", 0), 0u)
      << "the mail control has no compaction";
  EXPECT_EQ(StopHost(), 0);
}

}  // namespace
