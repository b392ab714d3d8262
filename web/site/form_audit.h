// The audit trail of the forms: every POST of a page that changes something runs its handler
// inside one transaction on one connection (store::Database::Pin), with the rows it may
// change read before and after, and the difference written to tblAudit in the same
// transaction, so that a change and its audit row land together or not at all. One table
// says, for each such route, which table and key it changes; a route without one (the
// control switches, a test message) is recorded with the fields it was sent, after its
// handler ran outside a transaction, since it waits on wchost or a receiver (a control
// action with how it ended, a failed one too). An import records its own plan, inside its
// transaction (config_import.h).
//
// Secrets (a webhook's signing secret, passwords) are never recorded.
//
// Thread safety: the request's thread.
#ifndef WEB_SITE_FORM_AUDIT_H_
#define WEB_SITE_FORM_AUDIT_H_

#include <string>

#include "web/http/response.h"
#include "web/pages/page.h"

namespace web::site {

// Runs `handler` for the POST to the route `pattern`, recording what it changed as the
// user of `ctx`. A route that is not audited (logging in and out) just runs.
http::Response RunAudited(pages::PageContext& ctx, const std::string& pattern,
                          const pages::PageHandler& handler);

// Records the request's fields (without its token and secrets) as `action` on `object`, in
// its own transaction, with `outcome` (how it ended) when not empty: for a change whose
// rows are not watched (a control action, a repair of many rows).
void AuditRequest(pages::PageContext& ctx, const std::string& action, const std::string& object,
                  const std::string& outcome = "");

// Whether a POST to `pattern` has its place in the audit trail (for the test that every
// form does; a preview that writes nothing has its place as one that is not recorded).
bool IsAuditedRoute(const std::string& pattern);

// Records a failed login for `name` (as typed, when it is a valid name) in its own
// transaction; a database that cannot take it costs the login nothing.
void AuditFailedLogin(store::Database& db, const std::string& name, const std::string& how,
                      const platform::DateTime& now);

}  // namespace web::site

#endif  // WEB_SITE_FORM_AUDIT_H_
