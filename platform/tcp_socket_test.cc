/*
 * Drives the socket component against real loopback sockets and a test name server on one
 * MessageLoop, so a test has to run that loop to see an outcome. A test attaches handlers, starts
 * an attempt, runs the loop until a condition holds or for a fixed time, then looks at the reports
 * and the state. The listener keeps what each peer sent, which shows that text reached the other
 * side. Loop, listener and server are declared before the sockets that use them, so they are
 * destroyed after them.
 */
#include "platform/tcp_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>

#include "platform/net_test_util.h"
#include "platform/variant.h"

namespace platform {
namespace {

using nettest::RunFor;
using nettest::RunUntil;
using nettest::TestDnsServer;

// A listening TCP port on loopback, served by the test's loop: accepts connections and
// keeps what each peer sent until it closed.
class TestListener {
 public:
  TestListener(MessageLoop& loop, IpFamily family) : loop_(loop) {
    IpAddress any;
    IpAddress::Parse(family == IpFamily::kV4 ? "127.0.0.1" : "::1", &any);
    fd_.Reset(::socket(family == IpFamily::kV4 ? AF_INET : AF_INET6,
                       SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_storage ss;
    unsigned len = ToSockaddr(any, 0, &ss);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
    EXPECT_EQ(::listen(fd_.get(), 16), 0);
    socklen_t sl = sizeof ss;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &sl);
    port_ = ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);  // same place in both
    // The callback holds this, so the listener must stay at one address while it is watched, and
    // the destructor has to end the watches before the members go.
    watch_ = loop_.WatchFd(fd_.get(), MessageLoop::kReadable, [this](uint32_t) { Accept(); });
  }
  ~TestListener() {
    loop_.Unwatch(watch_);
    for (auto& p : peers_) loop_.Unwatch(p.watch);
  }

  int port() const { return port_; }
  int accepted() const { return static_cast<int>(peers_.size()); }
  // What the first peer sent, once it has closed.
  std::optional<std::string> Received(size_t peer = 0) const {
    // An unset result means not there yet or still open; a peer that closed without sending gives
    // an empty string.
    if (peer >= peers_.size() || !peers_[peer].closed) return std::nullopt;
    return peers_[peer].data;
  }

 private:
  struct Peer {
    ScopedFd fd;
    std::string data;
    bool closed = false;
    MessageLoop::WatchId watch = 0;
  };

  void Accept() {
    int fd;
    // One event can stand for several waiting connections, so the queue is drained. The
    // non-blocking listening socket makes the last call return -1 instead of waiting.
    while ((fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
      Peer peer;
      peer.fd.Reset(fd);
      peers_.push_back(std::move(peer));
      // The callback gets an index, not a reference, because a later push_back may move the peers.
      // Peers are never removed, so an index stays valid and follows the order of acceptance.
      size_t i = peers_.size() - 1;
      peers_[i].watch = loop_.WatchFd(fd, MessageLoop::kReadable, [this, i](uint32_t) { Read(i); });
    }
  }

  void Read(size_t i) {
    Peer& p = peers_[i];
    char buf[256];
    ssize_t n;
    while ((n = ::read(p.fd.get(), buf, sizeof buf)) > 0) p.data.append(buf, n);
    // EAGAIN only means no more data for now. Every other error counts as a close, so a reset
    // connection also lets Received return its data.
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
      p.closed = true;
      // A socket at end of file stays readable, so a watch left in place would keep firing.
      loop_.Unwatch(p.watch);
      p.watch = 0;
    }
  }

  MessageLoop& loop_;
  ScopedFd fd_;
  int port_ = 0;
  MessageLoop::WatchId watch_ = 0;
  std::vector<Peer> peers_;
};

// A port on which nothing listens: bound once to get a free number, then closed.
int ClosedPort(IpFamily family) {
  IpAddress a;
  IpAddress::Parse(family == IpFamily::kV4 ? "127.0.0.1" : "::1", &a);
  ScopedFd fd(::socket(family == IpFamily::kV4 ? AF_INET : AF_INET6, SOCK_STREAM, 0));
  sockaddr_storage ss;
  unsigned len = ToSockaddr(a, 0, &ss);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len);
  socklen_t sl = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &sl);
  return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
}

// What one attempt reported.
struct Outcome {
  int connects = 0;
  int errors = 0;
  int32_t number = 0;
  std::string description;
  int16_t state_in_handler = -1;
};

// The handlers keep a reference to s and the pointer out, so both must outlive every callback that
// can still come.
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
  // Comes last because the attempt uses the protocol, host and port set above.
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
    // The listener's copy of the text is compared later on, so Close right after SendData must not
    // lose any of it.
    socket->SendData("quit\r\n\r\n");
    socket->Close();
    EXPECT_EQ(socket->State(), SocketComponent::kClosed);
  });
  socket->SetOnError([&](int16_t, int32_t, const std::string& d) { ADD_FAILURE() << d; });

  // v4 serves three of the four cases and keeps all its peers, so its cases look at peers 0, 1 and
  // 2 in turn; v6 serves one, at peer 0.
  int peer = 0;
  for (const Case& c : cases) {
    const int before = connects;
    StartAttempt(*socket, c.host, c.listener->port());
    // Expected for address literals too: Connect returns before any outcome is reported.
    EXPECT_EQ(socket->State(), SocketComponent::kResolvingHost) << c.host;
    ASSERT_TRUE(RunUntil(loop, [&] { return connects == before + 1; })) << c.host;
    EXPECT_EQ(index_seen, 3);
    // The same instance is reused for every case: it is closed again after each.
    const int n = c.listener == &v4 ? peer++ : 0;
    ASSERT_TRUE(RunUntil(loop, [&] { return c.listener->Received(n).has_value(); })) << c.host;
    EXPECT_EQ(*c.listener->Received(n), "quit\r\n\r\n") << c.host;
  }
}

TEST(SocketComponentTest, FailedAttemptsReportThePlainReason) {
  MessageLoop loop;
  TestDnsServer dns(loop, TestDnsServer::Mode::kAnswer);
  struct Case {
    std::string host;
    int port;
    int32_t number;
    const char* description;
  } cases[] = {
      {"127.0.0.1", ClosedPort(IpFamily::kV4), 10061, "Connection refused"},
      {"::1", ClosedPort(IpFamily::kV6), 10061, "Connection refused"},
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

// Routes that fail inside a namespace of the test's own: no packet leaves it.
TEST(SocketComponentTest, UnroutableHostsReportThePlainReason) {
  if (std::string why = nettest::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  nettest::TestNetns ns;
  ASSERT_TRUE(ns.ok());
  // An unreachable route fails differently from having no route: the kernel reports the first as
  // no route to the host and the second as network unreachable.
  ASSERT_TRUE(ns.Exec("ip route add unreachable 198.51.100.0/24"));
  struct Case {
    const char* host;
    const char* description;
  } cases[] = {
      {"198.51.100.7", "No route to host"},
      {"203.0.113.7", "Network is unreachable"},  // no route at all
  };
  // The loop and the sockets are made inside the callback because a socket belongs to the network
  // namespace in which it is created. A failed ASSERT in there leaves only the callback, not the
  // test.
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

// The caller's time-out ends an attempt whose name server never answers; meanwhile the loop
// runs on and another attempt completes.
TEST(SocketComponentTest, SilentNameServerDoesNotStallOtherAttempts) {
  MessageLoop loop;
  TestDnsServer silent(loop, TestDnsServer::Mode::kSilent);
  TestListener listener(loop, IpFamily::kV4);
  // Both sockets are given the server that never answers, but only stuck needs it: other connects
  // to an address literal.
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
  // The loop runs on after Close to give a late report the chance to arrive and be counted.
  RunFor(loop, 300);
  EXPECT_EQ(stuck_out.connects + stuck_out.errors, 0);
}

TEST(SocketComponentTest, CloseBeforeTheOutcomeRaisesNothing) {
  MessageLoop loop;
  TestListener listener(loop, IpFamily::kV4);
  struct Case {
    const char* name;
    int port;
  } cases[] = {{"listening port", listener.port()}, {"closed port", ClosedPort(IpFamily::kV4)}};
  // One port would accept and one would refuse; Close comes before the loop has run, so neither
  // outcome may be reported.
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
  // Turns a raised RunTimeError into its number and gives 0 when nothing was raised; an exception
  // of another type passes through and fails the test.
  auto raised = [](const std::function<void()>& call) -> int32_t {
    try {
      call();
    } catch (const RunTimeError& e) {
      return e.number();
    }
    return 0;
  };
  EXPECT_EQ(raised([&] { socket->SetRemotePort(65536); }), 380);
  EXPECT_EQ(raised([&] { socket->SetRemotePort(-1); }), 380);
  EXPECT_EQ(raised([&] { socket->SetProtocol(1); }), 380);
  EXPECT_EQ(raised([&] { socket->SendData("x"); }), 40006);
  // The loop is not run after this, so the attempt stays pending: a second Connect is refused, and
  // SendData gives the same error as on a socket that never started.
  StartAttempt(*socket, "127.0.0.1", listener.port());
  EXPECT_EQ(raised([&] { socket->Connect(); }), 40020);
  EXPECT_EQ(raised([&] { socket->SendData("x"); }), 40006);
  socket->Close();
}

}  // namespace
}  // namespace platform
