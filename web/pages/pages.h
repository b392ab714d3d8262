// The routes of every page of the front end, for the site to serve.
#ifndef WEB_PAGES_PAGES_H_
#define WEB_PAGES_PAGES_H_

#include "web/pages/page.h"

namespace web::pages {

void AddPageRoutes(PageRouter& routes);

}  // namespace web::pages

#endif  // WEB_PAGES_PAGES_H_
