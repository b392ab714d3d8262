// What every page handler gets and how it answers: the request with what the site knows
// about it (who is logged in, the session's form token, the message left by the last
// redirect), the services (the database, the control socket, the clock), and the one way a
// page is drawn: its own template inside the common layout.
//
// A handler reads what its page needs through the query functions of its page, fills a
// view::Data and hands it to RenderPage. Forms post to the page that shows them; a POST that
// changed something answers with a 303 to a GET (Redirect), carrying its message in
// `next_flash`, so that a reload repeats nothing.
//
// A platform::RunTimeError that escapes a handler (the database missing, locked or broken)
// is answered by the site with a 503 page naming the reason.
//
// Thread safety: a PageContext belongs to the request's thread; the services it points to
// are safe for many threads.
#ifndef WEB_PAGES_PAGE_H_
#define WEB_PAGES_PAGE_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "web/auth/roles.h"
#include "web/control/background_calls.h"
#include "web/control/control_client.h"
#include "web/http/request.h"
#include "web/http/response.h"
#include "web/http/router.h"
#include "web/pages/content_cache.h"
#include "web/pages/status_page/public_page_cache.h"
#include "web/store/database.h"
#include "web/view/data.h"

namespace web::pages {

// The kind of a message shown at the top of a page, each in its own colour: a notice (the
// change was made), a warning (made, but look at this), an error (not made, or failed).
enum class MessageKind { kNotice, kWarning, kError };

// A field a refused form named, for the summary at the top of the page: the id of its input
// (the link goes there), its label and why it was refused.
struct Refusal {
  std::string id;
  std::string label;
  std::string reason;
};

// How long a page waits for wchost when it only shows a value (the overview's line), and
// when it asks for an action (a compaction or a clear of a large table takes a while).
inline constexpr int kStatusCallTimeoutMs = 1500;
inline constexpr int kActionCallTimeoutMs = 60000;
// How long the page of an action waits before it says the action is still running, and how
// many actions may run at once.
inline constexpr int kActionPageWaitMs = 5000;
inline constexpr size_t kActionsAtOnce = 2;

struct PageContext {
  PageContext(const http::Request& r, store::Database& d, const control::ControlClient* c,
              const platform::Clock& k)
      : request(r), db(d), control(c), clock(k) {}

  const http::Request& request;
  store::Database& db;
  const control::ControlClient* control;  // nullptr: wcweb runs without --socket
  // Where the control page's actions run, so that a slow or stopped wchost holds no thread
  // that serves pages; nullptr: the action is called here, waiting its whole time-out.
  control::BackgroundCalls* control_calls = nullptr;
  const platform::Clock& clock;
  bool read_only = false;
  std::string hook_ca_file;                // the webhooks' test messages trust it (--hook-ca)
  bool logins = false;                     // a users file is in use
  std::string user;                        // who is logged in; empty without logins
  // What the user may do; without logins everyone is an admin.
  auth::Role role = auth::Role::kAdmin;
  std::string csrf_token;                  // the session's token, for every form
  std::string flash;                       // the message of the last redirect, shown once
  std::string next_flash;                  // set by a handler: shown after its redirect
  // The fields of a refused form, shown in a summary at the top of the page (ShowRefused).
  std::vector<Refusal> refused;
  std::string session_id;                  // for the site's own login and logout handlers
  ContentCache* overview_cache = nullptr;  // the overview's shared content
  ContentCache* map_cache = nullptr;       // the map's shared drawing
  PublicPageCache* status_pages = nullptr;  // the public status pages as last drawn
  // Held while a page reads and draws the whole configuration (the overview, the
  // configuration page), so that only one such build holds its memory at a time.
  std::mutex* whole_configuration = nullptr;

  // The lock of whole_configuration (an empty lock when there is none).
  std::unique_lock<std::mutex> LockWholeConfiguration() const {
    return whole_configuration != nullptr ? std::unique_lock<std::mutex>(*whole_configuration)
                                          : std::unique_lock<std::mutex>();
  }
};

using PageHandler = std::function<http::Response(PageContext&)>;
using PageRouter = http::Router<PageHandler>;

// Route flags the site applies before a handler runs.
enum RouteFlags : unsigned {
  kPublic = 1,      // no login needed (the login page, the health check, files)
  kNoSession = 2,   // no session cookie is made for it (the health check, files)
  kReadOnlyOk = 4,  // a POST allowed in read-only mode (logging in and out)
  // For programs (the metrics, the JSON API): with logins, HTTP basic authentication (or a
  // logged-in browser session) instead of the login form; no session is made for them.
  kApi = 8,
  kBearerToken = 16,  // with kApi: the metrics token is taken too
};

// Which entry of the main navigation is the current page.
enum class Nav { kNone, kOverview, kEvents, kQueue, kConfig, kControl, kReport, kMap };

struct PageView {
  int status = 200;
  std::string title;
  Nav nav = Nav::kNone;
  std::string body_template;  // web/templates/<name>.mustache
  view::Data data;
  // Seconds between refreshes of the page's live parts (elements with data-live and an
  // id) by the page's script; 0: no refresh.
  int refresh_s = 0;
  // Set: the page's own part, already rendered (RenderContent); body_template and data are
  // then not used.
  std::optional<std::string> content;
};

// The page's own part: its template filled with its data, with csrf_token, read_only,
// can_change (an admin's changes), can_operate (an operator's actions) and has_control set
// for the page's forms.
std::string RenderContent(const PageContext& ctx, const std::string& body_template,
                          view::Data data);

// The page inside the layout, or (for a refresh by the page's script, which sends
// "X-Wcweb-Part: content") the page's own part alone. The data gets csrf_token, read_only
// and can_change set, for the forms of the page.
http::Response RenderPage(const PageContext& ctx, PageView view);
// The same for a page drawn from its template and data.
http::Response RenderPage(const PageContext& ctx, int status, std::string title, Nav nav,
                          std::string body_template, view::Data data, int refresh_s = 0);
// A page that says what went wrong, with the status code it deserves.
http::Response ErrorPage(const PageContext& ctx, int status, const std::string& title,
                         const std::string& message);
http::Response NotFound(const PageContext& ctx, const std::string& what);
// "There is no <what> <id>.", the id being the route's {id} as it was given.
http::Response NoSuchId(const PageContext& ctx, const std::string& what);
// The question asked before a deletion: what goes with it (`consequences`), the button that
// does it (a POST to the page's own path) and the way back.
http::Response ConfirmPage(const PageContext& ctx, const std::string& title,
                           const std::string& question,
                           const std::vector<std::string>& consequences, const std::string& back);
// A 303 to `location` after a change; `flash` is shown on the page it leads to, at its top,
// in the colour of its kind.
http::Response Redirect(PageContext& ctx, const std::string& location, std::string flash = "",
                        MessageKind kind = MessageKind::kNotice);

// The message of the last redirect as it travels in the session (its kind marked in front
// of the text), and back. A text without a mark is a notice.
std::string EncodeFlash(MessageKind kind, std::string text);
MessageKind DecodeFlash(const std::string& stored, std::string* text);
// "notice", "warning", "error": the class suffix of the message's colour.
const char* MessageKindName(MessageKind kind);

// The decimal id in a route segment or field: 1 to 2^31-1, digits only.
std::optional<int32_t> ParseId(const std::string& text);

}  // namespace web::pages

#endif  // WEB_PAGES_PAGE_H_
