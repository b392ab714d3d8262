#include "platform/net/ping.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/base/variant.h"
#include "tests/support/net_test_util.h"

namespace platform {
namespace {

using nettest::RaisedNumber;
using nettest::RunFor;
using nettest::RunUntil;
using nettest::TestDnsServer;
using nettest::TestNetns;

constexpr int32_t kTimeoutMs = 150;

struct PingEvent {
  bool error;
  std::string text;  // OnPing: text; OnPingError: message
  int32_t status;
  int32_t time;
  int32_t extra;
  int32_t busy;  // Busy() as the handler saw it
};

struct Recorder {
  std::vector<PingEvent> events;
  int replies() const {
    int n = 0;
    for (const auto& e : events) n += !e.error && e.status == 0;
    return n;
  }
  int errors() const {
    int n = 0;
    for (const auto& e : events) n += e.error;
    return n;
  }
  // The job is over: its final no-reply status, an ending error, or `count` replies.
  bool Ended(int count) const {
    if (replies() == count) return true;
    if (events.empty()) return false;
    const PingEvent& last = events.back();
    return (!last.error && last.status == -1) ||
           (last.error && LCase(last.text).find("request") == std::string::npos);
  }
};

void Record(PingComponent& p, Recorder* r) {
  p.SetOnPing(
      [&p, r](int16_t, const std::string& text, int32_t status, int32_t time, int32_t extra) {
        r->events.push_back({false, text, status, time, extra, p.Busy()});
      });
  p.SetOnPingError([&p, r](int16_t, const std::string& message, int32_t extra) {
    r->events.push_back({true, message, 0, 0, extra, p.Busy()});
  });
}

// The order in which the probe sets the properties, then the start.
void StartJob(PingComponent& p, const std::string& host, int16_t count, int16_t size = 64) {
  p.SetTimeout(kTimeoutMs);
  p.SetPacketSize(size);
  p.SetCount(count);
  p.Ping(host);
}

PingOptions Using(IcmpSocketKind kind) {
  PingOptions o;
  o.socket_kind = kind;
  return o;
}

const char* KindName(IcmpSocketKind k) {
  switch (k) {
    case IcmpSocketKind::kAuto:
      return "auto";
    case IcmpSocketKind::kPingSocket:
      return "ping socket";
    case IcmpSocketKind::kRawSocket:
      return "raw socket";
  }
  return "?";
}

// Why this process cannot send ICMP echo here, or empty when it can.
std::string IcmpUnavailableReason() {
  for (int type : {SOCK_DGRAM, SOCK_RAW}) {
    ScopedFd fd(::socket(AF_INET, type, IPPROTO_ICMP));
    if (fd.valid()) return {};
  }
  return "neither ping sockets (net.ipv4.ping_group_range) nor raw sockets (CAP_NET_RAW) "
         "are permitted to this process";
}

TEST(PingComponentTest, LoopbackAnswersWithARoundTripTime) {
  if (std::string why = IcmpUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  MessageLoop loop;
  TestDnsServer dns(loop, TestDnsServer::Mode::kAnswer, {{"probe.test", {"127.0.0.1"}}});
  struct Case {
    const char* host;
    const char* address;
  } cases[] = {{"127.0.0.1", "127.0.0.1"},
               {"::1", "::1"},
               {"probe.test", "127.0.0.1"},
               {"localhost", "127.0.0.1"}};
  for (const Case& c : cases) {
    auto ping = MakePingComponent(loop, {.resolver = {.servers = dns.Address()}});
    ping->SetIndex(0);
    Recorder r;
    Record(*ping, &r);
    StartJob(*ping, c.host, 1, 100);
    EXPECT_EQ(ping->Busy(), 1) << c.host;
    EXPECT_TRUE(r.events.empty()) << c.host << ": an event ran inside Ping()";
    ASSERT_TRUE(RunUntil(loop, [&] { return r.Ended(1); })) << c.host;
    ASSERT_EQ(r.events.size(), 1u) << c.host << ": " << r.events[0].text;
    const PingEvent& e = r.events[0];
    EXPECT_FALSE(e.error) << c.host << ": " << e.text;
    EXPECT_EQ(e.status, 0) << c.host;
    EXPECT_EQ(e.text, c.address) << c.host;
    EXPECT_GE(e.time, 0) << c.host;
    EXPECT_LE(e.time, kTimeoutMs) << c.host;
    EXPECT_EQ(e.extra, 100) << c.host;
    EXPECT_EQ(ping->Busy(), 0) << c.host;
  }
}

// The time is the reply's own, from the kernel's arrival stamp: a reply that came while the
// owner slept, dispatching nothing, is not charged with the rest of the sleep.
TEST(PingComponentTest, TimeIsTheRepliesOwnWhenTheLoopSleptThrough) {
  if (std::string why = IcmpUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  MessageLoop loop;
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto ping = MakePingComponent(loop);
    Recorder r;
    Record(*ping, &r);
    StartJob(*ping, host, 1);
    loop.DoEvents();  // the request goes out
    loop.Sleep(200);
    ASSERT_TRUE(RunUntil(loop, [&] { return r.Ended(1); }));
    ASSERT_EQ(r.replies(), 1) << r.events[0].text;
    EXPECT_LT(r.events[0].time, 100);
  }
}

TEST(PingComponentTest, UnresolvableNameEndsTheJobAtOnce) {
  MessageLoop loop;
  TestDnsServer dns(loop, TestDnsServer::Mode::kAnswer);
  auto ping = MakePingComponent(loop, {.resolver = {.servers = dns.Address(), .lookups = "b"}});
  Recorder r;
  Record(*ping, &r);
  StartJob(*ping, "nosuch.test", 3);
  ASSERT_TRUE(RunUntil(loop, [&] { return !r.events.empty(); }));
  RunFor(loop, 2 * kTimeoutMs);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_TRUE(r.events[0].error);
  EXPECT_EQ(r.events[0].text, "Host not found");
  EXPECT_EQ(r.events[0].extra, 11001);
  EXPECT_EQ(r.events[0].busy, 0);
  EXPECT_EQ(ping->Busy(), 0);
}

// A name server that never answers: the loop runs on, and the job still ends by itself.
TEST(PingComponentTest, SilentNameServerEndsTheJobWithoutStallingTheLoop) {
  MessageLoop loop;
  TestDnsServer silent(loop, TestDnsServer::Mode::kSilent);
  PingOptions options;
  options.resolver = {.servers = silent.Address(), .lookups = "b"};
  options.lookup_limit_ms = 300;
  auto ping = MakePingComponent(loop, options);
  Recorder r;
  Record(*ping, &r);
  int ticks = 0;
  MessageLoop::TimerId ticker = loop.StartTimer(20, true, [&] { ++ticks; });
  StartJob(*ping, "never.test", 1);
  ASSERT_TRUE(RunUntil(loop, [&] { return !r.events.empty(); }));
  loop.StopTimer(ticker);
  EXPECT_GE(ticks, 5) << "other timers kept running while the name was pending";
  EXPECT_GT(silent.queries(), 0);
  const int queries = silent.queries();
  RunFor(loop, 500);
  EXPECT_EQ(silent.queries(), queries) << "the look-up was cancelled";
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_TRUE(r.events[0].error);
  EXPECT_EQ(r.events[0].text, "Name server not responding");
  EXPECT_EQ(ping->Busy(), 0);
}

TEST(PingComponentTest, MisuseRaises) {
  MessageLoop loop;
  auto ping = MakePingComponent(loop);
  EXPECT_EQ(RaisedNumber([&] { ping->SetCount(0); }), 380);
  EXPECT_EQ(RaisedNumber([&] { ping->SetTimeout(0); }), 380);
  EXPECT_EQ(RaisedNumber([&] { ping->SetPacketSize(-1); }), 380);
  ping->Ping("127.0.0.1");
  EXPECT_EQ(RaisedNumber([&] { ping->Ping("127.0.0.1"); }), kErrInvalidProcedureCall);
  ping->Stop();
  EXPECT_EQ(ping->Busy(), 0);
}

// A namespace of the test's own in which 127.0.0.1 and ::1 answer and 127.0.0.2 and
// 2001:db8::2 (local addresses whose echo requests a firewall rule drops) never do; ping
// sockets are allowed there to every group, raw sockets to root.
class PingNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = nettest::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (!nettest::Shell("command -v iptables") || !nettest::Shell("command -v ip6tables")) {
      GTEST_SKIP() << "needs iptables and ip6tables for the drop rules";
    }
    ns_ = std::make_unique<TestNetns>();
    ASSERT_TRUE(ns_->ok());
    ASSERT_TRUE(ns_->Exec("sysctl -w net.ipv4.ping_group_range='0 2147483647'"));
    ASSERT_TRUE(ns_->Exec("ip -6 addr add 2001:db8::2/128 dev lo nodad"));
    ASSERT_TRUE(
        ns_->Exec("iptables -A INPUT -d 127.0.0.2 -p icmp --icmp-type echo-request -j DROP"));
    ASSERT_TRUE(ns_->Exec(
        "ip6tables -A INPUT -d 2001:db8::2 -p ipv6-icmp --icmpv6-type echo-request -j DROP"));
  }

  void Inside(const std::function<void()>& body) { ASSERT_TRUE(ns_->Run(body)); }

  static constexpr IcmpSocketKind kKinds[] = {IcmpSocketKind::kPingSocket,
                                              IcmpSocketKind::kRawSocket};
  std::unique_ptr<TestNetns> ns_;
};

TEST_F(PingNetnsTest, EveryRequestOfAnAnsweringHostIsAnswered) {
  Inside([] {
    MessageLoop loop;
    for (IcmpSocketKind kind : kKinds) {
      for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(std::string(KindName(kind)) + " to " + host);
        auto ping = MakePingComponent(loop, Using(kind));
        Recorder r;
        Record(*ping, &r);
        StartJob(*ping, host, 3, 128);
        ASSERT_TRUE(RunUntil(loop, [&] { return r.Ended(3); }));
        EXPECT_EQ(r.replies(), 3);
        EXPECT_EQ(r.errors(), 0) << (r.errors() ? r.events[0].text : "");
        for (const PingEvent& e : r.events) {
          EXPECT_EQ(e.text, host);
          EXPECT_EQ(e.extra, 128);
        }
        EXPECT_EQ(r.events.back().busy, 0) << "the last reply ends the job";
      }
    }
  });
}

TEST_F(PingNetnsTest, SilentHostTimesOutOnceForEveryRequest) {
  Inside([] {
    MessageLoop loop;
    for (IcmpSocketKind kind : kKinds) {
      for (const char* host : {"127.0.0.2", "2001:db8::2"}) {
        SCOPED_TRACE(std::string(KindName(kind)) + " to " + host);
        auto ping = MakePingComponent(loop, Using(kind));
        Recorder r;
        Record(*ping, &r);
        StartJob(*ping, host, 3);
        ASSERT_TRUE(RunUntil(loop, [&] { return r.Ended(3); }));
        RunFor(loop, 2 * kTimeoutMs);
        ASSERT_EQ(r.events.size(), 4u);
        for (int i = 0; i < 3; ++i) {
          EXPECT_TRUE(r.events[i].error) << i;
          EXPECT_NE(LCase(r.events[i].text).find("request"), std::string::npos) << r.events[i].text;
          EXPECT_EQ(r.events[i].busy, 1) << i;
        }
        EXPECT_FALSE(r.events[3].error);
        EXPECT_EQ(r.events[3].status, -1);
        EXPECT_EQ(r.events[3].busy, 0);
        EXPECT_EQ(ping->Busy(), 0);
      }
    }
  });
}

// A request that cannot even be sent counts as one without reply: the job goes on.
TEST_F(PingNetnsTest, UnsendableRequestsFailOneByOne) {
  ASSERT_TRUE(ns_->Exec("ip route add unreachable 198.51.100.0/24"));
  Inside([] {
    MessageLoop loop;
    struct Case {
      const char* host;
      const char* message;
    } cases[] = {{"198.51.100.7", "Request failed: No route to host"},
                 {"203.0.113.7", "Request failed: Network is unreachable"}};  // no route at all
    for (IcmpSocketKind kind : kKinds) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(KindName(kind)) + " to " + c.host);
        auto ping = MakePingComponent(loop, Using(kind));
        Recorder r;
        Record(*ping, &r);
        StartJob(*ping, c.host, 2);
        ASSERT_TRUE(RunUntil(loop, [&] { return r.Ended(2); }));
        ASSERT_EQ(r.events.size(), 3u);
        EXPECT_EQ(r.events[0].text, c.message);
        EXPECT_EQ(r.events[1].text, c.message);
        EXPECT_EQ(r.events[2].status, -1);
      }
    }
  });
}

// Two components answering pings at the same time, and a third to a silent host beside
// them: each takes exactly its own replies, whichever kind of socket each one uses.
TEST_F(PingNetnsTest, SimultaneousPingersNeverTakeEachOthersReplies) {
  Inside([] {
    MessageLoop loop;
    struct Case {
      IcmpSocketKind a, b;
      const char* answering;
      const char* silent;
      bool shared;  // all three on one set of sockets, of kind a
    } cases[] = {
        {IcmpSocketKind::kRawSocket, IcmpSocketKind::kRawSocket, "127.0.0.1", "127.0.0.2", false},
        {IcmpSocketKind::kPingSocket, IcmpSocketKind::kPingSocket, "127.0.0.1", "127.0.0.2", false},
        {IcmpSocketKind::kRawSocket, IcmpSocketKind::kPingSocket, "127.0.0.1", "127.0.0.2", false},
        {IcmpSocketKind::kRawSocket, IcmpSocketKind::kRawSocket, "::1", "2001:db8::2", false},
        {IcmpSocketKind::kPingSocket, IcmpSocketKind::kRawSocket, "::1", "2001:db8::2", false},
        {IcmpSocketKind::kRawSocket, IcmpSocketKind::kRawSocket, "127.0.0.1", "127.0.0.2", true},
        {IcmpSocketKind::kPingSocket, IcmpSocketKind::kPingSocket, "::1", "2001:db8::2", true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(KindName(c.a)) + " + " + KindName(c.b) + " to " + c.answering +
                   (c.shared ? ", sharing their sockets" : ""));
      std::shared_ptr<IcmpSockets> sockets =
          c.shared ? IcmpSockets::Make(loop, c.a) : std::shared_ptr<IcmpSockets>();
      auto a = MakePingComponent(loop, Using(c.a), sockets);
      auto b = MakePingComponent(loop, Using(c.b), sockets);
      auto quiet = MakePingComponent(loop, Using(c.a), sockets);
      Recorder ra, rb, rq;
      Record(*a, &ra);
      Record(*b, &rb);
      Record(*quiet, &rq);
      StartJob(*a, c.answering, 3);
      StartJob(*b, c.answering, 3);
      StartJob(*quiet, c.silent, 3);
      ASSERT_TRUE(RunUntil(loop, [&] { return ra.Ended(3) && rb.Ended(3) && rq.Ended(3); }));
      RunFor(loop, kTimeoutMs);
      EXPECT_EQ(ra.replies(), 3);
      EXPECT_EQ(ra.events.size(), 3u);
      EXPECT_EQ(rb.replies(), 3);
      EXPECT_EQ(rb.events.size(), 3u);
      EXPECT_EQ(rq.replies(), 0);
      EXPECT_EQ(rq.errors(), 3);
    }
  });
}

// Components that share their sockets open one per address family for all their jobs, one
// after the other and side by side, keep it while requests go out, close it once none has
// for the linger time, and open it again for the next job.
TEST_F(PingNetnsTest, OneSocketPerFamilyServesEveryJobUntilItLingersOut) {
  Inside([] {
    MessageLoop loop;
    constexpr int32_t kLingerMs = 300;
    std::shared_ptr<IcmpSockets> sockets =
        IcmpSockets::Make(loop, IcmpSocketKind::kAuto, kLingerMs);
    std::vector<std::unique_ptr<PingComponent>> pingers;
    for (int i = 0; i < 4; ++i) pingers.push_back(MakePingComponent(loop, {}, sockets));
    int replies = 0;
    for (auto& p : pingers) {
      p->SetOnPing([&](int16_t, const std::string&, int32_t status, int32_t, int32_t) {
        replies += status == 0;
      });
    }
    const char* hosts[] = {"127.0.0.1", "127.0.0.3", "::1", "127.0.0.4"};
    for (int round = 0; round < 5; ++round) {
      for (size_t i = 0; i < pingers.size(); ++i) StartJob(*pingers[i], hosts[i], 1);
      ASSERT_TRUE(RunUntil(loop, [&] {
        for (auto& p : pingers) {
          if (p->Busy() != 0) return false;
        }
        return true;
      }));
    }
    EXPECT_EQ(replies, 20);
    EXPECT_EQ(sockets->Opens(), 2) << "one IPv4 and one IPv6 socket for all twenty jobs";
    EXPECT_EQ(sockets->OpenSockets(), 2);

    RunFor(loop, kLingerMs + 100);
    EXPECT_EQ(sockets->OpenSockets(), 0) << "closed once no request was out for the linger";
    StartJob(*pingers[0], "127.0.0.1", 1);
    ASSERT_TRUE(RunUntil(loop, [&] { return pingers[0]->Busy() == 0; }));
    EXPECT_EQ(replies, 21);
    EXPECT_EQ(sockets->Opens(), 3);
  });
}

// A literal address needs no look-up: its first request is out when Ping() returns, and the
// reply is still reported from the loop.
TEST_F(PingNetnsTest, ALiteralAddressSendsItsRequestInsidePing) {
  Inside([] {
    MessageLoop loop;
    std::shared_ptr<IcmpSockets> sockets = IcmpSockets::Make(loop, IcmpSocketKind::kAuto);
    auto ping = MakePingComponent(loop, {}, sockets);
    Recorder r;
    Record(*ping, &r);
    StartJob(*ping, "127.0.0.1", 1);
    EXPECT_EQ(sockets->OpenSockets(), 1) << "the request went out inside Ping()";
    EXPECT_TRUE(r.events.empty()) << "no event inside the call";
    ASSERT_TRUE(RunUntil(loop, [&] { return r.Ended(1); }));
    EXPECT_EQ(r.replies(), 1);
  });
}

// The probe stops the job in the handler of the event that decides it.
TEST_F(PingNetnsTest, StopInsideAHandlerSuppressesTheRestOfTheJob) {
  Inside([] {
    MessageLoop loop;
    for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
      SCOPED_TRACE(host);
      auto ping = MakePingComponent(loop);
      Recorder r;
      ping->SetOnPing([&](int16_t, const std::string& text, int32_t status, int32_t, int32_t) {
        r.events.push_back({false, text, status, 0, 0, 0});
        ping->Stop();
      });
      ping->SetOnPingError([&](int16_t, const std::string& message, int32_t) {
        r.events.push_back({true, message, 0, 0, 0, 0});
        ping->Stop();
      });
      StartJob(*ping, host, 3);
      ASSERT_TRUE(RunUntil(loop, [&] { return !r.events.empty(); }));
      EXPECT_EQ(ping->Busy(), 0);
      RunFor(loop, 4 * kTimeoutMs);  // longer than the rest of the job would have lasted
      EXPECT_EQ(r.events.size(), 1u);
    }
  });
}

// Another pinger's traffic, made to order: sees the echo requests that reach this host and
// sends echo replies from any local address, with any identifier and sequence number.
class ForeignPinger {
 public:
  struct Request {
    uint16_t id;
    uint16_t seq;
  };
  using OnRequest = std::function<void(const Request&)>;

  ForeignPinger(MessageLoop& loop, IpFamily family, OnRequest on_request)
      : loop_(loop), family_(family), on_request_(std::move(on_request)) {
    sniffer_.Reset(::socket(Domain(), SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, Protocol()));
    EXPECT_TRUE(sniffer_.valid());
    watch_ = loop_.WatchFd(sniffer_.get(), MessageLoop::kReadable, [this](uint32_t) { Sniff(); });
  }
  ~ForeignPinger() { loop_.Unwatch(watch_); }

  // `data_bytes` tells the replies apart in the OnPing event that takes one.
  void Reply(const std::string& from, const std::string& to, uint16_t id, uint16_t seq,
             size_t data_bytes) {
    IpAddress src, dst;
    ASSERT_TRUE(IpAddress::Parse(from, &src) && IpAddress::Parse(to, &dst));
    ScopedFd fd(::socket(Domain(), SOCK_RAW | SOCK_CLOEXEC, Protocol()));
    sockaddr_storage ss;
    unsigned len = ToSockaddr(src, 0, &ss);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << from;
    std::vector<uint8_t> packet(8 + data_bytes + data_bytes % 2);  // even, for the checksum
    packet[0] = family_ == IpFamily::kV4 ? 0 : 129;
    packet[4] = static_cast<uint8_t>(id >> 8), packet[5] = static_cast<uint8_t>(id);
    packet[6] = static_cast<uint8_t>(seq >> 8), packet[7] = static_cast<uint8_t>(seq);
    if (family_ == IpFamily::kV4) {  // the kernel fills in ICMPv6 checksums itself
      uint32_t sum = 0;
      for (size_t i = 0; i < packet.size(); i += 2) sum += (packet[i] << 8) | packet[i + 1];
      while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
      packet[2] = static_cast<uint8_t>(~sum >> 8), packet[3] = static_cast<uint8_t>(~sum);
    }
    len = ToSockaddr(dst, 0, &ss);
    ASSERT_EQ(
        ::sendto(fd.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
        static_cast<ssize_t>(packet.size()));
  }

 private:
  int Domain() const { return family_ == IpFamily::kV4 ? AF_INET : AF_INET6; }
  int Protocol() const {
    return family_ == IpFamily::kV4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
  }

  void Sniff() {
    uint8_t buf[2048];
    ssize_t n;
    while ((n = ::recv(sniffer_.get(), buf, sizeof buf, 0)) > 0) {
      const uint8_t* p = buf;
      if (family_ == IpFamily::kV4) {
        const size_t ihl = size_t{buf[0] & 0x0fu} * 4;
        p += ihl;
        n -= static_cast<ssize_t>(ihl);
      }
      if (n < 8 || p[0] != (family_ == IpFamily::kV4 ? 8 : 128)) continue;
      on_request_(
          {static_cast<uint16_t>(p[4] << 8 | p[5]), static_cast<uint16_t>(p[6] << 8 | p[7])});
    }
  }

  MessageLoop& loop_;
  const IpFamily family_;
  OnRequest on_request_;
  ScopedFd sniffer_;
  MessageLoop::WatchId watch_ = 0;
};

// Here the kernel answers no echo request, so every reply the component sees is forged.
// Only the reply from the target, with the component's identifier and the sequence number
// of the request still waiting, counts; repeated and late replies do not.
TEST_F(PingNetnsTest, ForgedRepliesAreTakenOnlyWhenTheyMatchTheWaitingRequest) {
  ASSERT_TRUE(ns_->Exec("sysctl -w net.ipv4.icmp_echo_ignore_all=1"));
  ASSERT_TRUE(ns_->Exec("sysctl -w net.ipv6.icmp.echo_ignore_all=1"));
  ASSERT_TRUE(ns_->Exec("ip -6 addr add 2001:db8::3/128 dev lo nodad"));
  Inside([] {
    MessageLoop loop;
    struct Case {
      IpFamily family;
      const char* target;
      const char* other;  // another local address
    } cases[] = {{IpFamily::kV4, "127.0.0.1", "127.0.0.3"}, {IpFamily::kV6, "::1", "2001:db8::3"}};
    constexpr size_t kAnswer = 64;
    for (const Case& c : cases) {
      for (IcmpSocketKind kind : kKinds) {
        SCOPED_TRACE(std::string(KindName(kind)) + " to " + c.target);
        std::vector<ForeignPinger::Request> seen;
        std::unique_ptr<ForeignPinger> foreign;
        foreign =
            std::make_unique<ForeignPinger>(loop, c.family, [&](const ForeignPinger::Request& q) {
              seen.push_back(q);
              const uint16_t seq = q.seq;
              if (seen.size() == 1) {
                foreign->Reply(c.other, c.target, q.id, seq, 2);            // wrong source
                foreign->Reply(c.target, c.target, q.id ^ 0x5a5a, seq, 4);  // wrong identifier
                foreign->Reply(c.target, c.target, q.id, seq + 1, 6);       // wrong sequence
                foreign->Reply(c.target, c.target, q.id, seq, kAnswer);     // the answer
                foreign->Reply(c.target, c.target, q.id, seq, 8);           // repeated
              } else {
                foreign->Reply(c.target, c.target, q.id, seen[0].seq, 10);  // late
                foreign->Reply(c.target, c.target, q.id, seq, kAnswer);     // the answer
              }
            });
        auto ping = MakePingComponent(loop, Using(kind));
        Recorder r;
        Record(*ping, &r);
        StartJob(*ping, c.target, 2);
        ASSERT_TRUE(RunUntil(loop, [&] { return r.Ended(2); }));
        RunFor(loop, kTimeoutMs);
        EXPECT_EQ(seen.size(), 2u);
        ASSERT_EQ(r.events.size(), 2u);
        for (const PingEvent& e : r.events) {
          EXPECT_FALSE(e.error) << e.text;
          EXPECT_EQ(e.status, 0);
          EXPECT_EQ(e.extra, kAnswer) << "took a forged reply that does not match";
        }
        foreign.reset();
      }
    }
  });
}

// A raw socket is handed a copy of every echo reply the machine receives. Another pinger's
// replies (here forged: far more than the receive buffer holds, all with another
// identifier) queued while the owner is busy elsewhere must not crowd out ours: the kernel
// lets only replies with our identifier through, and none is dropped.
TEST_F(PingNetnsTest, AnotherPingersRepliesNeverCrowdOutOurs) {
  Inside([] {
    MessageLoop loop;
    uint16_t ours = 0;
    ForeignPinger foreign(loop, IpFamily::kV4,
                          [&](const ForeignPinger::Request& q) { ours = q.id; });
    std::shared_ptr<IcmpSockets> sockets = IcmpSockets::Make(loop, IcmpSocketKind::kRawSocket);
    auto ping = MakePingComponent(loop, Using(IcmpSocketKind::kRawSocket), sockets);
    Recorder opening;
    Record(*ping, &opening);
    StartJob(*ping, "127.0.0.1", 1);
    ASSERT_TRUE(RunUntil(loop, [&] { return opening.Ended(1) && ours != 0; }));
    ASSERT_EQ(opening.replies(), 1);

    // The socket stays open (it lingers); the loop reads nothing while the flood arrives.
    for (int i = 0; i < 20000; ++i) {
      foreign.Reply("127.0.0.1", "127.0.0.1", ours ^ 0x5a5a, static_cast<uint16_t>(i), 64);
    }
    Recorder r;
    Record(*ping, &r);
    StartJob(*ping, "127.0.0.1", 1);
    ASSERT_TRUE(RunUntil(loop, [&] { return r.Ended(1); }));
    EXPECT_EQ(r.replies(), 1) << (r.events.empty() ? "" : r.events[0].text);
    EXPECT_EQ(sockets->DatagramsDropped(), 0);
  });
}

// Replies of our own beyond what the receive buffer holds are dropped by the kernel; the
// sockets count them, so that a check can say why hosts that answered timed out.
TEST_F(PingNetnsTest, DatagramsDroppedForAFullReceiveBufferAreCounted) {
  Inside([] {
    struct Waiter final : IcmpSockets::Waiter {
      int replies = 0;
      void OnEchoReply(int32_t, int32_t) override { ++replies; }
      void OnSendFailed(const NetError&) override {}
    } waiter;
    MessageLoop loop;
    std::shared_ptr<IcmpSockets> sockets = IcmpSockets::Make(loop, IcmpSocketKind::kRawSocket);
    IpAddress target;
    ASSERT_TRUE(IpAddress::Parse("127.0.0.1", &target));
    // The kernel answers each at once, while the loop reads none of them.
    constexpr int kRequests = 30000;
    std::vector<IcmpSockets::RequestId> ids(kRequests);
    for (IcmpSockets::RequestId& id : ids) {
      NetError error;
      ASSERT_EQ(sockets->Send(target, 64, &waiter, &id, &error), IcmpSockets::SendResult::kSent)
          << error.description;
    }
    const int64_t dropped = sockets->DatagramsDropped();
    RunFor(loop, 200);
    EXPECT_GT(waiter.replies, 0);
    EXPECT_GE(dropped, kRequests / 2) << "the buffer held " << waiter.replies << " replies";
    for (IcmpSockets::RequestId id : ids) sockets->Forget(id);
    // Counted on a socket that has closed too.
    ASSERT_TRUE(RunUntil(
        loop, [&] { return sockets->OpenSockets() == 0; }, 10000));
    EXPECT_EQ(sockets->DatagramsDropped(), dropped);
  });
}

// Every size a user may set, odd ones included, on both kinds of socket, to a host that
// answers only requests whose checksum is right, as a host's stack does: raw IPv4 sockets
// leave the checksum to the sender, and an odd last byte is easily left out of it.
TEST(PingEchoHostTest, EvenAndOddSizesAreAnsweredByAHostThatChecksTheChecksum) {
  if (std::string why = nettest::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  nettest::LinkedNetns net;
  ASSERT_TRUE(net.ok());
  ASSERT_TRUE(net.here().Exec("sysctl -w net.ipv4.ping_group_range='0 2147483647'"));
  nettest::DelayedEchoHost host(net.there(), 0);
  ASSERT_TRUE(host.ok());
  const int16_t sizes[] = {64, 65, 127, 128};
  ASSERT_TRUE(net.here().Run([&] {
    MessageLoop loop;
    for (IcmpSocketKind kind : {IcmpSocketKind::kPingSocket, IcmpSocketKind::kRawSocket}) {
      for (int16_t size : sizes) {
        SCOPED_TRACE(std::string(KindName(kind)) + ", " + std::to_string(size) + " bytes");
        auto ping = MakePingComponent(loop, Using(kind));
        Recorder r;
        Record(*ping, &r);
        StartJob(*ping, nettest::LinkedNetns::kThereAddress, 1, size);
        ASSERT_TRUE(RunUntil(loop, [&] { return r.Ended(1); }));
        ASSERT_EQ(r.replies(), 1) << r.events[0].text;
        EXPECT_EQ(r.events[0].extra, size);
      }
    }
  }));
  EXPECT_EQ(host.bad_checksums(), 0);
  EXPECT_EQ(host.answered(), 8);
}

// ---- Sampling jobs -----------------------------------------------------------------

struct SamplesRecorder {
  int jobs = 0;  // OnSamples events
  std::vector<int32_t> rtts;
  std::string error;
  int32_t busy = -1;
  Recorder classic;  // OnPing and OnPingError, which a sampling job never sends per request
};

void RecordSamples(PingComponent& p, SamplesRecorder* r) {
  Record(p, &r->classic);
  p.SetOnSamples([&p, r](int16_t, const std::vector<int32_t>& rtts, const std::string& error) {
    ++r->jobs;
    r->rtts = rtts;
    r->error = error;
    r->busy = p.Busy();
  });
}

int Lost(const std::vector<int32_t>& rtts) {
  return static_cast<int>(std::count(rtts.begin(), rtts.end(), -1));
}

// A host behind a link that loses and delays: every request of the job is sent and
// awaited, 20 ms apart, and the job ends with one event carrying all of them. The loss
// seen is the link's within the spread of 20 draws, and the delay is what each answered
// request measured (the user-space host adds a little).
TEST(PingSamplesTest, ALossyDelayedLinkIsMeasuredRequestByRequest) {
  if (std::string why = nettest::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  const struct {
    double loss;
    int delay_ms;
  } cases[] = {{0.4, 5}, {0.0, 50}};
  for (const auto& tc : cases) {
    SCOPED_TRACE("loss " + std::to_string(tc.loss) + ", delay " + std::to_string(tc.delay_ms));
    nettest::LinkedNetns net;
    ASSERT_TRUE(net.ok());
    ASSERT_TRUE(net.here().Exec("sysctl -w net.ipv4.ping_group_range='0 2147483647'"));
    nettest::LossyEchoHost host(net.there(), tc.loss, tc.delay_ms);
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(net.here().Run([&] {
      MessageLoop loop;
      auto ping = MakePingComponent(loop);
      SamplesRecorder r;
      RecordSamples(*ping, &r);
      ping->SetSamples(20);
      ping->SetTimeout(500);
      ping->SetPacketSize(64);
      ping->SetCount(1);
      const int64_t began = loop.clock().NowMs();
      ping->Ping(nettest::LinkedNetns::kThereAddress);
      ASSERT_TRUE(RunUntil(loop, [&] { return r.jobs > 0; }));
      const int64_t took = loop.clock().NowMs() - began;
      RunFor(loop, 100);
      EXPECT_EQ(r.jobs, 1);
      EXPECT_EQ(r.busy, 0) << "the job has ended when its event runs";
      EXPECT_TRUE(r.classic.events.empty()) << "no per-request events while sampling";
      ASSERT_EQ(r.rtts.size(), 20u);
      EXPECT_TRUE(r.error.empty()) << r.error;
      const double loss = 100.0 * Lost(r.rtts) / 20;
      EXPECT_NEAR(loss, tc.loss * 100, 15);
      EXPECT_EQ(Lost(r.rtts), 20 - host.answered()) << "a lost reply is a lost sample";
      std::vector<int32_t> answered;
      for (int32_t rtt : r.rtts) {
        if (rtt == -1) continue;
        EXPECT_GE(rtt, tc.delay_ms) << "no answer comes sooner than the link allows";
        answered.push_back(rtt);
      }
      ASSERT_FALSE(answered.empty());
      std::sort(answered.begin(), answered.end());
      const int32_t median = answered[answered.size() / 2];
      EXPECT_LE(median, tc.delay_ms + 20) << "the delay is measured as the median";
      // 19 pauses of 20 ms, then the last request's reply or time-out; never the
      // classic job's one time-out after another.
      EXPECT_GE(took, 19 * PingComponent::kSampleSpacingMs);
      EXPECT_LE(took, 19 * PingComponent::kSampleSpacingMs + 500 + 300);
    }));
    EXPECT_EQ(host.received(), 20);
  }
}

// A host that never answers: every sample is lost, each after its own time-out, and the
// job still ends by itself with one event. A route that refuses every request says why.
TEST_F(PingNetnsTest, SamplingSilentAndUnroutableHostsLoseEverySample) {
  ASSERT_TRUE(ns_->Exec("ip route add unreachable 198.51.100.0/24"));
  Inside([] {
    MessageLoop loop;
    const struct {
      const char* host;
      const char* error;
    } cases[] = {{"127.0.0.2", ""}, {"198.51.100.7", "Request failed: "}};
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.host);
      auto ping = MakePingComponent(loop);
      SamplesRecorder r;
      RecordSamples(*ping, &r);
      ping->SetSamples(3);
      ping->SetTimeout(kTimeoutMs);
      ping->Ping(tc.host);
      ASSERT_TRUE(RunUntil(loop, [&] { return r.jobs > 0; }));
      EXPECT_EQ(r.rtts, (std::vector<int32_t>{-1, -1, -1}));
      EXPECT_EQ(r.error.rfind(tc.error, 0), 0u) << r.error;
      if (*tc.error == '\0') {
        EXPECT_TRUE(r.error.empty()) << r.error;
      }
      EXPECT_TRUE(r.classic.events.empty());
    }
  });
}

TEST(PingSamplesTest, ACountOfOneOrBelowZeroIsRefused) {
  MessageLoop loop;
  auto ping = MakePingComponent(loop);
  EXPECT_EQ(RaisedNumber([&] { ping->SetSamples(1); }), 380);
  EXPECT_EQ(RaisedNumber([&] { ping->SetSamples(-2); }), 380);
  EXPECT_EQ(RaisedNumber([&] { ping->SetSamples(0); }), 0);
  EXPECT_EQ(RaisedNumber([&] { ping->SetSamples(20); }), 0);
}

// A request that goes out after the shared socket was first seen readable (a reply to an
// earlier request came in while the owner paused) is answered after it was sent: where its
// time comes from the loop rather than from the kernel's stamp (a reply without one, or a
// wall clock set in between), that older moment never makes it negative. Here the manual
// clock stands still while the replies travel, so the stamps are set aside as when the wall
// clock was set.
TEST(PingEchoHostTest, ALaterRequestOnTheSharedSocketNeverGetsANegativeTime) {
  if (std::string why = nettest::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  nettest::LinkedNetns net;
  ASSERT_TRUE(net.ok());
  ASSERT_TRUE(net.here().Exec("sysctl -w net.ipv4.ping_group_range='0 2147483647'"));
  constexpr int kDelayMs = 30;
  nettest::DelayedEchoHost host(net.there(), kDelayMs);
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE(net.here().Run([&] {
    ManualClock clock;
    MessageLoop loop(&clock);
    std::shared_ptr<IcmpSockets> sockets = IcmpSockets::Make(loop, IcmpSocketKind::kAuto);
    auto first = MakePingComponent(loop, {}, sockets);
    auto second = MakePingComponent(loop, {}, sockets);
    Recorder r1;
    Recorder r2;
    Record(*first, &r1);
    Record(*second, &r2);
    // Waits, dispatching nothing, until the host has answered `n` requests and the last
    // reply has had time to cross the link.
    auto answered = [&](int n) {
      for (int i = 0; i < 5000 && host.answered() < n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return host.answered() >= n;
    };
    StartJob(*first, nettest::LinkedNetns::kThereAddress, 1);
    ASSERT_TRUE(answered(1));
    loop.Sleep(50);  // notes the socket readable, then the clock moves on
    StartJob(*second, nettest::LinkedNetns::kThereAddress, 1);
    ASSERT_TRUE(answered(2));
    ASSERT_TRUE(RunUntil(loop, [&] { return r1.Ended(1) && r2.Ended(1); }));
    ASSERT_EQ(r1.replies(), 1) << r1.events[0].text;
    ASSERT_EQ(r2.replies(), 1) << r2.events[0].text;
    EXPECT_GE(r1.events[0].time, 0);
    EXPECT_GE(r2.events[0].time, 0);
  }));
}

// A burst of jobs on one shared socket towards a host behind a slow link: the requests
// that the kernel takes queue in the link's qdisc and count against the socket's send
// buffer, which runs full long before the burst is out (a ping socket then refuses with
// EAGAIN, a raw one with ENOBUFS). A refused request waits for room and goes out later;
// it is never a failed request. `there` answers from its kernel; only the way out of
// `here` is slow, so no reply waits behind a request.
class PingSlowLinkTest : public ::testing::Test {
 protected:
  // 1,024 requests of 64 data bytes take about 0.8 s at this rate.
  static constexpr const char* kRate = "1mbit";
  static constexpr int kJobs = 1024;

  void SetUp() override {
    if (std::string why = nettest::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (!nettest::Shell("command -v tc")) GTEST_SKIP() << "needs the tc command (iproute2)";
    net_ = std::make_unique<nettest::LinkedNetns>();
    ASSERT_TRUE(net_->ok());
    ASSERT_TRUE(net_->there().Exec("sysctl -w net.ipv4.icmp_echo_ignore_all=0"));
    ASSERT_TRUE(net_->here().Exec("sysctl -w net.ipv4.ping_group_range='0 2147483647'"));
    // A queue long enough never to drop: what refuses is the socket's send buffer.
    if (!net_->here().Exec(std::string("tc qdisc add dev wcva root tbf rate ") + kRate +
                           " burst 4kb limit 8mb")) {
      GTEST_SKIP() << "the kernel offers no tbf qdisc (sch_tbf)";
    }
  }

  // Starts kJobs one-request jobs at once on one set of sockets of `kind`, each with
  // `timeout_ms`, and runs the loop until all have ended; `stop_after_ms` > 0 stops every
  // job still running that long after the start; `started` runs once all have been
  // started, before the loop. Returns the events of every job.
  static std::vector<Recorder> Burst(MessageLoop& loop, std::shared_ptr<IcmpSockets> sockets,
                                     int32_t timeout_ms, int64_t stop_after_ms = 0,
                                     const std::function<void()>& started = {}) {
    std::vector<std::unique_ptr<PingComponent>> pings;
    std::vector<Recorder> recorders(kJobs);
    for (int i = 0; i < kJobs; ++i) {
      pings.push_back(MakePingComponent(loop, {}, sockets));
      Record(*pings.back(), &recorders[static_cast<size_t>(i)]);
    }
    for (auto& p : pings) {
      p->SetTimeout(timeout_ms);
      p->SetPacketSize(64);
      p->SetCount(1);
      p->Ping(nettest::LinkedNetns::kThereAddress);
    }
    if (started) started();
    auto idle = [&] {
      for (auto& p : pings) {
        if (p->Busy() != 0) return false;
      }
      return true;
    };
    if (stop_after_ms > 0) {
      RunFor(loop, stop_after_ms);
      for (auto& p : pings) p->Stop();
    }
    EXPECT_TRUE(RunUntil(loop, idle, timeout_ms + 10000));
    return recorders;
  }

  // Waits (at most 5 s) until the slow link has sent everything queued for it, so that a
  // case does not start behind the rest of the one before.
  bool Drained() const {
    for (int i = 0; i < 50; ++i) {
      if (net_->here().Exec("sh -c \"tc -s qdisc show dev wcva | grep -q 'backlog 0b 0p'\"")) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::unique_ptr<nettest::LinkedNetns> net_;
};

TEST_F(PingSlowLinkTest, RequestsRefusedForAFullSendBufferAreSentLaterAndAnswered) {
  ASSERT_TRUE(net_->here().Run([this] {
    MessageLoop loop;
    for (IcmpSocketKind kind : {IcmpSocketKind::kPingSocket, IcmpSocketKind::kRawSocket}) {
      SCOPED_TRACE(KindName(kind));
      auto sockets = IcmpSockets::Make(loop, kind);
      // Ample time: the whole burst is through the link in about a second.
      const std::vector<Recorder> jobs = Burst(loop, sockets, 8000);
      int replies = 0;
      std::string first_error;
      int32_t longest = 0;
      for (const Recorder& r : jobs) {
        replies += r.replies();
        if (r.errors() != 0 && first_error.empty()) first_error = r.events[0].text;
        for (const PingEvent& e : r.events) {
          if (!e.error && e.status == 0) longest = std::max(longest, e.time);
        }
      }
      EXPECT_EQ(replies, kJobs) << first_error;
      EXPECT_EQ(first_error, "");
      // A round trip runs from when its request went out, not from when its job asked:
      // the burst takes about 0.8 s to cross the link, but no request spends more than
      // the time a full send buffer takes to drain (about 0.45 s) in the link's queue.
      EXPECT_LT(longest, 700);
      ASSERT_TRUE(Drained());
    }
  }));
}

// A request that waited for room and is then refused for another reason fails as one
// refused at once does: here the route to the host goes while most of the burst waits.
TEST_F(PingSlowLinkTest, AWaitingRequestRefusedForAnotherReasonFailsOnItsOwn) {
  ASSERT_TRUE(net_->here().Run([this] {
    MessageLoop loop;
    for (IcmpSocketKind kind : {IcmpSocketKind::kPingSocket, IcmpSocketKind::kRawSocket}) {
      SCOPED_TRACE(KindName(kind));
      auto sockets = IcmpSockets::Make(loop, kind);
      const std::vector<Recorder> jobs = Burst(loop, sockets, 2000, 0, [&] {
        ASSERT_TRUE(net_->here().Exec("ip route add unreachable 10.77.0.2/32"));
      });
      ASSERT_TRUE(net_->here().Exec("ip route del unreachable 10.77.0.2/32"));
      int replies = 0;
      int failed = 0;
      for (const Recorder& r : jobs) {
        replies += r.replies();
        if (r.replies() != 0) continue;
        // One failed request, then the job's end without a reply.
        ASSERT_EQ(r.events.size(), 2u);
        EXPECT_TRUE(r.events[0].error);
        EXPECT_EQ(r.events[0].text.rfind("Request failed: ", 0), 0u) << r.events[0].text;
        EXPECT_NE(r.events[0].text, "Request failed: No buffer space available");
        EXPECT_NE(r.events[0].text, "Request failed: Resource temporarily unavailable");
        EXPECT_EQ(r.events[1].status, -1);
        ++failed;
      }
      EXPECT_GT(replies, 0) << "the requests out before the route went are answered";
      EXPECT_GT(failed, 0) << "the burst never waited for room";
      EXPECT_EQ(replies + failed, kJobs);
      ASSERT_TRUE(Drained());
    }
  }));
}

// Requests still waiting when their slots end time out as a request without a reply does,
// and nothing of them stays queued: the sockets linger out once the link has drained.
TEST_F(PingSlowLinkTest, ARequestStillWaitingAtTheEndOfItsSlotTimesOutAndLeavesNothingQueued) {
  ASSERT_TRUE(net_->here().Run([this] {
    MessageLoop loop;
    for (IcmpSocketKind kind : {IcmpSocketKind::kPingSocket, IcmpSocketKind::kRawSocket}) {
      for (const bool stop : {false, true}) {
        SCOPED_TRACE(std::string(KindName(kind)) + (stop ? ", stopped" : ", timed out"));
        auto sockets = IcmpSockets::Make(loop, kind, 100);
        // Too short for the whole burst to get through, so that some requests are still
        // waiting for room when their slots end, or when their jobs are stopped.
        const std::vector<Recorder> jobs = Burst(loop, sockets, 300, stop ? 150 : 0);
        int replies = 0;
        int timed_out = 0;
        std::string other;
        for (const Recorder& r : jobs) {
          replies += r.replies();
          for (const PingEvent& e : r.events) {
            if (e.error && e.text == "Request timed out.") {
              ++timed_out;
            } else if (e.error && other.empty()) {
              other = e.text;
            }
          }
        }
        EXPECT_EQ(other, "");
        if (!stop) {
          EXPECT_GT(replies, 0);
          EXPECT_GT(timed_out, 0) << "the slots were long enough for the whole burst";
          EXPECT_EQ(replies + timed_out, kJobs);
        }
        // A request left queued would keep the sockets open for good.
        EXPECT_TRUE(RunUntil(
            loop, [&] { return sockets->OpenSockets() == 0; }, 10000));
        ASSERT_TRUE(Drained());
      }
    }
  }));
}

// The kernel's arrival stamp is a wall-clock reading. One later than the loop's own moment
// of reading the reply (the wall clock was set forward meanwhile; here the manual clock
// stands still while the reply travels) is not believed: the loop's figure is taken.
TEST(PingEchoHostTest, AnArrivalStampLaterThanTheLoopsNowIsSetAside) {
  if (std::string why = nettest::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  nettest::LinkedNetns net;
  ASSERT_TRUE(net.ok());
  constexpr int kDelayMs = 40;
  nettest::DelayedEchoHost host(net.there(), kDelayMs);
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE(net.here().Run([&] {
    for (IcmpSocketKind kind : {IcmpSocketKind::kPingSocket, IcmpSocketKind::kRawSocket}) {
      SCOPED_TRACE(KindName(kind));
      if (kind == IcmpSocketKind::kPingSocket) {
        ASSERT_TRUE(net.here().Exec("sysctl -w net.ipv4.ping_group_range='0 2147483647'"));
      }
      ManualClock clock;
      MessageLoop loop(&clock);
      auto ping = MakePingComponent(loop, Using(kind));
      Recorder r;
      Record(*ping, &r);
      const int before = host.answered();
      StartJob(*ping, nettest::LinkedNetns::kThereAddress, 1);
      for (int i = 0; i < 5000 && host.answered() == before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(RunUntil(loop, [&] { return r.Ended(1); }));
      ASSERT_EQ(r.replies(), 1) << r.events[0].text;
      EXPECT_LT(r.events[0].time, kDelayMs) << "a stamp after the loop's now was taken";
    }
  }));
}

// Requests that wait for room go out in the order they were made, never overtaken by one
// made later while they wait, and no reply is taken for a request before it went out: a
// forged reply with a waiting request's sequence number is dropped, and the real one, when
// it comes, counts. The far end's own raw socket sees the requests arrive and forges the
// replies. Half the burst is made after a pause in which the link has sent some of the
// first half, so that the socket has room again before the waiting requests are flushed.
TEST_F(PingSlowLinkTest, WaitingRequestsGoOutInOrderAndTakeNoReplyBeforeTheyAreSent) {
  ScopedFd far;
  ASSERT_TRUE(net_->there().Run([&] {
    far.Reset(::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP));
  }));
  ASSERT_TRUE(far.valid());
  ASSERT_TRUE(net_->here().Run([&] {
    MessageLoop loop;
    for (IcmpSocketKind kind : {IcmpSocketKind::kPingSocket, IcmpSocketKind::kRawSocket}) {
      SCOPED_TRACE(KindName(kind));
      constexpr int kFirst = 600;
      constexpr int kForgedFrom = 900;
      constexpr size_t kForgedBytes = 10;
      std::vector<uint16_t> arrived;  // sequence numbers, in the order they reached the far end
      bool forged = false;
      auto forge = [&](uint16_t id, uint16_t seq) {
        std::vector<uint8_t> packet(8 + kForgedBytes, 'x');
        packet[0] = 0, packet[1] = 0, packet[2] = 0, packet[3] = 0;
        packet[4] = static_cast<uint8_t>(id >> 8), packet[5] = static_cast<uint8_t>(id);
        packet[6] = static_cast<uint8_t>(seq >> 8), packet[7] = static_cast<uint8_t>(seq);
        const uint16_t sum = InternetChecksum(packet.data(), packet.size());
        packet[2] = static_cast<uint8_t>(sum >> 8), packet[3] = static_cast<uint8_t>(sum);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        ::inet_pton(AF_INET, nettest::LinkedNetns::kHereAddress, &to.sin_addr);
        ::sendto(far.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
      };
      const MessageLoop::WatchId watch =
          loop.WatchFd(far.get(), MessageLoop::kReadable, [&](uint32_t) {
            uint8_t buf[2048];
            ssize_t n;
            while ((n = ::recv(far.get(), buf, sizeof buf, 0)) > 0) {
              const size_t ihl = size_t{buf[0] & 0x0fu} * 4;
              if (static_cast<size_t>(n) < ihl + 8 || buf[ihl] != 8) continue;
              const uint16_t id = static_cast<uint16_t>(buf[ihl + 4] << 8 | buf[ihl + 5]);
              const uint16_t seq = static_cast<uint16_t>(buf[ihl + 6] << 8 | buf[ihl + 7]);
              arrived.push_back(seq);
              if (forged) continue;
              forged = true;
              for (int k = kForgedFrom; k < kJobs; ++k) forge(id, static_cast<uint16_t>(seq + k));
            }
          });
      auto sockets = IcmpSockets::Make(loop, kind);
      std::vector<std::unique_ptr<PingComponent>> pings;
      std::vector<Recorder> recorders(kJobs);
      for (int i = 0; i < kJobs; ++i) {
        pings.push_back(MakePingComponent(loop, {}, sockets));
        Record(*pings.back(), &recorders[static_cast<size_t>(i)]);
        pings.back()->SetTimeout(10000);
        pings.back()->SetPacketSize(64);
        pings.back()->SetCount(1);
      }
      for (int i = 0; i < kJobs; ++i) {
        // Nothing is dispatched meanwhile: the waiting requests are not flushed.
        if (i == kFirst) std::this_thread::sleep_for(std::chrono::milliseconds(40));
        pings[static_cast<size_t>(i)]->Ping(nettest::LinkedNetns::kThereAddress);
      }
      EXPECT_TRUE(RunUntil(
          loop,
          [&] {
            for (auto& p : pings) {
              if (p->Busy() != 0) return false;
            }
            return true;
          },
          30000));
      loop.Unwatch(watch);

      ASSERT_TRUE(forged);
      EXPECT_EQ(arrived.size(), static_cast<size_t>(kJobs));
      size_t out_of_order = 0;
      for (size_t i = 0; i < arrived.size(); ++i) {
        out_of_order += static_cast<uint16_t>(arrived[i] - arrived[0]) != i;
      }
      EXPECT_EQ(out_of_order, 0u) << "requests overtaken while they waited";
      int replies = 0;
      int forged_taken = 0;
      for (const Recorder& r : recorders) {
        replies += r.replies();
        for (const PingEvent& e : r.events) {
          forged_taken += !e.error && e.status == 0 && e.extra == static_cast<int>(kForgedBytes);
        }
      }
      EXPECT_EQ(replies, kJobs);
      EXPECT_EQ(forged_taken, 0) << "replies taken for requests not yet sent";
      ASSERT_TRUE(Drained());
    }
  }));
}

// Clears one capability from the calling thread only (capset acts on one thread).
bool DropThreadCapability(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[cap / 32].effective &= ~(1u << (cap % 32));
  data[cap / 32].permitted &= ~(1u << (cap % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

TEST_F(PingNetnsTest, NoIcmpPermissionEndsTheJobAtOnceWithoutARequestMessage) {
  ASSERT_TRUE(ns_->Exec("sysctl -w net.ipv4.ping_group_range='1 0'"));
  Inside([] {
    ASSERT_TRUE(DropThreadCapability(CAP_NET_RAW));
    MessageLoop loop;
    for (IcmpSocketKind kind :
         {IcmpSocketKind::kAuto, IcmpSocketKind::kPingSocket, IcmpSocketKind::kRawSocket}) {
      for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(std::string(KindName(kind)) + " to " + host);
        auto ping = MakePingComponent(loop, Using(kind));
        Recorder r;
        Record(*ping, &r);
        StartJob(*ping, host, 3);
        ASSERT_TRUE(RunUntil(loop, [&] { return !r.events.empty(); }));
        RunFor(loop, 2 * kTimeoutMs);
        ASSERT_EQ(r.events.size(), 1u);
        const std::string message = LCase(r.events[0].text);
        EXPECT_TRUE(r.events[0].error);
        EXPECT_EQ(message.rfind("icmp not permitted", 0), 0u) << r.events[0].text;
        EXPECT_EQ(message.find("request"), std::string::npos) << r.events[0].text;
        EXPECT_EQ(message.find("pinging"), std::string::npos) << r.events[0].text;
        EXPECT_EQ(ping->Busy(), 0);
      }
    }
  });
}

}  // namespace
}  // namespace platform
