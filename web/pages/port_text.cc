/*
 * Turns a port's status values and the monitor's settings into short sentences and a badge. A
 * missing date shortens the sentence, and a missing setting leaves it empty.
 */
#include "web/pages/port_text.h"

#include "web/view/format.h"

namespace web::pages {

using view::FormatDate;
using view::FormatDuration;

std::string DownSince(const PortRow& port, platform::DateTime now) {
  if (!port.fail_date) return "down";
  return "down for " + FormatDuration(now.seconds() - port.fail_date->seconds()) + ", since " +
         FormatDate(*port.fail_date);
}

std::string BackSince(const PortRow& port, platform::DateTime now) {
  if (!port.rec_date) return "back up";
  std::string s = "back for " + FormatDuration(now.seconds() - port.rec_date->seconds());
  // A failure later than the recovery is not the one it ended and would give a negative time.
  // Failed 09:00, back 09:10, now 09:13 reads as back for 3 min, after 10 min down.
  if (port.fail_date && *port.fail_date <= *port.rec_date) {
    s +=
        ", after " + FormatDuration(port.rec_date->seconds() - port.fail_date->seconds()) + " down";
  }
  return s;
}

std::string FailedChecks(const PortRow& port) {
  // A negative flag counts failed checks: -3 means 3. Widening comes first because negating the
  // smallest int32_t would overflow.
  const int64_t n = port.flag < 0 ? -static_cast<int64_t>(port.flag) : 0;
  if (n == 0) return "";
  return "failed " + view::Plural(n, "check", "checks") + " in a row";
}

std::string MailHint(const PortRow& port, const ControlStatus& control) {
  if (!port.notify) return "no mail: notification is off for this port";
  if (!control.failure_count || !control.send_on_activity) return "";
  if (!*control.send_on_activity) return "no mail: the monitor queues none (SendOnActivity 0)";
  const int64_t failed = port.flag < 0 ? -static_cast<int64_t>(port.flag) : 0;
  const int64_t needed = *control.failure_count;
  // With a failure count of 5, flag -3 gives "mail after 2 more failed checks"; from -5 on, the
  // last sentence applies.
  if (failed < needed) {
    return "mail after " + view::Plural(needed - failed, "more failed check", "more failed checks");
  }
  return "mail queued at failed check " + std::to_string(needed);
}

void SetBadge(view::Data& d, State state, Level level) {
  const StateText t = TextOf(state, level);
  d.Set("word", t.word);
  d.Set("cls", t.css_class);
}

}  // namespace web::pages
