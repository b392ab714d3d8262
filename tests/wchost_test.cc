// wchost and wcctl end to end: the real programs on a database made from the schema, driven
// the way a user drives them. Waits for the host are bounded polls; nothing here asserts on
// how long something took.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/support/net_test_util.h"
#include "tests/support/test_db.h"
#include "tests/system_fixture.h"
#include "tests/wchost_fixture.h"

namespace {

using wctest::CountLines;
using wctest::HasLine;
using wctest::kWcctl;
using wctest::kWchost;
using wctest::ReadFileText;
using wctest::RunProgram;
using wctest::RunResult;
using wctest::WaitFor;
using wctest::WriteFileText;

using wctest::RawClient;
using wctest::WchostTest;

// ---- Command lines ----------------------------------------------------------------------

TEST(WchostCommandLine, HelpDescribesEveryOption) {
  const RunResult host = RunProgram({kWchost, "--help"});
  EXPECT_EQ(host.status, 0);
  // Each option is looked up with its placeholder, so a change to either in the help text needs
  // the same change here. The last entry is no option: the help must also mention the stop signal.
  for (const char* option :
       {"--monitor PROPS", "--mail PROPS", "--socket PATH", "--app-log FILE", "--folder DIR",
        "--tick-ms N", "--socket-timeout SECONDS", "--list-properties", "SIGTERM"}) {
    EXPECT_NE(host.out.find(option), std::string::npos) << option;
  }
  const RunResult ctl = RunProgram({kWcctl, "--help"});
  EXPECT_EQ(ctl.status, 0);
  EXPECT_NE(ctl.out.find("CONTROL MEMBER = VALUE"), std::string::npos);
  EXPECT_NE(ctl.out.find("--timeout SECONDS"), std::string::npos);
}

// Both programs keep status 2 for a command line they refuse, which sets it apart from the 1 of a
// failed call and the 3 that wcctl gives when it may not open the socket, both checked further
// down.
TEST(WchostCommandLine, UsageErrorsExitWithTwo) {
  // One kind of mistake per row: no arguments at all, an unknown option, a missing operand, a tick
  // of zero, a tick that is no number, an option given twice, a folder that does not exist, a
  // socket group without a socket, and a group that is not known.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--bogus"},
      {"--monitor"},
      {"--monitor", "a.props", "--tick-ms", "0"},
      {"--monitor", "a.props", "--tick-ms", "soon"},
      {"--monitor", "a.props", "--monitor", "b.props"},
      {"--monitor", "a.props", "--folder", "/nonexistent/folder"},
      {"--monitor", "a.props", "--socket-group", "wchost"},
      {"--monitor", "a.props", "--socket", "/tmp/x.sock", "--socket-group", "no-such-group-42"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {kWchost};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    // The prefix shows that wchost itself explained the refusal; the status alone would not.
    EXPECT_NE(r.err.find("wchost: "), std::string::npos) << testing::PrintToString(args);
  }
  // In turn: no socket, no member, a word left over after the value, a member name with a blank in
  // it, and name and value glued into one argument. wcctl takes "Ping_Count", "=", "1" as separate
  // words, so "Ping_Count=1" counts as a malformed name.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{kWcctl, "monitor", "Debugging"},
        std::vector<std::string>{kWcctl, "--socket", "/x", "monitor"},
        std::vector<std::string>{kWcctl, "--socket", "/x", "monitor", "Ping_Count", "=", "1", "2"},
        std::vector<std::string>{kWcctl, "--socket", "/x", "monitor", "Ping Count"},
        std::vector<std::string>{kWcctl, "--socket", "/x", "monitor", "Ping_Count=1"}}) {
    EXPECT_EQ(RunProgram(argv).status, 2) << testing::PrintToString(argv);
  }
}

TEST(DemoScript, HelpPrintsTheHeaderCommentAndNoCode) {
  // The script is found through the environment, so a run without WC_SOURCE_DIR fails here instead
  // of testing a wrong path.
  const char* source = std::getenv("WC_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string script = std::string(source) + "/scripts/demo";
  // Naming bash as the program means the script needs no execute permission.
  const RunResult r = RunProgram({"/bin/bash", script, "--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = ReadFileText(script);
  std::istringstream out(r.out);
  int lines = 0;
  for (std::string line; std::getline(out, line); ++lines) {
    // Puts back the comment mark that the help output has dropped. A printed line "abc" must stand
    // in the script as "# abc", and an empty one as a bare "#". A line of code printed by mistake
    // has no such counterpart and fails.
    const std::string comment = line.empty() ? "#" : "# " + line;
    EXPECT_TRUE(HasLine(text, comment)) << "not a comment of the script: " << line;
  }
  // Without this, empty output would pass, since the loop above would have nothing to check.
  EXPECT_GT(lines, 3);
}

// ---- Property files ---------------------------------------------------------------------

TEST_F(WchostTest, MalformedPropertyFileIsRefusedAndTheDatabaseUntouched) {
  const struct {
    const char* extra;
    int line;
    const char* reason;
  } cases[] = {
      {"Ping_Count=2\nPing_Count\n", 3, "malformed line"},
      {"Bogus=1\n", 2, "unknown key"},
      {"DB_OpenExclusive=1\n", 2, "unknown key"},
      {"\n# a note\nPing_Count=three\n", 4, "Ping_Count"},
      {"Failure_Count=\n", 2, "Failure_Count"},
      {"Monitoring=1\nMonitoring=1\n", 3, "twice"},
  };
  for (const auto& tc : cases) {
    WriteProps(tc.extra);
    // Taken before the run so that the comparison below shows that a refused file is not written
    // back, not even in a tidied form.
    const std::string before = ReadFileText(files_.monitor_props);
    const RunResult r =
        RunProgram({kWchost, "--monitor", files_.monitor_props, "--app-log", files_.app_log});
    EXPECT_EQ(r.status, 2) << tc.extra;
    EXPECT_NE(r.err.find(files_.monitor_props + ":" + std::to_string(tc.line) + ": "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(tc.reason), std::string::npos) << r.err;
    EXPECT_EQ(ReadFileText(files_.monitor_props), before) << tc.extra;
  }
  // Checked once after the loop, so it covers all the cases: none of the refused starts may have
  // logged an event.
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM tblEventLog"), 0);
  EXPECT_EQ(ReadFileText(files_.app_log), "") << "no control was created";
}

// ---- Properties through wcctl -------------------------------------------------------------

TEST_F(WchostTest, ReadAndSetPropertiesAndCallFunctions) {
  WriteProps();
  // A fatal assertion inside a helper only leaves the helper. This wrapper ends the test as well,
  // so that the calls below do not run against a host that never came up.
  ASSERT_NO_FATAL_FAILURE(StartHost());
  // A row without a value reads a property or calls a function; a row with one sets the property.
  // The last two fields default to no error text and status 0. The rows share one host and depend
  // on their order: Ping_Count reads 1, is set to 3, then reads 3. The blank in " 2500" is
  // dropped. Information on stderr leaves the status at 0, while a warning turns it into 1.
  const struct {
    const char* member;
    std::optional<std::string> value;
    const char* out;
    const char* err = "";
    int status = 0;
  } steps[] = {
      {"Get_Version", std::nullopt, "3.4.3\n"},
      {"DB_State", std::nullopt, "-1\n"},
      // The value is printed, and the warning that came with it makes the call fail.
      {"DB_Initialize", std::nullopt, "False\n",
       "Warning: You can not initialize a new database until the database is closed.\n", 1},
      {"Get_Checking_State", std::nullopt, "0\n"},
      {"Get_Next_Check", std::nullopt, "Monitoring is off.\n"},
      {"Ping_Count", std::nullopt, "1\n"},
      {"Ping_Count", "3", ""},
      {"Ping_Count", std::nullopt, "3\n"},
      {"Ping_Timeout", " 2500", ""},
      {"Ping_Timeout", std::nullopt, "2500\n"},
      {"Monitoring", "0", "", "Information: Monitoring is OFF.\n"},
      {"ClearPortLog", std::nullopt, "Removed 0 records from the port results table.\n"},
  };
  for (const auto& step : steps) {
    const RunResult r = Ctl(step.member, step.value);
    EXPECT_EQ(r.status, step.status) << step.member << ": " << r.err;
    EXPECT_EQ(r.out, step.out) << step.member;
    EXPECT_EQ(r.err, step.err) << step.member;
  }
  // Kept out of the table because the expected path is known only at run time.
  const RunResult file_name = Ctl("DB_Filename");
  EXPECT_EQ(file_name.out, db_.path() + "\n");

  // The saved set was written again after the changes, atomically: no temporary left over.
  const std::string saved = ReadFileText(files_.monitor_props);
  EXPECT_TRUE(HasLine(saved, "Ping_Count=3")) << saved;
  EXPECT_TRUE(HasLine(saved, "Ping_Timeout=2500")) << saved;
  EXPECT_TRUE(HasLine(saved, "DB_Filename=" + db_.path())) << saved;
  // Counted instead of just looked for: a second Monitoring line would make the next start refuse
  // the file as having a key twice.
  EXPECT_EQ(CountLines(saved, "Monitoring=0"), 1) << saved;
  // The loader rejects this key as unknown, so a set that contained it could not be read back.
  EXPECT_EQ(saved.find("DB_OpenExclusive"), std::string::npos) << saved;
  struct stat st {};
  for (const char* leftover : {".XXXXXX", ".new"}) {
    EXPECT_NE(::stat((files_.monitor_props + leftover).c_str(), &st), 0) << leftover;
  }
  EXPECT_EQ(StopHost(), 0);
}

TEST_F(WchostTest, RefusedValueIsReportedByTheControlAndByWcctl) {
  WriteProps();
  ASSERT_NO_FATAL_FAILURE(StartHost());
  const std::string warning = "Ping_Count is not valid, using default.  Must be between 1 and 5.";
  // Zero is the first value below the allowed range of 1 to 5.
  const RunResult r = Ctl("Ping_Count", "0");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: " + warning + "\n") << "the control logs it as an error";
  EXPECT_EQ(Ctl("Ping_Count").out, "1\n");
  // One refusal gives exactly one row. Its type is Warning in the database, although wcctl prints
  // the same text with "Error: " in front.
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = 'Warning' AND "
                         "Event_Icon = 6 AND Event = '" +
                         warning + "'"),
            1);
  // The application log separates its fields with tabs; the leading tab in the search text keeps
  // the "1" from matching the end of a longer number.
  EXPECT_NE(ReadFileText(files_.app_log).find("\t1\tcPelorinWC\t" + warning + "\n"),
            std::string::npos);
  EXPECT_EQ(StopHost(), 0);
}

TEST_F(WchostTest, FailedCallsPrintTheRunTimeError) {
  WriteProps();
  ASSERT_NO_FATAL_FAILURE(StartHost());
  // The number tells the reasons apart: 13 for text that is not a number, 6 for a number that is
  // too large, 438 for an unknown member, 450 for a value given to a member that takes none, 424
  // for an unknown control.
  const struct {
    const char* control;
    const char* member;
    std::optional<std::string> value;
    const char* err;
  } cases[] = {
      {"monitor", "Ping_Count", "abc", "Run-time error '13': "},
      {"monitor", "Ping_Count", "99999999999", "Run-time error '6': "},
      {"monitor", "No_Such_Member", std::nullopt, "Run-time error '438': "},
      {"monitor", "Get_Version", "1", "Run-time error '450': "},
      {"nosuch", "Debugging", std::nullopt, "Run-time error '424': "},
  };
  for (const auto& tc : cases) {
    const RunResult r = Ctl(tc.member, tc.value, tc.control);
    EXPECT_EQ(r.status, 1) << tc.member;
    EXPECT_EQ(r.out, "") << tc.member;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind(tc.err, 0), 0u) << r.err;
    // The one extra character allows for the newline, so at least one character of description
    // must follow the prefix.
    EXPECT_GT(r.err.size(), std::strlen(tc.err) + 1) << "with a description: " << r.err;
  }
  // None of the failed calls, the two bad values included, may have changed the property.
  EXPECT_EQ(Ctl("Ping_Count").out, "1\n");
  EXPECT_EQ(StopHost(), 0);
}

// ---- Events, stop and restart -------------------------------------------------------------

TEST_F(WchostTest, SigtermSavesTheSetAndARestartResumesMonitoring) {
  // The short interval lets a check complete, and later another one after the restart, within the
  // bounded waits.
  WriteProps("Min_Between_Checks=1\n");
  ASSERT_NO_FATAL_FAILURE(StartHost(100));
  ASSERT_EQ(Ctl("Monitoring", "1").status, 0);
  // Each event is flushed as it is written: the file shows it while wchost runs.
  ASSERT_TRUE(WaitFor([&] { return HasLine(Out(), "cPelorinWC CheckComplete"); })) << Out();
  // Copied after CheckComplete has appeared, so the earlier events of that check must already be
  // in it.
  const std::string out = Out();
  EXPECT_TRUE(HasLine(out, "cPelorinWC CheckBegin")) << out;
  EXPECT_TRUE(HasLine(out, "cPelorinWC CheckStatus ")) << out;

  EXPECT_EQ(StopHost(SIGTERM), 0) << ReadFileText(files_.err);
  // The log checked below says that monitoring went off during the stop, yet the file must keep 1,
  // because the restart takes its state from there.
  EXPECT_TRUE(HasLine(ReadFileText(files_.monitor_props), "Monitoring=1"))
      << "saved before switching off";
  const std::string log = ReadFileText(files_.app_log);
  const size_t off = log.find("\tMonitoring is OFF.\n");
  const size_t closed = log.find("\tDatabase connection successfully closed.\n");
  const size_t stopped = log.find("\tcPelorinWC Stopped.\n");
  // These must be fatal: npos is the largest size_t, so a missing later message would otherwise
  // satisfy the order checks below.
  ASSERT_NE(off, std::string::npos) << log;
  ASSERT_NE(closed, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(off, closed);
  EXPECT_LT(closed, stopped);
  EXPECT_EQ(log.find("Force Shutdown"), std::string::npos) << log;
  struct stat st {};
  EXPECT_NE(::stat(files_.socket.c_str(), &st), 0) << "the socket file is removed";

  const int checks_before = CountLines(Out(), "cPelorinWC CheckComplete");
  // WriteProps is not called again on purpose: this start reads the set that the first host saved
  // on its way out.
  ASSERT_NO_FATAL_FAILURE(StartHost(100));
  EXPECT_EQ(Ctl("Monitoring").out, "1\n");
  EXPECT_EQ(Ctl("DB_State").out, "-1\n");
  EXPECT_TRUE(WaitFor([&] { return HasLine(Out(), "cPelorinWC CheckComplete"); }))
      << "the restarted control checks again (out was truncated: " << checks_before << ")";
  // The second stop uses the other signal, which must end as cleanly and keep the saved state just
  // as SIGTERM does.
  EXPECT_EQ(StopHost(SIGINT), 0);
  EXPECT_TRUE(HasLine(ReadFileText(files_.monitor_props), "Monitoring=1"));
}

TEST_F(WchostTest, ChecksProbeALoopbackListener) {
  // A listener of the test's own on loopback, and the port row that points at it.
  const platform::nettest::SilentListener listener;
  // Without a listening port the wait below could only time out, so the reason is shown here
  // first. The listener lives until the end of the test and so outlasts the host.
  ASSERT_EQ(listener.error(), "");
  const int port = listener.port();
  AddTcpPort(port);
  // Monitoring=1 in the saved set starts the checks without a call through wcctl.
  WriteProps("Min_Between_Checks=1\nMonitoring=1\n");
  ASSERT_NO_FATAL_FAILURE(StartHost(100));
  EXPECT_TRUE(WaitFor([&] {
    return db_.QueryInt("SELECT Port_Success FROM tblPortStatus WHERE Port_ID = 1") >= 1;
  })) << Out();
  EXPECT_EQ(StopHost(), 0);
}

// With --status-lines phases the line each probe's start raises stays out of standard
// output; the check's other lines and the event rows are written as always.
TEST_F(WchostTest, StatusLinesOfPhasesLeaveOutTheProbeStarts) {
  const platform::nettest::SilentListener listener;
  ASSERT_EQ(listener.error(), "");
  AddTcpPort(listener.port());
  WriteProps("Min_Between_Checks=1\nMonitoring=1\n");
  ASSERT_NO_FATAL_FAILURE(StartHost(100, {"--status-lines", "phases"}));
  EXPECT_TRUE(WaitFor([&] { return HasLine(Out(), "cPelorinWC CheckComplete"); })) << Out();
  EXPECT_EQ(StopHost(), 0);
  const std::string out = Out();
  EXPECT_EQ(out.find("Check in progress... (127.0.0.1)"), std::string::npos) << out;
  EXPECT_TRUE(HasLine(out, "cPelorinWC CheckBegin"));
  EXPECT_TRUE(HasLine(out, "cPelorinWC CheckStatus Check in progress...(Closing Port Sockets)"))
      << out;
  EXPECT_NE(out.find("cPelorinWC Event Message: "), std::string::npos) << out;
}

// The pacing properties through the real programs: restored from the saved set, read and
// set through wcctl, a refused value reported, the new values saved.
TEST_F(WchostTest, PacingPropertiesAreSavedReadAndSetLikeTheOthers) {
  WriteProps("Probe_Pause=0\nPing_Parallel=4\n");
  ASSERT_NO_FATAL_FAILURE(StartHost());
  EXPECT_EQ(Ctl("Probe_Pause").out, "0\n");
  EXPECT_EQ(Ctl("Ping_Parallel").out, "4\n");
  EXPECT_EQ(Ctl("Port_Parallel").out, "11\n") << "a key not in the set is the classic pacing";
  EXPECT_EQ(Ctl("Port_Parallel", "256").status, 0);
  // One above the upper limit of 1024.
  const RunResult refused = Ctl("Ping_Parallel", "1025");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "Error: Ping_Parallel is not valid, using default.  Must be between 1 and 1024.\n");
  // The refused 1025 leaves the restored 4 in place, and 4 is also what the file must hold below.
  EXPECT_EQ(Ctl("Ping_Parallel").out, "4\n");
  // Read while the host is still running: the new value must be saved when it is set and not only
  // at the stop.
  const std::string saved = ReadFileText(files_.monitor_props);
  EXPECT_TRUE(HasLine(saved, "Port_Parallel=256")) << saved;
  EXPECT_TRUE(HasLine(saved, "Ping_Parallel=4")) << saved;
  EXPECT_EQ(StopHost(), 0);
}

// Monitor_Groups the same way: restored, read in its sorted form, set with blanks, a list
// that does not parse refused with the control's warning, the new list saved.
TEST_F(WchostTest, MonitorGroupsAreSavedReadAndSetLikeTheOthers) {
  WriteProps("Monitor_Groups=7, 2\n");
  ASSERT_NO_FATAL_FAILURE(StartHost());
  EXPECT_EQ(Ctl("Monitor_Groups").out, "2,7\n");
  // The order is by number and not by text: " 12 ,3" becomes "3,12", where sorting as text would
  // put 12 first.
  EXPECT_EQ(Ctl("Monitor_Groups", " 12 ,3").status, 0);
  EXPECT_EQ(Ctl("Monitor_Groups").out, "3,12\n");
  // One bad entry refuses the whole list; the valid 3 is not taken on its own, as the next read
  // shows.
  const RunResult refused = Ctl("Monitor_Groups", "3,x");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "Error: Monitor_Groups is not valid, using default.  Must be Group_IDs between "
            "-2147483648 and 2147483647 separated by commas, or empty for all groups.\n");
  EXPECT_EQ(Ctl("Monitor_Groups").out, "3,12\n");
  EXPECT_TRUE(HasLine(ReadFileText(files_.monitor_props), "Monitor_Groups=3,12"))
      << ReadFileText(files_.monitor_props);
  // An empty string is still a value, so this sets the property; leaving the argument out would
  // read it.
  EXPECT_EQ(Ctl("Monitor_Groups", "").status, 0) << "empty: every group";
  EXPECT_EQ(Ctl("Monitor_Groups").out, "\n");
  EXPECT_EQ(StopHost(), 0);
  EXPECT_FALSE(HasLine(ReadFileText(files_.monitor_props), "Monitor_Groups=3,12"));
}

// A saved list that does not parse stops the start: the host would otherwise check every
// group, the other hosts' too.
TEST_F(WchostTest, ASavedGroupListThatDoesNotParseStopsTheStart) {
  WriteProps("Monitor_Groups=4;5\n");
  // Run directly and not through StartHost, because the program is expected to end by itself.
  const RunResult r =
      RunProgram({kWchost, "--monitor", files_.monitor_props, "--app-log", files_.app_log});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Monitor_Groups \"4;5\" is not a list of Group_IDs"), std::string::npos)
      << r.err;
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = 'Failure'"), 0);
}

// ---- The control socket --------------------------------------------------------------------

TEST_F(WchostTest, SocketIsPrivateToItsUser) {
  WriteProps();
  ASSERT_NO_FATAL_FAILURE(StartHost());
  // lstat does not follow links, so a symbolic link at this path would fail the socket test below.
  struct stat st {};
  ASSERT_EQ(::lstat(files_.socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits, leaving read and write for the owner and nothing for group
  // and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // Another property file but the same socket path. Status 1 and the "in use" text show that it
  // was the socket that stopped this start, and not a usage error, which would give 2.
  const RunResult second =
      RunProgram({kWchost, "--monitor", db_.dir() + "/other.props", "--socket", files_.socket});
  EXPECT_EQ(second.status, 1) << "a socket in use is not taken over";
  EXPECT_NE(second.err.find("in use"), std::string::npos) << second.err;
  // The first host must still be reachable through its socket file after the failed second start.
  EXPECT_EQ(Ctl("Get_Version").status, 0);
  EXPECT_EQ(StopHost(), 0);
}

TEST_F(WchostTest, BadRequestsGetOneLineAndTheConnectionStaysUsable) {
  WriteProps();
  ASSERT_NO_FATAL_FAILURE(StartHost());
  // All the requests below share this one connection, so each reply also shows that the bad
  // request before it neither closed the connection nor left bytes behind.
  RawClient client(files_.socket);
  ASSERT_TRUE(client.connected());
  // The explicit length 22 keeps the zero byte inside the request: 19 characters, the zero, "x"
  // and the newline. For the limit, "monitor " is 8 bytes, so 4088 more make 4096 and 4089 make
  // 4097. The line ending is not counted, whether it is "\n" or "\r\n". The request of 6000 bytes
  // must get one error and not a second one for its tail.
  const struct {
    std::string request;
    const char* reply_start;
  } cases[] = {
      {"\n", "ERR 5 malformed request"},
      {"monitor\n", "ERR 5 malformed request"},
      {"monitor Ping Count\n", "ERR 5 malformed request"},
      {std::string("monitor Get_Version\0x\n", 22), "ERR 5 malformed request"},
      {"monitor " + std::string(5000, 'x') + "\n", "ERR 5 request longer than 4096 bytes"},
      // 4096 bytes is a request (of a member that does not exist); 4097 is one too many.
      {"monitor " + std::string(4088, 'N') + "\n", "ERR 438 "},
      {"monitor " + std::string(4088, 'N') + "\r\n", "ERR 438 "},
      {"monitor " + std::string(4089, 'N') + "\n", "ERR 5 request longer than 4096 bytes"},
      {"monitor " + std::string(4089, 'N') + "\r\n", "ERR 5 request longer than 4096 bytes"},
      {std::string(3000, 'y') + std::string(3000, 'z') + "\n", "ERR 5 request longer"},
      {"mail Debugging\n", "ERR 424 "},
      {"monitor Nope\n", "ERR 438 "},
      {"monitor DB_State=1\n", "ERR 450 "},
      {"monitor Ping_Count=x\n", "ERR 13 "},
      {"monitor Get_Version\r\n", "OK 3.4.3"},
      {"monitor Debugging=2\n", "OK"},
      {"monitor Debugging\n", "OK 2"},
  };
  for (const auto& tc : cases) {
    client.Send(tc.request);
    const std::string reply = client.ReadLine();
    EXPECT_EQ(reply.rfind(tc.reply_start, 0), 0u) << tc.request.substr(0, 40) << " -> " << reply;
  }
  // Requests sent together are answered in order.
  client.Send("monitor Ping_Count\nmonitor Get_Version\n");
  EXPECT_EQ(client.ReadLine(), "OK 1");
  EXPECT_EQ(client.ReadLine(), "OK 3.4.3");
  client.Close();
  EXPECT_EQ(StopHost(), 0);
}

TEST_F(WchostTest, SilentAndHalfFinishedClientsDoNotHoldUpTheControl) {
  WriteProps("Min_Between_Checks=1\nMonitoring=1\n");
  ASSERT_NO_FATAL_FAILURE(StartHost(100));
  RawClient silent(files_.socket);
  RawClient half(files_.socket);
  ASSERT_TRUE(silent.connected());
  ASSERT_TRUE(half.connected());
  // No newline is sent, so the server is left with a request it cannot answer yet.
  half.Send("monitor Get_Ver");
  const int checks = CountLines(Out(), "cPelorinWC CheckComplete");
  EXPECT_EQ(Ctl("Get_Version").out, "3.4.3\n");
  // Asks for two more completed checks, since one may have been under way when the count was
  // taken. With 3 counted before, the file must reach 5.
  EXPECT_TRUE(WaitFor([&] { return CountLines(Out(), "cPelorinWC CheckComplete") > checks + 1; }))
      << "the control goes on checking";
  // Leaving in the middle of a request must not disturb the host. The silent client stays
  // connected until the end of the test, so the stop below happens with it still there.
  half.Close();
  EXPECT_EQ(Ctl("Debugging").out, "0\n");
  EXPECT_EQ(StopHost(), 0) << "a silent client does not keep wchost from stopping";
}

TEST_F(WchostTest, ConnectionsBeyondTheLimitAreRefused) {
  WriteProps();
  ASSERT_NO_FATAL_FAILURE(StartHost());
  std::vector<std::unique_ptr<RawClient>> idle;
  // Fills the limit of 64 exactly; the connection made after the loop is the 65th.
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<RawClient>(files_.socket));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // Each idle client is known to the server once it has answered on it.
  idle.back()->Send("monitor Get_Version\n");
  ASSERT_EQ(idle.back()->ReadLine(), "OK 3.4.3");
  // Connecting still succeeds, because the refusal comes as a reply line. It arrives without a
  // request having been sent.
  RawClient one_too_many(files_.socket);
  ASSERT_TRUE(one_too_many.connected());
  EXPECT_EQ(one_too_many.ReadLine(), "ERR 67 too many connections");
  // The server notices the closed connection in its own time, and until then wcctl may be refused
  // as well, hence the wait.
  idle.front()->Close();
  EXPECT_TRUE(WaitFor([&] { return Ctl("Get_Version").status == 0; }))
      << "a place is free again once a client has left";
  EXPECT_EQ(StopHost(), 0);
}

TEST_F(WchostTest, OtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another user id";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
  // Clearing the supplementary groups matters: a group kept from root could otherwise open a way
  // in that the test means to exclude.
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups", kWcctl};
  // A trial run that needs no host. If this user cannot even start wcctl, the failures below would
  // say nothing about the socket, so the test is skipped.
  std::vector<std::string> help = nobody;
  help.push_back("--help");
  if (RunProgram(help).status != 0) {
    GTEST_SKIP() << "user 65534 cannot run " << kWcctl << " (a folder on its path is closed)";
  }
  WriteProps();
  ASSERT_NO_FATAL_FAILURE(StartHost());
  std::vector<std::string> as_nobody = nobody;
  as_nobody.insert(as_nobody.end(), {"--socket", files_.socket, "monitor", "Get_Version"});
  // The folder lets everyone through; the socket's own mode keeps others out.
  ASSERT_EQ(::chmod(db_.dir().c_str(), 0711), 0);
  const RunResult by_mode = RunProgram(as_nobody);
  // Status 3 means that wcctl did not get through to the host. Below, the host answers and
  // refuses, which gives status 1.
  EXPECT_EQ(by_mode.status, 3) << by_mode.err;
  EXPECT_NE(by_mode.err.find("Permission denied"), std::string::npos) << by_mode.err;

  // With the file opened up by hand, the peer's credentials still keep them out.
  ASSERT_EQ(::chmod(files_.socket.c_str(), 0666), 0);
  // The same command again; only the mode of the socket file has changed, so the different result
  // comes from the host's own check of the peer.
  const RunResult by_credentials = RunProgram(as_nobody);
  EXPECT_EQ(by_credentials.status, 1) << by_credentials.err;
  EXPECT_EQ(by_credentials.err, "Run-time error '70': Permission denied\n");
  EXPECT_EQ(by_credentials.out, "");
  EXPECT_EQ(Ctl("Get_Version").out, "3.4.3\n") << "the owner is still served";
  EXPECT_EQ(StopHost(), 0);
}

}  // namespace
