// The check scheduler: Timer1's tick, the start of a check and the next-check query.
#include "monitor/shell/cpelorinwc.h"

namespace monitor {

using platform::Str;

namespace {

constexpr const char* kCheckEndedEarly =
    "The check ended before it was complete; no mail was queued for it.";

}  // namespace

std::string cPelorinWC::TimerTrace(const char* opening) const {
  return opening + Str(rt_.MonitoringState) + ", " + "Timer value is " +
         Str(static_cast<int32_t>(ctx_.CheckCountdown.value())) + ", " + "DBLoaded is" +
         (rt_.DBLoaded ? "True" : "False");
}

void cPelorinWC::Timer1_Timer() {
  shared::Guard(rt_, "Timer1_Timer", [&] {
    rt_.Trace(3, "Entered Timer1_Timer Sub.");
    rt_.Trace(2, [&] { return TimerTrace("Entering Timer1, Monitoring is "); });
    rt_.CheckDatabaseFile();
    if (!rt_.DBLoaded) return;

    maintenance_.CheckLogs();

    if (rt_.MonitoringState == 1) {
      if (ctx_.CheckCountdown > 0) {
        --ctx_.CheckCountdown;
      } else {
        rt_.Trace(2, "Monitor begin.");
        // Off for the whole check: the sweep lets the loop run, and a second tick must not
        // start a check inside this one.
        timer1_.SetEnabled(false);
        const uint64_t completed = ctx_.ChecksCompleted;
        // A statement that fails for every row (a full disk) is reported once per check.
        rt_.BeginReportPeriod();
        Monitor_Begin();
        // A check that ended early moved no flag: the ports it would select now are the
        // ones an earlier check has queued already, so queueing again would mail them twice.
        if (ctx_.ChecksCompleted != completed) {
          acks_.RemoveEnded();
          mail_.QueueMail();
        } else {
          rt_.LogEvent(kCheckEndedEarly, platform::kLogWarning);
        }
        rt_.EndReportPeriod();
        timer1_.SetInterval(timer1_interval_ms_);
        timer1_.SetEnabled(true);
        // A restored Min_Between_Checks is not range-tested; one above 32,767 overflows the
        // countdown here, as the language's Integer does, and the tick reports it.
        ctx_.CheckCountdown = platform::Int16::From(ctx_.props.Min_Between_Checks);
        rt_.Trace(2, "Monitor finish.");
      }
    }

    rt_.Trace(2, [&] { return TimerTrace("Exiting Timer, Monitoring is "); });
  });
}

void cPelorinWC::Monitor_Begin() {
  shared::Guard(rt_, "Monitor_Begin", [&] {
    rt_.Trace(5, "Entered Monitor_Begin Sub.");
    ctx_.RaiseCheckBegin();
    ctx_.RaiseCheckStatus("");
    ctx_.CheckInProgress = true;
    // The file grows with its events and history.
    SizePageCache();
    // Once a day a host with a list says it again, so that the front end knows the host is
    // still there with these groups.
    if (!ctx_.props.MonitorGroupIds.empty() &&
        ctx_.clock().LocalNow().seconds() / 86400 != claim_day_) {
      ClaimGroups();
    }
    ctx_.Flapping.Clear();
    windows_.Evaluate();
    sweep_.Monitor_Devices();
  });
}

std::string cPelorinWC::Get_Next_Check() {
  std::string result;
  shared::Guard(rt_, "Get_Next_Check", [&] {
    rt_.Trace(5, "Entered Get_Next_Check Function.");
    if (rt_.MonitoringState != 1) {
      result = "Monitoring is off.";
      return;
    }
    if (ctx_.CheckCountdown == 0 && ctx_.CheckInProgress) {
      result = "Check is currenly in progress.";
      return;
    }
    platform::Int16 minutes = ctx_.CheckCountdown;
    minutes += 1;
    result = "Less than " + Str(static_cast<int32_t>(minutes.value())) + " minute(s).";
  });
  return result;
}

}  // namespace monitor
