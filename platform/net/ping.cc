#include "platform/net/ping.h"

#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "platform/base/variant.h"

namespace platform {

void PingComponent::FireOnPing(const std::string& text, int32_t status, int32_t time,
                               int32_t extra) {
  // A copy, so that a handler that replaces the handlers does not destroy itself.
  OnPingHandler fn = on_ping_;
  if (fn) fn(index_, text, status, time, extra);
}

void PingComponent::FireOnPingError(const std::string& message, int32_t extra) {
  OnPingErrorHandler fn = on_ping_error_;
  if (fn) fn(index_, message, extra);
}

namespace {

constexpr int32_t kStatusReply = 0;
constexpr int32_t kStatusNoReply = -1;
// IcmpSendEcho's IP_REQ_TIMED_OUT, handed along with a time-out message.
constexpr int32_t kReqTimedOut = 11010;
constexpr int32_t kNotPermitted = 10013;
constexpr int32_t kNameServerSilent = 11002;  // as the resolver reports its own time-out
// ICMP_FILTER of <linux/icmp.h>, which cannot be included beside the C library's headers.
constexpr int kIcmpFilter = 1;

// Everything in which ICMP over IPv4 and ICMPv6 differ for us.
struct IcmpFamily {
  int domain;
  int protocol;
  uint8_t echo_request;
  uint8_t echo_reply;
  // Raw IPv4 sockets deliver the IP header with each datagram; IPv6 ones never do.
  bool raw_has_ip_header;
  // On raw ICMPv6 sockets the kernel always fills in the checksum (RFC 3542, 3.1); on raw
  // ICMP ones the sender must. Ping sockets fill it in for both.
  bool raw_sender_checksums;
  // Socket option that lets only some ICMP types through to a raw socket: a bit mask over
  // the types in which a set bit blocks, 32 types for IPv4, all 256 for IPv6.
  int filter_level;
  int filter_name;
  unsigned filter_bytes;
};
// clang-format off
constexpr IcmpFamily kIcmpV4 = {AF_INET,  IPPROTO_ICMP,   8,   0,   true,  true,
                                SOL_RAW,        kIcmpFilter,  4};
constexpr IcmpFamily kIcmpV6 = {AF_INET6, IPPROTO_ICMPV6, 128, 129, false, false,
                                IPPROTO_ICMPV6, ICMP6_FILTER, 32};
// clang-format on

const IcmpFamily& FamilyOf(const IpAddress& a) {
  return a.family == IpFamily::kV4 ? kIcmpV4 : kIcmpV6;
}

constexpr size_t kIcmpHeaderBytes = 8;

struct IcmpSocket {
  ScopedFd fd;
  bool raw = false;
};

// Has the kernel stamp each datagram with the wall-clock time it arrived (SO_TIMESTAMPING,
// software receive stamps; Documentation/networking/timestamping.rst): the reply's true
// arrival, however late the loop gets round to reading it. Unlike SO_TIMESTAMPNS it gives no
// stamp rather than the time of reading when the kernel took none, which it does for a
// moment after the first socket on the machine asks (the switch is flipped from a work
// queue). A reply without a stamp is timed by the loop's note of the moment the socket
// became readable, which the loop takes also while its owner sleeps.
void EnableArrivalStamps(int fd) {
  const int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
}

// The software receive stamp of a datagram read with `msg`, if the kernel gave one.
bool ArrivalStamp(msghdr& msg, timespec* out) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPING) continue;
    scm_timestamping stamps;
    std::memcpy(&stamps, CMSG_DATA(c), sizeof stamps);
    if (stamps.ts[0].tv_sec == 0 && stamps.ts[0].tv_nsec == 0) return false;
    *out = {stamps.ts[0].tv_sec, stamps.ts[0].tv_nsec};
    return true;
  }
  return false;
}

int64_t NanosBetween(const timespec& from, const timespec& to) {
  return (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * 1'000'000'000 +
         (static_cast<int64_t>(to.tv_nsec) - from.tv_nsec);
}

// Opens the socket for one job. Fails with a message that tells the operator what to
// grant when neither kind of ICMP socket is allowed.
bool OpenIcmpSocket(const IcmpFamily& fam, IcmpSocketKind kind, IcmpSocket* out, NetError* error) {
  auto denied = [](int err) { return err == EACCES || err == EPERM; };
  bool ping_denied = false;
  if (kind != IcmpSocketKind::kRawSocket) {
    int fd = ::socket(fam.domain, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, fam.protocol);
    if (fd >= 0) {
      EnableArrivalStamps(fd);
      *out = {ScopedFd(fd), false};
      return true;
    }
    int err = errno;
    ping_denied = denied(err) || err == EPROTONOSUPPORT;
    if (kind == IcmpSocketKind::kPingSocket || !ping_denied) {
      *error = denied(err) ? NetError{kNotPermitted,
                                      "ICMP not permitted: no ping socket access "
                                      "(net.ipv4.ping_group_range)"}
                           : ErrnoError(err);
      return false;
    }
  }
  int fd = ::socket(fam.domain, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, fam.protocol);
  if (fd < 0) {
    int err = errno;
    if (!denied(err)) {
      *error = ErrnoError(err);
    } else if (ping_denied) {
      *error = {kNotPermitted,
                "ICMP not permitted: neither ping sockets (net.ipv4.ping_group_range) nor "
                "raw sockets (CAP_NET_RAW) are allowed"};
    } else {
      *error = {kNotPermitted, "ICMP not permitted: no raw socket privilege (CAP_NET_RAW)"};
    }
    return false;
  }
  EnableArrivalStamps(fd);
  // Without the filter every ICMP message of the machine (our own requests on loopback
  // included) would wake us; matching below would still drop them.
  uint32_t blocked[8];
  for (uint32_t& w : blocked) w = ~0u;
  blocked[fam.echo_reply >> 5] &= ~(1u << (fam.echo_reply & 31));
  ::setsockopt(fd, fam.filter_level, fam.filter_name, blocked, fam.filter_bytes);
  *out = {ScopedFd(fd), true};
  return true;
}

struct EchoReply {
  uint16_t id;
  uint16_t seq;
  size_t data_bytes;
};

bool ParseEchoReply(const uint8_t* p, size_t n, const IcmpFamily& fam, bool raw, EchoReply* out) {
  if (raw && fam.raw_has_ip_header) {
    if (n < 20) return false;
    size_t ihl = size_t{p[0] & 0x0fu} * 4;
    if (ihl < 20 || n < ihl) return false;
    p += ihl;
    n -= ihl;
  }
  if (n < kIcmpHeaderBytes || p[0] != fam.echo_reply || p[1] != 0) return false;
  *out = {static_cast<uint16_t>(p[4] << 8 | p[5]), static_cast<uint16_t>(p[6] << 8 | p[7]),
          n - kIcmpHeaderBytes};
  return true;
}

uint16_t RandomU16() {
  std::random_device rd;
  return static_cast<uint16_t>(rd());
}

// One job's resources; destroying it releases them all, so ending a job is one reset.
struct Job {
  Job(MessageLoop& loop, uint64_t id) : loop(loop), id(id) {}
  ~Job() {
    if (watch != 0) loop.Unwatch(watch);
    if (slot_timer != 0) loop.StopTimer(slot_timer);
    if (lookup_timer != 0) loop.StopTimer(lookup_timer);
  }

  MessageLoop& loop;
  const uint64_t id;
  int16_t count = 1;
  int32_t timeout_ms = 1000;
  int16_t packet_size = 32;

  std::unique_ptr<Resolver::Request> lookup;
  MessageLoop::TimerId lookup_timer = 0;  // ends a look-up that takes too long
  IpAddress target;
  std::string target_text;
  const IcmpFamily* fam = nullptr;
  IcmpSocket socket;
  MessageLoop::WatchId watch = 0;
  // Ends the current request's time slot: its time-out, and the earliest moment for the
  // next request.
  MessageLoop::TimerId slot_timer = 0;

  int sent = 0;
  bool answered_any = false;
  bool awaiting = false;  // the current request has neither been answered nor timed out
  uint16_t seq = 0;
  // When the current request was handed to the kernel: on the loop's clock, and on the wall
  // clock the kernel stamps arrivals with.
  int64_t sent_ms = 0;
  timespec sent_wall{};
};

class IcmpPingComponent final : public PingComponent {
 public:
  IcmpPingComponent(MessageLoop& loop, PingOptions options)
      : loop_(loop),
        resolver_(loop, std::move(options.resolver)),
        socket_kind_(options.socket_kind),
        lookup_limit_ms_(options.lookup_limit_ms),
        ident_(NextIdent()),
        next_seq_(RandomU16()),
        rx_(65536) {}

  void Ping(const std::string& host) override {
    if (job_) RaiseError(kErrInvalidProcedureCall, "Ping: a job is already running");
    job_ = std::make_unique<Job>(loop_, next_job_id_++);
    job_->count = count_;
    job_->timeout_ms = timeout_ms_;
    job_->packet_size = packet_size_;
    job_->lookup = resolver_.Resolve(host, [this](ResolveResult r) { OnResolved(std::move(r)); });
    job_->lookup_timer = loop_.StartTimer(lookup_limit_ms_, false, [this] {
      job_->lookup_timer = 0;
      Fail({kNameServerSilent, "Name server not responding"});
    });
  }

  void SetPacketSize(int16_t bytes) override {
    if (bytes < 0) RaiseError(kErrInvalidPropertyValue, "Invalid property value");
    packet_size_ = bytes;
  }
  void SetTimeout(int32_t ms) override {
    if (ms < 1) RaiseError(kErrInvalidPropertyValue, "Invalid property value");
    timeout_ms_ = ms;
  }
  void SetCount(int16_t count) override {
    if (count < 1) RaiseError(kErrInvalidPropertyValue, "Invalid property value");
    count_ = count;
  }
  int32_t Busy() const override { return job_ ? 1 : 0; }
  void Stop() override { job_.reset(); }

 private:
  // Identifiers of raw-socket requests: random per process, distinct per component, so
  // that two components of one process never accept each other's replies.
  static uint16_t NextIdent() {
    static std::atomic<uint16_t> next{RandomU16()};
    return next.fetch_add(1);
  }

  bool Running(uint64_t job_id) const { return job_ && job_->id == job_id; }

  // Ends the job, then reports why; no further event follows.
  void Fail(const NetError& error) {
    job_.reset();
    FireOnPingError(error.description, error.number);
  }

  void OnResolved(ResolveResult r) {
    Job& job = *job_;
    job.lookup.reset();
    loop_.StopTimer(job.lookup_timer);
    job.lookup_timer = 0;
    if (!r.ok()) return Fail(r.error);
    job.target = r.addresses.front();
    job.target_text = job.target.ToText();
    job.fam = &FamilyOf(job.target);
    NetError error;
    if (!OpenIcmpSocket(*job.fam, socket_kind_, &job.socket, &error)) return Fail(error);
    job.watch =
        loop_.WatchFd(job.socket.fd.get(), MessageLoop::kReadable | MessageLoop::kNoteReadyTime,
                      [this](uint32_t) { OnReadable(); });
    SendRequest();
  }

  void SendRequest() {
    Job& job = *job_;
    job.seq = next_seq_++;
    job.sent++;
    job.awaiting = true;
    job.slot_timer = loop_.StartTimer(job.timeout_ms, false, [this] {
      job_->slot_timer = 0;
      OnSlotEnd();
    });

    std::vector<uint8_t> packet(kIcmpHeaderBytes + static_cast<size_t>(job.packet_size));
    packet[0] = job.fam->echo_request;
    packet[4] = static_cast<uint8_t>(ident_ >> 8);
    packet[5] = static_cast<uint8_t>(ident_);
    packet[6] = static_cast<uint8_t>(job.seq >> 8);
    packet[7] = static_cast<uint8_t>(job.seq);
    for (size_t i = kIcmpHeaderBytes; i < packet.size(); ++i) {
      packet[i] = static_cast<uint8_t>('a' + (i - kIcmpHeaderBytes) % 23);
    }
    if (job.socket.raw && job.fam->raw_sender_checksums) {
      uint16_t sum = InternetChecksum(packet.data(), packet.size());
      packet[2] = static_cast<uint8_t>(sum >> 8);
      packet[3] = static_cast<uint8_t>(sum);
    }
    sockaddr_storage to;
    unsigned to_len = ToSockaddr(job.target, 0, &to);
    job.sent_ms = loop_.clock().NowMs();
    clock_gettime(CLOCK_REALTIME, &job.sent_wall);
    if (::sendto(job.socket.fd.get(), packet.data(), packet.size(), 0,
                 reinterpret_cast<sockaddr*>(&to), to_len) < 0) {
      // A request that could not be sent is one without reply; the next one still waits
      // for the end of this slot, so a failing route is not hammered.
      job.awaiting = false;
      NetError error = ErrnoError(errno);
      FireOnPingError("Request failed: " + error.description, error.number);
    }
  }

  void OnSlotEnd() {
    uint64_t id = job_->id;
    if (job_->awaiting) {
      job_->awaiting = false;
      FireOnPingError("Request timed out.", kReqTimedOut);
      if (!Running(id)) return;
    }
    if (job_->sent < job_->count) return SendRequest();
    Finish();
  }

  void Finish() {
    bool answered = job_->answered_any;
    std::string text = job_->target_text;
    job_.reset();
    if (!answered) FireOnPing(text, kStatusNoReply, 0, 0);
  }

  // The round trip of the current request, ended by a reply that arrived at `arrived` (the
  // kernel's stamp; nullptr without one). The request's send time and the stamp are both
  // wall-clock readings; should the clock have been set between the two, the difference is
  // off and the loop's monotonic figure, to the moment the reply was seen, is taken.
  int32_t RoundTripMs(const Job& job, const timespec* arrived) const {
    const int64_t now_ms = loop_.clock().NowMs();
    const int64_t seen_ms = loop_.ReadySinceMs(job.watch);
    const int64_t loop_ms = (seen_ms >= 0 ? seen_ms : now_ms) - job.sent_ms;
    if (arrived == nullptr) return static_cast<int32_t>(loop_ms);
    const int64_t stamped_ms = NanosBetween(job.sent_wall, *arrived) / 1'000'000;
    if (stamped_ms < 0 || stamped_ms > now_ms - job.sent_ms + 1) {
      return static_cast<int32_t>(loop_ms);
    }
    return static_cast<int32_t>(stamped_ms);
  }

  void OnReadable() {
    uint64_t id = job_->id;
    for (;;) {
      sockaddr_storage from{};
      iovec iov{rx_.data(), rx_.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(scm_timestamping))];
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(job_->socket.fd.get(), &msg, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // drained (EAGAIN); a pending socket error has no request to blame
      }
      timespec arrived{};
      const bool stamped = ArrivalStamp(msg, &arrived);
      Job& job = *job_;
      EchoReply reply;
      if (!ParseEchoReply(rx_.data(), static_cast<size_t>(n), *job.fam, job.socket.raw, &reply)) {
        continue;
      }
      // Ping sockets get their identifier from the kernel, which also delivers them only
      // their own replies; raw sockets see every reply on the machine.
      if (job.socket.raw && reply.id != ident_) continue;
      if (!job.awaiting || reply.seq != job.seq) continue;  // late or repeated
      if (FromSockaddr(from) != job.target) continue;
      job.awaiting = false;
      job.answered_any = true;
      const int32_t rtt = RoundTripMs(job, stamped ? &arrived : nullptr);
      int32_t bytes = static_cast<int32_t>(reply.data_bytes);
      std::string text = job.target_text;
      if (job.sent >= job.count) job_.reset();  // the last request: the job is over
      FireOnPing(text, kStatusReply, rtt, bytes);
      if (!Running(id)) return;
    }
  }

  MessageLoop& loop_;
  Resolver resolver_;
  const IcmpSocketKind socket_kind_;
  const int32_t lookup_limit_ms_;
  const uint16_t ident_;
  uint16_t next_seq_;
  std::vector<uint8_t> rx_;

  int16_t count_ = 1;
  int32_t timeout_ms_ = 1000;
  int16_t packet_size_ = 32;

  std::unique_ptr<Job> job_;
  uint64_t next_job_id_ = 1;
};

}  // namespace

std::unique_ptr<PingComponent> MakePingComponent(MessageLoop& loop, PingOptions options) {
  return std::make_unique<IcmpPingComponent>(loop, std::move(options));
}

}  // namespace platform
