// The application phase over scripted fake checkers on a manual clock: it follows the TCP
// phase, holds at most Port_Parallel checks out, writes its rows and details like the other
// phases, and writes nothing when monitoring was switched off meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "monitor/probe/sweep_test_fixture.h"

namespace monitor {
namespace {

using fake::Accept;

// Checkers that answer after `delay_ms` with what the test set for the request's URL (or
// DNS name), counting how many are out at once.
class FakeAppCheckers final : public AppCheckers {
 public:
  // The test owns this and both the checkers and their pending checks keep references to it, so it
  // must outlive them. It carries scripted answers in and observations out.
  struct World {
    explicit World(platform::MessageLoop& l) : loop(l) {}
    platform::MessageLoop& loop;
    int64_t delay_ms = 50;
    std::map<std::string, platform::WebCheckResult> web;
    std::map<std::string, platform::DnsCheckResult> dns;
    int out = 0;
    int most_out = 0;
    std::vector<std::string> started;
    std::vector<int32_t> ports;  // where each check connected
  };

  explicit FakeAppCheckers(World& w) : w_(w) {}

  // One check that is out. It serves both checker interfaces, since the only thing a test needs
  // from either is an answer by timer or a cancellation by destruction.
  class Pending final : public platform::WebChecker::Check, public platform::DnsChecker::Check {
   public:
    Pending(World& w, std::function<void()> fire) : w_(w) {
      ++w_.out;
      w_.most_out = std::max(w_.most_out, w_.out);
      timer_ = w_.loop.StartTimer(w_.delay_ms, false, [this, fire = std::move(fire)] {
        // Zeroed first, so that if the callback destroys this object the destructor neither stops
        // a timer that has fired nor lowers the count a second time.
        timer_ = 0;
        // Lowered before the answer is delivered: a check started from inside the callback would
        // otherwise be counted together with this one, and most_out could read one too high.
        --w_.out;
        fire();  // may destroy *this
      });
    }
    ~Pending() override {
      // Still waiting, so the check is being cancelled: the timer must not fire into a destroyed
      // object, and the place it held is given back.
      if (timer_ != 0) {
        w_.loop.StopTimer(timer_);
        --w_.out;
      }
    }

   private:
    World& w_;
    platform::MessageLoop::TimerId timer_ = 0;
  };

  std::unique_ptr<platform::WebChecker::Check> StartWeb(
      const platform::WebCheckRequest& r, platform::WebChecker::Callback done) override {
    // A TLS check is keyed by its name with a prefix, any other web check by its URL; tests fill
    // `web` and read `started` with the same keys.
    const std::string key = r.tls_only ? "tls:" + r.name : r.url;
    w_.started.push_back(key);
    w_.ports.push_back(r.connect_port);
    // A key the test never set yields a default result, which is how the TLS tests below get their
    // checks without scripting any. The answer is fixed here, at the start, not when the timer
    // fires.
    platform::WebCheckResult result = w_.web[key];
    result.elapsed_ms = w_.delay_ms;
    return std::make_unique<Pending>(w_, [done, result] { done(result); });
  }
  std::unique_ptr<platform::DnsChecker::Check> StartDns(
      const platform::DnsCheckRequest& r, platform::DnsChecker::Callback done) override {
    w_.started.push_back("dns:" + r.name);
    w_.ports.push_back(r.server_port);
    // The map is keyed by the bare name; the "dns:" prefix appears only in `started`.
    platform::DnsCheckResult result = w_.dns[r.name];
    result.elapsed_ms = w_.delay_ms;
    return std::make_unique<Pending>(w_, [done, result] { done(result); });
  }

 private:
  World& w_;
};

class AppFactory final : public ProbeFactory {
 public:
  AppFactory(fake::ProbeWorld& probes, FakeAppCheckers::World& apps)
      : probes_(probes), apps_(apps) {}
  std::unique_ptr<platform::PingComponent> MakePing(platform::MessageLoop& loop) override {
    // The inner factory is a temporary that is gone after this call, so the scripts and counters
    // shared by the probes live in probes_.
    return fake::FakeProbeFactory(probes_).MakePing(loop);
  }
  std::unique_ptr<platform::SocketComponent> MakeSocket(platform::MessageLoop& loop) override {
    return fake::FakeProbeFactory(probes_).MakeSocket(loop);
  }
  int64_t FreeDescriptors(int64_t) override { return probes_.free_descriptors; }
  std::unique_ptr<AppCheckers> MakeAppCheckers(platform::MessageLoop&) override {
    return std::make_unique<FakeAppCheckers>(apps_);
  }

 private:
  fake::ProbeWorld& probes_;
  FakeAppCheckers::World& apps_;
};

// Member order matters: each member is built from those above it. Destruction runs in reverse, so
// the sweep goes first, while the loop and both worlds are still there for any check it cancels.
struct AppSweep {
  platform::ManualClock clock{1'000'000};
  SweepHarness h{&clock};
  fake::ProbeWorld probes{h.loop};
  FakeAppCheckers::World apps{h.loop};
  Sweep sweep{h.ctx, h.status, std::make_unique<AppFactory>(probes, apps)};

  AppSweep() {
    h.db.Exec("INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Lab')");
    h.AddDevice(1, "web1");
  }
  // A TCP port becomes an application check through its row in tblPortCheck. Every kind gets port
  // number 443 here, and a test that needs another updates tblPortMain. The texts go into the SQL
  // as they are, so they must not contain a single quote.
  void AddCheck(int port_id, const std::string& kind, const std::string& target) {
    h.AddTcpPort(port_id, 1, 443);
    h.db.Exec("INSERT INTO tblPortCheck (Port_ID, Check_Kind, Check_Target) VALUES (" +
              std::to_string(port_id) + ", '" + kind + "', '" + target + "')");
  }
};

platform::WebCheckResult Http(int32_t status) {
  platform::WebCheckResult r;
  r.http_status = status;
  return r;
}

TEST(AppPhaseTest, FollowsTheTcpPhaseAndWritesItsRowsAndDetails) {
  AppSweep s;
  s.h.AddTcpPort(1, 1, 22);
  s.probes.attempts["web1:22"] = Accept();
  s.AddCheck(2, "HTTP", "http://web1/ok");
  s.AddCheck(3, "HTTP", "http://web1/broken");
  s.AddCheck(4, "DNS", "www.lab.test");
  s.apps.web["http://web1/ok"] = Http(200);
  s.apps.web["http://web1/broken"] = Http(503);
  platform::DnsCheckResult answer;
  answer.rcode = "noerror";
  answer.answers = {"192.0.2.7"};
  s.apps.dns["www.lab.test"] = answer;
  s.h.RunSweep(s.sweep);

  EXPECT_EQ(s.apps.started,
            (std::vector<std::string>{"http://web1/ok", "http://web1/broken", "dns:www.lab.test"}));
  const std::vector<std::string> texts = s.h.StatusTexts();
  const auto tcp_closed =
      std::find(texts.begin(), texts.end(), "Check in progress...(Closing Port Sockets)");
  const auto apps_closed =
      std::find(texts.begin(), texts.end(), "Check in progress...(Closing Application Checks)");
  ASSERT_NE(tcp_closed, texts.end());
  ASSERT_NE(apps_closed, texts.end());
  // Counting only between the two closing texts leaves out the progress text of the plain TCP
  // port; the three left are the two HTTP checks and the DNS check.
  EXPECT_EQ(std::count(tcp_closed, apps_closed, "Check in progress... (web1)"), 3)
      << "every application check starts after the TCP phase";
  EXPECT_EQ(s.h.PortStatus(1), "Connected");
  EXPECT_EQ(s.h.PortStatus(2), "Connected");
  // The 50 is the fake's delay_ms, handed back as elapsed_ms.
  EXPECT_EQ(s.h.PortCur(2), 50);
  EXPECT_EQ(s.h.PortStatus(3), "Failed");
  EXPECT_EQ(s.h.LastError(3), "http status 503");
  EXPECT_EQ(s.h.PortStatus(4), "Connected");
  EXPECT_EQ(s.h.db.QueryText("SELECT Check_Last_Code FROM tblPortCheck WHERE Port_ID = 3"), "503");
  EXPECT_EQ(s.h.db.QueryText("SELECT Check_Last_Answer FROM tblPortCheck WHERE Port_ID = 4"),
            "192.0.2.7");
  EXPECT_EQ(s.h.EventCount("CheckComplete"), 1);
  EXPECT_TRUE(s.h.ReportedErrors().empty());
}

TEST(AppPhaseTest, AtMostPortParallelChecksAreOut) {
  for (const int32_t parallel : {11, 3, 1}) {
    AppSweep s;
    // Answers take 50 ms, so without a pause the places fill before the first one comes in; a
    // longer pause between starts would keep the peak below the limit.
    s.h.ctx.props.Probe_Pause = 0;
    s.h.ctx.props.Port_Parallel = parallel;
    for (int i = 1; i <= 20; ++i) s.AddCheck(i, "TLS", "host" + std::to_string(i));
    s.h.RunSweep(s.sweep);
    // Equality checks both sides: the limit is never exceeded, and it is actually reached.
    EXPECT_EQ(s.apps.most_out, parallel) << parallel;
    EXPECT_EQ(s.apps.started.size(), 20u) << parallel;
    EXPECT_EQ(s.h.db.QueryInt("SELECT count(*) FROM tblPortStatus WHERE Port_Status = "
                              "'Connected'"),
              20)
        << parallel;
  }
}

TEST(AppPhaseTest, MonitoringSwitchedOffMeanwhileDrainsAndWritesNothing) {
  AppSweep s;
  s.h.ctx.props.Probe_Pause = 0;
  s.h.ctx.props.Port_Parallel = 2;
  for (int i = 1; i <= 6; ++i) s.AddCheck(i, "TLS", "host" + std::to_string(i));
  // With two places and answers after 50 ms, six checks need three rounds; at 60 ms the first
  // answers can be in while later checks have not started.
  s.h.loop.StartTimer(60, false, [&] { s.h.rt.MonitoringState = 0; });
  s.h.RunSweep(s.sweep);
  EXPECT_LT(s.apps.started.size(), 6u);
  EXPECT_EQ(s.apps.out, 0);
  // All six stay unwritten, including checks that had already answered, so answers are not written
  // as they arrive.
  EXPECT_EQ(s.h.db.QueryInt("SELECT count(*) FROM tblPortStatus WHERE Port_Status = "
                            "'Not checked'"),
            6);
  EXPECT_EQ(s.h.db.QueryInt("SELECT count(*) FROM tblPortCheck WHERE Check_Last_Code IS NOT NULL"),
            0);
  EXPECT_EQ(s.h.EventCount("CheckComplete"), 1);
}

TEST(AppPhaseTest, PortNumbersOutOfRangeFailAndZeroTakesTheKindsOwn) {
  AppSweep s;
  s.AddCheck(1, "TLS", "");
  s.AddCheck(2, "DNS", "www.lab.test");
  s.AddCheck(3, "HTTP", "https://web1:8443/");
  s.AddCheck(4, "TLS", "");
  // Replaces the 443 that AddCheck stored, so the ports seen below must come from the kind or the
  // URL.
  s.h.db.Exec("UPDATE tblPortMain SET Port_Num = 0 WHERE Port_ID <= 3");
  s.h.db.Exec("UPDATE tblPortMain SET Port_Num = 70000 WHERE Port_ID = 4");
  s.h.RunSweep(s.sweep);
  // Three entries for four checks: TLS falls back to 443, DNS to 53 and HTTP to the 8443 in its
  // URL, while port 4 fails without a checker being started.
  EXPECT_EQ(s.apps.ports, (std::vector<int32_t>{443, 53, 8443}));
  EXPECT_EQ(s.h.PortStatus(4), "Failed");
  EXPECT_EQ(s.h.LastError(4), "port number 70000 out of range");
  EXPECT_EQ(s.h.EventCount("CheckComplete"), 1);
}

TEST(AppPhaseTest, ATableThatCannotBeReadLeavesThePortsToTcpWithOneNotice) {
  AppSweep s;
  // The new table has no Check_Target column, yet holds a row for port 1, so the port would be an
  // application check if the table could be read.
  s.h.db.Exec("DROP TABLE tblPortCheck; CREATE TABLE tblPortCheck (Port_ID INTEGER, "
              "Check_Kind TEXT); INSERT INTO tblPortCheck VALUES (1, 'HTTP')");
  s.h.AddTcpPort(1, 1, 22);
  s.probes.attempts["web1:22"] = Accept();
  // The same Sweep object runs twice, so a notice given per sweep would be counted as two.
  for (int sweep = 0; sweep < 2; ++sweep) {
    s.h.RunSweep(s.sweep);
    EXPECT_EQ(s.h.PortStatus(1), "Connected") << sweep;
  }
  EXPECT_TRUE(s.apps.started.empty());
  EXPECT_EQ(s.probes.starts, (std::vector<std::string>{"connect web1:22", "connect web1:22"}));
  int notices = 0;
  for (const wctest::LogEntry& e : s.h.site.log().entries()) {
    // Only the beginning is compared; the reason in parentheses is left open.
    if (e.text.rfind("tblPortCheck cannot be read (", 0) == 0) ++notices;
  }
  EXPECT_EQ(notices, 1);
  EXPECT_TRUE(s.h.ReportedErrors().empty());
  EXPECT_EQ(s.h.EventCount("CheckComplete"), 2);
}

TEST(AppPhaseTest, ADatabaseWithoutTheTableIsCheckedByTcpAndLeftAsItIs) {
  AppSweep s;
  s.h.db.Exec("DROP TABLE tblPortCheck");
  s.h.AddTcpPort(1, 1, 22);
  s.probes.attempts["web1:22"] = Accept();
  s.h.RunSweep(s.sweep);
  EXPECT_EQ(s.h.PortStatus(1), "Connected");
  EXPECT_TRUE(s.apps.started.empty());
  // The sweep must not create the missing table on its own.
  EXPECT_EQ(s.h.db.QueryInt("SELECT count(*) FROM sqlite_master WHERE name = 'tblPortCheck'"), 0);
}

}  // namespace
}  // namespace monitor
