#include "host/monitor_binding.h"

#include <cstdio>

#include "monitor/shell/cpelorinwc.h"

namespace host {
namespace {

using monitor::cPelorinWC;

class MonitorObject final : public HostedObject {
 public:
  MonitorObject(platform::ControlSite& site, const HostSettings& settings)
      : control_(site, Options(settings)) {}

  std::optional<platform::Variant> Invoke(const std::string& member,
                                          const std::optional<std::string>& value) override {
    return InvokeMember(control_, cPelorinWC::FindMember(member), member, value);
  }
  void InitProperties() override { control_.InitProperties(); }
  void ReadProperties(const platform::PropertyBag& bag) override { control_.ReadProperties(bag); }
  void WriteProperties(platform::PropertyBag& bag) override { control_.WriteProperties(bag); }
  void OpenDatabase() override {
    if (control_.DB_Filename().empty()) return;
    // The control has said why in the application log; the terminal gets a pointer to it.
    if (!control_.DB_Initialize()) {
      std::fprintf(stderr,
                   "wchost: the monitor control could not open %s (see the application log)\n",
                   control_.DB_Filename().c_str());
    }
  }
  void SwitchOff() override { control_.Monitoring(0); }
  void CloseDatabase() override { control_.DB_Close(); }

 private:
  static monitor::ControlOptions Options(const HostSettings& settings) {
    monitor::ControlOptions options;
    options.timer1_interval_ms = settings.tick_ms;
    return options;
  }

  cPelorinWC control_;
};

}  // namespace

ControlKind MonitorControlKind() {
  ControlKind kind;
  kind.name = "monitor";
  kind.title = "cPelorinWC";
  for (const monitor::PersistedProperty& p : cPelorinWC::PersistedProperties()) {
    kind.keys.push_back({p.key, p.initial.type() != platform::Variant::Type::kString});
  }
  kind.create = [](platform::ControlSite& site, const HostSettings& settings) {
    return std::make_unique<MonitorObject>(site, settings);
  };
  return kind;
}

}  // namespace host
