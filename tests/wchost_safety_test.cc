// wchost as a local attacker and a careless operator meet it: the socket file and its
// folder, clients that never read or never speak, values the property file cannot hold,
// property files behind links and owned by the service user, a database file deleted or
// replaced under the running host, a locked database, and the errors and notices an
// operator is shown. Every case runs the real programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/scoped_fd.h"
#include "tests/child_process.h"
#include "tests/support/net_test_util.h"
#include "tests/support/test_db.h"
#include "tests/system_fixture.h"
#include "tests/wchost_fixture.h"

namespace wctest {
namespace {

using platform::ScopedFd;

// A socket bound at `path`, listening when asked; the file stays when the socket closes.
ScopedFd BoundUnixSocket(const std::string& path, bool listening) {
  // SOCK_CLOEXEC keeps the descriptor out of the programs the tests start. Otherwise a child could
  // hold the socket open after the ScopedFd here has closed it.
  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy takes in the terminating NUL, so a caller's path plus one byte must fit in sun_path,
  // which is 108 bytes on Linux.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // EXPECT rather than ASSERT, because the fatal form returns without a value and does not compile
  // in a function that returns one. After a failed bind the caller still gets the socket, with the
  // failure recorded.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  if (listening) {
    // With a backlog the kernel completes connects on its own, so a client can connect and send
    // although nobody calls accept.
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  return fd;
}

// Tells one file from another at the same path. lstat looks at the entry itself, not at what a
// link points to, and 0 stands for no file there.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool IsRoot() { return ::geteuid() == 0; }

// ---- The socket file ------------------------------------------------------------------------

TEST_F(WchostTest, SocketModeComesFromTheBindNotFromAChangeByPath) {
  const std::string log = db_.dir() + "/chmod.log";
  // The spy is loaded through env in front of the command, so it acts in the program under test
  // and not in the test process.
  const std::vector<std::string> spy = {"/usr/bin/env", std::string("LD_PRELOAD=") + CHMOD_SPY_PATH,
                                        "WC_CHMOD_SPY_LOG=" + log};
  // The spy sees a change by path when one is made.
  const std::string probe = db_.dir() + "/probe";
  WriteFileText(probe, "");
  std::vector<std::string> chmod = spy;
  chmod.insert(chmod.end(), {"/bin/chmod", "0600", probe});
  ASSERT_EQ(RunProgram(chmod).status, 0);
  // This shows that the library loads and writes its log. Without it, the later check that the
  // socket's path is absent from the log would also pass with a spy that records nothing.
  ASSERT_NE(ReadFileText(log).find(" " + probe + "\n"), std::string::npos) << ReadFileText(log);

  WriteProps();
  ASSERT_NO_FATAL_FAILURE(StartHost(60000, {}, spy));
  struct stat st {};
  ASSERT_EQ(::lstat(files_.socket.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare: read and write for the
  // owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFileText(log).find(files_.socket), std::string::npos) << ReadFileText(log);
  EXPECT_EQ(StopHost(), 0);
}

// Runs wchost on folders that differ in mode alone. 0777 and 0730 let someone besides the owner
// replace the socket file, by the others bits or by the group bits. 01777 is as open, but the
// sticky bit limits removal and renaming to the owners, so it starts with a warning. 0755 starts
// in silence.
TEST_F(WchostTest, SocketFolderOthersMayWriteToIsRefusedUnlessSticky) {
  WriteProps();
  const struct {
    mode_t mode;
    bool starts;
    const char* err;
  } cases[] = {
      {0777, false, "may be written by other users"},
      {0730, false, "may be written by other users"},
      {01777, true, "its sticky bit keeps them from replacing the socket"},
      {0755, true, ""},
  };
  int n = 0;
  for (const auto& tc : cases) {
    // A folder per case, run1 to run4, so that no socket file or mode is carried from one case to
    // the next.
    const std::string folder = db_.dir() + "/run" + std::to_string(++n);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask, so the wanted mode is set by chmod. With umask 022, a
    // mkdir asking for 0777 would give 0755, and the case would test a folder that is allowed.
    ASSERT_EQ(::chmod(folder.c_str(), tc.mode), 0);
    const std::string socket = folder + "/wchost.sock";
    const std::vector<std::string> argv = {kWchost, "--monitor", files_.monitor_props, "--socket",
                                           socket};
    if (!tc.starts) {
      // A refused host has to exit by itself, so it is run to its end. The hosts that start are
      // kept as a ChildProcess and stopped by a signal.
      const RunResult r = RunProgram(argv, 15000);
      EXPECT_EQ(r.status, 1) << tc.mode;
      EXPECT_NE(r.err.find(folder), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(tc.err), std::string::npos) << r.err;
      continue;
    }
    ChildProcess host(argv, files_.out, files_.err);
    EXPECT_TRUE(WaitUntilServing(host, socket, "monitor")) << Err();
    if (*tc.err != '\0') {
      EXPECT_NE(Err().find("wchost: warning: socket folder " + folder), std::string::npos) << Err();
      EXPECT_NE(Err().find(tc.err), std::string::npos) << Err();
    } else {
      // An acceptable folder must cause no output on standard error at all, not merely lack the
      // sticky-bit warning.
      EXPECT_EQ(Err(), "");
    }
    EXPECT_EQ(host.SignalAndWait(SIGTERM, 60000), 0);
  }
}

// Two questions about the folder are kept apart. One owned by another user ends the start, even
// when the shared group could enter it. One that is root's own but closed to the group still
// starts, with a warning, since the owner can use the socket.
TEST_F(WchostTest, ASocketFolderOfAnotherUserIsRefusedAndOneTheGroupCannotEnterIsNamed) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to give a folder to another user";
  WriteProps();
  const unsigned group = UnusedGroupId();
  const struct {
    const char* name;
    uid_t owner;
    gid_t folder_group;
    mode_t mode;
    bool with_group;
    bool starts;
    const char* err;  // the refusal or the warning; "" for neither
  } cases[] = {
      {"another user's folder", 65534, 0, 0755, false, false,
       "belongs to user 65534, who could replace the socket"},
      {"another user's folder, shared", 65534, group, 0750, true, false,
       "belongs to user 65534, who could replace the socket"},
      {"a folder the group cannot enter", 0, 0, 0700, true, true, ") cannot be entered by group "},
      {"a folder of the group", 0, group, 0750, true, true, ""},
  };
  int n = 0;
  for (const auto& tc : cases) {
    const std::string folder = db_.dir() + "/own" + std::to_string(++n);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), tc.owner, tc.folder_group), 0);
    ASSERT_EQ(::chmod(folder.c_str(), tc.mode), 0);
    const std::string socket = folder + "/wchost.sock";
    std::vector<std::string> argv = {kWchost, "--monitor", files_.monitor_props, "--socket",
                                     socket};
    // The group is passed on for the rows that share the socket. The first row does without it, so
    // the refusal is shown not to depend on sharing.
    if (tc.with_group) argv.insert(argv.end(), {"--socket-group", std::to_string(group)});
    if (!tc.starts) {
      const RunResult r = RunProgram(argv, 15000);
      EXPECT_EQ(r.status, 1) << tc.name << ": " << r.err;
      // The table holds the end of the message and the folder is put in front, so the text must
      // name this very folder directly before the reason.
      EXPECT_NE(r.err.find("socket folder " + folder + " " + tc.err), std::string::npos)
          << tc.name << ": " << r.err;
      continue;
    }
    // Emptied before the start so that what Err() returns comes from this case's host. The last
    // row expects silence right after a row that warns.
    WriteFileText(files_.err, "");
    ChildProcess host(argv, files_.out, files_.err);
    EXPECT_TRUE(WaitUntilServing(host, socket, "monitor")) << tc.name << ": " << Err();
    if (*tc.err != '\0') {
      // The mode is written out as 0700 because the one row that expects a warning has that mode.
      // A new warning row with another mode needs this text to follow it.
      EXPECT_NE(Err().find("wchost: warning: socket folder " + folder + " (mode 0700"),
                std::string::npos)
          << tc.name << ": " << Err();
      EXPECT_NE(Err().find(tc.err), std::string::npos) << tc.name << ": " << Err();
      EXPECT_NE(Err().find("its members will not reach the socket"), std::string::npos) << Err();
    } else {
      EXPECT_EQ(Err(), "") << tc.name;
    }
    EXPECT_EQ(host.SignalAndWait(SIGTERM, 60000), 0) << tc.name;
  }
}

TEST_F(WchostTest, AStaleSocketIsReplacedOnlyWhenItIsThisUsers) {
  WriteProps();
  { const ScopedFd stale = BoundUnixSocket(files_.socket, /*listening=*/false); }
  // Binding to a path that exists fails with EADDRINUSE, so the host gets this far only by
  // removing the leftover socket file first.
  ASSERT_NO_FATAL_FAILURE(StartHost());
  EXPECT_EQ(StopHost(), 0);
  // The first half has run by now, for ordinary users too. What follows needs chown to another
  // user, which root alone may do.
  if (!IsRoot()) GTEST_SKIP() << "needs root to leave a socket of another user";
  { const ScopedFd stale = BoundUnixSocket(files_.socket, /*listening=*/false); }
  ASSERT_EQ(::chown(files_.socket.c_str(), 65534, 65534), 0);
  const RunResult r =
      RunProgram({kWchost, "--monitor", files_.monitor_props, "--socket", files_.socket}, 15000);
  // The same kind of leftover is now refused because of its owner: the host must leave the file
  // and end with status 1 instead of unlinking it.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(files_.socket + " is a socket of user 65534"), std::string::npos) << r.err;
}

TEST_F(WchostTest, StopRemovesTheSocketFileOnlyWhileItIsTheOneBound) {
  WriteProps();
  ASSERT_NO_FATAL_FAILURE(StartHost());
  // Renaming leaves the host's socket bound and listening. Just its name is gone, which frees the
  // path for another socket while the host runs.
  ASSERT_EQ(::rename(files_.socket.c_str(), (files_.socket + ".moved").c_str()), 0);
  const ScopedFd other = BoundUnixSocket(files_.socket, /*listening=*/true);
  const ino_t other_inode = Inode(files_.socket);
  EXPECT_EQ(StopHost(), 0);
  // A host that unlinked by name alone would remove the newcomer, and Inode would then give 0. It
  // has to compare the file at the path with the one it bound.
  EXPECT_EQ(Inode(files_.socket), other_inode) << "another socket at the path is left alone";
}

// ---- The socket shared with a group ---------------------------------------------------------

constexpr const char* kNobody = "65534";

// wcctl run as the user nobody with `ids` (setpriv's --regid and group options), with the
// request `request` (Get_Version of the monitor when none is given).
std::vector<std::string> WcctlAs(const std::vector<std::string>& ids, const std::string& socket,
                                 const std::vector<std::string>& request = {"monitor",
                                                                            "Get_Version"}) {
  // The order matters: setpriv's own options, then the program to run with its options, then the
  // request. setpriv demands a group option such as --clear-groups or --groups beside --regid,
  // which is why `ids` carries both.
  std::vector<std::string> argv = {"/usr/bin/setpriv", std::string("--reuid=") + kNobody};
  argv.insert(argv.end(), ids.begin(), ids.end());
  argv.insert(argv.end(), {kWcctl, "--socket", socket});
  argv.insert(argv.end(), request.begin(), request.end());
  return argv;
}

// Access is decided twice. The file mode makes the kernel refuse the connect, which wcctl reports
// with status 3. The peer's credentials make the host refuse the request, which comes back as
// run-time error 70 with status 1. The table tests the first, and the chmod to 0666 afterwards
// leaves the second on its own.
TEST_F(WchostTest, ASocketSharedWithAGroupServesItsMembersAndNoOneElse) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to run clients under other user and group ids";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
  const std::string group = std::to_string(UnusedGroupId());
  const std::vector<std::string> primary = {"--regid=" + group, "--clear-groups"};
  const std::vector<std::string> supplementary = {std::string("--regid=") + kNobody,
                                                  "--groups=" + group};
  const std::vector<std::string> outsider = {std::string("--regid=") + kNobody, "--clear-groups"};
  // In other groups, not this one: having supplementary groups is not membership.
  const std::vector<std::string> in_other_groups = {
      std::string("--regid=") + kNobody,
      "--groups=" + std::to_string(UnusedGroupId() + 1) + "," + kNobody};
  std::vector<std::string> help = {"/usr/bin/setpriv",
                                   std::string("--reuid=") + kNobody,
                                   std::string("--regid=") + kNobody,
                                   "--clear-groups",
                                   kWcctl,
                                   "--help"};
  // A trial run under the same ids, without a socket. If user 65534 cannot reach the wcctl binary,
  // the failures further down would say nothing about the host, so the test is skipped.
  if (RunProgram(help).status != 0) {
    GTEST_SKIP() << "user 65534 cannot run " << kWcctl << " (a folder on its path is closed)";
  }
  const std::string log = db_.dir() + "/chmod.log";
  const std::vector<std::string> spy = {"/usr/bin/env", std::string("LD_PRELOAD=") + CHMOD_SPY_PATH,
                                        "WC_CHMOD_SPY_LOG=" + log};
  WriteProps();
  // Everyone may enter the folder: the socket's mode and the peers' credentials decide.
  ASSERT_EQ(::chmod(db_.dir().c_str(), 0711), 0);
  ASSERT_NO_FATAL_FAILURE(StartHost(60000, {"--socket-group", group}, spy));

  struct stat st {};
  ASSERT_EQ(::lstat(files_.socket.c_str(), &st), 0);
  // Read and write for owner and group, nothing for others. Connecting to a Unix socket on Linux
  // needs write permission on its file.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(std::to_string(st.st_gid), group);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(ReadFileText(log).find(files_.socket), std::string::npos)
      << "no mode or owner changed by path: " << ReadFileText(log);

  const struct {
    const char* name;
    std::vector<std::string> ids;
    int status;
    const char* err;
  } clients[] = {
      {"the group as its primary group", primary, 0, ""},
      {"the group as a supplementary group", supplementary, 0, ""},
      {"outside the group", outsider, 3, "Permission denied"},
      {"in other groups only", in_other_groups, 3, "Permission denied"},
  };
  for (const auto& c : clients) {
    const RunResult r = RunProgram(WcctlAs(c.ids, files_.socket));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    // For served clients the expected text is empty, and an empty string is found at position 0 of
    // whatever was printed. This line therefore tests the two refused rows.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out, "3.4.3\n") << c.name;
    }
  }
  // With the file opened up by hand, the credentials still keep the outsider out.
  ASSERT_EQ(::chmod(files_.socket.c_str(), 0666), 0);
  // The kernel lets this connect through because of mode 0666, so the refusal now comes as an
  // answer from the host: status 1 and a run-time error instead of status 3.
  const RunResult by_credentials = RunProgram(WcctlAs(outsider, files_.socket));
  EXPECT_EQ(by_credentials.status, 1) << by_credentials.err;
  EXPECT_EQ(by_credentials.err, "Run-time error '70': Permission denied\n");
  // This client's primary group is 65534, so the host's own check must take supplementary groups
  // into account, not just the peer's primary group id.
  EXPECT_EQ(RunProgram(WcctlAs(supplementary, files_.socket)).status, 0);
  EXPECT_EQ(Ctl("Get_Version").out, "3.4.3\n") << "the owner is still served";
  EXPECT_EQ(StopHost(), 0);
}

// Members may read and set what the front end uses, but calls that pick, close, open or compact
// the database are kept for the owner. The rows run in order against one host, and the owner then
// reads back the state they left.
TEST_F(WchostTest, AGroupMemberCannotChooseOpenCloseOrCompactTheDatabase) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to run clients under other user and group ids";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
  const std::string group = std::to_string(UnusedGroupId());
  const std::vector<std::string> member = {std::string("--regid=") + kNobody, "--groups=" + group};
  WriteProps();
  ASSERT_EQ(::chmod(db_.dir().c_str(), 0711), 0);
  ASSERT_NO_FATAL_FAILURE(StartHost(60000, {"--socket-group", group}));
  // A plain Get_Version by the member comes first. That members are served is the subject of the
  // test above, so a failure here is put down to user 65534 being unable to run wcctl.
  if (RunProgram(WcctlAs(member, files_.socket)).status != 0) {
    GTEST_SKIP() << "user 65534 cannot run " << kWcctl << " (a folder on its path is closed)";
  }
  const std::string elsewhere = db_.dir() + "/elsewhere.db";
  const struct {
    std::vector<std::string> request;
    bool refused;
    const char* out;
  } cases[] = {
      {{"monitor", "DB_Filename", "=", elsewhere}, true, ""},
      {{"monitor", "DB_Filename", "=", ""}, true, ""},
      {{"monitor", "DB_Close"}, true, ""},
      {{"monitor", "DB_Initialize"}, true, ""},
      {{"monitor", "DB_Compact"}, true, ""},
      // What the front end needs stays open to the group.
      {{"monitor", "DB_Filename"}, false, ""},
      {{"monitor", "DB_State"}, false, "-1\n"},
      {{"monitor", "Ping_Count", "=", "2"}, false, ""},
      {{"monitor", "Monitoring", "=", "0"}, false, ""},
      {{"monitor", "ClearPortLog"}, false, ""},
  };
  for (const auto& c : cases) {
    const std::string name = c.request[0] + " " + c.request[1];
    // Reading DB_Filename is allowed while setting it is refused, so the decision rests on what is
    // done with a member and not on its name alone.
    const RunResult r = RunProgram(WcctlAs(member, files_.socket, c.request));
    if (c.refused) {
      EXPECT_EQ(r.status, 1) << name << ": " << r.err;
      EXPECT_EQ(r.err, "Run-time error '70': Permission denied\n") << name;
      EXPECT_EQ(r.out, "") << name;
    } else {
      EXPECT_EQ(r.status, 0) << name << ": " << r.err;
      // An empty `out` in an allowed row means the text is not compared. DB_Filename, for one,
      // prints the path of the database. In refused rows empty output is required.
      if (*c.out != '\0') EXPECT_EQ(r.out, c.out) << name;
    }
  }
  EXPECT_EQ(Ctl("DB_Filename").out, db_.path() + "\n") << "the database stays the one given";
  EXPECT_EQ(Ctl("DB_State").out, "-1\n") << "and open";
  // The 2 comes from the member's own `Ping_Count = 2` row, which shows that an allowed change
  // really reached the control.
  EXPECT_EQ(Ctl("Ping_Count").out, "2\n") << "the member's setting was taken";
  struct stat st {};
  // lstat must fail, so not even an empty file or a link was left at the path the member asked
  // for.
  EXPECT_NE(::lstat(elsewhere.c_str(), &st), 0) << "no file made at the member's path";
  // A refused value must not reach the property file either, since a later start would take its
  // database name from there.
  EXPECT_EQ(ReadFileText(files_.monitor_props).find("elsewhere"), std::string::npos);
  // The owner keeps every member.
  EXPECT_EQ(Ctl("DB_Close").status, 0) << Err();
  // DB_State is -1 while the database is open and 0 once it is closed. The close is possible
  // because the member's `Monitoring = 0` left monitoring off; with it on, DB_Close is turned down
  // with a warning.
  EXPECT_EQ(Ctl("DB_State").out, "0\n");
  EXPECT_EQ(Ctl("DB_Initialize").status, 0) << Err();
  EXPECT_EQ(Ctl("DB_State").out, "-1\n");
  EXPECT_EQ(StopHost(), 0);
}

TEST_F(WchostTest, ASocketGroupThisUserIsNotInIsRefusedAtTheStart) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to start wchost as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
  WriteProps();
  // Everything the host needs belongs to nobody, who is in no group but its own.
  for (const std::string& path : {db_.dir(), db_.path(), files_.monitor_props}) {
    // The folder has to belong to the user the host runs as, or the start would end at the check
    // of the folder's owner and not reach the group.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
  }
  const std::string group = std::to_string(UnusedGroupId());
  std::vector<std::string> argv = {"/usr/bin/setpriv", std::string("--reuid=") + kNobody,
                                   std::string("--regid=") + kNobody, "--clear-groups"};
  const std::vector<std::string> command = WchostCommand(files_, {"--monitor", props_}, 60000);
  argv.insert(argv.end(), command.begin(), command.end());
  argv.insert(argv.end(), {"--socket-group", group});
  const RunResult r = RunProgram(argv, 60000);
  // setpriv exits with 126 or 127 when it cannot execute the command. In that case wchost did not
  // run, and its refusal cannot be judged.
  if (r.status == 126 || r.status == 127) GTEST_SKIP() << "user 65534 cannot run wchost";
  EXPECT_EQ(r.status, 1) << r.err;
  // Giving a file to a group one is not in fails with EPERM for a user other than root. The
  // message must carry that reason together with the socket, the group and what would allow it.
  EXPECT_NE(r.err.find("give socket " + files_.socket + " to group " + group +
                       ": Operation not permitted (wchost must run as root or as a member of "
                       "the group)"),
            std::string::npos)
      << r.err;
  struct stat st {};
  // The socket file exists before it is given to the group, so a failure at that step has to
  // remove it again on the way out.
  EXPECT_NE(::lstat(files_.socket.c_str(), &st), 0) << "the socket it made is gone again";
}

// ---- Clients that never read, never speak, or are too many ----------------------------------

TEST_F(WchostTest, AClientThatNeverReadsIsHeldBackThenDropped) {
  WriteProps();
  ASSERT_NO_FATAL_FAILURE(StartHost(60000, {"--socket-timeout", "1"}));
  RawClient greedy(files_.socket);
  ASSERT_TRUE(greedy.connected());
  // Non-blocking, so that a full socket shows as EAGAIN. A blocking send would hang the test at
  // the very point it wants to see.
  ASSERT_EQ(::fcntl(greedy.fd(), F_SETFL, O_NONBLOCK), 0);
  // Empty lines: each one is answered at once by the socket's own thread.
  const std::string lines(65536, '\n');
  // 3 MiB is a stop for the loop. A host that read without limit would get that far, and the check
  // against 1 MiB below would then fail instead of the loop running on.
  constexpr size_t kCap = 3 << 20;
  size_t sent = 0;
  while (sent < kCap) {
    // Once the host has dropped the client, a plain send would raise SIGPIPE and end the test
    // program. With MSG_NOSIGNAL it fails with EPIPE and the loop leaves through the errno check.
    const ssize_t n = ::send(greedy.fd(), lines.data(), lines.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN) break;  // dropped
    pollfd p{greedy.fd(), POLLOUT, 0};
    // Three seconds without room means that nobody is reading. If the host closes the connection
    // meanwhile, poll returns at once with an error condition, and the next send finds it out.
    if (::poll(&p, 1, 3000) <= 0) break;  // held back
  }
  // What was accepted before the stop sits in the socket buffers and in the host, so the limit is
  // a generous 1 MiB and not an exact figure.
  EXPECT_LT(sent, size_t{1} << 20) << "wchost stops reading while its answers are not read";
  // Clears O_NONBLOCK, so that reading the waiting answers up to the end of the connection can
  // block until the host closes it.
  ASSERT_EQ(::fcntl(greedy.fd(), F_SETFL, 0), 0);
  EXPECT_TRUE(greedy.ReadUntilClosed()) << "and drops the client after its time-out";
  EXPECT_EQ(Ctl("Get_Version").out, "3.4.3\n");
  EXPECT_EQ(StopHost(), 0);
}

TEST_F(WchostTest, IdleConnectionsAreClosedSoOthersGetIn) {
  WriteProps();
  ASSERT_NO_FATAL_FAILURE(StartHost(60000, {"--socket-timeout", "1"}));
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<RawClient>(files_.socket));
    // This shows that the connect succeeded, not that the host has accepted the client. The kernel
    // completes connects while they wait in the backlog.
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // The first tries may fail while the 64 silent clients hold their places. They are repeated for
  // up to 15 seconds, well beyond the one-second time-out that has to clear the way.
  EXPECT_TRUE(WaitFor([&] { return Ctl("Get_Version").status == 0; }, 15000));
  EXPECT_TRUE(idle.front()->ReadUntilClosed());
  EXPECT_EQ(StopHost(), 0);
}

// CPU seconds a process has used so far (user and system), from /proc.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold spaces or parentheses, so counting
  // starts after the last one: in "12 (a) b) S 1" the text kept is "S 1", which begins with field
  // 3. The process must still exist: an empty text makes rfind return npos, npos + 2 wraps to 1,
  // and substr throws.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  // The two fields count clock ticks. With 100 ticks a second, 150 of user time and 50 of system
  // time give 2.0 seconds.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Out of descriptors, the socket's thread cannot take the client waiting in the backlog:
// it rests instead of trying again at once (which kept a core busy for as long as the
// descriptors lasted), and the client is served once a descriptor is free.
TEST_F(WchostTest, AClientBeyondTheOpenFileLimitWaitsWithoutTheSocketSpinning) {
  WriteProps();
  // Soft and hard limit are both 40, and the descriptors the host needs for itself come out of the
  // same 40, so fewer than 40 clients fit.
  ASSERT_NO_FATAL_FAILURE(StartHost(60000, {}, {"/usr/bin/prlimit", "--nofile=40:40", "--"}));
  std::vector<std::unique_ptr<RawClient>> clients;
  bool refused_for_descriptors = false;
  for (int i = 0; i < 64 && !refused_for_descriptors; ++i) {
    clients.push_back(std::make_unique<RawClient>(files_.socket));
    // Even the client the host has no descriptor for gets connected, because the kernel puts it in
    // the backlog. Being left out shows in the missing answer, not here.
    ASSERT_TRUE(clients.back()->connected()) << i;
    clients.back()->Send("monitor Get_Version\n");
    // The loop ends at the first client without the expected answer, which is therefore the last
    // in the vector and the one left waiting. The earlier ones stay open and keep their
    // descriptors in use.
    refused_for_descriptors = clients.back()->ReadLine() != "OK 3.4.3";
  }
  ASSERT_TRUE(refused_for_descriptors) << "40 descriptors should not serve 64 clients";
  // Measured while the client is still waiting, as a difference, so the CPU time spent on the
  // start and on the served clients does not count.
  const double before = CpuSeconds(host_->pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // A spin costs a whole core: about 2 s here. Resting costs a few wake-ups.
  EXPECT_LT(CpuSeconds(host_->pid()) - before, 0.5) << "the socket's thread spins";
  // Refers to the object owned by the last unique_ptr, so it must not be used once the vector is
  // cleared.
  RawClient& waiting = *clients.back();
  clients.front()->Close();
  // The request is not sent again. It was written before the host accepted the client and has
  // waited in the socket's buffer since.
  EXPECT_EQ(waiting.ReadLine(), "OK 3.4.3") << "served once a descriptor is free";
  clients.clear();
  EXPECT_EQ(Ctl("Get_Version").out, "3.4.3\n");
  EXPECT_EQ(StopHost(), 0);
}

// ---- Values the property file cannot hold, saves that fail ---------------------------------

TEST_F(WchostTest, ACarriageReturnInAValueIsRefusedAndLaterChangesAreSaved) {
  WriteProps();
  ASSERT_NO_FATAL_FAILURE(StartHost());
  RawClient client(files_.socket);
  // Sent raw so that the carriage return reaches the host in the middle of the value; the newline
  // ends the request.
  client.Send("monitor DB_Filename=/x\ry\n");
  const std::string reply = client.ReadLine();
  EXPECT_EQ(reply.rfind("ERR 380 ", 0), 0u) << reply;
  EXPECT_NE(reply.find("DB_Filename contains a carriage return"), std::string::npos) << reply;
  // The refused value must not replace the old one, in the control any more than in the file.
  EXPECT_EQ(Ctl("DB_Filename").out, db_.path() + "\n");
  // This change causes a save of the property set. Had the value with the carriage return stayed
  // behind in the control, it would stand in the way here, although Ping_Count itself is fine.
  ASSERT_EQ(Ctl("Ping_Count", "3").status, 0);
  EXPECT_TRUE(HasLine(ReadFileText(files_.monitor_props), "Ping_Count=3"));
  EXPECT_EQ(StopHost(), 0);
}

TEST_F(WchostTest, ASaveThatFailsFailsTheCallThatCausedIt) {
  const std::string conf = db_.dir() + "/conf";
  ASSERT_EQ(::mkdir(conf.c_str(), 0700), 0);
  // Set before StartHost, which starts the host on this file. A folder of its own lets the test
  // remove it without taking the database or the socket along.
  props_ = conf + "/monitor.props";
  WriteFileText(props_, "DB_Filename=" + db_.path() + "\n");
  ASSERT_NO_FATAL_FAILURE(StartHost());
  // The folder goes away under the host, so the new file cannot be made.
  for (const std::string& f : {props_, props_ + ".lock"}) ASSERT_EQ(::unlink(f.c_str()), 0) << f;
  // rmdir takes an empty folder, which is why the property file and its lock file were unlinked
  // first. Another file kept beside them would make this step fail.
  ASSERT_EQ(::rmdir(conf.c_str()), 0);
  const RunResult r = Ctl("Ping_Count", "3");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Run-time error '75': ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("saved property set was not written"), std::string::npos) << r.err;
  // The value is set before the save is tried, and a failed save does not put the old one back.
  // The error speaks of the file, not of the running control.
  EXPECT_EQ(Ctl("Ping_Count").out, "3\n") << "the control took the value all the same";
  EXPECT_EQ(StopHost(), 0);
}

// ---- Long values, the start, wcctl ------------------------------------------------------------

TEST_F(WchostTest, AnOverlongValueIsRefusedNamingTheKey) {
  // The value is a slash and 1048576 letters, far over the limit of 65536 bytes. It stands on the
  // second line, hence the ":2:" expected in the message.
  WriteFileText(files_.monitor_props, "Ping_Count=1\nDB_Filename=/" + std::string(1 << 20, 'a'));
  const RunResult r = RunProgram({kWchost, "--monitor", files_.monitor_props}, 15000);
  // An unusable property file ends with 2, where a folder, socket or database that cannot be used
  // ends with 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(
      r.err.find(files_.monitor_props + ":2: the value of DB_Filename is longer than 65536 bytes"),
      std::string::npos)
      << r.err.substr(0, 300);
}

TEST_F(WchostTest, SigtermIsTakenWhileTheStartWaits) {
  WriteProps();
  // Opening a FIFO for writing waits until someone reads it: the start stalls there.
  const std::string fifo = db_.dir() + "/app.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ChildProcess host({kWchost, "--monitor", files_.monitor_props, "--app-log", fifo}, files_.out,
                    files_.err);
  // Gives the host time to reach the FIFO. Waiting until it serves is no option, as it does not
  // get that far; that it is still running afterwards shows it is stalled and has not failed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(host.Running()) << Err();
  host.Signal(SIGTERM);
  // The signal has to break off the blocked open. The exit status is 0, the same as for a stop in
  // normal service.
  EXPECT_EQ(host.Wait(10000), std::optional<int>(0)) << Err();
}

// No host is running in these cases. The command line is judged before a connection is tried, so a
// mistake in it gives 2 and not the 3 of a failed connect.
TEST(WcctlCommandLine, UsageErrorsNameWhatWasWrong) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--sokcet", "/x", "monitor", "Ping_Count"}, "unknown option \"--sokcet\""},
      {{"--socket"}, "--socket needs a value"},
      {{"--socket", "/x", "--timeout", "0", "monitor", "Ping_Count"},
       "--timeout needs a whole number of seconds"},
      {{"--socket", "/x", "--timeout=soon", "monitor", "Ping_Count"}, "not \"soon\""},
      {{"--socket", "/x", "monitor", "Ping_Count=1"}, "\"Ping_Count=1\": to set a property"},
      {{"--socket", "/x", "monitor"}, "MEMBER is missing"},
      {{"monitor", "Ping_Count"}, "--socket PATH is required"},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> argv = {kWcctl};
    argv.insert(argv.end(), tc.args.begin(), tc.args.end());
    const RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(tc.args);
    EXPECT_NE(r.err.find(tc.says), std::string::npos) << r.err;
  }
  // A value that looks like an option is still a value.
  const RunResult negative =
      RunProgram({kWcctl, "--socket", "/nonexistent/s", "monitor", "Debugging", "=", "-1"});
  // Status 3 means that the command line was accepted and just the connect failed. Had -1 been
  // taken for an option, this would be a 2.
  EXPECT_EQ(negative.status, 3) << negative.err;
}

TEST(WcctlCommandLine, GivesUpWhenNoAnswerComes) {
  TempDatabase db;  // for its folder
  const std::string path = db.dir() + "/silent.sock";
  const ScopedFd silent = BoundUnixSocket(path, /*listening=*/true);  // never accepts
  // wcctl's own limit is 1 second and the outer one 20, so the program must end by its own
  // time-out and not be cut off by the test.
  const RunResult r =
      RunProgram({kWcctl, "--socket", path, "--timeout", "1", "monitor", "Get_Version"}, 20000);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("no answer from wchost within 1 s"), std::string::npos) << r.err;
}

// ---- Property files as operators keep them -------------------------------------------------

TEST_F(WchostTest, ALinkedPropertyFileStaysALinkAndItsTargetKeepsOwnerAndMode) {
  const std::string conf = db_.dir() + "/conf";
  ASSERT_EQ(::mkdir(conf.c_str(), 0755), 0);
  const std::string target = conf + "/real.props";
  WriteFileText(target, "DB_Filename=" + db_.path() + "\n");
  // 0640 differs from what a new file gets under the usual umasks, 0644 or 0600, so finding it
  // after the save shows that the mode was carried over.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  if (IsRoot()) {
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  }
  // A relative target is resolved from the folder the link is in, not from the host's working
  // directory.
  ASSERT_EQ(::symlink("conf/real.props", files_.monitor_props.c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(StartHost());
  // This causes the save. Renaming a new file over the given path would replace the link itself,
  // so the save has to work on the file behind it.
  ASSERT_EQ(Ctl("Ping_Count", "3").status, 0);
  EXPECT_EQ(StopHost(), 0);

  struct stat st {};
  ASSERT_EQ(::lstat(files_.monitor_props.c_str(), &st), 0);
  // lstat looks at the link and the stat below at the file behind it; together they show that both
  // survived the save.
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is still a link";
  EXPECT_TRUE(HasLine(ReadFileText(target), "Ping_Count=3")) << ReadFileText(target);
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (IsRoot()) {
    EXPECT_EQ(st.st_uid, 65534u) << "root's save leaves the file the service user's";
    EXPECT_EQ(st.st_gid, 65534u);
  }
}

TEST_F(WchostTest, ASecondWchostOnTheSamePropertyFileIsRefused) {
  WriteProps();
  ASSERT_NO_FATAL_FAILURE(StartHost());
  // The second host gets a socket path of its own, so the property file is the thing the two have
  // in common and the cause of the refusal.
  const RunResult second = RunProgram(
      {kWchost, "--monitor", files_.monitor_props, "--socket", db_.dir() + "/second.sock"}, 15000);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find(files_.monitor_props + " is in use"), std::string::npos) << second.err;
  // The refused start must not disturb the first host, which still answers on its socket.
  EXPECT_EQ(Ctl("Get_Version").status, 0);
  EXPECT_EQ(StopHost(), 0);
}

// ---- The database file under a running host ---------------------------------------------------

class DatabaseFileTest : public WchostTest {
 protected:
  // Runs the host with both controls on the test database, takes the file away (putting a new
  // database in its place when `replace`), and checks that the host lets go of it at its next tick.
  void TakeTheFileAway(bool replace) {
    WriteProps();
    // Both controls use the same database file, so each has to notice the loss and close its own
    // connection.
    WriteFileText(files_.mail_props, "DB_Filename=" + db_.path() + "\n");
    ASSERT_NO_FATAL_FAILURE(StartHost(100, {"--mail", files_.mail_props}));
    TempDatabase fresh;
    // A marker row, by which ExpectTheNewFileWhole recognises this file and not the old one under
    // the same name.
    fresh.Exec("INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (7, 'Replacement')");
    const std::string old = db_.path() + ".old";
    // Renamed and not deleted: to the host, the file is gone from its path while its open handles
    // still reach the old one, and the test can examine that file afterwards.
    ASSERT_EQ(::rename(db_.path().c_str(), old.c_str()), 0);
    if (replace) {
      // A tick between the two renames finds no file at the path, a later one finds a different
      // file. The notice says "deleted or replaced" and so fits both.
      ASSERT_EQ(::rename(fresh.path().c_str(), db_.path().c_str()), 0);
    }

    // Each control lets go of it at its own tick.
    const std::string notice = "The database file " + db_.path() + " was deleted or replaced";
    // The tabs around each name matter: without them cPelorinWC would also match the start of
    // cPelorinWCSMTP, and one control's notice could pass for both.
    for (const std::string title : {"\tcPelorinWC\t", "\tcPelorinWCSMTP\t"}) {
      EXPECT_TRUE(WaitFor([&] {
        return ReadFileText(files_.app_log).find(title + notice) != std::string::npos;
      })) << ReadFileText(files_.app_log);
    }
    EXPECT_EQ(Ctl("DB_State").out, "0\n") << "left closed";
    EXPECT_EQ(Ctl("DB_State", std::nullopt, "mail").out, "0\n");
    if (replace) ExpectTheNewFileWhole();
    EXPECT_EQ(StopHost(), 0);
    // Checked again after the stop, because closing down is another moment at which the host could
    // write to the file now at that path.
    if (replace) ExpectTheNewFileWhole();

    // The old file kept what was written to it before it went.
    ASSERT_EQ(::rename(old.c_str(), db_.path().c_str()), 0);
    // The old file is back under its first name, since db_ queries by that path. In the replace
    // case this overwrites the new file, which has been checked by then.
    EXPECT_EQ(db_.QueryText("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event = "
                           "'cPelorinWC successfully started.'"),
              1);
  }

  // The file now at the name reads as itself: whole, with its own rows and none of the
  // host's.
  void ExpectTheNewFileWhole() {
    EXPECT_EQ(db_.QueryText("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db_.QueryText("SELECT Group_Label FROM tblGroup"), "Replacement");
    // The host writes event rows as it runs, beginning with its start. An empty table shows that
    // none of them went into the replacement.
    EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM tblEventLog"), 0);
  }
};

TEST_F(DatabaseFileTest, AReplacedFileIsClosedWithoutTouchingTheNewOne) {
  TakeTheFileAway(/*replace=*/true);
}

TEST_F(DatabaseFileTest, ADeletedFileIsClosed) { TakeTheFileAway(/*replace=*/false); }

// ---- Requests while another process holds the database -------------------------------------

TEST_F(WchostTest, PropertyReadsAreAnsweredWhileTheControlWaitsForTheDatabase) {
  if (!SqliteShell::Available()) GTEST_SKIP() << "needs the sqlite3 shell (package sqlite3)";
  const platform::nettest::ClosedPort closed;
  AddTcpPort(closed.port());
  WriteProps("Min_Between_Checks=0\nMonitoring=1\n");
  ASSERT_NO_FATAL_FAILURE(StartHost(100));
  // Waiting for a complete check first means the host is through its start, so the lock below
  // falls on a working control and not on the opening of the database.
  ASSERT_TRUE(WaitFor([&] { return HasLine(Out(), "cPelorinWC CheckComplete"); })) << Out();

  // A front end holds the write lock: every statement of a check now waits its busy
  // time-out (5 s) on the control's thread.
  SqliteShell front_end(db_.path());
  // BEGIN IMMEDIATE takes the write lock at once instead of at the first write. The shell's own
  // time-out lets it wait its turn if a check is writing at that moment.
  front_end.Run(".timeout 5000\nBEGIN IMMEDIATE;\nINSERT INTO tblGroup (Group_ID) VALUES (2);\n");
  // The three reads begin within a few seconds of the lock, while a statement may wait 5 seconds.
  // wcctl gives up after 2, so a read that had to queue behind the control's thread would fail
  // here.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const RunResult r =
        RunProgram({kWcctl, "--socket", files_.socket, "--timeout", "2", "monitor", "Ping_Count"});
    EXPECT_EQ(r.status, 0) << i << ": " << r.err;
    EXPECT_EQ(r.out, "1\n") << i;
  }
  // The lock is given up before the stop, so that closing down does not have to wait for it as
  // well.
  front_end.Run("COMMIT;\n");
  EXPECT_EQ(StopHost(), 0);
}

// ---- What an operator is told ---------------------------------------------------------------

TEST_F(WchostTest, ADatabaseThatCannotBeOpenedEndsTheStart) {
  const std::string not_a_database = db_.dir() + "/notes.txt";
  WriteFileText(not_a_database, "these are not the tables you are looking for\n");
  const struct {
    std::string file;
    const char* reason;
  } cases[] = {
      {db_.dir() + "/missing.db", "unable to open"},
      {not_a_database, "file is not a database"},
  };
  for (const auto& tc : cases) {
    WriteFileText(files_.monitor_props, "DB_Filename=" + tc.file + "\n");
    // The missing file must not be created by the attempt to open it. The text file needs an
    // actual read to be found out, since SQLite looks at a file's header on first use and not when
    // opening it.
    const RunResult r = RunProgram({kWchost, "--monitor", files_.monitor_props}, 15000);
    EXPECT_EQ(r.status, 1) << tc.file;
    EXPECT_NE(r.err.find("wchost: the monitor control cannot open its database " + tc.file + ": "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(tc.reason), std::string::npos) << r.err;
  }
}

TEST_F(WchostTest, RestoredValuesOutsideTheirRangeAreWarnedAboutOnce) {
  // Two values outside their ranges and one inside: Ping_Timeout may be 500 to 10000, so 2000 must
  // pass without a warning.
  WriteProps("Monitoring=7\nPing_Count=0\nPing_Timeout=2000\n");
  ASSERT_NO_FATAL_FAILURE(StartHost());
  const std::string prefix = "wchost: warning: " + files_.monitor_props + ": ";
  EXPECT_EQ(CountLines(Err(), prefix + "Monitoring=7 is outside 0..1: no check will run"), 1)
      << Err();
  EXPECT_EQ(
      CountLines(Err(), prefix + "Ping_Count=0 is outside 1..5: used as it is up to 32767; below 1 "
                                 "or above: the ICMP phase fails and no host is pinged"),
      1)
      << Err();
  EXPECT_EQ(Err().find("Ping_Timeout"), std::string::npos) << "in range";
  EXPECT_EQ(Ctl("Monitoring").out, "7\n") << "taken as it is";
  // The 7 is kept as it was read but does not count as on, which agrees with the warning that no
  // check will run.
  EXPECT_EQ(Ctl("Get_Next_Check").out, "Monitoring is off.\n");
  EXPECT_EQ(StopHost(), 0);
}

TEST_F(WchostTest, NoticesOfACallComeBackWithItsAnswer) {
  WriteProps();
  ASSERT_NO_FATAL_FAILURE(StartHost());
  const struct {
    const char* member;
    std::optional<std::string> value;
    const char* out;
    const char* err;
    int status;
  } steps[] = {
      {"Monitoring", "1", "", "Information: Monitoring is ON.\n", 0},
      {"DB_Compact", std::nullopt, "False\n",
       "Warning: Can not compact database when monitoring is on.\n", 1},
      {"DB_Close", std::nullopt, "False\n",
       "Warning: Can not close database when monitoring is on.\n", 1},
      {"Ping_Timeout", "20", "",
       "Error: Ping_Timeout is not valid, using default.  Must be between 500 and 10000.\n", 1},
      {"Ping_Timeout", std::nullopt, "1000\n", "", 0},
  };
  // The steps depend on their order. Monitoring is switched on first, and that is why DB_Compact
  // and DB_Close are turned down. The 20 lies outside 500..10000, so the last step reads the
  // default of 1000.
  for (const auto& step : steps) {
    const RunResult r = Ctl(step.member, step.value);
    // An Information notice leaves the status at 0, while a Warning or an Error makes it 1, even
    // when the call gave a result such as False.
    EXPECT_EQ(r.status, step.status) << step.member;
    EXPECT_EQ(r.out, step.out) << step.member;
    // Compared as a whole, so a notice left over from an earlier step would be found as well as a
    // missing one.
    EXPECT_EQ(r.err, step.err) << step.member;
  }
  EXPECT_EQ(StopHost(), 0);
}

TEST_F(WchostTest, EveryEventRowButDebugIsEchoedToStandardOutput) {
  const platform::nettest::ClosedPort closed;
  AddTcpPort(closed.port());
  WriteProps("Min_Between_Checks=0\nDebugging=2\n");
  ASSERT_NO_FATAL_FAILURE(StartHost(100));
  ASSERT_EQ(Ctl("Monitoring", "1").status, 0);
  ASSERT_TRUE(WaitFor([&] { return CountLines(Out(), "cPelorinWC CheckComplete") >= 2; })) << Out();
  // Stopped before output and table are read, so that both are final. Otherwise a row written
  // between the two reads would lack its line in `out`.
  EXPECT_EQ(StopHost(), 0);

  const std::string out = Out();
  const auto rows = QueryRows(db_, {"Event_Type", "Event"}, "FROM tblEventLog ORDER BY Event_ID");
  int echoed = 0, failures = 0;
  for (const auto& row : rows) {
    if (row[0] == "Debug") continue;
    ++echoed;
    // The comparison counts as 0 or 1, so failures is the number of echoed rows whose type is
    // Failure.
    failures += row[0] == "Failure";
    EXPECT_TRUE(HasLine(out, "cPelorinWC Event " + row[0] + ": " + row[1])) << row[1];
  }
  // The checks run against a closed port, so at least one Failure row must be there. Without it
  // the loop would not have tested that kind of event.
  EXPECT_GE(failures, 1) << out;
  // More rows than the failures must have been echoed, so other kinds of events are shown to reach
  // standard output too.
  EXPECT_GT(echoed, failures);
  EXPECT_EQ(out.find("cPelorinWC Event Debug: "), std::string::npos);
  EXPECT_TRUE(HasLine(out, "cPelorinWC CheckComplete")) << "the event lines stay as they are";
}

}  // namespace
}  // namespace wctest
