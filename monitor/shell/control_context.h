// What the parts of one monitor control share: its site and runtime, its property values,
// the check flags of the scheduler, and the control's events. The sweep, the status
// accounting, the mail queueing and the maintenance functions each work through this
// context rather than through the control class, so each can be built and tested alone.
//
// Thread safety: the control's thread only.
#ifndef MONITOR_SHELL_CONTROL_CONTEXT_H_
#define MONITOR_SHELL_CONTROL_CONTEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "monitor/shell/flapping_now.h"
#include "monitor/shell/maintenance_now.h"
#include "platform/base/variant.h"
#include "platform/container/container.h"
#include "shared/runtime.h"

namespace monitor {

// The per-instance property values, with their initial values.
struct Properties {
  int32_t Port_Timeout = 60000;
  int32_t Ping_Timeout = 1000;
  int32_t Ping_Count = 1;
  int32_t Ping_Packet_Size = 64;
  int32_t Failure_Count = 5;
  int32_t Recovered_Icon_Reset = 10;
  int32_t Min_Between_Checks = 5;
  int32_t Event_History = 30;
  int32_t Results_History = 2;
  int32_t SendOnActivity = 0;
  int32_t Enable_Results_History = 0;
  // The pacing of the sweep, opt-in: milliseconds of pause before each probe start, ICMP
  // hosts probed at once, TCP connection attempts at once. The initial values are the
  // classic pacing: 100 ms, one host, eleven attempts.
  int32_t Probe_Pause = 100;
  int32_t Ping_Parallel = 1;
  int32_t Port_Parallel = 11;
  // Milliseconds an echo job without its answer yet counts against Ping_Parallel; after
  // that it waits out its time-out aside, with at most eight times Ping_Parallel jobs out
  // in all. 0: a job holds its place until it ends. Only with Ping_Parallel 2 or more.
  int32_t Ping_Hold = 0;
  // More failure (or recovery) mails than this in one check go out as one digest per
  // recipient list; 0: a mail per port, always.
  int32_t Storm_Limit = 0;
  // The groups whose devices this control checks, rolls up, reports and mails: the saved
  // text ("3,7,12") and its ids, sorted and each once, which the statements bind. Empty:
  // every group. The two change together (cPelorinWC's setter and restore).
  std::string Monitor_Groups;
  std::vector<int32_t> MonitorGroupIds;
  // Alarm quality, opt-in (0: off). Renotify_Checks: a failure mail again every so many
  // checks while the port stays failed. Flap_High and Flap_Low: the percent state change
  // at which a port starts and stops flapping.
  int32_t Renotify_Checks = 0;
  int32_t Flap_High = 0;
  int32_t Flap_Low = 0;
  // Latency and loss, opt-in (0: off, the classic probes). Ping_Samples: echo requests per
  // ICMP check, 20 ms apart, all awaited; Port_Samples: connection attempts in a row per
  // TCP check. The check's result is the median, and the samples are kept beside it.
  int32_t Ping_Samples = 0;
  int32_t Port_Samples = 0;
};

// One probe result: the four texts a probe handler writes and the status update reads.
struct ResultRow {
  std::string port_id;  // decimal Port_ID
  std::string outcome;  // "Connected" or "Failed"
  std::string rtt;      // milliseconds as decimal text; "-1" for a failure
  std::string error;    // empty for "Connected", else the reason
};
// The results of one probe phase; its size is the phase's result count.
using ResultTable = std::vector<ResultRow>;

// The samples of one sampled probe, beside its result row: each attempt's round-trip time
// in milliseconds in the order the attempts went out, -1 for one without an answer.
struct SampleSet {
  int32_t port_id = 0;
  std::vector<int32_t> rtts;
};
using SampleTable = std::vector<SampleSet>;

// How a check's database work is done: many rows a statement (the work lists in one read,
// a set of results read and written in a few statements, the roll-up a statement per rule
// for all devices), or row by row (a statement per device, an updating set per result,
// the roll-up's rules per device). Both write the same rows and events; the row-by-row
// work is kept to compare against.
enum class DatabaseWork { kSetBased, kPerRow };

class ControlContext {
 public:
  ControlContext(platform::ControlSite& site, shared::Runtime& rt) : site_(site), rt_(rt) {}

  platform::ControlSite& site() { return site_; }
  shared::Runtime& rt() { return rt_; }
  platform::MessageLoop& loop() { return site_.Loop(); }
  platform::Clock& clock() { return site_.Loop().clock(); }

  Properties props;
  bool CheckInProgress = false;
  DatabaseWork StatusWork = DatabaseWork::kSetBased;
  platform::Int16 CheckCountdown;
  // Checks that reached their end and raised CheckComplete, since creation. The scheduler
  // compares it around a check to tell a completed check from one that ended early.
  uint64_t ChecksCompleted = 0;
  // With a list of groups, the devices that this check's sweep read as it began: the check
  // reports and mails the ports it probed and no others, whatever a device's group or the
  // list became while it ran (another host reports what its own sweep moved). Nullopt
  // without a list: every device, as the statements select them.
  std::optional<std::unordered_set<int32_t>> CheckDevices;
  // The maintenance windows open for this check, by port.
  MaintenanceNow Maintenance;
  // The flapping ports of this check.
  FlappingNow Flapping;
  // The front end's address ("https://monitor.example"), from which webhook messages link to
  // a device's page; empty: messages carry no link.
  std::string PublicUrl;

  // The events of the control, raised to the host in its event order.
  void RaiseCheckError(const std::string& text) { site_.RaiseEvent("CheckError", {text}); }
  void RaiseCheckComplete() {
    ++ChecksCompleted;
    site_.RaiseEvent("CheckComplete", {});
  }
  void RaiseCheckBegin() { site_.RaiseEvent("CheckBegin", {}); }
  void RaiseCheckStatus(const std::string& text) { site_.RaiseEvent("CheckStatus", {text}); }

 private:
  platform::ControlSite& site_;
  shared::Runtime& rt_;
};

}  // namespace monitor

#endif  // MONITOR_SHELL_CONTROL_CONTEXT_H_
