// The web front end as one request handler: the routes of every page, and what applies to
// all of them before a page's handler runs.
//
//   - Files compiled into the program are served under /static/ (cached by the browser).
//   - A request whose Host names neither the address listened on, "localhost" nor a name
//     of `server_names` is refused (421), as is a POST whose Origin names another site.
//   - Every visitor gets a cookie (a random id, HttpOnly, SameSite=Strict): a visitor who
//     is not logged in keeps nothing on the server, the form token being a keyed hash of
//     the id; a login makes a session that holds the user and a token of its own. With a
//     users file, every page but /login and /healthz needs a logged-in session (a GET is
//     sent to /login, a POST refused), and a session ends when its user's line in the file
//     is removed or changed, or 12 hours after the login.
//   - A POST without the session's csrf_token is refused with 403 before anything is read
//     or written; in read-only mode every POST but logging in and out is refused.
//   - An error of the database layer that escapes a page becomes a 503 page with its reason.
//   - The public status pages and their badges (routes flagged kNoSession) are served to
//     anyone, with or without a users file, and make no session: nothing of a login, a
//     form token or a message is read or set for them.
//   - Every response carries the content security policy and the framing refusals.
//   - The metrics and the JSON API (routes flagged kApi) are for programs: with a users file
//     they take HTTP basic authentication against it, slowed by the throttle as the login
//     form is, under keys of its own (or a browser that is logged in); /metrics also takes the
//     bearer token of `metrics_token`, which it then needs even without a users file. Otherwise
//     they are open, as the pages are (wcweb then listens on loopback only). A refusal is a 401
//     with the schemes that are taken, or a 429 while the throttle holds the client back; no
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
#include "web/auth/api_tokens.h"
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
// A session ends after this long without a request, and this long after the login
// whatever its use.
inline constexpr int64_t kSessionIdleMs = 12LL * 3600 * 1000;
inline constexpr int64_t kSessionLifetimeMs = 12LL * 3600 * 1000;
inline constexpr size_t kMaxSessions = 10'000;
// How long the message after a redirect waits for a visitor who is not logged in.
inline constexpr int64_t kFlashLifetimeMs = 10 * 60 * 1000;
// Password checks that run at once (each holds a yescrypt hash's memory), and how long a
// login waits for its turn before it is told to try again.
inline constexpr unsigned kMaxHashesAtOnce = 2;
inline constexpr int64_t kHashSlotWaitMs = 5000;
// The longest name and password a login takes, by the form or by basic authentication.
inline constexpr size_t kMaxNameBytes = 64;
inline constexpr size_t kMaxPasswordBytes = 1024;

struct SiteOptions {
  std::string db_path;
  std::string socket_path;  // empty: no control socket, no control actions
  std::string users_path;   // empty: no logins
  // The tokens file of the API (--api-tokens); empty: no tokens.
  std::string api_tokens_path;
  // Single sign-on behind a proxy: a request from one of `trusted_proxies` (literal
  // addresses) carrying the header `trusted_header` is logged in as the user it names, with
  // that user's role in the users file; the header from any other peer is ignored.
  std::string trusted_header;
  std::vector<std::string> trusted_proxies;
  bool read_only = false;
  bool secure_cookies = false;  // served over TLS
  // Set: the bearer token that /metrics takes (read from --metrics-token-file).
  std::string metrics_token;
  // The CA file the webhooks' test messages trust (--hook-ca); empty: the system's store.
  std::string hook_ca_file;
  // How long the overview's content serves every viewer before it is built again; 0: built
  // for each request.
  int64_t overview_cache_ms = 2000;
  // How long a /metrics exposition still being sent to one scraper answers the next ones
  // (metrics_page.h); 0: only those that come while it is built.
  int64_t metrics_share_ms = 0;
  // The names a request's Host (and a form's Origin) may give besides "localhost" and the
  // address listened on (--server-name); a Host that names anything else is refused, so
  // that a page of another site cannot reach wcweb under a name of its own that resolves
  // to this machine (DNS rebinding).
  std::vector<std::string> server_names;
  std::string listen_host = "127.0.0.1";  // the literal address, without brackets
  bool listen_any = false;                // 0.0.0.0 or ::: any literal address is this one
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
  // Every route of the pages and the API as method and pattern ("POST", "/config/group/{id}"),
  // for the tables of tests that must cover each one.
  std::vector<std::pair<std::string, std::string>> RouteList() const;
  const SiteOptions& options() const { return options_; }

  // The headers every response carries.
  static std::vector<http::Header> CommonHeaders();

 private:
  http::Response Dispatch(const http::Request& request);
  // Whether the request's Host (and, for a POST, its Origin when it has one) names this
  // server; the refusal when not.
  std::optional<http::Response> CheckHost(const http::Request& request) const;
  bool IsOwnHost(std::string host) const;
  // The logged-in session the cookie names, while its user's line in the users file is
  // still the one it was made from (a session whose user was removed or given a new
  // password is ended here).
  std::optional<auth::Session> LiveSession(const std::string& cookie);
  // One password check behind the throttle, for the form (`mechanism` "form") and basic
  // authentication ("basic"), each with keys of its own per client address. A wrong
  // guess at a name counts for the name too, from any address, but the name's wait never
  // keeps out the right password: while it lasts, the checks for that name run one at a
  // time and a wrong guess is answered as held back.
  struct PasswordCheck {
    bool ok = false;
    int64_t wait_ms = 0;   // > 0: refused unchecked or slowed, try again then
    bool busy = false;     // no hash slot came free
    bool checked = false;  // the password was checked (and, unless ok, was wrong)
    std::string hash;
  };
  PasswordCheck CheckPassword(const std::string& mechanism, const std::string& address,
                              const std::string& name, const std::string& password);
  // A route for programs: authorization, then the handler (api_access.cc).
  http::Response DispatchApi(const http::Request& request, const pages::PageHandler& handler,
                             unsigned flags, const std::string& pattern);
  // The answer of DispatchApi; *user: who it authenticated as.
  http::Response AnswerApi(const http::Request& request, const pages::PageHandler& handler,
                           unsigned flags, const std::string& pattern, std::string* user);
  // A public route without a session (the status pages and badges, public_access.cc).
  http::Response DispatchPublic(const http::Request& request, const pages::PageHandler& handler);
  // Nullopt when the request may go on (*user, *role: who it authenticated as), else the
  // refusal.
  std::optional<http::Response> AuthorizeApi(const http::Request& request, unsigned flags,
                                             std::string* user, auth::Role* role);
  // The user a trusted proxy names in the request (single sign-on): nullopt when the
  // request is not from a trusted proxy or carries no such header; "" with the header
  // naming no user of the users file.
  std::optional<std::string> ProxyUser(const http::Request& request);
  // The role of a user of the users file (a viewer for one that is gone meanwhile); an
  // admin without logins.
  auth::Role RoleOf(const std::string& user);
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
  std::unique_ptr<control::BackgroundCalls> control_calls_;
  std::unique_ptr<auth::Users> users_;
  std::unique_ptr<auth::ApiTokens> tokens_;
  auth::SessionStore sessions_;
  auth::VisitorTokens visitors_;
  auth::FlashBox visitor_flashes_;
  auth::LoginThrottle throttle_;
  auth::HashSlots hash_slots_{kMaxHashesAtOnce};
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
