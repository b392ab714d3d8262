// The bulk import page of the configuration ("/config/import"): CSV lines pasted or read
// from a file, a preview of what they add and change ("/config/import/preview"), and the
// application of exactly that preview in one transaction ("/config/import", answered with
// a 303 to the configuration page). A refused text is shown again with each error at its
// line and column (422), and nothing is written.
//
// And for programs, behind the API's authentication: GET /api/v1/export, the configuration
// as YAML; POST /api/v1/import, a form with the YAML in `yaml` (as
// `curl --data-urlencode yaml@config.yaml` sends it) and `dry_run` or `prune` when wanted,
// answered with the plan as text (200), or with its errors (422) when nothing was written.
// With logins, an import must authenticate itself: a browser's session cookie, which
// carries no form token here, is not taken for it.
//
// Thread safety: the handlers run on many threads at once.
#ifndef WEB_CONFIG_IO_CONFIG_IMPORT_PAGE_H_
#define WEB_CONFIG_IO_CONFIG_IMPORT_PAGE_H_

#include "web/pages/page.h"

namespace web::config_io {

void AddConfigImportRoutes(pages::PageRouter& routes);
// The two routes of the API with `flags` (the site's kApi).
void AddConfigApiRoutes(pages::PageRouter& routes, unsigned flags);

}  // namespace web::config_io

#endif  // WEB_CONFIG_IO_CONFIG_IMPORT_PAGE_H_
