/*
 * Binds the monitoring control to the host: builds its options from the host settings, passes
 * member calls from the control socket to it, and supplies the texts that describe its properties.
 * Calls go through Invoke, which hands them to the shared ControlBinding code, with a detour for a
 * compaction that needs the database file to itself. That detour uses the file_release object in
 * the host settings and the control's own runtime state, read afresh at each call.
 * MonitorControlKind ties the object type, its two names and the notes together for the host.
 */
#include "host/monitor_binding.h"

#include "host/control_binding.h"
#include "host/file_release.h"
#include "monitor/shell/cpelorinwc.h"

namespace host {
namespace {

// Adds to the shared binding what is particular to this control: its extra options, how it is
// switched off, and the order of steps around DB_Compact.
class MonitorObject final : public ControlBinding<monitor::cPelorinWC, monitor::ControlOptions> {
 public:
  // MonitorOptions runs before the base is constructed, so it has to stay static and work from the
  // settings argument alone.
  MonitorObject(platform::ControlSite& site, const HostSettings& settings)
      : ControlBinding(site, settings, MonitorOptions(settings)) {}
  // Goes straight to the control's Monitoring member, not through Invoke; 0 is the value at which
  // checks stop running.
  void SwitchOff() override { control_.Monitoring(0); }

  // A compaction that can go ahead first has the other controls of the host close their
  // connections to the file, which would make it refuse; the control gives its own
  // refusals (monitoring on, never opened) without that.
  std::optional<platform::Variant> Invoke(const std::string& member,
                                          const std::optional<std::string>& value) override {
    const shared::Runtime& rt = control_.runtime();
    // Any one of these conditions sends the call straight to the control. "DB_Compact" without a
    // value, with MonitoringState 0 and a file opened, passes them all and takes the detour;
    // "DB_Compact=1" carries a value and does not. The null test also guards the dereference of
    // file_release below.
    if (member != "DB_Compact" || value || settings_.file_release == nullptr ||
        rt.MonitoringState == 1 || rt.OpenedDBFilename.empty()) {
      // The qualified name matters: a plain Invoke would dispatch back to this override and
      // recurse without end.
      return ControlBinding::Invoke(member, value);
    }
    // Filled by the lambda through a reference, so the lambda must not run after this function has
    // returned. It stays empty if the lambda is never run.
    std::optional<platform::Variant> result;
    // Takes the name of the file that was opened, not DB_Filename, which names what the next
    // DB_Initialize opens and may differ by now.
    settings_.file_release->Around(rt.OpenedDBFilename, loop_,
                                   [&] { result = ControlBinding::Invoke(member, value); });
    return result;
  }

 private:
  static monitor::ControlOptions MonitorOptions(const HostSettings& settings) {
    // Starts from the options common to the bindings, as the mail binding does, then adds the ones
    // this control needs.
    monitor::ControlOptions options = MakeOptions(settings);
    options.check_ca_file = settings.check_ca_file;
    options.public_url = settings.public_url;
    return options;
  }
};

// In slot order. "Minutes" are ticks of Timer1, which --tick-ms shortens.
const std::vector<PropertyNotes>& MonitorNotes() {
  // Each entry gives the name, meaning, unit and effect of an out-of-range value, then, where
  // needed, the accepted values in words. The effect text ends a start-up warning: a saved
  // Monitoring of 7 yields "Monitoring=7 is outside 0..1: no check will run". Adjacent string
  // literals join into one, so a lost comma merges two fields silently.
  static const std::vector<PropertyNotes> kNotes = {
      {"Debugging", "debug level: which trace events are written", "level",
       "below 0: no trace events; above 10: every trace, as at 10"},
      {"Port_Timeout", "how long a TCP connection attempt or an application check may take", "ms",
       "used as it is; 0 or less: no time-out, so a port that never answers holds the check up"},
      {"Monitoring", "checks run only while 1", "switch", "no check will run"},
      {"Ping_Timeout", "how long to wait for each echo reply", "ms",
       "used as it is; below 1: the ICMP phase fails at its first host and no host is pinged"},
      {"Ping_Count", "echo requests per host and check", "requests",
       "used as it is up to 32767; below 1 or above: the ICMP phase fails and no host is "
       "pinged"},
      {"Ping_Packet_Size", "size of each echo request", "bytes",
       "used as it is; below 0 or above 32767: the ICMP phase fails and no host is pinged"},
      {"Failure_Count", "failed checks in a row after which a failure is mailed", "checks",
       "used as it is; 0 or less: no failure is ever mailed; above 32767: no result can be "
       "stored (Overflow)"},
      {"Recovered_Icon_Reset", "checks a port shows as recovered before it shows as up", "checks",
       "used as it is; above 32767: no result can be stored (Overflow)"},
      {"Min_Between_Checks", "idle minutes between the end of a check and the next", "minutes",
       "0 or less: a check at every tick; above 32767: Overflow after every check, and a check "
       "at every tick"},
      {"Event_History", "age after which the daily pruning deletes events", "days",
       "used as it is; 0 or less: the pruning deletes every event"},
      {"Results_History", "age after which the daily pruning deletes port results", "days",
       "used as it is; 0 or less: the pruning deletes every result"},
      {"SendOnActivity", "1: queue notification mails for failures and recoveries", "switch",
       "any value but 0 queues mails, as 1 does"},
      {"DB_OpenExclusive", "1: the next DB_Initialize opens the database exclusively", "switch", "",
       "", "0"},
      {"DB_Filename", "the database file the next DB_Initialize opens", "path", "",
       "any text but empty"},
      {"Enable_Results_History", "1: keep every result in tblPortResults", "switch",
       "any value but 0 keeps the results, as 1 does"},
      {"Probe_Pause", "pause before each probe start of a check", "ms",
       "used as it is; 0 or less: no pause"},
      {"Ping_Parallel", "ICMP hosts probed at once", "hosts",
       "used as it is, up to what the open-file limit allows; below 1: one host"},
      {"Ping_Hold",
       "an unanswered ICMP host counts against Ping_Parallel this long, then waits aside; 0: "
       "until it ends",
       "ms", "used as it is; 0 or less: until it ends"},
      {"Port_Parallel", "TCP connection attempts (and application checks) at once", "attempts",
       "used as it is, up to what the open-file limit allows; below 1: one attempt"},
      {"Storm_Limit",
       "more failure (or recovery) mails than this in one check: one digest per recipient list "
       "instead; 0: off",
       "mails", "used as it is; 0 or less: off"},
      {"Renotify_Checks", "a failure mailed again every so many checks while it lasts; 0: off",
       "checks", "used as it is; 0 or less: no reminders"},
      {"Flap_High", "percent state change at which a port starts flapping; 0: off", "%",
       "used as it is; 0 or less: no flapping"},
      {"Flap_Low", "percent state change at or below which a port stops flapping", "%",
       "used as it is"},
      {"Ping_Samples",
       "echo requests per ICMP check, 20 ms apart, for loss and latency samples; 0: off",
       "requests", "used as it is; 1 or less: off"},
      {"Port_Samples", "connection attempts in a row per TCP check, for latency samples; 0: off",
       "attempts", "used as it is; 1 or less: off"},
      {"Monitor_Groups",
       "the groups whose devices this host checks, rolls up, reports and mails; empty: all "
       "groups (hosts sharing one database each take their own)",
       "Group_IDs", "a list that does not parse: the host does not start",
       "whole numbers separated by commas, blanks allowed; empty"},
  };
  // The static table is built on the first call and outlives the callers, so returning a reference
  // is fine.
  return kNotes;
}

}  // namespace

ControlKind MonitorControlKind() {
  return BindControlKind<MonitorObject>("monitor", "cPelorinWC", MonitorNotes());
}

}  // namespace host
