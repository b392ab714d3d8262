// The flapping state of the ports the check under way has written: which flap after their
// result. Empty while Flap_High is 0.
//
// Thread safety: the control's thread only.
#ifndef MONITOR_SHELL_FLAPPING_NOW_H_
#define MONITOR_SHELL_FLAPPING_NOW_H_

#include <cstdint>
#include <unordered_set>

namespace monitor {

struct FlappingNow {
  std::unordered_set<int32_t> flapping;

  bool Flaps(int32_t port_id) const { return !flapping.empty() && flapping.contains(port_id); }
  void Clear() { flapping.clear(); }
};

}  // namespace monitor

#endif  // MONITOR_SHELL_FLAPPING_NOW_H_
