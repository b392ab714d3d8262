// The ICMP echo sockets that the ping components of one owner share: at most one per
// address family, opened at the first request to that family and kept while requests go
// out, closed once none has been out for `linger_ms`. A sweep thus opens each socket once
// for its whole ICMP phase, however many hosts it pings and however many at a time, and
// nothing listens to ICMP between sweeps. With IcmpSocketKind::kAuto, whether a family
// uses a ping socket or a raw one is found out at its first open and kept for later opens.
//
// Every request is registered under its family and its sequence number, which is distinct
// among the requests out at the same time. A reply goes to the request it answers only
// when its identifier (on a raw socket, which sees every echo reply of the machine and
// has a kernel filter let through only those with ours; a ping socket gets only its own
// from the kernel), its sequence number and its source address all match; replies for
// other pingers, late replies and repeated ones are dropped. The
// round-trip time runs from the request's sendto() to the kernel's arrival stamp of the
// reply (SO_TIMESTAMPING), or, for a reply without a stamp, to the moment the loop saw the
// socket readable.
//
// Every request out counts against its socket's send buffer for as long as it waits in the
// outgoing interface's queue, so a burst towards a slow link can fill it. A request the
// kernel refuses for a full buffer (EAGAIN, ENOBUFS) is registered all the same and waits,
// behind any others waiting, until the socket has room; its sendto() is then its send
// time. Forget() drops a waiting request as it does one that is out.
//
// Thread safety: loop thread only. Ownership: shared by its users (shared_ptr); a waiter
// must Forget() its request before it goes. REQUIRES: the loop outlives the sockets.
#ifndef PLATFORM_NET_ICMP_SOCKETS_H_
#define PLATFORM_NET_ICMP_SOCKETS_H_

#include <cstdint>
#include <memory>

#include "platform/loop/message_loop.h"
#include "platform/net/net_util.h"

namespace platform {

// How ICMP is reached. kAuto takes a ping socket (SOCK_DGRAM, allowed to the groups in
// net.ipv4.ping_group_range) and falls back to a raw socket (CAP_NET_RAW).
enum class IcmpSocketKind { kAuto, kPingSocket, kRawSocket };

class IcmpSockets {
 public:
  // Who is told of the reply to a request.
  class Waiter {
   public:
    // The reply: its round-trip time in milliseconds and its data bytes. The request is
    // over when this runs (no Forget() is needed); the handler may send the next one.
    virtual void OnEchoReply(int32_t rtt_ms, int32_t data_bytes) = 0;
    // A request that waited for room in the send buffer was then refused for another
    // reason (no route, say). The request is over when this runs.
    virtual void OnSendFailed(const NetError& error) = 0;

   protected:
    ~Waiter() = default;
  };

  // A request out; 0 is none.
  using RequestId = uint32_t;

  enum class SendResult {
    kSent,      // registered, out or waiting for room: the reply, if any, goes to the waiter
    kNoSocket,  // no ICMP socket could be opened: *error says why and what to grant
    kNotSent,   // the socket refused this request (no route, say): *error is the reason
  };

  static std::shared_ptr<IcmpSockets> Make(MessageLoop& loop, IcmpSocketKind kind,
                                           int32_t linger_ms = 5000);
  virtual ~IcmpSockets() = default;

  // Sends one echo request with `data_bytes` of data to `target` and registers it for
  // `waiter` under *id. REQUIRES: data_bytes >= 0; waiter outlives the request.
  virtual SendResult Send(const IpAddress& target, int16_t data_bytes, Waiter* waiter,
                          RequestId* id, NetError* error) = 0;
  // Ends the request: a reply that comes later is dropped. Unknown ids are ignored.
  virtual void Forget(RequestId id) = 0;
  // For tests: the sockets open now (0 to 2), and how many were opened so far.
  virtual int OpenSockets() const = 0;
  virtual int64_t Opens() const = 0;
  // Datagrams the kernel dropped because a socket's receive buffer was full, counted since
  // these sockets were made: our replies, and (while the buffer is full) other ICMP
  // messages that the filters would have turned away. A reply dropped so is a request that
  // times out although the host answered.
  virtual int64_t DatagramsDropped() const = 0;
};

}  // namespace platform

#endif  // PLATFORM_NET_ICMP_SOCKETS_H_
