#include "monitor/probe/probe_factory.h"

#include <utility>

#include "platform/base/descriptors.h"

namespace monitor {

int64_t ProbeFactory::FreeDescriptors(int64_t wanted) {
  return platform::MakeDescriptorRoom(wanted).Free();
}

std::unique_ptr<AppCheckers> ProbeFactory::MakeAppCheckers(platform::MessageLoop& loop) {
  return MakeRealAppCheckers(loop, {}, "");
}

namespace {

class RealProbeFactory final : public ProbeFactory {
 public:
  RealProbeFactory(platform::PingOptions options, std::string check_ca_file)
      : options_(std::move(options)), check_ca_file_(std::move(check_ca_file)) {}

  // Every ping component of the control shares one ICMP socket per address family, so that
  // probing hosts side by side never costs a socket per host (a raw socket sees every echo
  // reply of the machine, and each would wake for all of them).
  std::unique_ptr<platform::PingComponent> MakePing(platform::MessageLoop& loop) override {
    if (icmp_ == nullptr) icmp_ = platform::IcmpSockets::Make(loop, options_.socket_kind);
    return platform::MakePingComponent(loop, options_, icmp_);
  }
  std::unique_ptr<platform::SocketComponent> MakeSocket(platform::MessageLoop& loop) override {
    return platform::MakeSocketComponent(loop, options_.resolver);
  }
  int64_t IcmpDatagramsDropped() const override {
    return icmp_ != nullptr ? icmp_->DatagramsDropped() : 0;
  }
  std::unique_ptr<AppCheckers> MakeAppCheckers(platform::MessageLoop& loop) override {
    return MakeRealAppCheckers(loop, options_.resolver, check_ca_file_);
  }

 private:
  const platform::PingOptions options_;
  const std::string check_ca_file_;
  std::shared_ptr<platform::IcmpSockets> icmp_;
};

}  // namespace

std::unique_ptr<ProbeFactory> MakeRealProbeFactory() {
  return MakeRealProbeFactory(platform::PingOptions{});
}

std::unique_ptr<ProbeFactory> MakeRealProbeFactory(platform::PingOptions options) {
  return MakeRealProbeFactory(std::move(options), "");
}

std::unique_ptr<ProbeFactory> MakeRealProbeFactory(platform::PingOptions options,
                                                   std::string check_ca_file) {
  return std::make_unique<RealProbeFactory>(std::move(options), std::move(check_ca_file));
}

}  // namespace monitor
