// Alarms that follow the network, through the real wchost and a real network: wchost runs in
// a namespace of its own whose only way out is a "router" namespace forwarding to a third
// that holds the "servers". Taking the router down (its firewall drops or resets everything)
// really silences the servers. Each phase is one run of wchost that ends gracefully after a
// few whole checks, so every check of a phase sees one network, and a phase that follows
// another is a restart in the middle of the outage.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/scoped_fd.h"
#include "platform/database/database_test_util.h"
#include "tests/support/pg_server.h"
#include "tests/support/net_test_util.h"
#include "tests/system_fixture.h"
#include "tests/wchost_fixture.h"

namespace wctest {
namespace {

using platform::ScopedFd;
using platform::nettest::BoundTcpSocket;
using platform::nettest::NetnsUnavailableReason;
using platform::nettest::Shell;
using platform::nettest::TestNetns;

constexpr const char* kRouter = "10.79.1.2";
const std::vector<std::string> kServers = {"10.79.2.2", "10.79.2.3", "10.79.2.4"};
constexpr int kTcpPort = 7070;
// Resets for TCP (so a probe fails at once rather than after Port_Timeout), drops for the rest.
constexpr const char* kSilence =
    "sh -c 'for c in INPUT FORWARD; do iptables -A $c -p tcp -j REJECT --reject-with tcp-reset"
    " && iptables -A $c -j DROP || exit 1; done'";

// On each engine: the SQLite file of the fixture's folder, or a PostgreSQL database.
class ParentsTest : public WchostTest, public ::testing::WithParamInterface<platform::Engine> {
 protected:
  const TestDatabase& db() const { return pg_ ? *pg_ : static_cast<const TestDatabase&>(db_); }

  void SetUp() override {
    const std::string reason = NetnsUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    if (!Shell("command -v iptables")) GTEST_SKIP() << "needs iptables";
    if (GetParam() == platform::Engine::kPostgres) {
      WC_REQUIRE_POSTGRES(server);
      pg_ = std::make_unique<TempPgDatabase>(*server);
    }
    ASSERT_TRUE(monitor_.ok() && router_.ok() && servers_.ok());
    ASSERT_TRUE(monitor_.Exec("ip link add m0 type veth peer name r0 netns " + router_.name()) &&
                router_.Exec("ip link add r1 type veth peer name s0 netns " + servers_.name()) &&
                monitor_.Exec("ip addr add 10.79.1.1/24 dev m0") &&
                monitor_.Exec("ip link set m0 up") &&
                monitor_.Exec("ip route add default via 10.79.1.2") &&
                router_.Exec("ip addr add 10.79.1.2/24 dev r0") &&
                router_.Exec("ip addr add 10.79.2.1/24 dev r1") &&
                router_.Exec("ip link set r0 up") && router_.Exec("ip link set r1 up") &&
                router_.Exec("sysctl -w net.ipv4.ip_forward=1") &&
                servers_.Exec("ip link set s0 up"));
    for (const std::string& address : kServers) {
      ASSERT_TRUE(servers_.Exec("ip addr add " + address + "/24 dev s0"));
    }
    ASSERT_TRUE(servers_.Exec("ip route add default via 10.79.2.1"));
    Listen(router_, kRouter);
    for (const std::string& address : kServers) Listen(servers_, address);

    // The router and three servers behind it, each with an ICMP and a TCP port, mailed
    // after two failed checks.
    std::string sql =
        "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Lab');"
        "INSERT INTO tblPortEmailTemplate VALUES (1, 'noc@example.com', 'ops@example.com',"
        " '<DEVICE> <PORT> <REASON>', 'down: <REASON>', 'up again');";
    const std::vector<std::string> addresses = {kRouter, kServers[0], kServers[1], kServers[2]};
    const std::vector<std::string> aliases = {"router", "srv-a", "srv-b", "srv-c"};
    for (size_t d = 0; d < addresses.size(); ++d) {
      const std::string id = std::to_string(d + 1);
      sql += "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias) VALUES (" +
             id + ", 1, '" + addresses[d] + "', '" + aliases[d] + "');";
      for (int p = 0; p < 2; ++p) {
        const std::string port_id = std::to_string(d * 2 + p + 1);
        sql += "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, "
               "Port_Email_Notify, Email_Template_ID) VALUES (" +
               port_id + ", " + id + ", '" + (p == 0 ? "ICMP', 0" : "TCP', 7070") + ", -1, 1);" +
               "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (" + port_id + ", " + id +
               ");";
      }
    }
    db().Exec("BEGIN;" + sql + "COMMIT;");
  }

  void Listen(const TestNetns& ns, const std::string& address) {
    ASSERT_TRUE(ns.Run([&] {
      int port = 0;
      std::string error;
      ScopedFd fd = BoundTcpSocket(address, &port, &error, kTcpPort);
      if (fd.valid() && ::listen(fd.get(), 64) == 0) listeners_.push_back(std::move(fd));
    }));
  }

  void Parents(const std::string& rows) {
    db().Exec("INSERT INTO tblDeviceParent (Device_ID, Parent_Device_ID) VALUES " + rows);
  }
  void RouterDown() { ASSERT_TRUE(router_.Exec(kSilence)); }
  void RouterUp() { ASSERT_TRUE(router_.Exec("iptables -F")); }
  void ServerDown(const std::string& address) {
    ASSERT_TRUE(servers_.Exec("iptables -A INPUT -d " + address +
                              " -p tcp -j REJECT --reject-with tcp-reset"));
    ASSERT_TRUE(servers_.Exec("iptables -A INPUT -d " + address + " -j DROP"));
  }
  void ServersUp() { ASSERT_TRUE(servers_.Exec("iptables -F")); }

  // One run of wchost inside the monitor's namespace for `checks` whole checks; returns the
  // checks it completed (a check under way when it is stopped ends first).
  int Run(int checks, const std::string& extra = "") {
    WriteFileText(files_.monitor_props, "DB_Filename=" + db().DataSource() + "\n" +
        "Monitoring=1\nSendOnActivity=1\nFailure_Count=2\nMin_Between_Checks=0\n"
        "Probe_Pause=0\nPing_Timeout=500\nPing_Parallel=16\nPort_Parallel=16\n" +
        extra);
    StartHost(200, {}, {"/usr/bin/env", "ip", "netns", "exec", monitor_.name()});
    if (HasFailure()) return 0;
    EXPECT_TRUE(WaitFor([&] { return CountLines(Out(), "cPelorinWC CheckComplete") >= checks; },
                        120000))
        << Out();
    EXPECT_EQ(StopHost(), 0);
    return CountLines(Out(), "cPelorinWC CheckComplete");
  }

  int64_t Events(const std::string& type, int device_id) {
    return db().QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = '" + type +
                        "' AND Device_ID = " + std::to_string(device_id));
  }
  int64_t Mails(const std::string& type, const std::string& device, bool digest = false) {
    return db().QueryInt("SELECT COUNT(*) FROM tblMailQueue WHERE Queue_Type = '" + type +
                        "' AND Device_Name = '" + device + "' AND Mail_Subject " +
                        (digest ? "" : "NOT ") + "LIKE '%unreachable behind%'");
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& row : db().QueryRows("SELECT Event_Type, Device_ID, Event FROM tblEventLog "
                                         "WHERE Event_Type <> 'Debug' ORDER BY Event_ID")) {
      std::cerr << row[0] << " " << row[1] << " " << row[2] << "\n";
    }
  }

  std::unique_ptr<TempPgDatabase> pg_;
  TestNetns monitor_, router_, servers_;
  std::vector<ScopedFd> listeners_;
};

TEST_P(ParentsTest, AnOutageBehindARouterIsOneEventAndOneMailAndNothingIsLost) {
  Parents("(2, 1), (3, 1), (4, 1)");
  Run(1);
  RouterDown();
  Run(3);
  EXPECT_EQ(db().QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = 'Unreachable'"), 3);
  EXPECT_EQ(db().QueryText("SELECT Event FROM tblEventLog WHERE Event_Type = 'Unreachable' AND "
                          "Device_ID = 2"),
            "Lab - srv-a is unreachable: router is down.");
  EXPECT_EQ(db().QueryInt("SELECT COUNT(*) FROM tblDeviceUnreachable WHERE Behind_Device_ID = 1 "
                         "AND Unreachable_Since IS NOT NULL"),
            3);
  const std::string held = db().QueryText(
      "SELECT Mail_Subject || '|' || Mail_Body FROM tblMailQueue WHERE Mail_Subject LIKE "
      "'%unreachable%'");
  EXPECT_EQ(held.substr(0, held.find('|')), "router  3 devices unreachable behind it");
  for (const char* line : {"Lab - srv-a ICMP Ping: ", "Lab - srv-b port 7070: connection refused",
                           "Lab - srv-c ICMP Ping: "}) {
    EXPECT_NE(held.find(line), std::string::npos) << line << " in " << held;
  }

  // The router answers again, one server still does not: its failure is announced now, and
  // the restart in between kept what had been mailed.
  RouterUp();
  ServerDown(kServers[1]);
  Run(2);
  EXPECT_EQ(db().QueryInt("SELECT COUNT(*) FROM tblDeviceUnreachable"), 0);
  ServersUp();
  Run(1);

  struct Case {
    int device;
    const char* name;
    int failure_events, recovered_events, failure_mails, recovery_mails;
  };
  const Case cases[] = {
      {1, "router", 2, 2, 2, 2},
      {2, "srv-a", 0, 0, 0, 0},
      {3, "srv-b", 2, 2, 2, 2},
      {4, "srv-c", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Events("Failure", c.device), c.failure_events) << c.name;
    EXPECT_EQ(Events("Recovered", c.device), c.recovered_events) << c.name;
    EXPECT_EQ(Mails("Failed", c.name), c.failure_mails) << c.name;
    EXPECT_EQ(Mails("Recovered", c.name), c.recovery_mails) << c.name;
  }
  EXPECT_EQ(Mails("Failed", "router", /*digest=*/true), 1);
  EXPECT_EQ(db().QueryInt("SELECT COUNT(*) FROM tblMailQueue"), 9);
  EXPECT_EQ(db().QueryInt("SELECT COUNT(*) FROM tblPortStatus WHERE Port_Announce <> 0"), 0);
}

TEST_P(ParentsTest, ManyFailuresInOneCheckAreOneDigestPerRecipientList) {
  struct Case {
    const char* parents;  // empty: none
    int storm_limit;
    int failed_mails;      // rows of tblMailQueue
    const char* digest;    // subject of the failure digest, empty for none
    int recovered_mails;
    const char* recovery;  // subject of the recovery digest
  };
  const Case cases[] = {
      {"", 0, 8, "", 8, ""},
      {"", 8, 8, "", 8, ""},
      {"", 3, 1, "8 ports failed", 1, "8 ports recovered"},
      // After the unreachable rule: the router's two ports, and the list behind it.
      {"(2, 1), (3, 1), (4, 1)", 1, 2, "2 ports failed", 1, "2 ports recovered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.parents) + " Storm_Limit " + std::to_string(c.storm_limit));
    db().Exec(
        "DELETE FROM tblDeviceParent; DELETE FROM tblMailQueue; DELETE FROM tblEventLog;"
        "DELETE FROM tblDeviceUnreachable; UPDATE tblPortStatus SET Port_Mode = 0, "
        "Port_Icon_Flag = 0, Port_Icon = 5, Port_Announce = 0;");
    if (*c.parents != '\0') Parents(c.parents);
    const std::string props = "Storm_Limit=" + std::to_string(c.storm_limit) + "\n";
    RouterDown();
    Run(2, props);
    RouterUp();
    Run(2, props);
    EXPECT_EQ(db().QueryInt("SELECT COUNT(*) FROM tblMailQueue WHERE Queue_Type = 'Failed'"),
              c.failed_mails);
    EXPECT_EQ(db().QueryInt("SELECT COUNT(*) FROM tblMailQueue WHERE Queue_Type = 'Recovered'"),
              c.recovered_mails);
    const int digests = *c.digest != '\0' ? 1 : 0;
    EXPECT_EQ(db().QueryInt(std::string("SELECT COUNT(*) FROM tblMailQueue WHERE Mail_Subject = '") +
                           c.digest + "' AND Mail_To = 'ops@example.com'"),
              digests);
    EXPECT_EQ(db().QueryInt(std::string("SELECT COUNT(*) FROM tblMailQueue WHERE Mail_Subject = '") +
                           c.recovery + "'"),
              digests);
    EXPECT_EQ(db().QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = 'Warning' AND "
                           "Event LIKE 'Outage: %'"),
              2 * digests);
    if (c.storm_limit == 3) {
      EXPECT_EQ(db().QueryText("SELECT Event FROM tblEventLog WHERE Event LIKE 'Outage: 8 ports "
                              "failed%'"),
                "Outage: 8 ports failed in one check; one digest mail queued per recipient list "
                "instead of 8 mails.");
      const std::string body =
          db().QueryText("SELECT Mail_Body FROM tblMailQueue WHERE Mail_Subject = '8 ports failed'");
      EXPECT_EQ(body.find("Lab - router ICMP Ping: "), 0u) << body;
      EXPECT_NE(body.find("Lab - srv-c port 7070: connection refused\r\n"), std::string::npos)
          << body;
    }
    EXPECT_EQ(db().QueryInt("SELECT COUNT(*) FROM tblPortStatus WHERE Port_Announce <> 0"), 0);
  }
}

TEST_P(ParentsTest, ACycleAndADanglingRowAreReportedEachCheckAndIgnored) {
  // srv-a and srv-b each other's parent; srv-c behind the router and a device that is not.
  Parents("(2, 3), (3, 2), (4, 1), (4, 99)");
  RouterDown();
  const int checks = Run(2);
  EXPECT_EQ(db().QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event = 'Device parents "
                         "ignored: srv-a (2) and srv-b (3) are each other''s ancestors; they "
                         "count as having no parents.'"),
            checks);
  EXPECT_EQ(db().QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event = 'Device parent ignored: "
                         "the row of tblDeviceParent with Device_ID 4 and Parent_Device_ID 99 "
                         "names no device 99.'"),
            checks);
  // The devices of the cycle fail as devices without parents do; srv-c is held behind the
  // router, its other row ignored.
  EXPECT_EQ(Events("Failure", 2), 2);
  EXPECT_EQ(Events("Failure", 3), 2);
  EXPECT_EQ(Events("Failure", 4), 0);
  EXPECT_EQ(Events("Unreachable", 4), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, ParentsTest,
                         ::testing::Values(platform::Engine::kSqlite, platform::Engine::kPostgres),
                         platform::EngineName);

}  // namespace
}  // namespace wctest
