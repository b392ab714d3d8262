// The sweep with the real probe components against real peers on loopback: an answering
// ICMP stack, a listening, a closed and a silent TCP port, a name server of the test's own
// that knows no names, and one that never answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "monitor/probe/probe_factory.h"
#include "monitor/probe/sweep.h"
#include "monitor/probe/sweep_test_fixture.h"
#include "tests/support/net_test_util.h"

namespace monitor {
namespace {

using platform::MessageLoop;
using platform::nettest::ClosedPort;
using platform::nettest::RunUntil;
using platform::nettest::SilentPort;
using platform::nettest::TestDnsServer;
using platform::nettest::TestListener;

// The real sockets, counted: how many attempts are out at once.
class CountingFactory final : public ProbeFactory {
 public:
  explicit CountingFactory(std::unique_ptr<ProbeFactory> real) : real_(std::move(real)) {}

  int max_attempting = 0;
  std::vector<int> attempting_before_connect;

  std::unique_ptr<platform::PingComponent> MakePing(MessageLoop& loop) override {
    return real_->MakePing(loop);
  }
  std::unique_ptr<platform::SocketComponent> MakeSocket(MessageLoop& loop) override {
    return std::make_unique<Counted>(*this, real_->MakeSocket(loop));
  }

 private:
  // Forwards every call; its own events are the inner socket's.
  class Counted final : public platform::SocketComponent {
   public:
    Counted(CountingFactory& f, std::unique_ptr<platform::SocketComponent> inner)
        : f_(f), inner_(std::move(inner)) {
      inner_->SetOnConnect([this](int16_t) {
        SetConnectedTick(inner_->ConnectedTick());
        FireConnect();
      });
      inner_->SetOnError(
          [this](int16_t, int32_t number, const std::string& text) { FireError(number, text); });
    }
    ~Counted() override { Close(); }
    void SetProtocol(int32_t p) override { inner_->SetProtocol(p); }
    void SetRemoteHost(const std::string& h) override { inner_->SetRemoteHost(h); }
    void SetRemotePort(int32_t p) override { inner_->SetRemotePort(p); }
    void Connect() override {
      inner_->Connect();
      f_.attempting_before_connect.push_back(f_.attempting_);
      f_.max_attempting = std::max(f_.max_attempting, ++f_.attempting_);
      out_ = true;
    }
    void SendData(const std::string& d) override { inner_->SendData(d); }
    void Close() override {
      inner_->Close();
      if (out_) --f_.attempting_;
      out_ = false;
    }
    int16_t State() const override { return inner_->State(); }

   private:
    CountingFactory& f_;
    std::unique_ptr<platform::SocketComponent> inner_;
    bool out_ = false;
  };

  std::unique_ptr<ProbeFactory> real_;
  int attempting_ = 0;
};

class RealSweepTest : public ::testing::Test {
 protected:
  RealSweepTest() {
    h_.ctx.props.Ping_Count = 1;
    h_.ctx.props.Ping_Timeout = 1000;
    // Far below the property's range, so that a silent port costs little real time.
    h_.ctx.props.Port_Timeout = 500;
  }

  // ICMP needs a ping socket or a raw one; without either the row says so.
  bool IcmpRefused(int port_id) { return h_.LastError(port_id).find("icmp not permitted") == 0; }

  SweepHarness h_{platform::SystemClock::Get()};
};

TEST_F(RealSweepTest, LoopbackPeersGiveTheirOutcomes) {
  TestDnsServer dns(h_.loop, TestDnsServer::Mode::kAnswer);
  TestListener listening(h_.loop);
  ClosedPort closed;
  SilentPort silent;
  Sweep sweep(h_.ctx, h_.status,
              MakeRealProbeFactory({.resolver = {.servers = dns.Address(), .lookups = "b"}}));
  h_.AddDevice(1, "127.0.0.1");
  h_.AddIcmpPort(1, 1);
  h_.AddTcpPort(2, 1, listening.port());
  h_.AddTcpPort(3, 1, closed.port());
  h_.AddTcpPort(4, 1, silent.port());
  h_.AddDevice(2, "::1");
  h_.AddIcmpPort(5, 2);
  h_.AddDevice(3, "nosuch.test");
  h_.AddIcmpPort(6, 3);
  h_.AddTcpPort(7, 3, 80);

  h_.RunSweep(sweep);
  if (IcmpRefused(1)) GTEST_SKIP() << "ICMP is not permitted here: " << h_.LastError(1);

  struct Expected {
    int port_id;
    const char* status;
    const char* last_error;  // as stored: lower case
  } expected[] = {
      {1, "Connected", ""},
      {2, "Connected", ""},
      {3, "Failed", "connection refused"},
      {4, "Failed", "connection exceeded custom time-out value"},
      {5, "Connected", ""},
      {6, "Failed", "host not found"},
      {7, "Failed", "host not found"},
  };
  for (const Expected& e : expected) {
    EXPECT_EQ(h_.PortStatus(e.port_id), e.status) << "port " << e.port_id;
    EXPECT_EQ(h_.LastError(e.port_id), e.last_error) << "port " << e.port_id;
  }
  // The round-trip time on loopback is well under the time-out.
  EXPECT_LT(h_.PortCur(1), 1000);
  EXPECT_EQ(h_.Column(1, "Port_Success"), "1");
  ASSERT_TRUE(RunUntil(h_.loop, [&] { return listening.Received().has_value(); }));
  EXPECT_EQ(*listening.Received(), "quit\r\n\r\n");
  EXPECT_GT(dns.queries(), 0);
  EXPECT_EQ(h_.EventCount("CheckComplete"), 1);
  EXPECT_TRUE(h_.ReportedErrors().empty());
}

// A name server that never answers holds up nothing: the ping job ends at its look-up
// limit, the TCP attempt at its own time-out, and the probes after them run meanwhile.
TEST_F(RealSweepTest, SilentNameServerDoesNotStallTheSweep) {
  TestDnsServer silent_dns(h_.loop, TestDnsServer::Mode::kSilent);
  TestListener listening(h_.loop);
  platform::PingOptions options;
  // The look-up by itself would take far longer than the probes' own limits.
  options.resolver = {
      .servers = silent_dns.Address(), .lookups = "fb", .timeout_ms = 5000, .tries = 3};
  options.lookup_limit_ms = 400;
  Sweep sweep(h_.ctx, h_.status, MakeRealProbeFactory(options));
  h_.ctx.props.Port_Timeout = 1500;
  SweepTestPeer::LoadControls(sweep);

  SweepTestPeer::PingPhase(sweep, {{"quiet.test", "1"}, {"127.0.0.1", "2"}});
  SweepTestPeer::PortPhase(sweep, {{"quiet.test", std::to_string(listening.port()), "3"},
                                   {"localhost", std::to_string(listening.port()), "4"}});

  const ResultTable& pings = SweepTestPeer::PingResults(sweep);
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[0].port_id, "1");
  EXPECT_EQ(pings[0].error, "Name server not responding");
  if (pings[1].error.find("ICMP not permitted") != 0) {
    EXPECT_EQ(pings[1].outcome, "Connected") << pings[1].error;
  }
  // Port 4 started after port 3 and ended first, while port 3's name was still pending.
  const ResultTable& ports = SweepTestPeer::PortResults(sweep);
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].port_id, "4");
  EXPECT_EQ(ports[0].outcome, "Connected") << ports[0].error;
  EXPECT_EQ(ports[1].port_id, "3");
  EXPECT_EQ(ports[1].error, "Connection exceeded custom time-out value");
  EXPECT_GT(silent_dns.queries(), 0);
}

// Each port's time is its own connection's: taken from connect() to the moment the
// connection completed, also when that was during the pause before the next start.
TEST_F(RealSweepTest, TcpTimesAreTheConnectionsOwnNotThePacing) {
  TestListener listening(h_.loop);
  Sweep sweep(h_.ctx, h_.status, MakeRealProbeFactory());
  h_.AddDevice(1, "127.0.0.1");
  for (int p = 1; p <= 4; ++p) h_.AddTcpPort(p, 1, listening.port());

  h_.RunSweep(sweep);

  for (int p = 1; p <= 4; ++p) {
    EXPECT_EQ(h_.PortStatus(p), "Connected") << "port " << p;
    // The pause between two starts is 100 ms; a loopback connection takes well under 1.
    EXPECT_LT(h_.PortCur(p), 100) << "port " << p << " carries the pause";
  }
}

// A host answering in 10 ms, pinged before a loopback host: each keeps its own time, not
// the pause that follows every start. The slow host is a namespace of the test's own
// beyond a veth link, answering from user space.
TEST(RealSweepNetnsTest, IcmpTimesAreTheRepliesOwnNotThePacing) {
  if (std::string why = platform::nettest::NetnsUnavailableReason(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  platform::nettest::LinkedNetns net;
  ASSERT_TRUE(net.ok());
  platform::nettest::DelayedEchoHost slow(net.there(), 10);
  ASSERT_TRUE(slow.ok());
  ASSERT_TRUE(net.here().Run([&] {
    SweepHarness h(platform::SystemClock::Get());
    h.ctx.props.Ping_Count = 1;
    h.ctx.props.Ping_Timeout = 1000;
    Sweep sweep(h.ctx, h.status, MakeRealProbeFactory());
    h.AddDevice(1, platform::nettest::LinkedNetns::kThereAddress);  // sorts before 127.0.0.1
    h.AddIcmpPort(1, 1);
    h.AddDevice(2, "127.0.0.1");
    h.AddIcmpPort(2, 2);

    h.RunSweep(sweep);

    ASSERT_EQ(h.PortStatus(1), "Connected") << h.LastError(1);
    ASSERT_EQ(h.PortStatus(2), "Connected") << h.LastError(2);
    EXPECT_GE(h.PortCur(1), 10);
    EXPECT_LT(h.PortCur(1), 100) << "the slow host carries the pause";
    EXPECT_LT(h.PortCur(2), 10);
  }));
  EXPECT_EQ(slow.answered(), 1);
}

TEST_F(RealSweepTest, TwelveSilentPortsNeverHaveMoreThanElevenAttempts) {
  SilentPort silent;
  auto counting = std::make_unique<CountingFactory>(MakeRealProbeFactory());
  CountingFactory& counts = *counting;
  Sweep sweep(h_.ctx, h_.status, std::move(counting));
  h_.ctx.props.Port_Timeout = 1500;  // longer than eleven starts take
  h_.AddDevice(1, "127.0.0.1");
  for (int p = 1; p <= 12; ++p) h_.AddTcpPort(p, 1, silent.port());

  h_.RunSweep(sweep);

  EXPECT_EQ(counts.max_attempting, 11);
  ASSERT_EQ(counts.attempting_before_connect.size(), 12u);
  EXPECT_EQ(counts.attempting_before_connect.back(), 10);
  for (int p = 1; p <= 12; ++p) {
    EXPECT_EQ(h_.LastError(p), "connection exceeded custom time-out value") << "port " << p;
  }
}

}  // namespace
}  // namespace monitor
