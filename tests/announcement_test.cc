// Failures and recoveries are announced (their events and mails) however a check ends. A
// check that is cut short after some of its status rows have committed (the host killed, the
// database gone) has moved those ports' flags; the next check moves them on, so choosing
// what to announce by where the flags stand would lose those ports' events and mails for
// good. Through the real wchost, killed again and again just after its checks begin.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/child_process.h"
#include "tests/support/pg_server.h"
#include "tests/system_fixture.h"
#include "tests/wchost_fixture.h"

namespace wctest {
namespace {

constexpr int kPorts = 600;
constexpr int kKills = 12;

// TCP ports on 127.0.0.1 that refuse every connection for as long as this lives: each is
// bound by a socket that never listens, so nothing else can take it meanwhile.
class RefusedPorts {
 public:
  explicit RefusedPorts(int n) {
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      fds_.push_back(fd);
      ports_.push_back(ntohs(a.sin_port));
    }
  }
  ~RefusedPorts() {
    for (int fd : fds_) ::close(fd);
  }
  const std::vector<int>& ports() const { return ports_; }

 private:
  std::vector<int> fds_;
  std::vector<int> ports_;
};

// One device with a mailed TCP port on each of `ports`, its failures mailed at once.
void AddRefusedPorts(const TestDatabase& db, const std::vector<int>& ports) {
  std::string sql =
      "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Lab');"
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (1, 1, '127.0.0.1');"
      "INSERT INTO tblPortEmailTemplate VALUES (1, 'noc@example.com', 'ops@example.com', "
      "  '<DEVICE> <PORT> <REASON>', 'down: <REASON>', 'up again');";
  for (size_t i = 0; i < ports.size(); ++i) {
    const std::string id = std::to_string(i + 1);
    sql +=
        "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, "
        "Port_Email_Notify, Email_Template_ID) VALUES (" +
        id + ", 1, 'TCP', " + std::to_string(ports[i]) + ", -1, 1);" +
        "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (" + id + ", 1);";
  }
  db.Exec("BEGIN;" + sql + "COMMIT;");
}

// Every port has exactly one Failure event, one failure mail and one Email event.
void ExpectEachFailureAnnouncedOnce(const TestDatabase& db, int ports) {
  auto ports_with = [&](const std::string& per_port_count, const std::string& condition) {
    return db.QueryInt("SELECT COUNT(*) FROM tblPortMain WHERE (" + per_port_count + ") " +
                       condition);
  };
  const std::string events =
      "SELECT COUNT(*) FROM tblEventLog e WHERE e.Event_Type = 'Failure' AND e.Port_ID = "
      "tblPortMain.Port_ID";
  const std::string mails =
      "SELECT COUNT(*) FROM tblMailQueue q WHERE q.Queue_Type = 'Failed' AND q.Device_Port = "
      "tblPortMain.Port_Num";
  EXPECT_EQ(ports_with(events, "= 1"), ports)
      << "ports without their one Failure event: " << ports_with(events, "= 0")
      << ", with more: " << ports_with(events, "> 1");
  EXPECT_EQ(ports_with(mails, "= 1"), ports)
      << "ports without their one failure mail: " << ports_with(mails, "= 0")
      << ", with more: " << ports_with(mails, "> 1");
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = 'Email'"), ports);
}

constexpr const char* kProps =
    "Monitoring=1\nSendOnActivity=1\nFailure_Count=1\nMin_Between_Checks=0\n"
    "Probe_Pause=0\nPort_Parallel=256\n";

using AnnouncementTest = WchostTest;

TEST_F(AnnouncementTest, EveryFailureIsLoggedAndMailedOnceThoughChecksAreKilledPartWay) {
  const RefusedPorts refused(kPorts);
  ASSERT_EQ(static_cast<int>(refused.ports().size()), kPorts);
  AddRefusedPorts(db_, refused.ports());
  WriteProps(kProps);

  std::mt19937 random(20270103);
  int kills = 0;
  for (int k = 0; k < kKills; ++k) {
    ASSERT_NO_FATAL_FAILURE(StartHost(300));
    if (!WaitFor([&] { return HasLine(Out(), "cPelorinWC CheckBegin"); }, 30000)) break;
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(random)));
    host_->SignalAndWait(SIGKILL, 10000);
    ++kills;
  }
  ASSERT_EQ(kills, kKills) << Out();
  // Some kills must have landed after status rows committed, or nothing was tested.
  EXPECT_GT(db_.QueryInt("SELECT COUNT(*) FROM tblPortStatus WHERE Port_Failure > 0"), 0);

  // Then the host runs undisturbed for two whole checks.
  ASSERT_NO_FATAL_FAILURE(StartHost(300));
  ASSERT_TRUE(WaitFor([&] { return CountLines(Out(), "cPelorinWC CheckComplete") >= 2; }, 120000))
      << Out();
  EXPECT_EQ(StopHost(), 0);
  ExpectEachFailureAnnouncedOnce(db_, kPorts);
}

// The database server stopped (its sessions ended) in the middle of checks, then started
// again: the host reconnects, and what the cut checks owed is announced once.
TEST(AnnouncementOnPostgres, EveryFailureIsLoggedAndMailedOnceThoughTheServerGoesAwayPartWay) {
  WC_REQUIRE_POSTGRES(server);
  TempPgDatabase db(*server);
  const TempDatabase scratch;  // a folder for the host's files
  const HostFiles files{scratch.dir()};
  constexpr int kPgPorts = 300;
  const RefusedPorts refused(kPgPorts);
  ASSERT_EQ(static_cast<int>(refused.ports().size()), kPgPorts);
  AddRefusedPorts(db, refused.ports());
  WriteFileText(files.monitor_props, "DB_Filename=" + db.Uri() + "\n" + kProps);
  ChildProcess host(WchostCommand(files, {"--monitor", files.monitor_props}, 300), files.out,
                    files.err);
  ASSERT_TRUE(WaitUntilServing(host, files.socket, "monitor")) << ReadFileText(files.err);
  auto begun = [&] { return CountLines(ReadFileText(files.out), "cPelorinWC CheckBegin"); };

  std::mt19937 random(20270104);
  for (int outage = 0; outage < 4; ++outage) {
    const int before = begun();
    ASSERT_TRUE(WaitFor([&] { return begun() > before; }, 60000)) << ReadFileText(files.out);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(random)));
    server->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server->Start();
  }
  const int complete = CountLines(ReadFileText(files.out), "cPelorinWC CheckComplete");
  EXPECT_TRUE(WaitFor(
      [&] {
        return CountLines(ReadFileText(files.out), "cPelorinWC CheckComplete") >= complete + 2;
      },
      120000))
      << ReadFileText(files.out);
  EXPECT_EQ(host.SignalAndWait(SIGTERM, 60000), 0);
  EXPECT_GT(db.QueryInt("SELECT COUNT(*) FROM tblPortStatus WHERE Port_Failure > 1"), 0);
  ExpectEachFailureAnnouncedOnce(db, kPgPorts);
}

}  // namespace
}  // namespace wctest
