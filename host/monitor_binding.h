// The monitor control cPelorinWC as wchost hosts it: "monitor" on the control socket,
// "cPelorinWC" on its event lines.
#ifndef HOST_MONITOR_BINDING_H_
#define HOST_MONITOR_BINDING_H_

#include "host/hosted_control.h"

namespace host {

ControlKind MonitorControlKind();

}  // namespace host

#endif  // HOST_MONITOR_BINDING_H_
