// "/hooks": the webhook messages the mail control has still to deliver, oldest first, each
// pending (not tried yet), retrying (with its next try and the last error) or given up
// (dead, with the reason), and a POST to retry or delete one.
#ifndef WEB_PAGES_HOOK_QUEUE_HOOK_QUEUE_H_
#define WEB_PAGES_HOOK_QUEUE_HOOK_QUEUE_H_

#include "web/pages/page.h"

namespace web::pages {

void AddHookQueueRoutes(PageRouter& routes);

}  // namespace web::pages

#endif  // WEB_PAGES_HOOK_QUEUE_HOOK_QUEUE_H_
