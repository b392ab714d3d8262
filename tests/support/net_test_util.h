// Real peers for the network components' tests: TCP ports on loopback that listen and keep
// what they are sent, that take connections and never say a word, or that refuse them; a DNS
// server on loopback that answers from a table or never answers; network namespaces made
// (and removed) by the test, two of them linked, with a host that answers echo requests from
// user space; and a bounded wait on the message loop. Test code only.
//
// A peer that cannot be set up fails the running test (and says why in error()); a program
// outside a test checks error() itself.
#ifndef TESTS_SUPPORT_NET_TEST_UTIL_H_
#define TESTS_SUPPORT_NET_TEST_UTIL_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/variant.h"
#include "platform/loop/message_loop.h"
#include "platform/net/net_util.h"

namespace platform::nettest {

// A generous bound for waits on real events; they end long before it unless something is
// broken.
constexpr int64_t kEventuallyMs = 15000;

// Dispatches until `done` holds, at most `limit_ms`. Returns whether it holds.
inline bool RunUntil(MessageLoop& loop, const std::function<bool()>& done,
                     int64_t limit_ms = kEventuallyMs) {
  const int64_t end = loop.clock().NowMs() + limit_ms;
  while (!done()) {
    const int64_t left = end - loop.clock().NowMs();
    if (left <= 0) return false;
    loop.WaitForEvent(left);
  }
  return true;
}

// Dispatches for `ms`, whatever happens: to see that something does NOT happen.
inline void RunFor(MessageLoop& loop, int64_t ms) {
  bool over = false;
  MessageLoop::TimerId t = loop.StartTimer(ms, false, [&] { over = true; });
  RunUntil(
      loop, [&] { return over; }, ms + kEventuallyMs);
  loop.StopTimer(t);
}

// The number of the run-time error `call` raises; 0 when it raises none.
inline int32_t RaisedNumber(const std::function<void()>& call) {
  try {
    call();
  } catch (const RunTimeError& e) {
    return e.number();
  }
  return 0;
}

inline std::string LoopbackAddress(IpFamily family) {
  return family == IpFamily::kV4 ? "127.0.0.1" : "::1";
}

// A non-blocking TCP socket bound to `address` (a literal such as "127.0.0.1", "::1" or
// "127.0.0.7") on `requested_port`, or on a free port of the system's choice when that is 0;
// the bound port's number goes to *port. A `reopenable` socket's port can be bound again
// right after it is closed (a listener stopped and restarted on its port). Invalid, with
// *error naming the call that failed, when it cannot be made.
inline ScopedFd BoundTcpSocket(const std::string& address, int* port, std::string* error,
                               int requested_port = 0, bool reopenable = false) {
  IpAddress a;
  if (!IpAddress::Parse(address, &a)) {
    *error = "not an address: " + address;
    return ScopedFd();
  }
  const auto fail = [&](const char* call) {
    *error = std::string(call) + " " + address + ": " + std::strerror(errno);
    return ScopedFd();
  };
  ScopedFd fd(::socket(SocketDomain(a.family), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail("socket");
  // Both the first socket and the one reopened on its port need it: the kernel lets a port
  // with connections in TIME_WAIT be bound again only when the socket that made them
  // allowed it too.
  if (reopenable) {
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_storage ss;
  const unsigned len = ToSockaddr(a, static_cast<uint16_t>(requested_port), &ss);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind");
  socklen_t sl = sizeof ss;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &sl) != 0) {
    return fail("getsockname");
  }
  *port = ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);  // same place in both families
  return fd;
}

// BoundTcpSocket, listening with `backlog`.
inline ScopedFd ListeningTcpSocket(const std::string& address, int backlog, int* port,
                                   std::string* error) {
  ScopedFd fd = BoundTcpSocket(address, port, error);
  if (fd.valid() && ::listen(fd.get(), backlog) != 0) {
    *error = "listen " + address + ": " + std::strerror(errno);
    return ScopedFd();
  }
  return fd;
}

// A listening TCP port on `address`, served by the test's loop: accepts every connection
// and keeps what each peer sent until it closed its end.
class TestListener {
 public:
  explicit TestListener(MessageLoop& loop, const std::string& address = "127.0.0.1") : loop_(loop) {
    fd_ = ListeningTcpSocket(address, 64, &port_, &error_);
    if (!fd_.valid()) {
      ADD_FAILURE() << error_;
      return;
    }
    watch_ = loop_.WatchFd(fd_.get(), MessageLoop::kReadable, [this](uint32_t) { Accept(); });
  }
  TestListener(MessageLoop& loop, IpFamily family) : TestListener(loop, LoopbackAddress(family)) {}
  ~TestListener() {
    if (watch_ != 0) loop_.Unwatch(watch_);
    for (Peer& p : peers_) {
      if (p.watch != 0) loop_.Unwatch(p.watch);
    }
  }
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;

  // Why it does not listen; empty while it does.
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  int accepted() const { return static_cast<int>(peers_.size()); }
  // What the `peer`-th connection sent, once its peer has closed it.
  std::optional<std::string> Received(size_t peer = 0) const {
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
    while ((fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
      peers_.push_back({ScopedFd(fd), "", false, 0});
      const size_t i = peers_.size() - 1;
      peers_[i].watch = loop_.WatchFd(fd, MessageLoop::kReadable, [this, i](uint32_t) { Read(i); });
    }
  }

  void Read(size_t i) {
    Peer& p = peers_[i];
    char buf[256];
    ssize_t n;
    while ((n = ::read(p.fd.get(), buf, sizeof buf)) > 0) {
      p.data.append(buf, static_cast<size_t>(n));
    }
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
      p.closed = true;
      loop_.Unwatch(p.watch);
      p.watch = 0;
      p.fd.Reset();
    }
  }

  MessageLoop& loop_;
  ScopedFd fd_;
  int port_ = 0;
  std::string error_;
  MessageLoop::WatchId watch_ = 0;
  std::vector<Peer> peers_;
};

// A TCP port on 127.0.0.1 that takes connections and never says a word: the kernel
// completes each one, and it waits unaccepted until Accepted() takes it (and keeps it open).
// No loop serves it.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ListeningTcpSocket("127.0.0.1", 16, &port_, &error_);
    if (!fd_.valid()) ADD_FAILURE() << error_;
  }

  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // Takes the connections that have arrived so far and returns how many it has taken.
  int Accepted() {
    for (int fd; (fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      accepted_.emplace_back(fd);
    }
    return static_cast<int>(accepted_.size());
  }

 private:
  ScopedFd fd_;
  int port_ = 0;
  std::string error_;
  std::vector<ScopedFd> accepted_;
};

// A port on 127.0.0.1 that never answers: a listener whose queue of one is taken by a
// connection of its own that it never accepts, so the kernel drops every further connection
// request and attempts get no answer at all (unlike SilentListener, which completes them).
class SilentPort {
 public:
  SilentPort() {
    fd_ = ListeningTcpSocket("127.0.0.1", 0, &port_, &error_);
    if (!fd_.valid()) {
      ADD_FAILURE() << error_;
      return;
    }
    filler_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    IpAddress loopback;
    IpAddress::Parse("127.0.0.1", &loopback);
    sockaddr_storage ss;
    const unsigned len = ToSockaddr(loopback, static_cast<uint16_t>(port_), &ss);
    if (::connect(filler_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      error_ = std::string("connect 127.0.0.1: ") + std::strerror(errno);
      ADD_FAILURE() << error_;
    }
  }

  const std::string& error() const { return error_; }
  int port() const { return port_; }

 private:
  ScopedFd fd_;
  ScopedFd filler_;
  int port_ = 0;
  std::string error_;
};

// A loopback port on which nothing listens, for as long as the object lives: its socket is
// bound and never listens, so connection attempts are refused, and no other socket can take
// the number meanwhile.
class ClosedPort {
 public:
  explicit ClosedPort(IpFamily family = IpFamily::kV4) {
    fd_ = BoundTcpSocket(LoopbackAddress(family), &port_, &error_);
    if (!fd_.valid()) ADD_FAILURE() << error_;
  }

  const std::string& error() const { return error_; }
  int port() const { return port_; }

 private:
  ScopedFd fd_;
  int port_ = 0;
  std::string error_;
};

// A DNS server on 127.0.0.1, served by the test's own loop. Answering, it gives the A and
// AAAA records of its table and NXDOMAIN for every other name; silent, it reads the queries
// and never answers.
class TestDnsServer {
 public:
  enum class Mode { kAnswer, kSilent };

  TestDnsServer(MessageLoop& loop, Mode mode,
                std::map<std::string, std::vector<std::string>> records = {})
      : loop_(loop), mode_(mode), records_(std::move(records)) {
    fd_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    watch_ = loop_.WatchFd(fd_.get(), MessageLoop::kReadable, [this](uint32_t) { Serve(); });
  }
  ~TestDnsServer() { loop_.Unwatch(watch_); }

  // For ResolverOptions::servers.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_; }

 private:
  void Serve() {
    uint8_t q[512];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n;
    while ((n = ::recvfrom(fd_.get(), q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from),
                           &from_len)) > 0) {
      ++queries_;
      if (mode_ == Mode::kAnswer) {
        std::vector<uint8_t> reply = Answer(q, static_cast<size_t>(n));
        if (!reply.empty()) {
          ::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   from_len);
        }
      }
      from_len = sizeof from;
    }
  }

  // RFC 1035 4.1: header, one question, answers pointing back at the question's name.
  std::vector<uint8_t> Answer(const uint8_t* q, size_t n) const {
    if (n < 12) return {};
    size_t p = 12;
    std::string name;
    while (p < n && q[p] != 0) {
      size_t len = q[p];
      if (p + 1 + len > n) return {};
      if (!name.empty()) name += '.';
      for (size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(q[p + 1 + i]));
      p += 1 + len;
    }
    if (p + 5 > n) return {};
    const uint16_t qtype = static_cast<uint16_t>(q[p + 1] << 8 | q[p + 2]);
    const size_t question_end = p + 5;

    std::vector<std::vector<uint8_t>> rdata;
    auto it = records_.find(name);
    if (it != records_.end()) {
      for (const std::string& text : it->second) {
        IpAddress a;
        if (!IpAddress::Parse(text, &a)) continue;
        if (qtype == 1 && a.family == IpFamily::kV4)
          rdata.emplace_back(a.bytes.begin(), a.bytes.begin() + 4);
        if (qtype == 28 && a.family == IpFamily::kV6)
          rdata.emplace_back(a.bytes.begin(), a.bytes.end());
      }
    }
    const bool nxdomain = it == records_.end();
    std::vector<uint8_t> r(q, q + question_end);
    r[2] = 0x81;                                          // QR, RD
    r[3] = nxdomain ? 0x83 : 0x80;                        // RA, RCODE 3 (NXDOMAIN) or 0
    r[4] = 0, r[5] = 1;                                   // QDCOUNT
    r[6] = 0, r[7] = static_cast<uint8_t>(rdata.size());  // ANCOUNT
    r[8] = r[9] = r[10] = r[11] = 0;                      // NSCOUNT, ARCOUNT
    for (const auto& d : rdata) {
      const uint8_t rr[] = {0xc0, 0x0c,
                            0,    static_cast<uint8_t>(qtype),
                            0,    1,  // name, type, IN
                            0,    0,
                            0,    60,  // TTL
                            0,    static_cast<uint8_t>(d.size())};
      r.insert(r.end(), rr, rr + sizeof rr);
      r.insert(r.end(), d.begin(), d.end());
    }
    return r;
  }

  MessageLoop& loop_;
  const Mode mode_;
  const std::map<std::string, std::vector<std::string>> records_;
  ScopedFd fd_;
  uint16_t port_ = 0;
  MessageLoop::WatchId watch_ = 0;
  int queries_ = 0;
};

inline bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Why network namespaces cannot be used here, or empty when they can.
inline std::string NetnsUnavailableReason() {
  if (::geteuid() != 0) return "needs root to create network namespaces";
  if (!Shell("command -v ip")) return "needs the ip command (iproute2)";
  return {};
}

// A network namespace of the test's own, with loopback up; removed (with everything in it)
// on destruction. Code runs inside it on a thread of its own, so the test process's other
// threads stay where they are.
class TestNetns {
 public:
  TestNetns() {
    static std::atomic<int> counter{0};
    name_ = "wctest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    ok_ = Shell("ip netns add " + name_) && Exec("ip link set lo up");
  }
  ~TestNetns() { Shell("ip netns del " + name_); }
  TestNetns(const TestNetns&) = delete;
  TestNetns& operator=(const TestNetns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // Runs a shell command inside the namespace.
  bool Exec(const std::string& command) const {
    return Shell("ip netns exec " + name_ + " " + command);
  }

  // Runs `body` on a new thread inside the namespace and waits for it. Returns false when
  // the thread could not enter it (body not run).
  bool Run(const std::function<void()>& body) const {
    bool entered = false;
    std::thread t([&] {
      ScopedFd ns(::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
      if (!ns.valid() || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
      entered = true;
      body();
    });
    t.join();
    return entered;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// The Internet checksum (RFC 1071) of `n` bytes, written out on its own here so that the
// tests check the component's against an independent one.
inline uint16_t InternetChecksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2 == 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Starts *thread inside `ns` with a raw ICMP socket and runs serve(fd) on it there, for an
// echo host in user space. Returns whether it serves; fails the running test when not.
inline bool ServeRawIcmp(const TestNetns& ns, std::thread* thread,
                         std::function<void(int fd)> serve) {
  std::atomic<int> state{0};  // 1: serving, -1: could not
  *thread = std::thread([&ns, &state, serve = std::move(serve)] {
    ScopedFd netns(::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC));
    if (!netns.valid() || ::setns(netns.get(), CLONE_NEWNET) != 0) {
      state = -1;
      return;
    }
    ScopedFd fd(::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP));
    const bool made = fd.valid();
    state = made ? 1 : -1;
    if (made) serve(fd.get());
  });
  while (state == 0) std::this_thread::yield();
  if (state != 1) ADD_FAILURE() << "the echo host could not be set up in " << ns.name();
  return state == 1;
}

// A host that answers ICMP echo from user space, on a thread of its own inside a network
// namespace whose kernel answers none itself (net.ipv4.icmp_echo_ignore_all=1 there): each
// request is answered `delay_ms` after it arrived, as a distant host would be. A request
// whose checksum is wrong is dropped, as a host's stack drops it, and counted.
class DelayedEchoHost {
 public:
  DelayedEchoHost(const TestNetns& ns, int delay_ms) : delay_ms_(delay_ms) {
    ok_ = ServeRawIcmp(ns, &thread_, [this](int fd) { Serve(fd); });
  }
  ~DelayedEchoHost() {
    stop_ = true;
    thread_.join();
  }
  DelayedEchoHost(const DelayedEchoHost&) = delete;
  DelayedEchoHost& operator=(const DelayedEchoHost&) = delete;

  bool ok() const { return ok_; }
  int answered() const { return answered_; }
  int bad_checksums() const { return bad_checksums_; }

 private:
  void Serve(int fd) {
    uint8_t buf[2048];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 20) continue;
      const size_t ihl = size_t{buf[0] & 0x0fu} * 4;
      if (static_cast<size_t>(n) < ihl + 8 || buf[ihl] != 8 || buf[ihl + 1] != 0) continue;
      std::vector<uint8_t> icmp(buf + ihl, buf + n);
      if (InternetChecksum(icmp.data(), icmp.size()) != 0) {
        ++bad_checksums_;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
      icmp[0] = 0;  // echo reply; identifier, sequence and data stay
      icmp[2] = icmp[3] = 0;
      const uint16_t sum = InternetChecksum(icmp.data(), icmp.size());
      icmp[2] = static_cast<uint8_t>(sum >> 8);
      icmp[3] = static_cast<uint8_t>(sum);
      if (::sendto(fd, icmp.data(), icmp.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len) ==
          static_cast<ssize_t>(icmp.size())) {
        ++answered_;
      }
    }
  }

  const int delay_ms_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> bad_checksums_{0};
  bool ok_ = false;
};

// A host behind a poor link, in user space like DelayedEchoHost: each echo request is lost
// with probability `loss` (a seeded draw, so a run is repeatable) or answered `delay_ms`
// after it arrived. Unlike DelayedEchoHost, requests that arrive close together are
// answered each at its own time, as a link's delay would, not one after the other.
class LossyEchoHost {
 public:
  LossyEchoHost(const TestNetns& ns, double loss, int delay_ms, uint32_t seed = 32)
      : loss_(loss), delay_ms_(delay_ms), seed_(seed) {
    ok_ = ServeRawIcmp(ns, &thread_, [this](int fd) { Serve(fd); });
  }
  ~LossyEchoHost() {
    stop_ = true;
    thread_.join();
  }
  LossyEchoHost(const LossyEchoHost&) = delete;
  LossyEchoHost& operator=(const LossyEchoHost&) = delete;

  bool ok() const { return ok_; }
  int received() const { return received_; }
  int answered() const { return answered_; }
  // The link as it is from the next request on.
  void Set(double loss, int delay_ms) {
    loss_ = loss;
    delay_ms_ = delay_ms;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Reply {
    Clock::time_point due;
    sockaddr_in to;
    std::vector<uint8_t> icmp;
  };

  void Serve(int fd) {
    std::mt19937 draw(seed_);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Reply> pending;  // in order of arrival, so also of their due times
    uint8_t buf[2048];
    while (!stop_) {
      int wait_ms = 50;
      if (!pending.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            pending.front().due - Clock::now());
        wait_ms = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(50, left.count())));
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) > 0) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        const size_t ihl = n >= 20 ? size_t{buf[0] & 0x0fu} * 4 : 0;
        if (n >= 20 && static_cast<size_t>(n) >= ihl + 8 && buf[ihl] == 8 && buf[ihl + 1] == 0) {
          ++received_;
          if (unit(draw) >= loss_) {
            Reply r{Clock::now() + std::chrono::milliseconds(delay_ms_), from,
                    std::vector<uint8_t>(buf + ihl, buf + n)};
            pending.push_back(std::move(r));
          }
        }
      }
      while (!pending.empty() && pending.front().due <= Clock::now()) {
        Reply& r = pending.front();
        r.icmp[0] = 0;  // echo reply; identifier, sequence and data stay
        r.icmp[2] = r.icmp[3] = 0;
        const uint16_t sum = InternetChecksum(r.icmp.data(), r.icmp.size());
        r.icmp[2] = static_cast<uint8_t>(sum >> 8);
        r.icmp[3] = static_cast<uint8_t>(sum);
        if (::sendto(fd, r.icmp.data(), r.icmp.size(), 0, reinterpret_cast<sockaddr*>(&r.to),
                     sizeof r.to) == static_cast<ssize_t>(r.icmp.size())) {
          ++answered_;
        }
        pending.erase(pending.begin());
      }
    }
  }

  std::atomic<double> loss_;
  std::atomic<int> delay_ms_;
  const uint32_t seed_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::atomic<int> answered_{0};
  bool ok_ = false;
};

// Two namespaces of the test's own joined by a veth pair: `here` (10.77.0.1) and `there`
// (10.77.0.2), whose kernel answers no echo request, so that a DelayedEchoHost can.
class LinkedNetns {
 public:
  static constexpr const char* kHereAddress = "10.77.0.1";
  static constexpr const char* kThereAddress = "10.77.0.2";

  LinkedNetns() {
    ok_ = here_.ok() && there_.ok() &&
          here_.Exec("ip link add wcva type veth peer name wcvb netns " + there_.name()) &&
          here_.Exec("ip addr add 10.77.0.1/24 dev wcva") && here_.Exec("ip link set wcva up") &&
          there_.Exec("ip addr add 10.77.0.2/24 dev wcvb") && there_.Exec("ip link set wcvb up") &&
          there_.Exec("sysctl -w net.ipv4.icmp_echo_ignore_all=1");
  }

  bool ok() const { return ok_; }
  const TestNetns& here() const { return here_; }
  const TestNetns& there() const { return there_; }

 private:
  TestNetns here_;
  TestNetns there_;
  bool ok_ = false;
};

}  // namespace platform::nettest

#endif  // TESTS_SUPPORT_NET_TEST_UTIL_H_
