// Managing the public status pages ("/config/status-pages"): the pages with their public
// addresses, a form to add one (its slug, title, note and the groups it shows), and a page
// to edit each ("/config/status-pages/<slug>") and to delete it after asking.
//
// A refused value shows the form again as typed, with the reason beside the field (422); a
// group id that is not a number is a malformed form (400); a slug that does not exist is
// 404.
#ifndef WEB_PAGES_STATUS_CONFIG_STATUS_CONFIG_H_
#define WEB_PAGES_STATUS_CONFIG_STATUS_CONFIG_H_

#include <optional>
#include <vector>

#include "web/pages/form_check.h"
#include "web/pages/page.h"
#include "web/pages/status_page/status_page_queries.h"

namespace web::pages {

// The page of the form: slug (when `with_slug`), title, note and the checked groups, which
// must exist. Fields refused on `f`; `*malformed` set for a group value that is not an id.
StatusPageRow CheckStatusPageForm(FormCheck& f, const http::Params& form, bool with_slug,
                                  const std::vector<GroupRow>& groups, std::string* malformed);

void AddStatusConfigRoutes(PageRouter& routes);

}  // namespace web::pages

#endif  // WEB_PAGES_STATUS_CONFIG_STATUS_CONFIG_H_
