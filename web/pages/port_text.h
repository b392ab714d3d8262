// The sentences about a port that the overview and the device page both show: since when
// it is down or back, and what happens about its mail.
//
// Thread safety: pure functions.
#ifndef WEB_PAGES_PORT_TEXT_H_
#define WEB_PAGES_PORT_TEXT_H_

#include <string>

#include "platform/base/variant.h"
#include "web/pages/control_status.h"
#include "web/pages/states.h"
#include "web/pages/status_queries.h"
#include "web/view/data.h"

namespace web::pages {

// "down for 12 min, since 2026-01-05 09:00:00"; "down" when the date is missing.
std::string DownSince(const PortRow& port, platform::DateTime now);
// "back for 3 min, after 10 min down".
std::string BackSince(const PortRow& port, platform::DateTime now);
// "failed 3 checks in a row".
std::string FailedChecks(const PortRow& port);
// What happens about the mail of a failed port: "no mail: notification is off for this
// port", "mail after 2 more failed checks", "mail queued at the 5th failed check", ...
// Empty when the monitor's settings are not known.
std::string MailHint(const PortRow& port, const ControlStatus& control);
// Sets "word" and "cls" of `d`, a template's state badge: <span class="st {{cls}}">{{word}}.
void SetBadge(view::Data& d, State state, Level level = Level::kPort);

}  // namespace web::pages

#endif  // WEB_PAGES_PORT_TEXT_H_
