// The daily pruning of the event table and the port results table.
#include <string>

#include "monitor/maintenance/maintenance.h"
#include "shared/runtime.h"

namespace monitor {

void Maintenance::CheckLogs() {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "CheckLogs", [&] {
    rt.Trace(5, "Entered CheckLogs Sub.");
    rt.Trace(2, [&] {
      return "CompareDate is " + (CompareDate ? CompareDate->ToGeneralText() : "") + ".";
    });
    const platform::DateTime now = ctx_.clock().LocalNow();
    if (!CompareDate) {
      // The first check after creation only starts the day count.
      CompareDate = now;
      return;
    }
    // Calendar days, not 24-hour spans: the first call after midnight prunes. A clock set
    // back leaves a later CompareDate, and nothing is pruned until today passes its day.
    const int64_t days = (now.Date().seconds() - CompareDate->Date().seconds()) / 86400;
    if (days < 1) return;
    const int32_t events = CleanEventLog();
    rt.WriteLog("Cleaned " + platform::Str(events) + " records from the event log.",
                shared::kEventDebug, 0, 0, 0);
    const int32_t results = CleanPortLog();
    rt.WriteLog("Cleaned " + platform::Str(results) + " records from the port results log.",
                shared::kEventDebug, 0, 0, 0);
    // The samples kept beside the results go by the same rule, without an event of their
    // own, so a database without samples logs what it always did.
    if (rt.DBConnection != nullptr && rt.DBConnection->IsOpen() &&
        rt.DBConnection->HasColumn("tblPortSamples", "Sample_Date")) {
      CleanLog("CleanPortSamples", "tblPortSamples", "Sample_Date", ctx_.props.Results_History);
    }
    // Moved on even after a failed pruning, which is then next tried tomorrow.
    CompareDate = now;
  });
}

int32_t Maintenance::CleanLog(const char* name, const char* table, const char* date_column,
                              int32_t history_days) {
  shared::Runtime& rt = ctx_.rt();
  int32_t removed = 0;
  shared::Guard(rt, name, [&] {
    rt.Trace(5, [&] { return std::string("Entered ") + name + " Sub."; });
    // Local calendar seconds carry no daylight-saving shifts, so whole days keep the time
    // of day.
    const platform::DateTime cutoff = ctx_.clock().LocalNow().AddDays(-history_days);
    int32_t affected = 0;
    rt.Db().Execute(std::string("DELETE FROM ") + table + " WHERE " + date_column + " <= ?",
                    {cutoff}, &affected);
    rt.CheckDbErrors();
    removed = affected;
  });
  return removed;
}

int32_t Maintenance::CleanEventLog() {
  return CleanLog("CleanEventLog", "tblEventLog", "Event_Date", ctx_.props.Event_History);
}

int32_t Maintenance::CleanPortLog() {
  return CleanLog("CleanPortLog", "tblPortResults", "Port_Date", ctx_.props.Results_History);
}

}  // namespace monitor
