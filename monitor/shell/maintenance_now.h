// The maintenance windows in force for the check under way, by port: the ports the sweep
// leaves out (skip mode) and the ports whose mails are held (mute mode), with the label of
// their window. Filled as the check begins (maintenance_windows.h); empty without windows,
// and then nothing of the check changes.
//
// Thread safety: the control's thread only.
#ifndef MONITOR_SHELL_MAINTENANCE_NOW_H_
#define MONITOR_SHELL_MAINTENANCE_NOW_H_

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace monitor {

struct MaintenanceNow {
  std::unordered_set<int32_t> skipped;
  std::unordered_map<int32_t, std::string> muted;

  bool Skips(int32_t port_id) const { return !skipped.empty() && skipped.contains(port_id); }
  bool Mutes(int32_t port_id) const { return !muted.empty() && muted.contains(port_id); }
  // " (maintenance: <label>)" for a muted port, else empty: what its Failure and
  // Recovered events end with.
  std::string EventSuffix(int32_t port_id) const {
    if (muted.empty()) return "";
    const auto it = muted.find(port_id);
    return it == muted.end() ? "" : " (maintenance: " + it->second + ")";
  }
  void Clear() {
    skipped.clear();
    muted.clear();
  }
};

}  // namespace monitor

#endif  // MONITOR_SHELL_MAINTENANCE_NOW_H_
