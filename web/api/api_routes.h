// The JSON status API: GET /api/status (the whole roll-up) and GET /api/events (the event
// log after a given id, a page at a time), for status widgets and scripts. status_json.h has
// the documents.
//
// /api/events takes `since` (an Event_ID, default 0: from the start of the table) and `limit`
// (1 to 1,000, default 100); anything else is answered with 400 and the reason. Errors
// come as {"error": "..."}; a database that cannot be read gives 503.
//
// Thread safety: the handlers run on many threads at once.
#ifndef WEB_API_API_ROUTES_H_
#define WEB_API_API_ROUTES_H_

#include "web/pages/page.h"

namespace web::api {

inline constexpr int kDefaultEventLimit = 100;
inline constexpr int kMaxEventLimit = 1000;

http::Response StatusApi(pages::PageContext& ctx);
http::Response EventsApi(pages::PageContext& ctx);

// Adds both routes with `flags`.
void AddApiRoutes(pages::PageRouter& routes, unsigned flags);

}  // namespace web::api

#endif  // WEB_API_API_ROUTES_H_
