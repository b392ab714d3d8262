// The counter reset and the clearing of the event log, the port results and the mail queue.
#include <string>

#include "monitor/maintenance/maintenance.h"
#include "shared/runtime.h"

namespace monitor {
namespace {

constexpr const char* kNotChecked = "Not checked";

}  // namespace

std::string Maintenance::ResetCounters() {
  shared::Runtime& rt = ctx_.rt();
  std::string result;
  shared::Guard(rt, "ResetCounters", [&] {
    rt.Trace(5, "Entered ResetCounters Sub.");
    if (rt.MonitoringState == 1) {
      // A sweep would write its results over the reset rows in the middle of a check.
      result = "Monitoring must be off before the counters can be reset.";
      rt.WriteLog(result, shared::kEventWarning, 0, 0, 0);
      return;
    }
    platform::Connection& db = rt.Db();
    db.Execute(
        "UPDATE tblPortStatus SET Port_Icon = 5, Port_Icon_Flag = 0, Port_Mode = 0, "
        "Port_Success = 0, Port_Failure = 0, Port_Cur = 0, Port_Min = 0, Port_Max = 0, "
        "Port_Avg = 0, Port_Status = ?, Port_Last_Error = ?, Port_Rec_Date = NULL, "
        "Port_Fail_Date = NULL",
        {kNotChecked, ""});
    rt.CheckDbErrors();
    db.Execute("UPDATE tblDevices SET Device_Icon = 2, Device_Status = ?", {kNotChecked});
    rt.CheckDbErrors();
    db.Execute("UPDATE tblGroup SET Group_Icon = 14");
    rt.CheckDbErrors();
    const std::string done = "Device counters have been reset in the database.";
    rt.WriteLog(done, shared::kEventInformation, 0, 0, 0);
    result = done;
  });
  return result;
}

std::string Maintenance::ClearTable(const char* name, const char* table, const char* what) {
  shared::Runtime& rt = ctx_.rt();
  std::string result;
  shared::Guard(rt, name, [&] {
    rt.Trace(5, [&] { return std::string("Entered ") + name + " Sub."; });
    int32_t removed = 0;
    rt.Db().Execute(std::string("DELETE FROM ") + table, {}, &removed);
    rt.CheckDbErrors();
    // Written after the deletion, so a cleared event table holds just this line.
    const std::string text = "Removed " + platform::Str(removed) + " records from " + what + ".";
    rt.WriteLog(text, shared::kEventDebug, 0, 0, 0);
    result = text;
  });
  return result;
}

std::string Maintenance::ClearEventLog() {
  return ClearTable("ClearEventLog", "tblEventLog", "the event log");
}

std::string Maintenance::ClearPortLog() {
  return ClearTable("ClearPortLog", "tblPortResults", "the port results table");
}

std::string Maintenance::ClearSMTPQueue() {
  return ClearTable("ClearSMTPQueue", "tblMailQueue", "the SMTP mail queue");
}

}  // namespace monitor
