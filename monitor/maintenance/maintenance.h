// Counter reset and log clearing on request, and the daily pruning of the logs.
//
// The four public functions act on every row of their tables and return the result text
// the host shows; after a failure (a run-time error or a provider error, reported under the
// function's own name) they return empty text, and statements that ran before the failure
// stay done. CheckLogs prunes the event table and the port results table at the first call
// of each new calendar day (local time), never at the first call after construction.
//
// Thread safety: the control's thread only. REQUIRES: the context outlives this object.
#ifndef MONITOR_MAINTENANCE_MAINTENANCE_H_
#define MONITOR_MAINTENANCE_MAINTENANCE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "monitor/shell/control_context.h"
#include "platform/base/variant.h"

namespace monitor {

class Maintenance {
 public:
  explicit Maintenance(ControlContext& ctx) : ctx_(ctx) {}

  // The public functions of the control; each returns its result text. ResetCounters
  // refuses, changing nothing, while monitoring is on.
  std::string ResetCounters();
  std::string ClearEventLog();
  std::string ClearPortLog();
  std::string ClearSMTPQueue();
  // Called at every tick while the database is open: prunes the logs once a day.
  void CheckLogs();

 private:
  // Each deletes the rows at or before now minus its age limit in days and returns how
  // many went; 0 after a failure.
  int32_t CleanEventLog();
  int32_t CleanPortLog();
  int32_t CleanLog(const char* name, const char* table, const char* date_column,
                   int32_t history_days);
  std::string ClearTable(const char* name, const char* table, const char* what);

  ControlContext& ctx_;
  // The moment of the last pruning, or of the first check; no date before that.
  std::optional<platform::DateTime> CompareDate;
};

}  // namespace monitor

#endif  // MONITOR_MAINTENANCE_MAINTENANCE_H_
