// The application check of a port in the front end: its fields in the port forms (the
// kind, and the fields of that kind), checked with the same rules the monitor reads the
// row with, so that a row the monitor would skip is refused here with the same reason;
// its tblPortCheck row read, written and deleted with the port; and what the last check
// found, for the device page.
//
// The fields are optional in a submitted form: a form without them (one made before they
// existed) leaves the port's check as it is.
//
// Thread safety: one request's thread.
#ifndef WEB_PAGES_PORT_CHECK_FORM_H_
#define WEB_PAGES_PORT_CHECK_FORM_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/variant.h"
#include "platform/database/database.h"
#include "shared/port_check.h"
#include "web/http/request.h"
#include "web/pages/form_check.h"
#include "web/view/data.h"

namespace web::pages {

struct PortCheckInput {
  bool given = false;                       // the form had the fields
  std::optional<shared::PortCheckRow> row;  // nullopt: no check, a TCP connection attempt
};

// Reads and checks the fields of `form`; `icmp` refuses a kind on an ICMP port.
PortCheckInput CheckPortCheckFields(FormCheck& f, const http::Params& form, bool icmp);
// The stored row as the form's fields, to be merged into the port form's.
std::map<std::string, std::string> PortCheckFieldsOf(
    const std::optional<shared::PortCheckRow>& row);
// The kinds for the form's <select>: {value, label, selected}.
view::Data CheckKindOptions(const std::string& selected);

// The port's row; nullopt when it has none or the table does not exist.
std::optional<shared::PortCheckRow> ReadPortCheckRow(platform::Connection& conn, int32_t port_id);
// Writes what the form gave: the row, or its deletion. Nothing when the form had no fields.
// The last check's details stay with an updated row.
void SavePortCheck(platform::Connection& conn, int32_t port_id, const PortCheckInput& in);

// A port's check as the monitor last left it, for the metrics and the status API.
struct PortCheckFacts {
  std::string kind;  // upper case: HTTP, TLS, DNS (as typed when it is none of them)
  std::string target;
  std::optional<int32_t> http_status;
  std::optional<std::string> answer;      // DNS: the answers, or the response code
  std::optional<int64_t> cert_not_after;  // seconds since 1970, UTC
  std::string cert_subject, cert_issuer;
};
// Every tblPortCheck row by Port_ID; empty when the table does not exist.
std::map<int32_t, PortCheckFacts> ReadPortCheckFacts(platform::Connection& conn);

// What the last checks of these ports found, for the device page: one entry per port that
// has a row, {label, kind, target, last (status code or answer), has_cert, subject, issuer,
// not_after (date), days_left}. `labels` by Port_ID; `now` in seconds since 1970.
view::Data PortCheckDetails(platform::Connection& conn, const std::vector<int32_t>& port_ids,
                            const std::map<int32_t, std::string>& labels, int64_t now);

}  // namespace web::pages

#endif  // WEB_PAGES_PORT_CHECK_FORM_H_
