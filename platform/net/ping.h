// The ping component: ICMP echo jobs to one host at a time, reported by two events.
//
// A job is started by Ping(host). A host name is looked up first (at most
// PingOptions::lookup_limit_ms); then the job sends SetCount() echo requests of
// SetPacketSize() data bytes, one at a time, each given SetTimeout() milliseconds to be
// answered: request k goes out one time-out after request k-1, so the echo part lasts at
// most count x time-out (less when the last request is answered). Events:
//   OnPing(index, text, status, time, extra)
//       status 0: one echo reply; text is the replying address, time the round-trip time
//       in milliseconds (from the request's sendto() to the reply's arrival as the kernel
//       stamped it, however late the loop gets round to reading it), extra the reply's
//       data bytes. One per reply. A request that the shared sockets cannot take at once
//       (their send buffer is full) waits for room within its own time-out; its time
//       counts from when it went out, and it times out when its time-out ends first.
//       status -1: the job ended and none of its requests was answered (time, extra 0).
//   OnPingError(index, message, extra)
//       a request that got no reply: the message contains "request" ("Request timed
//       out.", "Request failed: No route to host") and the job goes on; after the last
//       request of a job without any reply, OnPing with status -1 follows. Or an error
//       that ends the job at once ("Host not found", "Name server not responding",
//       "ICMP not permitted ..."): its message contains neither "request" nor
//       "pinging", and no further event follows.
// Busy() is non-zero from Ping() until the job has ended or Stop() was called; a job has
// ended before its last event runs, so that handler already reads Busy() == 0. Stop()
// ends the job; no further event of it is delivered, also not one that was already due.
// Properties are taken when a job starts; changing them during a job affects the next.
//
// Samples: with SetSamples(n), n >= 2, a job measures instead of stopping at the first
// reply. It sends n echo requests kSampleSpacingMs apart (SetCount() is not used), each
// given SetTimeout() milliseconds, awaits every one of them and ends with one event:
//   OnSamples(index, rtts, error)
//       rtts: each request's round-trip time in milliseconds in the order they went out,
//       -1 for one without reply; error: why the last request that could not be sent was
//       refused ("Request failed: No route to host"), empty when all went out.
// No OnPing and no per-request OnPingError is delivered in this mode; an error that ends
// the job at once (a name not found, no ICMP socket) still comes as OnPingError, as above.
// SetSamples(0), the default, runs the jobs described first.
//
// Events never run inside a call to the component; they run on the loop thread while it
// dispatches, and a handler may call any member (Stop() typically). The index is the
// instance's position in its control array, set by its owner.
//
// Thread safety: loop thread only. REQUIRES: the component is not destroyed inside one
// of its own event handlers.
#ifndef PLATFORM_NET_PING_H_
#define PLATFORM_NET_PING_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/loop/message_loop.h"
#include "platform/net/icmp_sockets.h"
#include "platform/net/resolver.h"

namespace platform {

class PingComponent {
 public:
  using OnPingHandler = std::function<void(int16_t index, const std::string& text, int32_t status,
                                           int32_t time, int32_t extra)>;
  using OnPingErrorHandler =
      std::function<void(int16_t index, const std::string& message, int32_t extra)>;
  using OnSamplesHandler = std::function<void(int16_t index, const std::vector<int32_t>& rtts,
                                              const std::string& error)>;

  // The pause between two requests of a sampling job.
  static constexpr int32_t kSampleSpacingMs = 20;

  virtual ~PingComponent() = default;

  void SetIndex(int16_t index) { index_ = index; }
  int16_t Index() const { return index_; }
  void SetOnPing(OnPingHandler fn) { on_ping_ = std::move(fn); }
  void SetOnPingError(OnPingErrorHandler fn) { on_ping_error_ = std::move(fn); }
  void SetOnSamples(OnSamplesHandler fn) { on_samples_ = std::move(fn); }

  // Starts a job to `host` (a name or an IPv4/IPv6 literal) and returns at once.
  // REQUIRES: Busy() == 0; raises RunTimeError 5 (invalid procedure call) otherwise.
  virtual void Ping(const std::string& host) = 0;
  // Data bytes of each echo request, the 8-byte ICMP header not counted. Raises
  // RunTimeError 380 (invalid property value) for a negative size.
  virtual void SetPacketSize(int16_t bytes) = 0;
  // Milliseconds each request waits for its reply (at least 1; raises 380 otherwise).
  virtual void SetTimeout(int32_t ms) = 0;
  // 0 when idle, 1 while a job runs.
  virtual int32_t Busy() const = 0;
  // Echo requests in one job (at least 1; raises 380 otherwise).
  virtual void SetCount(int16_t count) = 0;
  // Ends the running job, if any; no further event of it follows.
  virtual void Stop() = 0;
  // Requests per sampling job: 0 for the classic jobs, else 2 or more (raises 380 for
  // a negative count or 1). A component that cannot sample runs classic jobs whatever is
  // set here.
  virtual void SetSamples(int16_t count);

 protected:
  // For implementations: run the owner's handler, if one is set.
  void FireOnPing(const std::string& text, int32_t status, int32_t time, int32_t extra);
  void FireOnPingError(const std::string& message, int32_t extra);
  void FireOnSamples(const std::vector<int32_t>& rtts, const std::string& error);
  int16_t samples() const { return samples_; }

 private:
  int16_t index_ = 0;
  OnPingHandler on_ping_;
  OnPingErrorHandler on_ping_error_;
  OnSamplesHandler on_samples_;
  int16_t samples_ = 0;
};

struct PingOptions {
  ResolverOptions resolver;
  IcmpSocketKind socket_kind = IcmpSocketKind::kAuto;
  // A job whose host name is still being looked up after this long ends with "Name server
  // not responding": every job ends by itself, even when the name server never answers.
  int32_t lookup_limit_ms = 10000;
};

// The real component: echo requests over the network through `sockets`, which components
// of one owner share (nullptr: sockets of its own, of options.socket_kind), names through
// the resolver; a literal address sends its first request inside Ping(). Replies are taken
// only from the target address, with the sequence number of the request out (and, on raw
// sockets, the sockets' identifier), so that other pingers on the machine never feed it
// theirs; late and repeated replies are dropped.
// REQUIRES: the loop outlives the component.
std::unique_ptr<PingComponent> MakePingComponent(MessageLoop& loop, PingOptions options = {},
                                                 std::shared_ptr<IcmpSockets> sockets = nullptr);

}  // namespace platform

#endif  // PLATFORM_NET_PING_H_
