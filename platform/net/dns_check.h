// One DNS question put straight to a given name server, as a check of that server: over
// c-ares driven by the message loop (the same way as the resolver), without the system's
// resolver settings, search domains or other servers. The answer is read here, record by
// record, and given back as texts; what the server says (its response code) is given back
// as it is, so that the caller can tell a name that does not exist from a server that
// failed.
//
// The server's host is looked up through the given Resolver when it is a name. The whole
// check is bounded by `timeout_ms`. A truncated answer is asked again over TCP (c-ares
// does this); an answer that cannot be read ends the check with "dns answer malformed".
//
// Ownership: Start() returns the Check; destroying it cancels the check and its callback
// never runs. The callback runs at most once, never inside Start().
//
// Thread safety: loop thread only. REQUIRES: the loop and the resolver outlive every Check.
#ifndef PLATFORM_NET_DNS_CHECK_H_
#define PLATFORM_NET_DNS_CHECK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/loop/message_loop.h"
#include "platform/net/resolver.h"

namespace platform {

struct DnsCheckRequest {
  std::string server_host;
  int32_t server_port = 53;
  std::string name;
  std::string record = "A";    // A, AAAA, CNAME, MX, TXT or NS
  int32_t timeout_ms = 60000;  // 0 or less: none (c-ares's own of 60 s remains)
};

struct DnsCheckResult {
  // Empty when the server answered (whatever its response code); else why not.
  std::string error;
  bool timed_out = false;
  // The response code's name in lower case: "noerror", "nxdomain", "servfail",
  // "refused", "formerr", "notimp", or "rcode N".
  std::string rcode;
  // The answers of the type asked for, in the server's order: addresses as text, names
  // without the final dot, MX as its host name, TXT as its strings joined.
  std::vector<std::string> answers;
  int64_t elapsed_ms = 0;
};

class DnsChecker {
 public:
  DnsChecker(MessageLoop& loop, Resolver& resolver) : loop_(loop), resolver_(resolver) {}

  class Check {
   public:
    virtual ~Check() = default;
  };
  using Callback = std::function<void(DnsCheckResult)>;

  std::unique_ptr<Check> Start(const DnsCheckRequest& request, Callback done);

 private:
  MessageLoop& loop_;
  Resolver& resolver_;
};

// The answers of type `record` in the DNS message `data`; false when it does not read.
// Exposed for tests.
bool ParseDnsAnswer(const unsigned char* data, int size, const std::string& record,
                    std::string* rcode, std::vector<std::string>* answers);

}  // namespace platform

#endif  // PLATFORM_NET_DNS_CHECK_H_
