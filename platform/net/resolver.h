// Asynchronous name resolution for the probes, over c-ares and driven by the message loop:
// the resolver's sockets are loop watches and its retransmissions a loop timer, so a name
// server that never answers costs nothing but the pending request, and the loop goes on.
//
// A dotted IPv4 or colon IPv6 literal is not looked up: it resolves at once, without the
// hosts file or DNS. Names are looked up in the order of `ResolverOptions::lookups`.
//
// Ownership: Resolve() returns the Request; the caller owns it. Destroying the Request
// cancels the lookup (its sockets are closed at once) and its callback never runs. The
// callback runs at most once, and never inside Resolve() itself.
//
// Thread safety: loop thread only. REQUIRES: the loop outlives the Resolver and every
// Request.
#ifndef PLATFORM_NET_RESOLVER_H_
#define PLATFORM_NET_RESOLVER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/loop/message_loop.h"
#include "platform/net/net_util.h"

namespace platform {

struct ResolverOptions {
  // Name servers as c-ares takes them: "127.0.0.1:5353,[::1]:53". Empty: the system's
  // (/etc/resolv.conf).
  std::string servers;
  // 'f' = the hosts file, 'b' = DNS, in the order given.
  std::string lookups = "fb";
  // Time-out of the first try at each server, and the number of tries; 0 keeps the
  // system's settings (resolv.conf, else the c-ares defaults of 5 s and 4 tries, with the
  // time-out doubling on each round).
  int timeout_ms = 0;
  int tries = 0;
};

struct ResolveResult {
  // On success every address found, IPv4 and IPv6, in the resolver's preferred order,
  // without repeats. Empty on failure.
  std::vector<IpAddress> addresses;
  // number 0 on success; otherwise the reason: "Host not found" (11001), "Name server not
  // responding" (11002), "Name server failure" (11003) or c-ares's own text.
  NetError error;

  bool ok() const { return error.number == 0; }
};

class Resolver {
 public:
  explicit Resolver(MessageLoop& loop, ResolverOptions options = {});

  // A lookup in flight; destroy it to cancel. It may be destroyed inside its callback.
  class Request {
   public:
    virtual ~Request() = default;
  };
  using Callback = std::function<void(ResolveResult)>;

  // Starts looking up `host`; `done` runs later on the loop thread with the outcome. A
  // c-ares channel that cannot be set up (bad `servers`) is reported through `done` too.
  std::unique_ptr<Request> Resolve(const std::string& host, Callback done);

  const ResolverOptions& options() const { return options_; }

 private:
  MessageLoop& loop_;
  ResolverOptions options_;
};

}  // namespace platform

#endif  // PLATFORM_NET_RESOLVER_H_
