// The event table ("/events"): newest first, filtered by type (Event_Type), device
// (Device_ID) and date range (from, to: whole days), fifty rows a page.
#ifndef WEB_PAGES_EVENTS_PAGE_H_
#define WEB_PAGES_EVENTS_PAGE_H_

#include "web/http/response.h"
#include "web/pages/page.h"

namespace web::pages {

http::Response EventsPage(PageContext& ctx);

}  // namespace web::pages

#endif  // WEB_PAGES_EVENTS_PAGE_H_
