// The bounds above which a sampled port is degraded, in the port forms: Port_Warn_RTT, the
// median in ms (1 to 600,000), and Port_Warn_Loss, the loss in percent (1 to 100); each
// empty for none. Read, checked and written beside the port's other fields.
//
// The fields are optional in a submitted form: a form without them (one made before they
// existed) leaves the bounds as they are, and so does a database without the columns.
//
// Thread safety: one request's thread.
#ifndef WEB_PAGES_PORT_WARN_FORM_H_
#define WEB_PAGES_PORT_WARN_FORM_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/database/database.h"
#include "web/http/request.h"
#include "web/pages/form_check.h"

namespace web::pages {

inline constexpr int32_t kWarnRttMax = 600000;

struct PortWarnInput {
  bool given = false;  // the form had the fields
  std::optional<int32_t> rtt_ms;
  std::optional<int32_t> loss_percent;
};

PortWarnInput CheckPortWarnFields(FormCheck& f, const http::Params& form);
// The stored bounds as the form's fields, to be merged into the port form's: a value that
// is no number (the monitor checks the port without it) is shown as stored, so that saving
// the form says what is wrong with it.
std::map<std::string, std::string> PortWarnFieldsOf(platform::Connection& conn, int32_t port_id);
// Writes what the form gave; nothing when it had no fields or the columns do not exist.
void SavePortWarn(platform::Connection& conn, int32_t port_id, const PortWarnInput& in);

}  // namespace web::pages

#endif  // WEB_PAGES_PORT_WARN_FORM_H_
