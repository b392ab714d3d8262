#include "web/pages/pages.h"

#include "web/pages/overview_page.h"

namespace web::pages {

void AddPageRoutes(PageRouter& routes) { routes.Add("GET", "/", OverviewPage); }

}  // namespace web::pages
