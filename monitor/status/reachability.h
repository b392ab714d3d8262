// Parents and the "unreachable" state: a device reached through others (tblDeviceParent)
// whose own ports fail while every parent is down or unreachable itself is held
// unreachable, and the failures of its ports are not announced one by one.
//
// A device is down in a check when every one of its monitored ports (icon not 13) failed
// (Port_Mode -1 after the status update); a device out of monitoring (icon 12) or without
// ports never is. It is unreachable when one of its own ports failed, it has a parent, and
// every parent is down or unreachable (transitively). The evaluation runs once the whole
// sweep is written, before the events, so the order of the devices does not matter; a
// parent checked by another monitor host counts as its stored rows say.
//
// For the ports of an unreachable device the status rows stay the facts; what changes is
// what Port_Announce owes: their Failure events are held (kFailureEventHeldBehindParent)
// and one "Unreachable" event per device is written in the check it becomes so; their
// failure mails are held by the mail queueing, which mails one list per template and parent
// instead. When the device is reachable again and a port still fails, what was held is owed
// again and is announced in that check; a port that answers again drops what was held, and
// its recovery is then neither logged nor mailed.
//
// Rows that cannot be followed (a parent or device id that names no device; a cycle, whose
// devices then count as having no parents) are reported as "Warning" events, once per check,
// and never stop it.
//
// Without parent rows, unreachable devices or held ports nothing is read or written beyond
// three counts, so every event, mail and row stays as it is without the feature.
//
// Thread safety: the control's thread only. Errors are trapped and reported under
// "CheckReachability"; a failure leaves the announcements as the status update made them.
#ifndef MONITOR_STATUS_REACHABILITY_H_
#define MONITOR_STATUS_REACHABILITY_H_

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "monitor/shell/control_context.h"
#include "platform/database/database.h"

namespace monitor {

inline constexpr const char* kEventUnreachable = "Unreachable";

// The term of the event lists that leaves out the ports whose Failure event is held behind
// a parent, and so their recovery too.
inline constexpr const char* kNotHeldBehindParent =
    " AND (COALESCE(tblPortStatus.Port_Announce, 0) & 32) = 0";

// Adds tblDeviceParent and tblDeviceUnreachable to a database made before them, where the
// connection may; returns whether both are there. Raises on a closed connection.
bool EnsureDependencyTables(platform::Connection& db);
bool KeepsDependencies(platform::Connection& db);

// What the evaluation needs of one device. `ports` counts its monitored ports, `failed`
// those whose last probe failed.
struct DeviceFacts {
  int32_t id = 0;
  bool monitored = true;
  int32_t ports = 0;
  int32_t failed = 0;
};

struct ParentRow {
  int32_t device = 0;
  int32_t parent = 0;
};

struct ReachabilityResult {
  // Unreachable devices and the down device each is held behind: its first parent (in the
  // order of `devices`) that is down and reachable, else what its first unreachable parent
  // is held behind.
  std::unordered_map<int32_t, int32_t> unreachable;
  // The devices of each cycle, in the order of `devices`; they count as having no parents.
  std::vector<std::vector<int32_t>> cycles;
  // Rows naming a device or parent that is not in `devices`, with the id that names none;
  // ignored.
  std::vector<std::pair<ParentRow, int32_t>> dangling;
};

// The evaluation alone. `devices` in the order ties are broken by (the names, for people).
// Linear in devices plus rows.
ReachabilityResult EvaluateReachability(const std::vector<DeviceFacts>& devices,
                                        const std::vector<ParentRow>& parents);

// The database side: reads the facts after a sweep, keeps tblDeviceUnreachable and moves
// the held announcements. REQUIRES: the context outlives this object.
class Reachability {
 public:
  explicit Reachability(ControlContext& ctx) : ctx_(ctx) {}

  // Runs after the status rows of the whole sweep and before its events.
  void CheckReachability();

  struct Device {
    int32_t group_id = 0;
    std::string name;  // as events and mails show it
    std::string group_label;
  };

 private:

  // True when there is anything to do: parent rows, devices held unreachable or ports
  // holding an announcement.
  bool Wanted();
  // The Warning events of the rows set aside; reads the names of the devices of a cycle
  // that `names` lacks.
  void Report(const ReachabilityResult& result, std::unordered_map<int32_t, Device>& names);
  bool InScope(int32_t device_id) const;
  // The text of a device's Unreachable event: its parents, the first by name.
  std::string UnreachableText(int32_t device_id, const std::vector<int32_t>& parents,
                              const std::unordered_map<int32_t, Device>& names) const;

  ControlContext& ctx_;
};

}  // namespace monitor

#endif  // MONITOR_STATUS_REACHABILITY_H_
