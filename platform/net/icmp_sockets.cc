#include "platform/net/icmp_sockets.h"

#include <linux/errqueue.h>
#include <linux/filter.h>
#include <linux/net_tstamp.h>
#include <linux/sock_diag.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <random>
#include <unordered_map>
#include <vector>

namespace platform {
namespace {

constexpr int32_t kNotPermitted = 10013;
// ICMP_FILTER of <linux/icmp.h>, which cannot be included beside the C library's headers.
constexpr int kIcmpFilter = 1;
constexpr size_t kIcmpHeaderBytes = 8;
// Replies read by one recvmmsg(): a burst of replies costs one call per this many.
constexpr unsigned kBatch = 32;
// What is kept of each datagram: the IP header of a raw IPv4 socket and the ICMP header are
// all that is parsed; the real length comes back with MSG_TRUNC.
constexpr size_t kDatagramBytes = 256;
// How often requests waiting for room in a full send buffer are tried again. A refusal with
// ENOBUFS is not followed by any readiness poll() reports, and the retry is also a backstop
// for the writability watch that follows EAGAIN.
constexpr int64_t kRetryMs = 5;
// The receive buffer asked for: room for a few thousand replies, so that a sweep with
// hundreds of hosts out at once loses none while the loop is busy elsewhere (writing
// results, or pausing between two probes). Beyond net.core.rmem_max only with
// CAP_NET_ADMIN; otherwise the kernel keeps what the limit allows.
constexpr int kReceiveBufferBytes = 4 << 20;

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

// Has the kernel stamp each datagram with the wall-clock time it arrived (SO_TIMESTAMPING,
// software receive stamps; Documentation/networking/timestamping.rst): the reply's true
// arrival, however late the loop gets round to reading it. Unlike SO_TIMESTAMPNS it gives no
// stamp rather than the time of reading when the kernel took none, which it does for a
// moment after the first socket on the machine asks (the switch is flipped from a work
// queue); a socket kept open for the whole phase meets that moment once.
void EnableArrivalStamps(int fd) {
  const int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
}

// Sizes the receive buffer.
void SizeReceiveBuffer(int fd) {
  const int bytes = kReceiveBufferBytes;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
}

// The kernel's count of datagrams it dropped on the socket because its receive buffer was
// full (SO_MEMINFO, sock_diag's SK_MEMINFO_DROPS); datagrams the filters turn away are not
// counted. 0 when the kernel does not say.
uint32_t KernelDrops(int fd) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 ||
      len < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t)) {
    return 0;
  }
  return info[SK_MEMINFO_DROPS];
}

// Lets only the echo replies that carry `ident` through to a raw socket. Such a socket is
// handed a copy of every ICMP message the machine receives; without this, another pinger
// on the host (a flood ping, a second monitor) fills its receive buffer with replies that
// are not ours, and ours are dropped while the loop pauses between two probes. The filter
// runs where the kernel queues the datagram: a raw IPv4 socket sees the IP header first
// (its length in the low nibble of the first byte), a raw IPv6 socket the ICMPv6 header.
// Loads of halfwords are in network byte order, as the identifier is sent.
bool FilterToIdentifier(int fd, const IcmpFamily& fam, uint16_t ident) {
  sock_filter code[] = {
      fam.raw_has_ip_header ? sock_filter BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0)
                            : sock_filter BPF_STMT(BPF_LDX | BPF_IMM, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, fam.echo_reply, 0, 3),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ident, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

// The software receive stamp of a datagram read with `msg`, if the kernel gave one.
bool ArrivalStamp(const msghdr& msg, timespec* out) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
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

bool Denied(int err) { return err == EACCES || err == EPERM; }

// The socket's send buffer is full: a ping socket says EAGAIN, a raw one ENOBUFS.
bool BufferFull(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS; }

// Opens a socket of the given kind. Fails with a message that tells the operator what to
// grant when neither kind of ICMP socket is allowed. *raw says which kind was opened.
ScopedFd OpenIcmpSocket(const IcmpFamily& fam, IcmpSocketKind kind, uint16_t ident, bool* raw,
                        NetError* error) {
  bool ping_denied = false;
  if (kind != IcmpSocketKind::kRawSocket) {
    ScopedFd fd(::socket(fam.domain, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, fam.protocol));
    if (fd.valid()) {
      EnableArrivalStamps(fd.get());
      SizeReceiveBuffer(fd.get());
      *raw = false;
      return fd;
    }
    const int err = errno;
    ping_denied = Denied(err) || err == EPROTONOSUPPORT;
    if (kind == IcmpSocketKind::kPingSocket || !ping_denied) {
      *error = Denied(err) ? NetError{kNotPermitted,
                                      "ICMP not permitted: no ping socket access "
                                      "(net.ipv4.ping_group_range)"}
                           : ErrnoError(err);
      return ScopedFd();
    }
  }
  ScopedFd fd(::socket(fam.domain, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, fam.protocol));
  if (!fd.valid()) {
    const int err = errno;
    if (!Denied(err)) {
      *error = ErrnoError(err);
    } else if (ping_denied) {
      *error = {kNotPermitted,
                "ICMP not permitted: neither ping sockets (net.ipv4.ping_group_range) nor "
                "raw sockets (CAP_NET_RAW) are allowed"};
    } else {
      *error = {kNotPermitted, "ICMP not permitted: no raw socket privilege (CAP_NET_RAW)"};
    }
    return fd;
  }
  EnableArrivalStamps(fd.get());
  SizeReceiveBuffer(fd.get());
  // Without the filters every ICMP message of the machine (our own requests on loopback
  // included) would wake us; matching below would still drop them. The type filter is a
  // backstop for a kernel that refuses the program.
  uint32_t blocked[8];
  for (uint32_t& w : blocked) w = ~0u;
  blocked[fam.echo_reply >> 5] &= ~(1u << (fam.echo_reply & 31));
  ::setsockopt(fd.get(), fam.filter_level, fam.filter_name, blocked, fam.filter_bytes);
  FilterToIdentifier(fd.get(), fam, ident);
  *raw = true;
  return fd;
}

struct EchoReply {
  uint16_t id;
  uint16_t seq;
};

// `kept` bytes of the datagram are at p; `length` is its real length.
bool ParseEchoReply(const uint8_t* p, size_t kept, size_t length, const IcmpFamily& fam, bool raw,
                    EchoReply* out, size_t* data_bytes) {
  if (raw && fam.raw_has_ip_header) {
    if (kept < 20) return false;
    const size_t ihl = size_t{p[0] & 0x0fu} * 4;
    if (ihl < 20 || kept < ihl) return false;
    p += ihl;
    kept -= ihl;
    length -= ihl;
  }
  if (kept < kIcmpHeaderBytes || p[0] != fam.echo_reply || p[1] != 0) return false;
  *out = {static_cast<uint16_t>(p[4] << 8 | p[5]), static_cast<uint16_t>(p[6] << 8 | p[7])};
  *data_bytes = length - kIcmpHeaderBytes;
  return true;
}

uint16_t RandomU16() {
  std::random_device rd;
  return static_cast<uint16_t>(rd());
}

// Identifiers of raw-socket requests: random per process, distinct per set of sockets, so
// that two owners in one process never accept each other's replies.
uint16_t NextIdent() {
  static std::atomic<uint16_t> next{RandomU16()};
  return next.fetch_add(1);
}

class IcmpSocketsImpl final : public IcmpSockets,
                              public std::enable_shared_from_this<IcmpSocketsImpl> {
 public:
  IcmpSocketsImpl(MessageLoop& loop, IcmpSocketKind kind, int32_t linger_ms)
      : loop_(loop), kind_(kind), linger_ms_(linger_ms), ident_(NextIdent()) {
    families_[0].fam = &kIcmpV4;
    families_[1].fam = &kIcmpV6;
    for (Family& f : families_) f.next_seq = RandomU16();
  }
  ~IcmpSocketsImpl() override {
    loop_.StopTimer(linger_timer_);
    for (Family& f : families_) CloseSocket(f);
  }

  SendResult Send(const IpAddress& target, int16_t data_bytes, Waiter* waiter, RequestId* id,
                  NetError* error) override {
    const size_t index = target.family == IpFamily::kV4 ? 0 : 1;
    Family& f = families_[index];
    if (!f.fd.valid() && !Open(f, error)) {
      ScheduleLinger();
      return SendResult::kNoSocket;
    }
    const uint16_t seq = NextSeq(f);
    Pending p{waiter, target, data_bytes, false, 0, {}};
    // Requests that wait keep their order: a new one goes behind them.
    p.waiting = !f.queue.empty();
    if (!p.waiting) {
      const int err = Transmit(f, seq, p);
      if (err != 0 && !BufferFull(err)) {
        *error = ErrnoError(err);
        ScheduleLinger();
        return SendResult::kNotSent;
      }
      if (err != 0) {
        WaitForRoom(f, err);
        p.waiting = true;
      }
    }
    if (p.waiting) f.queue.push_back(seq);
    f.pending.emplace(seq, p);
    *id = static_cast<RequestId>((index + 1) << 16 | seq);
    loop_.StopTimer(linger_timer_);
    linger_timer_ = 0;
    return SendResult::kSent;
  }

  void Forget(RequestId id) override {
    if (id == 0 || (id >> 16) > families_.size()) return;
    Family& f = families_[(id >> 16) - 1];
    const auto it = f.pending.find(static_cast<uint16_t>(id & 0xffff));
    if (it == f.pending.end()) return;
    if (it->second.waiting) {
      f.queue.erase(std::find(f.queue.begin(), f.queue.end(), it->first));
      if (f.queue.empty()) StopWaiting(f);
    }
    f.pending.erase(it);
    ScheduleLinger();
  }

  int64_t Opens() const override { return opens_; }
  int64_t DatagramsDropped() const override {
    int64_t n = dropped_;
    for (const Family& f : families_) {
      if (f.fd.valid()) n += KernelDrops(f.fd.get());
    }
    return n;
  }

  int OpenSockets() const override {
    int n = 0;
    for (const Family& f : families_) n += f.fd.valid() ? 1 : 0;
    return n;
  }

 private:
  struct Pending {
    Waiter* waiter;
    IpAddress target;
    int16_t data_bytes;
    // Refused for a full send buffer and not yet sent: no reply can be its.
    bool waiting;
    // When the request was handed to the kernel: on the loop's clock, and on the wall clock
    // the kernel stamps arrivals with.
    int64_t sent_ms;
    timespec sent_wall;
  };
  // One datagram's buffers for recvmmsg().
  struct Slot {
    std::array<uint8_t, kDatagramBytes> data{};
    sockaddr_storage from{};
    iovec iov{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(scm_timestamping))];
  };

  struct Family {
    const IcmpFamily* fam = nullptr;
    ScopedFd fd;
    bool raw = false;
    // The kind kAuto settled on at the first open that succeeded.
    bool decided = false;
    bool decided_raw = false;
    MessageLoop::WatchId watch = 0;
    // Counts opens, so that a read loop notices the socket was closed under it.
    uint64_t generation = 0;
    uint16_t next_seq = 0;
    // Every request registered, out or waiting.
    std::unordered_map<uint16_t, Pending> pending;
    // The sequence numbers of the requests waiting for room, in the order they were made.
    std::deque<uint16_t> queue;
    // While requests wait: the socket watched for room (after EAGAIN), and the retry timer.
    MessageLoop::WatchId write_watch = 0;
    MessageLoop::TimerId retry_timer = 0;
    // Per family: a handler run for one socket's reply may let the other's be read.
    std::array<Slot, kBatch> slots{};
  };

  bool Open(Family& f, NetError* error) {
    IcmpSocketKind kind = kind_;
    if (kind == IcmpSocketKind::kAuto && f.decided) {
      kind = f.decided_raw ? IcmpSocketKind::kRawSocket : IcmpSocketKind::kPingSocket;
    }
    f.fd = OpenIcmpSocket(*f.fam, kind, ident_, &f.raw, error);
    if (!f.fd.valid()) {
      // What was found out once may no longer hold (the group range or the capability
      // changed): the next open tries both kinds again.
      f.decided = false;
      return false;
    }
    f.decided = true;
    f.decided_raw = f.raw;
    ++f.generation;
    ++opens_;
    f.watch = loop_.WatchFd(f.fd.get(), MessageLoop::kReadable | MessageLoop::kNoteReadyTime,
                            [this, &f](uint32_t) { OnReadable(f); });
    return true;
  }

  void CloseSocket(Family& f) {
    StopWaiting(f);
    if (f.watch != 0) loop_.Unwatch(f.watch);
    f.watch = 0;
    if (f.fd.valid()) dropped_ += KernelDrops(f.fd.get());
    f.fd.Reset();
    ++f.generation;
  }

  // Hands request `seq` to the kernel, taking its send time; 0 or the errno.
  int Transmit(Family& f, uint16_t seq, Pending& p) {
    const std::vector<uint8_t>& packet = Packet(*f.fam, f.raw, seq, p.data_bytes);
    sockaddr_storage to;
    const unsigned to_len = ToSockaddr(p.target, 0, &to);
    p.sent_ms = loop_.clock().NowMs();
    clock_gettime(CLOCK_REALTIME, &p.sent_wall);
    if (::sendto(f.fd.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 to_len) < 0) {
      return errno;
    }
    return 0;
  }

  // The socket refused with `err` for a full buffer: tries again when it is writable (a
  // ping socket's EAGAIN ends when the buffer is half empty) and every kRetryMs.
  void WaitForRoom(Family& f, int err) {
    if (err != ENOBUFS && f.write_watch == 0) {
      f.write_watch =
          loop_.WatchFd(f.fd.get(), MessageLoop::kWritable, [this, &f](uint32_t) { Flush(f); });
    }
    if (f.retry_timer == 0) {
      f.retry_timer = loop_.StartTimer(kRetryMs, false, [this, &f] {
        f.retry_timer = 0;
        Flush(f);
      });
    }
  }

  void StopWaiting(Family& f) {
    if (f.write_watch != 0) loop_.Unwatch(f.write_watch);
    f.write_watch = 0;
    if (f.retry_timer != 0) loop_.StopTimer(f.retry_timer);
    f.retry_timer = 0;
  }

  // Sends the waiting requests in order until the socket refuses again.
  void Flush(Family& f) {
    // A waiter's handler may let the loop run or drop the last reference to these sockets.
    const std::shared_ptr<IcmpSocketsImpl> keep = shared_from_this();
    const uint64_t generation = f.generation;
    StopWaiting(f);
    while (!f.queue.empty()) {
      const auto it = f.pending.find(f.queue.front());
      const int err = Transmit(f, it->first, it->second);
      if (err == 0) {
        it->second.waiting = false;
        f.queue.pop_front();
        continue;
      }
      if (BufferFull(err)) return WaitForRoom(f, err);
      Waiter* waiter = it->second.waiter;
      f.queue.pop_front();
      f.pending.erase(it);
      ScheduleLinger();
      waiter->OnSendFailed(ErrnoError(err));
      if (f.generation != generation) return;
    }
  }

  // Closes the sockets once no request has been out for the linger time.
  void ScheduleLinger() {
    if (linger_timer_ != 0) return;
    for (const Family& f : families_) {
      if (!f.pending.empty()) return;
    }
    linger_timer_ = loop_.StartTimer(linger_ms_, false, [this] {
      linger_timer_ = 0;
      for (Family& f : families_) {
        if (!f.pending.empty()) return;
      }
      for (Family& f : families_) CloseSocket(f);
    });
  }

  // The next sequence number not taken by a request out.
  static uint16_t NextSeq(Family& f) {
    uint16_t seq = f.next_seq++;
    while (f.pending.count(seq) != 0) seq = f.next_seq++;
    return seq;
  }

  const std::vector<uint8_t>& Packet(const IcmpFamily& fam, bool raw, uint16_t seq,
                                     int16_t data_bytes) {
    tx_.assign(kIcmpHeaderBytes + static_cast<size_t>(data_bytes), 0);
    tx_[0] = fam.echo_request;
    tx_[4] = static_cast<uint8_t>(ident_ >> 8);
    tx_[5] = static_cast<uint8_t>(ident_);
    tx_[6] = static_cast<uint8_t>(seq >> 8);
    tx_[7] = static_cast<uint8_t>(seq);
    for (size_t i = kIcmpHeaderBytes; i < tx_.size(); ++i) {
      tx_[i] = static_cast<uint8_t>('a' + (i - kIcmpHeaderBytes) % 23);
    }
    if (raw && fam.raw_sender_checksums) {
      const uint16_t sum = InternetChecksum(tx_.data(), tx_.size());
      tx_[2] = static_cast<uint8_t>(sum >> 8);
      tx_[3] = static_cast<uint8_t>(sum);
    }
    return tx_;
  }

  // The round trip of a request answered by a reply that arrived at `arrived` (the kernel's
  // stamp; nullptr without one). Send time and stamp are both wall-clock readings; should
  // the clock have been set between the two, the difference is off and the loop's
  // monotonic figure, to the moment the reply was seen, is taken. The socket is shared: it
  // may have been seen readable (a reply to another request) before this request went out,
  // and then its reply came in later, at the latest now.
  int32_t RoundTripMs(const Family& f, const Pending& p, const timespec* arrived) const {
    const int64_t now_ms = loop_.clock().NowMs();
    const int64_t seen_ms = loop_.ReadySinceMs(f.watch);
    const int64_t loop_ms = (seen_ms >= p.sent_ms ? seen_ms : now_ms) - p.sent_ms;
    if (arrived == nullptr) return static_cast<int32_t>(loop_ms);
    const int64_t stamped_ms = NanosBetween(p.sent_wall, *arrived) / 1'000'000;
    if (stamped_ms < 0 || stamped_ms > now_ms - p.sent_ms + 1) {
      return static_cast<int32_t>(loop_ms);
    }
    return static_cast<int32_t>(stamped_ms);
  }

  void OnReadable(Family& f) {
    // A waiter's handler may let the loop run, and the linger timer close the socket, or
    // drop the last reference to these sockets.
    const std::shared_ptr<IcmpSocketsImpl> keep = shared_from_this();
    const uint64_t generation = f.generation;
    std::array<mmsghdr, kBatch> msgs{};
    for (unsigned i = 0; i < kBatch; ++i) {
      Slot& s = f.slots[i];
      s.iov = {s.data.data(), s.data.size()};
      msghdr& h = msgs[i].msg_hdr;
      h.msg_name = &s.from;
      h.msg_namelen = sizeof s.from;
      h.msg_iov = &s.iov;
      h.msg_iovlen = 1;
      h.msg_control = s.control;
      h.msg_controllen = sizeof s.control;
    }
    for (;;) {
      const int n = ::recvmmsg(f.fd.get(), msgs.data(), kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
      if (n < 0 && errno == EINTR) continue;
      // Drained (EAGAIN); a pending socket error has no request to blame.
      if (n <= 0) return;
      for (int i = 0; i < n; ++i) {
        Deliver(f, msgs[static_cast<size_t>(i)]);
        if (f.generation != generation) return;
        msghdr& h = msgs[static_cast<size_t>(i)].msg_hdr;
        h.msg_namelen = sizeof f.slots[0].from;
        h.msg_controllen = sizeof f.slots[0].control;
      }
      if (static_cast<unsigned>(n) < kBatch) return;
    }
  }

  void Deliver(Family& f, const mmsghdr& m) {
    const size_t length = m.msg_len;
    const size_t kept = std::min(length, kDatagramBytes);
    const auto* data = static_cast<const uint8_t*>(m.msg_hdr.msg_iov->iov_base);
    EchoReply reply;
    size_t data_bytes = 0;
    if (!ParseEchoReply(data, kept, length, *f.fam, f.raw, &reply, &data_bytes)) return;
    // Ping sockets get their identifier from the kernel, which also delivers them only their
    // own replies; raw sockets see every reply on the machine.
    if (f.raw && reply.id != ident_) return;
    auto it = f.pending.find(reply.seq);
    if (it == f.pending.end() || it->second.waiting) return;  // late, repeated, or another's
    const auto& from = *static_cast<const sockaddr_storage*>(m.msg_hdr.msg_name);
    if (FromSockaddr(from) != it->second.target) return;
    timespec arrived{};
    const bool stamped = ArrivalStamp(m.msg_hdr, &arrived);
    const int32_t rtt = RoundTripMs(f, it->second, stamped ? &arrived : nullptr);
    Waiter* waiter = it->second.waiter;
    f.pending.erase(it);
    ScheduleLinger();
    waiter->OnEchoReply(rtt, static_cast<int32_t>(data_bytes));
  }

  MessageLoop& loop_;
  const IcmpSocketKind kind_;
  const int32_t linger_ms_;
  const uint16_t ident_;
  std::array<Family, 2> families_;
  MessageLoop::TimerId linger_timer_ = 0;
  int64_t opens_ = 0;
  // Dropped on the sockets closed so far.
  int64_t dropped_ = 0;
  std::vector<uint8_t> tx_;
};

}  // namespace

std::shared_ptr<IcmpSockets> IcmpSockets::Make(MessageLoop& loop, IcmpSocketKind kind,
                                               int32_t linger_ms) {
  return std::make_shared<IcmpSocketsImpl>(loop, kind, linger_ms);
}

}  // namespace platform
