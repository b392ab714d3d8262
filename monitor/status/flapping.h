// Flapping: a port whose results change state often. Each result joins the port's last 21
// (tblPortFlap); the state changes among them, weighted linearly from 0.75 for the oldest
// to 1.25 for the newest, summed and times 100 / 20, are its percent state change. At or
// above Flap_High the port starts flapping, at or below Flap_Low it stops; in between its
// state stays. While it flaps its failure and recovery mails are held back (and so
// recorded as not sent); its start and its stop are announced instead (flapping_mail.cc).
// With Flap_High 0 (the default) nothing is read or written.
//
// Thread safety: the control's thread only.
#ifndef MONITOR_STATUS_FLAPPING_H_
#define MONITOR_STATUS_FLAPPING_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "monitor/shell/control_context.h"

namespace monitor {

constexpr size_t kFlapResults = 21;
// tblPortFlap.Flap_Announce: the announcement a port is owed.
constexpr int32_t kFlapStartOwed = 1;
constexpr int32_t kFlapStopOwed = 2;

// The percent state change of `results` ('1' answered, '0' failed, oldest first; only the
// last 21 count). Fewer results weigh as the newest of 21 would.
double FlapPercent(std::string_view results);
// The percent as events say it: at most two decimals, no trailing zeros ("6.25", "100").
std::string FlapPercentText(double percent);

// Adds a result to the port's history and moves its flapping state, under the caller's
// transaction, recording a start or stop as owed (Flap_Announce) in the same row, so that
// a check cut short leaves it to the next one; records in ctx.Flapping whether the port
// flaps. Raises on a database error.
// REQUIRES: ctx.props.Flap_High > 0.
void RecordFlapResult(ControlContext& ctx, int32_t port_id, bool answered);

// The Port_Announce of a flapping port: an owed failure mail held back for good, no
// recovery mail owed.
int32_t HoldFlappingMails(int32_t owed);

}  // namespace monitor

#endif  // MONITOR_STATUS_FLAPPING_H_
