// Acknowledgements (tblPortAck): someone has said "I am on it" about a failed port. The
// monitor removes an acknowledgement when its port is back up and when its Ack_Until has
// passed, each with an Information event; while it stands, the port gets no reminders
// (reminders.cc). A database without the table has none.
//
// Thread safety: the control's thread only. REQUIRES: the context outlives this object.
#ifndef MONITOR_NOTIFY_ACKNOWLEDGEMENTS_H_
#define MONITOR_NOTIFY_ACKNOWLEDGEMENTS_H_

#include "monitor/shell/control_context.h"

namespace monitor {

class Acknowledgements {
 public:
  explicit Acknowledgements(ControlContext& ctx) : ctx_(ctx) {}

  // Runs after a completed check, before its mails. Traps its own errors.
  void RemoveEnded();

 private:
  ControlContext& ctx_;
};

}  // namespace monitor

#endif  // MONITOR_NOTIFY_ACKNOWLEDGEMENTS_H_
