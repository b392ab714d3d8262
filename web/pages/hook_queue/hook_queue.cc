/*
 * Shows the queued webhook messages and carries out a retry or delete of one of them. The GET
 * handler reads a limited number of rows and turns each into template data, with its state worked
 * out from the dead flag and the attempt count. The POST handler checks its two fields, makes one
 * change in the database and redirects to the list with a message. Nothing is kept between
 * requests.
 */
#include "web/pages/hook_queue/hook_queue.h"

#include "web/pages/form_check.h"
#include "web/pages/notifications/notifications_queries.h"
#include "web/view/format.h"

namespace web::pages {
namespace {

using view::Data;

constexpr int kShownRows = 200;

http::Response HookQueuePage(PageContext& ctx) {
  Data d;
  int64_t total = 0;
  std::vector<HookMessageRow> rows;
  {
    // The inner block ends the lease before the rows are formatted and the page is rendered.
    store::Database::Lease lease = ctx.db.Acquire();
    if (!HasHookTables(lease.conn())) {
      d.Set("no_tables", true);
      return RenderPage(ctx, 200, "Hook messages", Nav::kQueue, "pages/hook_queue/hook_queue",
                        std::move(d));
    }
    rows = ReadHookMessages(lease.conn(), kShownRows, &total);
  }
  // One reading of the clock serves all rows, so their ages are comparable.
  const platform::DateTime now = ctx.clock.LocalNow();
  Data list = Data::List();
  for (const HookMessageRow& r : rows) {
    Data m;
    m.Set("id", std::to_string(r.id));
    // A message can outlast its hook; it is then named by number, as in "hook 7 (gone)".
    m.Set("hook",
          r.hook_label.empty() ? "hook " + std::to_string(r.hook_id) + " (gone)" : r.hook_label);
    m.Set("date", r.queued ? view::FormatDate(*r.queued) : std::string());
    m.Set("ago", r.queued ? view::FormatAgo(*r.queued, now) : std::string());
    m.Set("type", r.type);
    m.Set("cls", r.type == "Failed"      ? "st-down"
                 : r.type == "Recovered" ? "st-recovered"
                                         : "st-grey");
    m.Set("what", r.group + " - " + r.device);
    m.Set("body", r.body);
    m.Set("error", r.last_error);
    // Exactly one of dead, retrying and pending is true: a dead message with three attempts is
    // dead and not retrying.
    m.Set("dead", r.dead);
    m.Set("retrying", !r.dead && r.attempts > 0);
    m.Set("pending", !r.dead && r.attempts == 0);
    m.Set("tries", view::Plural(r.attempts, "try", "tries"));
    m.Set("next", r.next_try ? view::FormatDate(*r.next_try) : std::string());
    list.Push(std::move(m));
  }
  d.SetNumber("total", total);
  // With 250 messages queued and 200 read, the note says "The oldest 200 are shown."
  d.Set("more", total > static_cast<int64_t>(rows.size())
                    ? "The oldest " + std::to_string(rows.size()) + " are shown."
                    : std::string());
  d.Set("has_rows", !rows.empty());
  d.Set("rows", std::move(list));
  // The last argument is the refresh interval in seconds, where the event page passes
  // kRefreshSeconds.
  return RenderPage(ctx, 200, "Hook messages", Nav::kQueue, "pages/hook_queue/hook_queue", std::move(d),
                    10);
}

http::Response HookQueuePost(PageContext& ctx) {
  FormCheck f(ctx.request.form);
  const std::optional<int32_t> id = f.Number("Hook_Queue_ID", 1, INT32_MAX);
  const std::string action = f.Line("Action", 10, FormCheck::Need::kRequired);
  // Missing or repeated fields are answered first; a bad number or an unknown action gets its own
  // 400 below.
  if (!f.malformed().empty()) return MalformedForm(ctx, f);
  if (!id || (action != "retry" && action != "delete")) {
    return ErrorPage(ctx, 400, "Bad request", "Give a message's number and retry or delete.");
  }
  store::Database::Lease lease = ctx.db.Acquire();
  const bool done = action == "retry" ? RetryHookMessage(lease.conn(), *id, ctx.clock.LocalNow())
                                      : DeleteHookMessage(lease.conn(), *id);
  // False is taken to mean that the message is no longer in the queue.
  if (!done) return NotFound(ctx, "There is no hook message " + std::to_string(*id) + ".");
  return Redirect(
      ctx, "/hooks",
      action == "retry"
          ? "Message " + std::to_string(*id) + " goes out at the next pass, tried afresh."
          : "Message " + std::to_string(*id) + " deleted: it will not be sent.");
}

}  // namespace

void AddHookQueueRoutes(PageRouter& routes) {
  routes.Add("GET", "/hooks", HookQueuePage);
  routes.Add("POST", "/hooks", HookQueuePost);
}

}  // namespace web::pages
