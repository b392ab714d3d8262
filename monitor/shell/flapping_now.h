// The flapping state of the ports the check under way has written: which flap after their
// result, and which started or stopped flapping in this check (announced by the mail
// queueing: an event and a mail each). Empty while Flap_High is 0.
//
// Thread safety: the control's thread only.
#ifndef MONITOR_SHELL_FLAPPING_NOW_H_
#define MONITOR_SHELL_FLAPPING_NOW_H_

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace monitor {

struct FlapChange {
  int32_t port_id;
  bool started;   // else stopped
  double percent;
};

struct FlappingNow {
  std::unordered_set<int32_t> flapping;
  std::vector<FlapChange> changes;

  bool Flaps(int32_t port_id) const { return !flapping.empty() && flapping.contains(port_id); }
  void Clear() {
    flapping.clear();
    changes.clear();
  }
};

}  // namespace monitor

#endif  // MONITOR_SHELL_FLAPPING_NOW_H_
