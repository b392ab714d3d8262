// wchost on a PostgreSQL database given bad input: a wrong password, a server that is down
// at the start or goes away during a check, a database without the tables. The URIs carry
// a password, which must never reach anything a person reads: wchost's standard error and
// output, the application log, the event table, what wcctl shows. The saved property set,
// the operator's own file, keeps it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/support/pg_server.h"
#include "tests/support/test_db.h"
#include "tests/system_fixture.h"

namespace wctest {
namespace {

// The role wcsecret's password as the URI carries it (percent-encoded: it holds a '/').
constexpr const char* kUriPassword = "Sekret-42%2FPass";
constexpr const char* kWrongPassword = "Wrong-Pass-77";

class WchostPgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WC_REQUIRE_POSTGRES(server);
    server_ = server;
    db_ = std::make_unique<TempPgDatabase>(*server_);
    db_->Exec(
        "GRANT ALL ON ALL TABLES IN SCHEMA public TO wcsecret;"
        "GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO wcsecret;");
  }
  void TearDown() override {
    if (host_) host_->SignalAndWait(SIGKILL, 10000);
    if (server_ != nullptr && !server_->running()) server_->Start();
  }

  std::string Uri(const std::string& password = kUriPassword) const {
    return server_->Uri(db_->name(), "wcsecret", password);
  }
  // The texts a person reads: standard error and output, the application log, the events.
  std::string Visible() const {
    std::string events;
    if (server_->running()) {
      for (const std::string& e : db_->QueryColumn("SELECT Event FROM tblEventLog")) {
        events += e + "\n";
      }
    }
    return ReadFileText(files_.err) + ReadFileText(files_.out) + ReadFileText(files_.app_log) +
           events;
  }
  // Each form a password takes in these tests, none of which may be shown.
  void ExpectNoPassword(const std::string& text) const {
    for (const char* secret : {kUriPassword, kSecretPassword, kWrongPassword, "Sekret-42"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
    }
  }
  void StartHost(const std::vector<std::string>& controls, int tick_ms) {
    host_ = std::make_unique<ChildProcess>(WchostCommand(files_, controls, tick_ms), files_.out,
                                           files_.err);
    ASSERT_TRUE(WaitUntilServing(*host_, files_.socket, controls[0].substr(2)))
        << ReadFileText(files_.err);
  }
  // True while the monitor control is between a CheckBegin and its CheckComplete.
  bool InCheck() const {
    const std::string out = ReadFileText(files_.out);
    return CountLines(out, "cPelorinWC CheckBegin") > CountLines(out, "cPelorinWC CheckComplete");
  }
  int Checks() const { return CountLines(ReadFileText(files_.out), "cPelorinWC CheckComplete"); }
  // Checks begun, completed or not: a check whose devices cannot be read ends without
  // CheckComplete.
  int Begun() const { return CountLines(ReadFileText(files_.out), "cPelorinWC CheckBegin"); }
  bool Logged(const std::string& text) const {
    return ReadFileText(files_.app_log).find(text) != std::string::npos;
  }

  PgServer* server_ = nullptr;
  std::unique_ptr<TempPgDatabase> db_;
  TempDir dir_;
  const HostFiles files_{dir_.path()};
  std::unique_ptr<ChildProcess> host_;
};

// A start that cannot log in or reach the server ends with exit 1 and names the database
// with the password masked, for either control and wherever the URI carries the password.
TEST_F(WchostPgTest, AStartThatCannotOpenTheDatabaseExitsOneWithThePasswordMasked) {
  const std::string no_server = "postgresql://wcsecret:" + std::string(kUriPassword) + "@/" +
                                db_->name() + "?host=" + dir_.path();
  const struct {
    const char* name;
    std::string uri;
    const char* control;
    std::string shown;
    const char* reason;
  } cases[] = {
      {"wrong password in the user part", Uri(kWrongPassword), "--monitor",
       server_->Uri(db_->name(), "wcsecret", "***"), "password authentication failed"},
      {"wrong password as a parameter",
       server_->Uri(db_->name(), "wcsecret") + "&password=" + kWrongPassword, "--mail",
       server_->Uri(db_->name(), "wcsecret") + "&password=***", "password authentication failed"},
      {"no server", no_server, "--monitor",
       "postgresql://wcsecret:***@/" + db_->name() + "?host=" + dir_.path(),
       "No such file or directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string props = dir_.path() + "/control.props";
    WriteFileText(props, "DB_Filename=" + tc.uri + "\n");
    const RunResult r = RunProgram(WchostCommand(files_, {tc.control, props}, 60000), 60000);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string title = std::string(tc.control) == "--mail" ? "mail" : "monitor";
    EXPECT_NE(
        r.err.find("wchost: the " + title + " control cannot open its database " + tc.shown + ": "),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(tc.reason), std::string::npos) << r.err;
    ExpectNoPassword(r.err + r.out + ReadFileText(files_.app_log));
  }
}

// wcctl and the socket show DB_Filename with the password masked, also when reads go to
// the control's thread (debug level 4); the saved set keeps the URI as it was set, in a file
// that only its owner reads when wchost made it.
TEST_F(WchostPgTest, TheHostShowsTheDataSourceMaskedAndSavesItAsSet) {
  const std::string shown = server_->Uri(db_->name(), "wcsecret", "***");
  WriteFileText(files_.mail_props, "DB_Filename=" + Uri() + "\n");
  ASSERT_NO_FATAL_FAILURE(
      StartHost({"--monitor", files_.monitor_props, "--mail", files_.mail_props}, 60000));
  const RunResult set = Wcctl(files_.socket, "monitor", "DB_Filename", Uri());
  EXPECT_EQ(set.status, 0) << set.err;
  const RunResult opened = Wcctl(files_.socket, "monitor", "DB_Initialize");
  EXPECT_EQ(opened.out, "True\n") << opened.err;
  for (const char* level : {"0", "4"}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(Wcctl(files_.socket, "monitor", "Debugging", level).status, 0);
    EXPECT_EQ(Wcctl(files_.socket, "monitor", "DB_Filename").out, shown + "\n");
    EXPECT_EQ(Wcctl(files_.socket, "mail", "DB_Filename").out, shown + "\n");
  }
  EXPECT_EQ(Wcctl(files_.socket, "mail", "DB_State").out, "-1\n");

  const auto monitor = ReadPropertySet(files_.monitor_props);
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->at("DB_Filename"), Uri());
  struct stat st {};
  ASSERT_EQ(::stat(files_.monitor_props.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(host_->SignalAndWait(SIGTERM, 60000), 0);
  host_.reset();
  ExpectNoPassword(Visible());
}

// A database whose tables were never made opens, and every statement on it fails with the
// engine's reason, reported as any database error; the checks begin and fail, and wchost
// goes on running.
TEST_F(WchostPgTest, ADatabaseWithoutTheTablesReportsEachStatement) {
  TempPgDatabase empty(*server_, /*with_schema=*/false);
  WriteFileText(
      files_.monitor_props,
      PropertyLines({{"DB_Filename", server_->Uri(empty.name(), "wcsecret", kUriPassword)},
                     {"Monitoring", "1"},
                     {"Min_Between_Checks", "0"}}));
  ASSERT_NO_FATAL_FAILURE(StartHost({"--monitor", files_.monitor_props}, 100));
  const std::string shown = server_->Uri(empty.name(), "wcsecret", "***");
  EXPECT_TRUE(WaitFor([&] {
    return Begun() >= 2 &&
           Logged("query " + shown +
                  ": relation \"tbldevices\" does not exist  Error Source: "
                  "Monitor_Devices") &&
           Logged("execute " + shown + ": relation \"tbleventlog\" does not exist");
  })) << ReadFileText(files_.app_log);
  EXPECT_EQ(Wcctl(files_.socket, "monitor", "DB_State").out, "-1\n");
  EXPECT_EQ(host_->SignalAndWait(SIGTERM, 60000), 0);
  host_.reset();
  ExpectNoPassword(Visible());
}

// The server stops in the middle of a check: the check's statements fail and are reported
// like any database error, the check ends, wchost runs on, and once the server is back the
// next statements connect again and the checks go on writing their results.
TEST_F(WchostPgTest, TheServerGoingAwayDuringACheckFailsItsStatementsAndTheChecksGoOn) {
  constexpr int kPorts = 8;  // a probe start each 100 ms: a check lasts about a second
  SwitchableListener listener;
  std::string sql =
      "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Lab');"
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (1, 1, '127.0.0.1');";
  for (int p = 1; p <= kPorts; ++p) {
    sql += "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES (" +
           std::to_string(p) + ", 1, 'TCP', " + std::to_string(listener.port()) +
           ");"
           "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (" +
           std::to_string(p) + ", 1);";
  }
  db_->Exec(sql);
  WriteFileText(
      files_.monitor_props,
      PropertyLines({{"DB_Filename", Uri()}, {"Monitoring", "1"}, {"Min_Between_Checks", "0"}}));
  ASSERT_NO_FATAL_FAILURE(StartHost({"--monitor", files_.monitor_props}, 100));
  ASSERT_TRUE(WaitFor([&] { return Checks() >= 1 && InCheck(); }, 60000));

  server_->Stop();
  const int begun_at_stop = Begun();
  ASSERT_TRUE(WaitFor([&] { return Begun() >= begun_at_stop + 2; }, 60000))
      << "the checks stopped with the server";
  EXPECT_TRUE(host_->Running());
  EXPECT_TRUE(
      Logged("Un unexpected error occured in cPelorinWC!  Error Number: -2147467259  "
             "Error Description: "))
      << ReadFileText(files_.app_log);
  EXPECT_TRUE(Logged(server_->Uri(db_->name(), "wcsecret", "***") + ": "))
      << ReadFileText(files_.app_log);

  server_->Start();
  const int64_t before = db_->QueryInt("SELECT Port_Success FROM tblPortStatus WHERE Port_ID = 1");
  const int checks_at_start = Checks();
  ASSERT_TRUE(WaitFor([&] { return Checks() >= checks_at_start + 2; }, 60000));
  EXPECT_GT(db_->QueryInt("SELECT Port_Success FROM tblPortStatus WHERE Port_ID = 1"), before)
      << "no result stored since the server came back";
  EXPECT_EQ(host_->SignalAndWait(SIGTERM, 60000), 0);
  host_.reset();

  // The database's trouble is no device's: no port was counted or logged as failed.
  for (int p = 1; p <= kPorts; ++p) {
    const std::string where = " WHERE Port_ID = " + std::to_string(p);
    EXPECT_EQ(db_->QueryInt("SELECT Port_Failure FROM tblPortStatus" + where), 0) << p;
    EXPECT_EQ(db_->QueryText("SELECT Port_Status FROM tblPortStatus" + where), "Connected") << p;
  }
  EXPECT_EQ(db_->QueryInt("SELECT count(*) FROM tblEventLog WHERE Event_Type = 'Failure'"), 0);
  ExpectNoPassword(Visible());
}

}  // namespace
}  // namespace wctest
