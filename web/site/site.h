// The web front end as one request handler: the routes of every page, and what applies to
// all of them before a page's handler runs.
//
//   - Files compiled into the program are served under /static/ (cached by the browser).
//   - Every page gets a session (a random id in an HttpOnly, SameSite=Strict cookie) that
//     holds the token its forms carry; with a users file, every page but /login and
//     /healthz needs a logged-in session (a GET is sent to /login, a POST refused).
//   - A POST without the session's csrf_token is refused with 403 before anything is read
//     or written; in read-only mode every POST but logging in and out is refused.
//   - An error of the database layer that escapes a page becomes a 503 page with its reason.
//   - The public status pages and their badges (routes flagged kNoSession) are served to
//     anyone, with or without a users file, and make no session: nothing of a login, a
//     form token or a message is read or set for them.
//   - Every response carries the content security policy and the framing refusals.
//   - The metrics and the JSON API (routes flagged kApi) are for programs: with a users file
//     they take HTTP basic authentication against it, slowed by the same throttle as the
//     login form (or a browser that is logged in); /metrics also takes the bearer token of
//     `metrics_token`, which it then needs even without a users file. Otherwise they are
//     open, as the pages are (wcweb then listens on loopback only). A refusal is a 401 with
//     the schemes that are taken, or a 429 while the throttle holds the client back; no
//     password or token is ever logged.
//
// Thread safety: Add before serving; Handle from many threads at once.
#ifndef WEB_SITE_SITE_H_
#define WEB_SITE_SITE_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "web/auth/login_throttle.h"
#include "web/auth/sessions.h"
#include "web/auth/users.h"
#include "web/control/control_client.h"
#include "web/http/request.h"
#include "web/http/response.h"
#include "web/pages/content_cache.h"
#include "web/pages/page.h"
#include "web/store/database.h"

namespace web::site {

inline constexpr const char* kSessionCookie = "wcweb_session";
// A session ends after this long without a request.
inline constexpr int64_t kSessionIdleMs = 12LL * 3600 * 1000;
inline constexpr size_t kMaxSessions = 10'000;
// The longest name and password a login takes, by the form or by basic authentication.
inline constexpr size_t kMaxNameBytes = 64;
inline constexpr size_t kMaxPasswordBytes = 1024;

struct SiteOptions {
  std::string db_path;
  std::string socket_path;  // empty: no control socket, no control actions
  std::string users_path;   // empty: no logins
  bool read_only = false;
  bool secure_cookies = false;  // served over TLS
  // Set: the bearer token that /metrics takes (read from --metrics-token-file).
  std::string metrics_token;
  // The CA file the webhooks' test messages trust (--hook-ca); empty: the system's store.
  std::string hook_ca_file;
  // How long the overview's content serves every viewer before it is built again; 0: built
  // for each request.
  int64_t overview_cache_ms = 2000;
};

class Site {
 public:
  // Reads the users file when one is given. Raises std::runtime_error naming the file and
  // the reason when it cannot be read.
  Site(SiteOptions options, const platform::Clock& clock);

  http::Response Handle(const http::Request& request);

  // Adds a route. REQUIRES: called before the server starts.
  void Add(const std::string& method, const std::string& pattern, pages::PageHandler handler,
           unsigned flags = 0);

  store::Database& db() { return db_; }
  const SiteOptions& options() const { return options_; }

  // The headers every response carries.
  static std::vector<http::Header> CommonHeaders();

 private:
  http::Response Dispatch(const http::Request& request);
  // A route for programs: authorization, then the handler (api_access.cc).
  http::Response DispatchApi(const http::Request& request, const pages::PageHandler& handler,
                             unsigned flags);
  // A public route without a session (the status pages and badges, public_access.cc).
  http::Response DispatchPublic(const http::Request& request, const pages::PageHandler& handler);
  // Nullopt when the request may go on (*user: who it authenticated as), else the refusal.
  std::optional<http::Response> AuthorizeApi(const http::Request& request, unsigned flags,
                                             std::string* user);
  http::Response LoginPage(pages::PageContext& ctx);
  http::Response LoginPost(pages::PageContext& ctx);
  http::Response LogoutPost(pages::PageContext& ctx);
  http::Response Health();
  http::Response Asset(const http::Request& request);
  std::string SessionCookie(const std::string& id, bool remove = false) const;

  const SiteOptions options_;
  const platform::Clock& clock_;
  store::Database db_;
  std::unique_ptr<control::ControlClient> control_;
  std::unique_ptr<auth::Users> users_;
  auth::SessionStore sessions_;
  auth::LoginThrottle throttle_;
  pages::PageRouter routes_;
  pages::ContentCache overview_cache_;
  pages::ContentCache map_cache_;
  pages::PublicPageCache status_pages_;
  std::mutex whole_configuration_;
};

// The token in the file `path` for --metrics-token-file: its first line, without the line
// break and surrounding blanks. Nullopt with *error when the file can be read by others than
// its owner (as the mail credentials file), cannot be read, or holds no token.
std::optional<std::string> LoadMetricsToken(const std::string& path, std::string* error);

// A local path to go back to after the login: "/" unless `next` is a path of this site
// ("/device/3?x=1"), never another host ("//evil", "/\\evil") or a line break.
std::string SafeNext(const std::string& next);

}  // namespace web::site

#endif  // WEB_SITE_SITE_H_
