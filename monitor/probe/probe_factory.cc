#include "monitor/probe/probe_factory.h"

#include <utility>

namespace monitor {
namespace {

class RealProbeFactory final : public ProbeFactory {
 public:
  explicit RealProbeFactory(platform::PingOptions options) : options_(std::move(options)) {}

  std::unique_ptr<platform::PingComponent> MakePing(platform::MessageLoop& loop) override {
    return platform::MakePingComponent(loop, options_);
  }
  std::unique_ptr<platform::SocketComponent> MakeSocket(platform::MessageLoop& loop) override {
    return platform::MakeSocketComponent(loop, options_.resolver);
  }

 private:
  const platform::PingOptions options_;
};

}  // namespace

std::unique_ptr<ProbeFactory> MakeRealProbeFactory() {
  return MakeRealProbeFactory(platform::PingOptions{});
}

std::unique_ptr<ProbeFactory> MakeRealProbeFactory(platform::PingOptions options) {
  return std::make_unique<RealProbeFactory>(std::move(options));
}

}  // namespace monitor
