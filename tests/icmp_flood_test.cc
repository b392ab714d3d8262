// The monitor's ICMP checks beside another pinger on the same machine. A raw ICMP socket is
// handed a copy of every echo reply the host receives, so a flood ping of another process
// fills its receive buffer with replies that are not ours and ours are dropped while the
// control pauses between two probes: the hosts answer every echo and the checks still say
// "request timed out.". Through the real wchost, at the classic pacing, for long enough to
// see a fault of a few percent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/child_process.h"
#include "tests/system_fixture.h"
#include "tests/wchost_fixture.h"

namespace wctest {
namespace {

constexpr int kHosts = 6;
constexpr int kChecks = 20;

int CountOccurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class IcmpBesideAFlood : public WchostTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: raw ICMP sockets and a flood ping";
    if (std::system("command -v ping >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "needs ping (iputils-ping)";
    }
  }

  // One ICMP port on each of 127.0.0.1 to 127.0.0.kHosts, each its own device.
  void AddIcmpHosts() {
    std::string sql = "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Lab');";
    for (int i = 1; i <= kHosts; ++i) {
      const std::string id = std::to_string(i);
      sql += "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (" + id +
             ", 1, '127.0.0." + id + "');" +
             "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES (" + id +
             ", " + id + ", 'ICMP', 0);" +
             "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (" + id + ", " + id + ");";
    }
    db_.Exec(sql);
  }
};

TEST_F(IcmpBesideAFlood, HostsThatAnswerEveryEchoNeverTimeOut) {
  AddIcmpHosts();
  WriteProps("Min_Between_Checks=1\nMonitoring=1\n");
  // Another process's flood towards an address of its own: some 100,000 replies a second
  // on loopback, bounded by its count and its deadline.
  ChildProcess flood({"/bin/sh", "-c", "exec ping -q -f -w 120 -c 20000000 127.0.0.250"},
                     db_.dir() + "/flood.out", db_.dir() + "/flood.err");
  ASSERT_TRUE(WaitFor([&] { return flood.Running(); }, 5000));
  ASSERT_NO_FATAL_FAILURE(StartHost(400));
  const bool checked =
      WaitFor([&] { return CountLines(Out(), "cPelorinWC CheckComplete") >= kChecks; }, 150000);
  const bool flooding = flood.Running();
  EXPECT_EQ(StopHost(), 0);
  flood.SignalAndWait(SIGINT, 10000);
  ASSERT_TRUE(checked) << Out();
  ASSERT_TRUE(flooding) << "the flood ended before the checks did: "
                        << ReadFileText(db_.dir() + "/flood.err");

  const std::string out = Out();
  EXPECT_EQ(CountOccurrences(out, "request timed out"), 0) << out;
  EXPECT_EQ(CountOccurrences(out, "Event Failure:"), 0);
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM tblPortStatus WHERE Port_Failure <> 0"), 0);
  EXPECT_GE(db_.QueryInt("SELECT MIN(Port_Success) FROM tblPortStatus"), kChecks)
      << "every host answered in every check";
}

}  // namespace
}  // namespace wctest
