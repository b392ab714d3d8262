// Configuration without SQL. "/config" lists the groups, devices, mail templates and SMTP
// servers with a form to add each (a device together with its first ports), and the ports
// whose status row is missing or names another device, with the action that mends them.
// Each row has a page of its own to edit it ("/config/group/<id>", "/config/device/<id>"
// with its ports, "/config/port/<id>", "/config/template/<id>" with the preview,
// "/config/smtp/<id>") and to delete it after asking ("/.../<id>/delete").
//
// A refused value shows the form again as it was typed, with the reason beside the field
// (422); a form that cannot be the page's own (a field missing or given twice) is refused
// (400); an id that does not exist is 404.
#ifndef WEB_PAGES_CONFIG_PAGE_H_
#define WEB_PAGES_CONFIG_PAGE_H_

#include "web/http/response.h"
#include "web/pages/page.h"

namespace web::pages {

void AddConfigRoutes(PageRouter& routes);

}  // namespace web::pages

#endif  // WEB_PAGES_CONFIG_PAGE_H_
