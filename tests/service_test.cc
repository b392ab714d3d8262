// wchost as a system service: its help describes every option the unit may use, the unit in
// dist/ is one that systemd accepts and that grants CAP_NET_RAW and nothing else to an
// unprivileged user, and wchost does its work with exactly those privileges.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/support/test_db.h"
#include "tests/system_fixture.h"

namespace wctest {
namespace {

const std::string kWchost = WCHOST_PATH;
const std::string kUnitFile = WC_UNIT_FILE;
constexpr char kInstalledWchost[] = "/usr/local/bin/wchost";
constexpr int kNobody = 65534;

// The "--name" words of a command line.
std::vector<std::string> Options(const std::string& command) {
  std::vector<std::string> options;
  std::istringstream words(command);
  for (std::string w; words >> w;) {
    if (w.starts_with("--")) options.push_back(w);
  }
  return options;
}

TEST(ServiceTest, HelpDescribesEveryOptionTheUnitCanUse) {
  const RunResult help = RunProgram({kWchost, "--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  for (const char* option :
       {"--monitor", "--mail", "--socket", "--app-log", "--folder", "--tick-ms", "--help"}) {
    EXPECT_NE(help.out.find("  " + std::string(option) + " "), std::string::npos)
        << option << " has no line of its own in\n"
        << help.out;
  }
  const auto settings = ServiceSettings(ReadFileText(kUnitFile));
  ASSERT_TRUE(settings.count("ExecStart"));
  const std::vector<std::string> used = Options(settings.at("ExecStart"));
  EXPECT_FALSE(used.empty());
  for (const std::string& option : used) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
}

TEST(ServiceTest, UnitRunsAnUnprivilegedUserWithOnlyNetRaw) {
  const auto settings = ServiceSettings(ReadFileText(kUnitFile));
  const struct {
    const char* key;
    const char* value;
  } cases[] = {
      {"AmbientCapabilities", "CAP_NET_RAW"},
      {"CapabilityBoundingSet", "CAP_NET_RAW"},
      {"NoNewPrivileges", "yes"},
      {"ProtectSystem", "strict"},
      {"StateDirectory", "wchost"},
      {"User", "wchost"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings.count(c.key) ? settings.at(c.key) : "<missing>", c.value) << c.key;
  }
  EXPECT_TRUE(settings.at("ExecStart").starts_with(std::string(kInstalledWchost) + " "));
}

TEST(ServiceTest, SystemdAcceptsTheUnit) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) {
    GTEST_SKIP() << "systemd-analyze (Debian package systemd) is missing";
  }
  // verify also checks that the program exists: the unit is checked with the wchost built
  // here in place of the installed one.
  TempDatabase scratch;  // only for its folder
  std::string unit = ReadFileText(kUnitFile);
  const size_t at = unit.find(kInstalledWchost);
  ASSERT_NE(at, std::string::npos);
  unit.replace(at, std::string(kInstalledWchost).size(), kWchost);
  const std::string path = scratch.dir() + "/wchost.service";
  WriteFileText(path, unit);
  const RunResult verify = RunProgram({"/usr/bin/systemd-analyze", "verify", path}, 60000);
  EXPECT_EQ(verify.status, 0) << verify.err;
  // Unknown keys and values it cannot parse are only warnings; they must not be there.
  std::istringstream lines(verify.err + verify.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find("wchost.service"), std::string::npos) << line;
  }
}

// Runs wchost as nobody through setpriv with the given capabilities ("+net_raw" or ""),
// one check of an ICMP port and a TCP port on loopback, and returns the ports' status.
class UnprivilegedRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start wchost as another user";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
    db_.Exec(
        "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Service');"
        "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (1, 1, '127.0.0.1');"
        "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES "
        "  (1, 1, 'ICMP', 0), (2, 1, 'TCP', " +
        std::to_string(listener_.port()) +
        ");"
        "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (1, 1), (2, 1);");
    WriteFileText(props_, PropertyLines({{"Min_Between_Checks", "0"},
                                         {"Monitoring", "1"},
                                         {"DB_Filename", db_.path()}}));
    for (const auto& entry : std::filesystem::directory_iterator(db_.dir())) {
      ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
    ASSERT_EQ(::chown(db_.dir().c_str(), kNobody, kNobody), 0);
  }

  // Status of ports 1 and 2 after one check; `proc_status` gets /proc/PID/status of wchost
  // while it ran.
  std::string RunOneCheck(const std::string& caps, std::string* proc_status) {
    const std::string set = caps.empty() ? "-all" : "-all," + caps;
    ChildProcess host(
        {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
         "--regid=" + std::to_string(kNobody), "--clear-groups", "--inh-caps=" + set,
         "--ambient-caps=" + set, "--bounding-set=" + set, "--no-new-privs", kWchost, "--monitor",
         props_, "--app-log", db_.dir() + "/app.log", "--folder", db_.dir(), "--tick-ms", "200"},
        out_, err_);
    const bool checked = WaitFor(
        [&] {
          return !host.Running() ||
                 ReadFileText(out_).find("cPelorinWC CheckComplete\n") != std::string::npos;
        },
        60000);
    *proc_status = ReadFileText("/proc/" + std::to_string(host.pid()) + "/status");
    host.Signal(SIGTERM);
    const auto status = host.Wait(60000);
    EXPECT_TRUE(checked) << ReadFileText(err_);
    EXPECT_EQ(status.value_or(-1000), 0) << ReadFileText(err_);
    return db_.QueryText(
        "SELECT group_concat(Port_Status, ' ') FROM (SELECT Port_Status FROM tblPortStatus "
        "ORDER BY Port_ID)");
  }

  // The line of /proc/PID/status that starts with `key`, without the key.
  static std::string Field(const std::string& status, const std::string& key) {
    const size_t at = status.find("\n" + key + ":\t");
    if (at == std::string::npos) return "<missing>";
    const size_t from = at + key.size() + 3;
    return status.substr(from, status.find('\n', from) - from);
  }

  TempDatabase db_;
  SwitchableListener listener_;
  const std::string props_ = db_.dir() + "/monitor.props";
  const std::string out_ = db_.dir() + "/wchost.out";
  const std::string err_ = db_.dir() + "/wchost.err";
};

TEST_F(UnprivilegedRunTest, NetRawIsAllTheCheckNeeds) {
  std::string proc;
  EXPECT_EQ(RunOneCheck("+net_raw", &proc), "Connected Connected");
  const std::string id = std::to_string(kNobody);
  EXPECT_EQ(Field(proc, "Uid"), id + "\t" + id + "\t" + id + "\t" + id);
  EXPECT_EQ(Field(proc, "CapEff"), "0000000000002000") << "CAP_NET_RAW (13) only";
  EXPECT_EQ(Field(proc, "CapBnd"), "0000000000002000");
  EXPECT_EQ(Field(proc, "NoNewPrivs"), "1");
}

TEST_F(UnprivilegedRunTest, WithoutNetRawTheEchoFailsWhereNoPingGroupAdmitsTheUser) {
  // The kernel's unprivileged ICMP sockets are open to the groups in this range.
  std::ifstream range("/proc/sys/net/ipv4/ping_group_range");
  long low = 1, high = 0;
  range >> low >> high;
  if (low <= kNobody && kNobody <= high) {
    GTEST_SKIP() << "net.ipv4.ping_group_range admits nobody: ICMP needs no capability here";
  }
  std::string proc;
  EXPECT_EQ(RunOneCheck("", &proc), "Failed Connected");
  EXPECT_EQ(Field(proc, "CapEff"), "0000000000000000");
}

}  // namespace
}  // namespace wctest
