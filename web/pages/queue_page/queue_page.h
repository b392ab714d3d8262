// The mail queue ("/queue"): the mails the monitor queued and the mail control has not sent
// yet, oldest first, each with a form that deletes it (Queue_ID).
#ifndef WEB_PAGES_QUEUE_PAGE_QUEUE_PAGE_H_
#define WEB_PAGES_QUEUE_PAGE_QUEUE_PAGE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/database/database.h"
#include "web/http/response.h"
#include "web/pages/page.h"

namespace web::pages {

struct QueueRow {
  int64_t id = 0;
  std::optional<platform::DateTime> date;
  std::string type, device, from, to, subject, body;
  int32_t port = 0;
  // The attempts a server refused and the last one's reason and time (0, "", nullopt on a
  // database whose queue does not keep them).
  int32_t attempts = 0;
  std::string last_error;
  std::optional<platform::DateTime> last_try;
};

// The first `limit` rows in Queue_ID order (the order they are sent in), and how many the
// queue holds; with their refused attempts where the queue keeps them.
std::vector<QueueRow> ReadQueue(platform::Connection& conn, int limit, int64_t* total);

// Queue_Date of the first mail in the queue; nullopt when it is empty or has no date.
std::optional<platform::DateTime> ReadOldestQueued(platform::Connection& conn);

http::Response QueuePage(PageContext& ctx);
http::Response QueuePost(PageContext& ctx);

}  // namespace web::pages

#endif  // WEB_PAGES_QUEUE_PAGE_QUEUE_PAGE_H_
