// The fast sweep with the real probe components: the same outcomes as the classic pacing on
// real peers, silent hosts that hold it only for their time-outs, and a parallelism beyond
// the open-file limit. The peers sit in network namespaces of the test's own: loopback
// answers, and the far side of a veth link answers no echo request and refuses TCP.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "monitor/probe/probe_factory.h"
#include "monitor/probe/sweep.h"
#include "monitor/probe/sweep_test_fixture.h"
#include "tests/support/net_test_util.h"

namespace monitor {
namespace {

using platform::nettest::ClosedPort;
using platform::nettest::LinkedNetns;
using platform::nettest::SilentPort;
using platform::nettest::TestListener;

struct Pacing {
  int32_t pause;
  int32_t ping_parallel;
  int32_t port_parallel;
};

class FastSweepRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = platform::nettest::NetnsUnavailableReason(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    net_ = std::make_unique<LinkedNetns>();
    ASSERT_TRUE(net_->ok());
  }

  // Runs `body` with a harness on the system clock inside the prober's namespace.
  void Inside(const std::function<void(SweepHarness&)>& body) {
    ASSERT_TRUE(net_->here().Run([&] {
      SweepHarness h(platform::SystemClock::Get());
      h.ctx.props.Ping_Count = 1;
      h.ctx.props.Ping_Timeout = 500;
      // Far below the property's range, so that a silent port costs little real time.
      h.ctx.props.Port_Timeout = 1000;
      body(h);
    }));
  }

  static void SetPacing(SweepHarness& h, const Pacing& p) {
    h.ctx.props.Probe_Pause = p.pause;
    h.ctx.props.Ping_Parallel = p.ping_parallel;
    h.ctx.props.Port_Parallel = p.port_parallel;
  }

  static double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  }

  std::unique_ptr<LinkedNetns> net_;
};

// Loopback hosts that answer, a host that never answers echo requests and refuses TCP,
// and a listening, a closed and a silent port: both pacings give every port the same
// outcome, counters and state, and write the same events.
TEST_F(FastSweepRealTest, TheSameOutcomesAsTheClassicPacing) {
  std::vector<std::vector<std::string>> outcomes;
  std::vector<std::vector<std::string>> events;
  for (const Pacing& pacing : {Pacing{100, 1, 11}, Pacing{0, 16, 32}}) {
    SCOPED_TRACE("Probe_Pause " + std::to_string(pacing.pause));
    Inside([&](SweepHarness& h) {
      SetPacing(h, pacing);
      TestListener listening(h.loop);
      ClosedPort closed;
      SilentPort silent;
      Sweep sweep(h.ctx, h.status, MakeRealProbeFactory());
      int port = 1;
      for (int d = 1; d <= 16; ++d) {
        const bool far = d % 4 == 0;
        h.AddDevice(d, far ? LinkedNetns::kThereAddress : "127.0.0.1");
        h.AddIcmpPort(port++, d);
        h.AddTcpPort(port++, d, far ? 9 : (d % 3 == 0 ? closed.port() : listening.port()));
        if (d % 5 == 0) h.AddTcpPort(port++, d, silent.port());
      }

      h.RunSweep(sweep);

      if (h.LastError(1).find("icmp not permitted") == 0) GTEST_SKIP() << h.LastError(1);
      EXPECT_TRUE(h.ReportedErrors().empty());
      outcomes.push_back({});
      for (int p = 1; p < port; ++p) {
        outcomes.back().push_back(h.db.QueryText(
            "SELECT Port_ID || ' ' || Port_Status || ' ' || Port_Last_Error || ' ' || "
            "Port_Mode || ' ' || Port_Icon || ' ' || Port_Icon_Flag || ' ' || Port_Success || "
            "' ' || Port_Failure FROM tblPortStatus WHERE Port_ID = " +
            std::to_string(p)));
      }
      // The peers' port numbers differ from run to run; the texts name them by role.
      auto roles = [&](std::string text) {
        for (const auto& [number, role] : {std::pair{listening.port(), "LISTENING"},
                                           {closed.port(), "CLOSED"},
                                           {silent.port(), "SILENT"}}) {
          const std::string n = " port " + std::to_string(number);
          for (size_t at; (at = text.find(n)) != std::string::npos;) {
            text.replace(at, n.size(), std::string(" port ") + role);
          }
        }
        return text;
      };
      events.push_back({});
      const int64_t n =
          h.db.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type <> 'Debug'");
      for (int64_t i = 0; i < n; ++i) {
        events.back().push_back(roles(h.db.QueryText(
            "SELECT Event_Type || ' ' || Port_ID || ' ' || Event FROM tblEventLog WHERE "
            "Event_Type <> 'Debug' ORDER BY Event_ID LIMIT 1 OFFSET " +
            std::to_string(i))));
      }
    });
  }
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1], outcomes[0]);
  EXPECT_EQ(events[1], events[0]);
  // The fixture holds every outcome: answered, not answered, refused and silent.
  const std::string all = [&] {
    std::string s;
    for (const std::string& o : outcomes[0]) s += o + "\n";
    return s;
  }();
  EXPECT_NE(all.find("Connected"), std::string::npos);
  EXPECT_NE(all.find("request timed out."), std::string::npos);
  EXPECT_NE(all.find("connection refused"), std::string::npos);
  EXPECT_NE(all.find("connection exceeded custom time-out value"), std::string::npos);
}

// Three hundred hosts that never answer an echo request and three hundred ports that never
// answer a connection, 256 at a time: the sweep lasts a few rounds of the time-outs
// (500 ms and 1 s here), where one at a time it would take 300 of each.
TEST_F(FastSweepRealTest, ManySilentHostsHoldItOnlyForTheirTimeOuts) {
  Inside([&](SweepHarness& h) {
    SetPacing(h, {0, 256, 256});
    SilentPort silent;
    Sweep sweep(h.ctx, h.status, MakeRealProbeFactory());
    for (int d = 1; d <= 300; ++d) {
      h.AddDevice(d, LinkedNetns::kThereAddress);
      h.AddIcmpPort(d, d);
      h.AddDevice(1000 + d, "127.0.0.1");
      h.AddTcpPort(1000 + d, 1000 + d, silent.port());
    }
    const auto start = std::chrono::steady_clock::now();

    h.RunSweep(sweep);

    const double took = Seconds(start);
    if (h.LastError(1).find("icmp not permitted") == 0) GTEST_SKIP() << h.LastError(1);
    EXPECT_EQ(h.db.QueryInt("SELECT COUNT(*) FROM tblPortStatus WHERE Port_Last_Error = "
                            "'request timed out.'"),
              300);
    EXPECT_EQ(h.db.QueryInt("SELECT COUNT(*) FROM tblPortStatus WHERE Port_Last_Error = "
                            "'connection exceeded custom time-out value'"),
              300);
    // Two rounds of each time-out are 3 s; one host after the other would be 450 s.
    EXPECT_LT(took, 30) << "the sweep took " << took << " s";
    EXPECT_TRUE(h.ReportedErrors().empty());
  });
}

// Forty silent hosts ahead of forty answering ones, sixteen places held 20 ms each: the
// answering hosts get their places while the silent ones still wait, so every reply is in
// before the first time-out (held to the end, each would wait for two rounds of them),
// and each host ends once: the answering ones connected, the silent ones timed out.
TEST_F(FastSweepRealTest, SilentHostsWaitAsideWithAHold) {
  Inside([&](SweepHarness& h) {
    SetPacing(h, {0, 16, 11});
    h.ctx.props.Ping_Timeout = 1500;
    h.ctx.props.Ping_Hold = 20;
    Sweep sweep(h.ctx, h.status, MakeRealProbeFactory());
    SweepTestPeer::LoadControls(sweep);
    std::vector<SweepTestPeer::PingItem> items;
    for (int i = 1; i <= 40; ++i) items.push_back({LinkedNetns::kThereAddress, std::to_string(i)});
    for (int i = 41; i <= 80; ++i) items.push_back({"127.0.0.1", std::to_string(i)});

    SweepTestPeer::PingPhase(sweep, items);

    const ResultTable& rows = SweepTestPeer::PingResults(sweep);
    ASSERT_EQ(SweepTestPeer::PingResultCount(sweep), 80);
    if (rows[0].error.find("not permitted") != std::string::npos) GTEST_SKIP() << rows[0].error;
    EXPECT_EQ(SweepTestPeer::LoadedPings(sweep).size(), 128u) << "eight jobs per place";
    std::vector<int> seen(81);
    for (int r = 0; r < 80; ++r) {
      const ResultRow& row = rows[static_cast<size_t>(r)];
      const int id = std::stoi(row.port_id);
      ++seen[static_cast<size_t>(id)];
      if (id <= 40) {
        EXPECT_GE(r, 40) << "a time-out ahead of a reply: " << id;
        EXPECT_EQ(row.outcome, "Failed") << id;
        EXPECT_EQ(row.rtt, "-1") << id;
        EXPECT_EQ(row.error, "Request timed out.") << id;
      } else {
        EXPECT_EQ(row.outcome, "Connected") << id;
        EXPECT_EQ(row.error, "") << id;
      }
    }
    for (int id = 1; id <= 80; ++id) EXPECT_EQ(seen[static_cast<size_t>(id)], 1) << id;
    EXPECT_TRUE(h.ReportedErrors().empty());
    sweep.UnloadControls();
  });
}

// Port_Parallel 1024 in a process whose open-file limit is 300: the sweep makes what fits,
// every port is still checked and none fails for want of a descriptor, and the application
// log says so once. Run in a child process, whose limit is its own.
TEST_F(FastSweepRealTest, AParallelismBeyondTheOpenFileLimitUsesWhatFits) {
  Inside([&](SweepHarness& h) {
    SetPacing(h, {0, 1, 1024});
    TestListener listening(h.loop);
    h.AddDevice(1, "127.0.0.1");
    for (int p = 1; p <= 400; ++p) h.AddTcpPort(p, 1, listening.port());
    const pid_t child = ::fork();
    if (child == 0) {
      rlimit rl{300, 300};
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(10);
      Sweep sweep(h.ctx, h.status, MakeRealProbeFactory());
      h.RunSweep(sweep);
      h.RunSweep(sweep);
      const int64_t connected =
          h.db.QueryInt("SELECT COUNT(*) FROM tblPortStatus WHERE Port_Success = 2");
      const int notices = h.site.log().Count("Port_Parallel is 1024, but the process's open-file");
      _exit(connected == 400 && notices == 1 && h.ReportedErrors().empty() ? 0 : 20 + notices);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10: the limit could not be set; 20 + n: n notices, or ports left unchecked";
  });
}

}  // namespace
}  // namespace monitor
