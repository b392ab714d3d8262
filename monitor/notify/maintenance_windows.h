// The maintenance windows of tblMaintenance, evaluated as each check begins: which ports
// the sweep leaves out (skip mode) and whose mails are held (mute mode), the Information
// events of windows that began or ended since the last check, and one Warning per check
// for each row that cannot be a window (the row is left out, the check goes on).
//
// A held failure mail stays owed in Port_Announce while its port is in the window, so that
// the first check after the window mails it when the port still fails; a port that
// recovers inside the window has its owed failure mail turned into kFailureMailHeld, and
// its recovery is then not mailed either (status_accounting.h). A database without the
// table (one the monitor may not alter) has no windows.
//
// Thread safety: the control's thread only. REQUIRES: the context outlives this object.
#ifndef MONITOR_NOTIFY_MAINTENANCE_WINDOWS_H_
#define MONITOR_NOTIFY_MAINTENANCE_WINDOWS_H_

#include "monitor/shell/control_context.h"
#include "platform/database/database.h"

namespace monitor {

// Creates the tables of planned work and alarm quality (tblMaintenance, tblPortAck,
// tblPortFlap) in a
// database made before them, where the connection may; a database it may not alter goes
// on without. Raises on a closed connection.
void EnsureAlarmTables(platform::Connection& db);

class MaintenanceWindows {
 public:
  explicit MaintenanceWindows(ControlContext& ctx) : ctx_(ctx) {}

  // Fills ctx.Maintenance for the check that begins. Traps its own errors; after an error
  // the check runs as without windows.
  void Evaluate();

  // Turns the owed failure mail of a muted port that is back up into kFailureMailHeld:
  // `owed` is the row's Port_Announce after the status update, `mode` its Port_Mode.
  // Returns the new value.
  static int32_t HoldMutedFailure(int32_t owed, int32_t mode);

 private:
  ControlContext& ctx_;
};

}  // namespace monitor

#endif  // MONITOR_NOTIFY_MAINTENANCE_WINDOWS_H_
