/*
 * Reduces a device or a group to one of four states, mostly from its stored icon code. The
 * problems icon alone is ambiguous, so ports, or a group's devices judged by DeviceRollup, decide
 * between problems and down.
 */
#include "web/metrics/rollup.h"

namespace web::metrics {

using pages::DeviceRow;
using pages::GroupRow;

const char* RollupWord(Rollup r) {
  switch (r) {
    case Rollup::kOk:
      return "ok";
    case Rollup::kProblems:
      return "problems";
    case Rollup::kDown:
      return "down";
    // Shares the final return with values outside the enum, so the result is never null.
    case Rollup::kNotMonitored:
      break;
  }
  return "not_monitored";
}

std::optional<Rollup> DeviceRollup(const DeviceRow& device) {
  switch (device.icon) {
    case pages::kDeviceIconNotMonitored:
      return Rollup::kNotMonitored;
    case pages::kDeviceIconOk:
    case pages::kDeviceIconRecovered:
      return Rollup::kOk;
    case pages::kDeviceIconProblems: {
      bool checked = false;
      for (const pages::PortRow& p : device.ports) {
        if (!p.has_status || p.icon == pages::kPortIconNotTracked) continue;
        checked = true;
        // One checked port with mode 0 or above settles it: modes -1 and 0 give kProblems, -1 and
        // -1 give kDown.
        if (p.mode >= 0) return Rollup::kProblems;
      }
      return checked ? Rollup::kDown : Rollup::kProblems;
    }
    default:
      return std::nullopt;
  }
}

std::optional<Rollup> GroupRollup(const GroupRow& group) {
  bool monitored = false, all_down = true;
  for (const DeviceRow& d : group.devices) {
    if (!d.monitored()) continue;
    monitored = true;
    // An unknown icon yields nullopt, which differs from kDown, so such a device keeps the group
    // from being down.
    if (DeviceRollup(d) != Rollup::kDown) all_down = false;
  }
  if (!monitored) return Rollup::kNotMonitored;
  switch (group.icon) {
    case pages::kGroupIconOk:
    case pages::kGroupIconRecovered:
      return Rollup::kOk;
    case pages::kGroupIconProblems:
      return all_down ? Rollup::kDown : Rollup::kProblems;
    default:
      return std::nullopt;
  }
}

}  // namespace web::metrics
