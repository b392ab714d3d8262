#include "host/monitor_binding.h"

#include <cstdio>

#include "host/control_binding.h"
#include "monitor/shell/cpelorinwc.h"

namespace host {
namespace {

class MonitorObject final : public ControlBinding<monitor::cPelorinWC, monitor::ControlOptions> {
 public:
  using ControlBinding::ControlBinding;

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
};

}  // namespace

ControlKind MonitorControlKind() { return BindControlKind<MonitorObject>("monitor", "cPelorinWC"); }

}  // namespace host
