#include "platform/net/tcp_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <string>

#include "platform/base/variant.h"
#include "tests/support/net_test_util.h"

namespace platform {
namespace {

using nettest::ClosedPort;
using nettest::RaisedNumber;
using nettest::RunFor;
using nettest::RunUntil;
using nettest::TestDnsServer;
using nettest::TestListener;

// What one attempt reported.
struct Outcome {
  int connects = 0;
  int errors = 0;
  int32_t number = 0;
  std::string description;
  int16_t state_in_handler = -1;
};

void Observe(SocketComponent& s, Outcome* out) {
  s.SetOnConnect([&s, out](int16_t) {
    ++out->connects;
    out->state_in_handler = s.State();
  });
  s.SetOnError([&s, out](int16_t, int32_t number, const std::string& description) {
    ++out->errors;
    out->number = number;
    out->description = description;
    out->state_in_handler = s.State();
  });
}

void StartAttempt(SocketComponent& s, const std::string& host, int port) {
  s.SetProtocol(SocketComponent::kTcpProtocol);
  s.SetRemoteHost(host);
  s.SetRemotePort(port);
  s.Connect();
}

// The probe's use: on Connect, send "quit" and two line ends, then close at once.
TEST(SocketComponentTest, AcceptedConnectionDeliversTheTextAndCloses) {
  MessageLoop loop;
  TestDnsServer dns(loop, TestDnsServer::Mode::kAnswer, {{"probe.test", {"127.0.0.1"}}});
  TestListener v4(loop, IpFamily::kV4);
  TestListener v6(loop, IpFamily::kV6);
  struct Case {
    const char* host;
    TestListener* listener;
  } cases[] = {{"127.0.0.1", &v4}, {"::1", &v6}, {"probe.test", &v4}, {"localhost", &v4}};
  auto socket = MakeSocketComponent(loop, {.servers = dns.Address()});
  socket->SetIndex(3);
  int connects = 0;
  int16_t index_seen = -1;
  socket->SetOnConnect([&](int16_t index) {
    ++connects;
    index_seen = index;
    EXPECT_EQ(socket->State(), SocketComponent::kConnected);
    socket->SendData("quit\r\n\r\n");
    socket->Close();
    EXPECT_EQ(socket->State(), SocketComponent::kClosed);
  });
  socket->SetOnError([&](int16_t, int32_t, const std::string& d) { ADD_FAILURE() << d; });

  int peer = 0;
  for (const Case& c : cases) {
    const int before = connects;
    StartAttempt(*socket, c.host, c.listener->port());
    // A literal address is connecting already; a name is being looked up.
    IpAddress literal;
    if (IpAddress::Parse(c.host, &literal)) {
      EXPECT_GE(socket->State(), SocketComponent::kConnecting) << c.host;
    } else {
      EXPECT_EQ(socket->State(), SocketComponent::kResolvingHost) << c.host;
    }
    ASSERT_TRUE(RunUntil(loop, [&] { return connects == before + 1; })) << c.host;
    EXPECT_EQ(index_seen, 3);
    // The same instance is reused for every case: it is closed again after each.
    const int n = c.listener == &v4 ? peer++ : 0;
    ASSERT_TRUE(RunUntil(loop, [&] { return c.listener->Received(n).has_value(); })) << c.host;
    EXPECT_EQ(*c.listener->Received(n), "quit\r\n\r\n") << c.host;
  }
}

// The connection to a literal address starts inside Connect(), and its completion is noted
// when it happens: an owner that sleeps before it dispatches the event still learns the
// true moment.
TEST(SocketComponentTest, ConnectedTickIsWhenTheConnectionCompleted) {
  MessageLoop loop;
  TestListener v4(loop, IpFamily::kV4);
  TestListener v6(loop, IpFamily::kV6);
  for (TestListener* listener : {&v4, &v6}) {
    const std::string host = listener == &v4 ? "127.0.0.1" : "::1";
    SCOPED_TRACE(host);
    auto socket = MakeSocketComponent(loop);
    Outcome out;
    Observe(*socket, &out);
    StartAttempt(*socket, host, listener->port());
    const int32_t started = loop.TickCount();
    EXPECT_GE(socket->State(), SocketComponent::kConnecting) << "connect() already issued";
    loop.Sleep(200);
    ASSERT_TRUE(RunUntil(loop, [&] { return out.connects > 0; }));
    EXPECT_GE(loop.TickCount() - started, 200);
    EXPECT_LT(socket->ConnectedTick() - started, 100);
    EXPECT_GE(socket->ConnectedTick() - started, 0);
    socket->Close();
  }
}

TEST(SocketComponentTest, FailedAttemptsReportThePlainReason) {
  MessageLoop loop;
  TestDnsServer dns(loop, TestDnsServer::Mode::kAnswer);
  const ClosedPort closed_v4(IpFamily::kV4);
  const ClosedPort closed_v6(IpFamily::kV6);
  struct Case {
    std::string host;
    int port;
    int32_t number;
    const char* description;
  } cases[] = {
      {"127.0.0.1", closed_v4.port(), 10061, "Connection refused"},
      {"::1", closed_v6.port(), 10061, "Connection refused"},
      {"nosuch.test", 80, 11001, "Host not found"},
      {"", 80, 11001, "Host not found"},
  };
  for (const Case& c : cases) {
    auto socket = MakeSocketComponent(loop, {.servers = dns.Address(), .lookups = "b"});
    Outcome out;
    Observe(*socket, &out);
    StartAttempt(*socket, c.host, c.port);
    ASSERT_TRUE(RunUntil(loop, [&] { return out.errors > 0; })) << c.host;
    EXPECT_EQ(out.connects, 0) << c.host;
    EXPECT_EQ(out.number, c.number) << c.host;
    EXPECT_EQ(out.description, c.description) << c.host;
    EXPECT_EQ(out.state_in_handler, SocketComponent::kError) << c.host;
    socket->Close();
    EXPECT_EQ(socket->State(), SocketComponent::kClosed) << c.host;
  }
}

// A name with an address of each family, one port number on both: a listener on one family,
// a socket that refuses on the other. The attempt goes on to the next address when one
// refuses, whichever the resolver puts first; when both refuse, one Error says so.
TEST(SocketComponentTest, NameWithSeveralAddressesTriesTheNextWhenOneRefuses) {
  MessageLoop loop;
  TestDnsServer dns(loop, TestDnsServer::Mode::kAnswer, {{"dual.test", {"::1", "127.0.0.1"}}});
  struct Case {
    const char* name;
    std::optional<IpFamily> listening;  // nullopt: both refuse
  } cases[] = {{"listening on IPv4 only", IpFamily::kV4},
               {"listening on IPv6 only", IpFamily::kV6},
               {"refused on both", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    int port = 0;
    ScopedFd v4 = nettest::BoundTcpSocket("127.0.0.1", &port, &error);
    ASSERT_TRUE(v4.valid()) << error;
    ScopedFd v6 = nettest::BoundTcpSocket("::1", &port, &error, port);
    ASSERT_TRUE(v6.valid()) << error;
    if (c.listening) {
      ASSERT_EQ(::listen((*c.listening == IpFamily::kV4 ? v4 : v6).get(), 4), 0);
    }
    auto socket = MakeSocketComponent(loop, {.servers = dns.Address(), .lookups = "b"});
    Outcome out;
    Observe(*socket, &out);
    StartAttempt(*socket, "dual.test", port);
    ASSERT_TRUE(RunUntil(loop, [&] { return out.connects + out.errors > 0; }));
    RunFor(loop, 100);
    if (c.listening) {
      EXPECT_EQ(out.connects, 1);
      EXPECT_EQ(out.errors, 0) << out.description;
    } else {
      EXPECT_EQ(out.connects, 0);
      EXPECT_EQ(out.errors, 1);
      EXPECT_EQ(out.description, "Connection refused");
    }
    socket->Close();
  }
  EXPECT_GT(dns.queries(), 0);
}

// Routes that fail inside a namespace of the test's own: no packet leaves it.
TEST(SocketComponentTest, UnroutableHostsReportThePlainReason) {
  if (std::string why = nettest::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  nettest::TestNetns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.Exec("ip route add unreachable 198.51.100.0/24"));
  struct Case {
    const char* host;
    const char* description;
  } cases[] = {
      {"198.51.100.7", "No route to host"},
      {"203.0.113.7", "Network is unreachable"},  // no route at all
  };
  ASSERT_TRUE(ns.Run([&] {
    MessageLoop loop;
    for (const Case& c : cases) {
      auto socket = MakeSocketComponent(loop);
      Outcome out;
      Observe(*socket, &out);
      StartAttempt(*socket, c.host, 80);
      ASSERT_TRUE(RunUntil(loop, [&] { return out.errors > 0; })) << c.host;
      EXPECT_EQ(out.description, c.description) << c.host;
      EXPECT_EQ(out.connects, 0) << c.host;
    }
  }));
}

// Every address of a name fails, each for its own reason: the one Error gives the reason of
// the last address tried. The resolver puts an address it has no route to last (RFC 6724,
// rule 1), so the last reason is that one's, after ::1 refused.
TEST(SocketComponentTest, NameWhoseAddressesAllFailReportsTheLastReason) {
  if (std::string why = nettest::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  nettest::TestNetns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.Exec("ip route add unreachable 198.51.100.0/24"));
  ASSERT_TRUE(ns.Run([&] {
    MessageLoop loop;
    TestDnsServer dns(loop, TestDnsServer::Mode::kAnswer, {{"down.test", {"198.51.100.7", "::1"}}});
    const ClosedPort closed(IpFamily::kV6);
    auto socket = MakeSocketComponent(loop, {.servers = dns.Address(), .lookups = "b"});
    Outcome out;
    Observe(*socket, &out);
    StartAttempt(*socket, "down.test", closed.port());
    ASSERT_TRUE(RunUntil(loop, [&] { return out.errors > 0; }));
    RunFor(loop, 100);
    EXPECT_EQ(out.errors, 1);
    EXPECT_EQ(out.connects, 0);
    EXPECT_EQ(out.description, "No route to host");
  }));
}

// The caller's time-out ends an attempt whose name server never answers; meanwhile the loop
// runs on and another attempt completes.
TEST(SocketComponentTest, SilentNameServerDoesNotStallOtherAttempts) {
  MessageLoop loop;
  TestDnsServer silent(loop, TestDnsServer::Mode::kSilent);
  TestListener listener(loop, IpFamily::kV4);
  auto stuck = MakeSocketComponent(loop, {.servers = silent.Address(), .lookups = "b"});
  auto other = MakeSocketComponent(loop, {.servers = silent.Address(), .lookups = "b"});
  Outcome stuck_out, other_out;
  Observe(*stuck, &stuck_out);
  Observe(*other, &other_out);

  StartAttempt(*stuck, "never.test", 80);
  bool timed_out = false;
  loop.StartTimer(300, false, [&] {
    EXPECT_EQ(stuck->State(), SocketComponent::kResolvingHost);
    stuck->Close();
    timed_out = true;
  });
  StartAttempt(*other, "127.0.0.1", listener.port());

  ASSERT_TRUE(RunUntil(loop, [&] { return timed_out; }));
  EXPECT_EQ(other_out.connects, 1) << "the other attempt completed while the name was pending";
  EXPECT_GT(silent.queries(), 0);
  EXPECT_EQ(stuck->State(), SocketComponent::kClosed);
  RunFor(loop, 300);
  EXPECT_EQ(stuck_out.connects + stuck_out.errors, 0);
}

TEST(SocketComponentTest, CloseBeforeTheOutcomeRaisesNothing) {
  MessageLoop loop;
  TestListener listener(loop, IpFamily::kV4);
  const ClosedPort closed(IpFamily::kV4);
  struct Case {
    const char* name;
    int port;
  } cases[] = {{"listening port", listener.port()}, {"closed port", closed.port()}};
  for (const Case& c : cases) {
    auto socket = MakeSocketComponent(loop);
    Outcome out;
    Observe(*socket, &out);
    StartAttempt(*socket, "127.0.0.1", c.port);
    socket->Close();
    EXPECT_EQ(socket->State(), SocketComponent::kClosed) << c.name;
    RunFor(loop, 200);
    EXPECT_EQ(out.connects + out.errors, 0) << c.name;
  }
}

TEST(SocketComponentTest, MisuseRaisesTheSocketControlsErrors) {
  MessageLoop loop;
  TestListener listener(loop, IpFamily::kV4);
  auto socket = MakeSocketComponent(loop);
  EXPECT_EQ(RaisedNumber([&] { socket->SetRemotePort(65536); }), 380);
  EXPECT_EQ(RaisedNumber([&] { socket->SetRemotePort(-1); }), 380);
  EXPECT_EQ(RaisedNumber([&] { socket->SetProtocol(1); }), 380);
  EXPECT_EQ(RaisedNumber([&] { socket->SendData("x"); }), 40006);
  StartAttempt(*socket, "127.0.0.1", listener.port());
  EXPECT_EQ(RaisedNumber([&] { socket->Connect(); }), 40020);
  EXPECT_EQ(RaisedNumber([&] { socket->SendData("x"); }), 40006);
  socket->Close();
}

}  // namespace
}  // namespace platform
