/*
 * Runs the application checks on the platform's web and DNS checkers, which share one resolver and
 * the caller's loop, and fills in the default CA file on the way to the web checker.
 */
#include "monitor/probe/app_checkers.h"

#include <utility>

namespace monitor {

namespace {

class RealAppCheckers final : public AppCheckers {
 public:
  RealAppCheckers(platform::MessageLoop& loop, platform::ResolverOptions resolver,
                  std::string ca_file)
      : resolver_(loop, std::move(resolver)),
        web_(loop, resolver_),
        dns_(loop, resolver_),
        ca_file_(std::move(ca_file)) {}

  std::unique_ptr<platform::WebChecker::Check> StartWeb(
      const platform::WebCheckRequest& request, platform::WebChecker::Callback done) override {
    platform::WebCheckRequest with_ca = request;
    // A request that names its own CA file keeps it; the default goes into a copy because the
    // request is const.
    if (with_ca.ca_file.empty()) with_ca.ca_file = ca_file_;
    return web_.Start(with_ca, std::move(done));
  }
  std::unique_ptr<platform::DnsChecker::Check> StartDns(
      const platform::DnsCheckRequest& request, platform::DnsChecker::Callback done) override {
    return dns_.Start(request, std::move(done));
  }

 private:
  // Must stay declared before web_ and dns_, which are constructed with it: members are built in
  // this order and destroyed in reverse.
  platform::Resolver resolver_;
  platform::WebChecker web_;
  platform::DnsChecker dns_;
  const std::string ca_file_;
};

}  // namespace

std::unique_ptr<AppCheckers> MakeRealAppCheckers(platform::MessageLoop& loop,
                                                 platform::ResolverOptions resolver,
                                                 std::string ca_file) {
  return std::make_unique<RealAppCheckers>(loop, std::move(resolver), std::move(ca_file));
}

}  // namespace monitor
