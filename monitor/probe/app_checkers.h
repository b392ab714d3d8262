// Where the application phase gets its checks from: HTTP(S) and TLS through the web
// checker, DNS through the DNS checker, both on the control's loop. The control takes the
// real ones (MakeRealAppCheckers); tests may hand in others through the probe factory.
//
// Thread safety: the control's thread only. Ownership: a check returned belongs to the
// caller; destroying it cancels it. REQUIRES: the AppCheckers outlive their checks.
#ifndef MONITOR_PROBE_APP_CHECKERS_H_
#define MONITOR_PROBE_APP_CHECKERS_H_

#include <memory>
#include <string>

#include "platform/check/web_check.h"
#include "platform/loop/message_loop.h"
#include "platform/net/dns_check.h"
#include "platform/net/resolver.h"

namespace monitor {

class AppCheckers {
 public:
  virtual ~AppCheckers() = default;
  virtual std::unique_ptr<platform::WebChecker::Check> StartWeb(
      const platform::WebCheckRequest& request, platform::WebChecker::Callback done) = 0;
  virtual std::unique_ptr<platform::DnsChecker::Check> StartDns(
      const platform::DnsCheckRequest& request, platform::DnsChecker::Callback done) = 0;
};

// The real checkers, looking up device names with `resolver`; certificates are verified
// against `ca_file`, or the system's store when it is empty.
std::unique_ptr<AppCheckers> MakeRealAppCheckers(platform::MessageLoop& loop,
                                                 platform::ResolverOptions resolver,
                                                 std::string ca_file);

}  // namespace monitor

#endif  // MONITOR_PROBE_APP_CHECKERS_H_
