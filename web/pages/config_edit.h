// The pages that edit one configuration row and delete it after asking: groups, devices
// (with their ports and the form that adds one), ports, mail templates (with the preview
// and the test mail) and SMTP servers.
#ifndef WEB_PAGES_CONFIG_EDIT_H_
#define WEB_PAGES_CONFIG_EDIT_H_

#include "web/pages/page.h"

namespace web::pages {

void AddConfigEditRoutes(PageRouter& routes);
void AddMailConfigRoutes(PageRouter& routes);

}  // namespace web::pages

#endif  // WEB_PAGES_CONFIG_EDIT_H_
