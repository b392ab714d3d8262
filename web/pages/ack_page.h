// Acknowledging a down port: GET /port/{id}/ack shows the form (a text, required; an
// expiry, optional and in the future), POST /port/{id}/ack writes tblPortAck with the
// logged-in user and redirects to the device page; POST /port/{id}/unack removes it. A port
// that is not down cannot be acknowledged. The monitor removes an acknowledgement itself
// when the port recovers or the expiry passes.
//
// Thread safety: one request per call.
#ifndef WEB_PAGES_ACK_PAGE_H_
#define WEB_PAGES_ACK_PAGE_H_

#include "web/http/response.h"
#include "web/pages/page.h"

namespace web::pages {

http::Response AckPage(PageContext& ctx);
http::Response AckPost(PageContext& ctx);
http::Response UnackPost(PageContext& ctx);

}  // namespace web::pages

#endif  // WEB_PAGES_ACK_PAGE_H_
