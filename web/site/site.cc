/*
 * Takes a request through the front end to its answer. Handle checks where it is addressed and
 * where it came from, answers assets and the health check itself and leaves the rest to Dispatch.
 * Dispatch finds the route, sends API and sessionless routes down paths of their own, and for a
 * page works out who is asking: a stored session, a user named by a proxy or a nameless visitor.
 * The order of its checks matters: login, unknown route, form token, read-only mode, role, and
 * then the handler. A null users_ means that logins are off, and the methods here read it that
 * way.
 */
#include "web/site/site.h"

#include <cctype>
#include <cstdio>

#include "platform/base/variant.h"
#include "web/api/api_routes.h"
#include "web/api/config_api.h"
#include "web/config_io/config_import_page.h"
#include "web/http/server.h"
#include "web/http/url.h"
#include "web/site/form_audit.h"
#include "web/site/route_roles.h"
#include "web/metrics/metrics_page.h"
#include "web/pages/map_page/map_page.h"
#include "web/pages/pages.h"
#include "web/pages/status_page/status_page.h"
#include "web/view/templates.h"

namespace web::site {

using http::Request;
using http::Response;
using pages::PageContext;

// Builds what all requests share. A users file that cannot be loaded stops the construction, so a
// site set up with logins does not start without its users.
Site::Site(SiteOptions options, const platform::Clock& clock)
    : options_(std::move(options)),
      clock_(clock),
      db_(store::Database::Options{options_.db_path, options_.read_only}),
      sessions_(clock, kSessionIdleMs, kMaxSessions, kSessionLifetimeMs),
      visitor_flashes_(clock, kFlashLifetimeMs, kMaxSessions),
      throttle_(clock),
      overview_cache_(clock, options_.overview_cache_ms),
      map_cache_(clock, pages::kMapRebuildMs),
      status_pages_(clock, pages::kStatusPageMaxAgeS * 1000) {
  // Without a socket path control_ stays null and pages are handed that null. The background calls
  // work through *control_, so it has to exist first.
  if (!options_.socket_path.empty()) {
    control_ = std::make_unique<control::ControlClient>(options_.socket_path);
    control_calls_ = std::make_unique<control::BackgroundCalls>(*control_, pages::kActionsAtOnce,
                                                                pages::kActionCallTimeoutMs);
  }
  if (!options_.users_path.empty()) {
    users_ = std::make_unique<auth::Users>(options_.users_path);
    try {
      users_->Load();
    } catch (const std::runtime_error& e) {
      // Names the kind of file in front of the loader's own message and keeps the exception's type
      // for the caller.
      throw std::runtime_error(std::string("users file ") + e.what());
    }
  }
  if (!options_.api_tokens_path.empty()) {
    tokens_ = std::make_unique<auth::ApiTokens>(options_.api_tokens_path);
    tokens_->Load();
  }
  pages::AddPageRoutes(routes_);
  metrics::AddMetricsRoute(routes_, pages::kApi | pages::kBearerToken | pages::kReadOnlyOk,
                           options_.metrics_share_ms);
  api::AddApiRoutes(routes_, pages::kApi | pages::kReadOnlyOk);
  api::AddConfigApiRoutes(routes_, pages::kApi);
  config_io::AddConfigImportRoutes(routes_);
  config_io::AddConfigApiRoutes(routes_, pages::kApi);
  // kPublic keeps Dispatch from sending a visitor at /login to /login again. kReadOnlyOk lets
  // people log in where other forms are refused.
  Add(
      "GET", "/login", [this](PageContext& ctx) { return LoginPage(ctx); },
      pages::kPublic | pages::kReadOnlyOk);
  Add(
      "POST", "/login", [this](PageContext& ctx) { return LoginPost(ctx); },
      pages::kPublic | pages::kReadOnlyOk);
  // Not public: with logins on, a visitor who posts this without being logged in is told to log in
  // first.
  Add(
      "POST", "/logout", [this](PageContext& ctx) { return LogoutPost(ctx); }, pages::kReadOnlyOk);
}

void Site::Add(const std::string& method, const std::string& pattern, pages::PageHandler handler,
               unsigned flags) {
  routes_.Add(method, pattern, std::move(handler), flags);
}

// Gives the patterns as text, in the form RequiredRole and the role table compare.
std::vector<std::pair<std::string, std::string>> Site::RouteList() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : routes_.routes()) out.emplace_back(r.method, r.PatternText());
  return out;
}

// Without a users file there are no logins and everyone is an admin. A visitor without a name, or
// a user no longer in the file, gets the least role.
auth::Role Site::RoleOf(const std::string& user) {
  if (!users_) return auth::Role::kAdmin;
  if (user.empty()) return auth::Role::kViewer;
  return users_->RoleOf(user).value_or(auth::Role::kViewer);
}

// Has three answers: nullopt when the header does not count, an empty string when a listed proxy
// names somebody unknown, and otherwise the name. The caller must tell the first two apart, since
// the empty one is refused.
std::optional<std::string> Site::ProxyUser(const Request& request) {
  if (options_.trusted_header.empty() || !users_) return std::nullopt;
  bool trusted = false;
  // The header counts from listed addresses alone, because any client could send one. Addresses
  // are compared as text, so another spelling of the same address does not match.
  for (const std::string& a : options_.trusted_proxies) trusted = trusted || a == request.remote_address;
  if (!trusted) return std::nullopt;
  const std::string* name = request.FindHeader(options_.trusted_header);
  if (name == nullptr) return std::nullopt;
  if (!auth::IsValidUserName(*name) || !users_->RoleOf(*name)) {
    // A name of invalid form is not printed, so arbitrary header text stays out of the log.
    std::fprintf(stderr, "wcweb: the proxy at %s names \"%s\", who is not in the users file\n",
                 request.remote_address.c_str(),
                 auth::IsValidUserName(*name) ? name->c_str() : "(invalid name)");
    return std::string();
  }
  return *name;
}

// default-src 'self' also blocks inline scripts and styles, so pages have to load theirs from this
// server.
std::vector<http::Header> Site::CommonHeaders() {
  return {
      {"Content-Security-Policy",
       "default-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "same-origin"},
      {"Cache-Control", "no-store"},
  };
}

std::string Site::SessionCookie(const std::string& id, bool remove) const {
  http::CookieOptions o;
  o.secure = options_.secure_cookies;
  // A Max-Age of 0 makes the browser drop the cookie at once; `id` is ignored then.
  if (remove) o.max_age_s = 0;
  return http::SetCookieValue(kSessionCookie, remove ? "" : id, o);
}

bool Site::IsOwnHost(std::string host) const {
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // "example.net." with its final dot is the same name written in full, so one dot is taken off.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  // Only the request's side was put in lower case; the configured names are compared as they are
  // stored.
  if (host == "localhost" || host == options_.listen_host) return true;
  for (const std::string& name : options_.server_names) {
    if (host == name) return true;
  }
  if (options_.listen_any) {
    // Any address of this machine may be the one the client reached; a literal address
    // cannot be rebound to another, only a name can.
    http::ListenAddress parsed;
    // The parser is given an address with a port, so a port of 0 is added: "::1" becomes
    // "[::1]:0". The host must come back unchanged.
    const std::string text = host.find(':') != std::string::npos ? "[" + host + "]:0" : host + ":0";
    return !http::ParseListenAddress(text, &parsed) && parsed.host == host;
  }
  return false;
}

namespace {

// The host of a Host header's value ("example.net:8080", "[::1]:8080"), without the port
// and brackets; empty when it is not of that form.
std::string HostOf(std::string value) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  // "[::1]:8080" has its bracket at 4: the rest is ":8080" and the host "::1". Anything but a port
  // after the bracket makes the value invalid.
  if (!value.empty() && value[0] == '[') {
    const size_t close = value.find(']');
    if (close == std::string::npos) return "";
    const std::string rest = value.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return "";
    return value.substr(1, close - 1);
  }
  const size_t colon = value.find(':');
  // Two colons without brackets cannot be split into host and port, so the answer is empty, which
  // IsOwnHost refuses.
  if (colon != std::string::npos && value.find(':', colon + 1) != std::string::npos) return "";
  return value.substr(0, colon);
}

}  // namespace

// nullopt means the request may go on. Checking the name keeps a foreign name that was pointed at
// this machine from being served as if it were ours.
std::optional<Response> Site::CheckHost(const Request& request) const {
  if (const std::string* host = request.FindHeader("Host"); host != nullptr) {
    if (!IsOwnHost(HostOf(*host))) {
      return Response::Text(421, "This server does not answer for the host \"" + HostOf(*host) +
                                     "\": give its name to wcweb with --server-name.");
    }
  }
  if (request.method != "GET" && request.method != "HEAD") {
    // A browser names the page a form (or a script's request) came from; it must be a page of this server as the
    // request reached it (scheme aside: a TLS proxy in front may speak plain HTTP to us).
    if (const std::string* origin = request.FindHeader("Origin"); origin != nullptr) {
      // Both sides are trimmed and put in lower case, since host names do not depend on case.
      const auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.erase(0, 1);
        return text;
      };
      std::string rest;
      if (origin->rfind("http://", 0) == 0) rest = origin->substr(7);
      if (origin->rfind("https://", 0) == 0) rest = origin->substr(8);
      const std::string* host = request.FindHeader("Host");
      const bool same = host != nullptr ? lower(rest) == lower(*host) : IsOwnHost(HostOf(rest));
      // `rest` is still empty for an Origin of "null" or of another scheme, and such a form is
      // refused. A slash means that the value is more than an origin.
      if (rest.empty() || rest.find('/') != std::string::npos || !same) {
        return Response::Text(
            403, "Form refused: it came from another site (" + *origin + "); nothing was changed.");
      }
    }
  }
  return std::nullopt;
}

// The session keeps the password hash from its login. Once the users file holds another hash the
// session is removed, so a new password ends that user's open sessions at their next request.
std::optional<auth::Session> Site::LiveSession(const std::string& cookie) {
  std::optional<auth::Session> session = sessions_.Find(cookie);
  if (!session) return std::nullopt;
  if (users_ &&
      (session->user.empty() || users_->HashOf(session->user) != session->password_hash)) {
    sessions_.Remove(session->id);
    return std::nullopt;
  }
  return session;
}

Response Site::Handle(const Request& request) {
  // Comes before everything else, so that assets and the health check are held to it too.
  if (std::optional<Response> refused = CheckHost(request)) return std::move(*refused);
  if (request.segments.size() == 2 && request.segments[0] == "static") return Asset(request);
  // Answered before Dispatch, so a health probe needs neither a login nor a cookie.
  if (request.segments.size() == 1 && request.segments[0] == "healthz") {
    if (request.method != "GET" && request.method != "HEAD") {
      Response r = Response::Text(405, "Method not allowed.");
      r.AddHeader("Allow", "GET, HEAD");
      return r;
    }
    return Health();
  }
  return Dispatch(request);
}

Response Site::Asset(const Request& request) {
  const view::Asset* asset = view::FindAsset("static/" + request.segments[1]);
  if (asset == nullptr) return Response::Text(404, "Not found.");
  if (request.method != "GET" && request.method != "HEAD") {
    Response r = Response::Text(405, "Method not allowed.");
    r.AddHeader("Allow", "GET, HEAD");
    return r;
  }
  Response r;
  r.content_type = std::string(asset->content_type);
  r.body = std::string(asset->data);
  // Browsers may keep an asset for five minutes, so a changed one can take that long to show.
  r.AddHeader("Cache-Control", "max-age=300");
  return r;
}

// The number the query returns is not used; a missing table makes it throw, which gives 503. LIMIT
// 1 keeps each count at 0 or 1, so large tables cost little.
Response Site::Health() {
  try {
    store::Database::Lease lease = db_.Acquire();
    // Every table the monitor needs, so that a file that is not a monitoring database (or
    // lost a table) does not pass for a healthy one.
    store::QueryCount(lease.conn(),
                      "SELECT (SELECT count(*) FROM (SELECT 1 FROM tblGroup LIMIT 1) AS t) + "
                      "(SELECT count(*) FROM (SELECT 1 FROM tblDevices LIMIT 1) AS t) + "
                      "(SELECT count(*) FROM (SELECT 1 FROM tblPortMain LIMIT 1) AS t) + "
                      "(SELECT count(*) FROM (SELECT 1 FROM tblPortStatus LIMIT 1) AS t) + "
                      "(SELECT count(*) FROM (SELECT 1 FROM tblPortResults LIMIT 1) AS t) + "
                      "(SELECT count(*) FROM (SELECT 1 FROM tblEventLog LIMIT 1) AS t) + "
                      "(SELECT count(*) FROM (SELECT 1 FROM tblPortEmailTemplate LIMIT 1) AS t) + "
                      "(SELECT count(*) FROM (SELECT 1 FROM tblMailQueue LIMIT 1) AS t) + "
                      "(SELECT count(*) FROM (SELECT 1 FROM tblSMTPServers LIMIT 1) AS t)");
    return Response::Text(200, "ok");
  } catch (const platform::RunTimeError& e) {
    return Response::Text(503, "database: " + e.description());
  }
}

Response Site::Dispatch(const Request& in) {
  // A copy, because the route search fills in request.route and the caller's request is const.
  Request request = in;
  const http::Match<pages::PageHandler> match =
      routes_.Find(request.method, request.segments, &request.route);
  // API routes leave here, before the session cookie is read, so they get no page context and no
  // flash message.
  if (match.route != nullptr && (match.route->flags & pages::kApi)) {
    return DispatchApi(request, match.route->handler, match.route->flags,
                       match.route->PatternText());
  }
  if (match.route != nullptr && (match.route->flags & pages::kNoSession)) {
    return DispatchPublic(request, match.route->handler);
  }

  // A logged-in session, or a visitor known by the cookie's id alone: nothing is kept for
  // a visitor who is not logged in, so that no number of visitors pushes anyone out.
  const std::string cookie = request.Cookie(kSessionCookie);
  // From here on `session` is set: either the stored one or a visitor's, made for this request and
  // not stored.
  std::optional<auth::Session> session = LiveSession(cookie);
  std::string set_cookie;
  if (!session) {
    auth::Session visitor;
    // The id of a session that ended stands for a visitor from then on.
    visitor.id = auth::VisitorTokens::IsId(cookie) ? cookie : "";
    // The cookie is sent only when a new id was made. A visitor who returns with a valid id gets
    // the token for that id again, so a form opened earlier still fits.
    if (visitor.id.empty()) {
      visitor.id = auth::VisitorTokens::NewId();
      set_cookie = visitor.id;
    }
    visitor.csrf_token = visitors_.TokenFor(visitor.id);
    session = std::move(visitor);
  }
  // Read before the proxy is asked, and on purpose: a user named by the proxy has no stored
  // session, so that user's messages must go the visitors' way.
  const bool logged_in = !session->user.empty();
  if (!logged_in) {
    // A login session goes before the proxy's header, which is looked at only without one.
    if (const std::optional<std::string> by_proxy = ProxyUser(request)) {
      if (by_proxy->empty()) {
        return Response::Text(403, "The proxy in front names no user of this front end.");
      }
      session->user = *by_proxy;
    }
  }
  PageContext ctx{request, db_, control_.get(), clock_};
  ctx.read_only = options_.read_only;
  ctx.hook_ca_file = options_.hook_ca_file;
  ctx.logins = users_ != nullptr;
  ctx.user = session->user;
  // Looked up for each request and not kept in the session, so a changed role counts from the next
  // request.
  ctx.role = RoleOf(session->user);
  ctx.csrf_token = session->csrf_token;
  ctx.session_id = session->id;
  ctx.overview_cache = &overview_cache_;
  ctx.map_cache = &map_cache_;
  ctx.status_pages = &status_pages_;
  ctx.whole_configuration = &whole_configuration_;
  ctx.control_calls = control_calls_.get();

  // The returns below go through this, or a new visitor's cookie and the next message would be
  // lost. It reads ctx.next_flash when called, after the handler has had its chance to set it.
  auto finish = [&](Response r) {
    if (!set_cookie.empty()) r.AddHeader("Set-Cookie", SessionCookie(set_cookie));
    if (!ctx.next_flash.empty()) {
      if (logged_in) {
        sessions_.SetFlash(session->id, ctx.next_flash);
      } else {
        visitor_flashes_.Put(session->id, ctx.next_flash);
      }
    }
    return r;
  };

  // An unknown address gets flags of 0 and so needs a login like any page; someone not logged in
  // cannot tell which pages exist.
  const unsigned flags = match.route != nullptr ? match.route->flags : 0;
  if (users_ && !(flags & pages::kPublic) && session->user.empty()) {
    if (request.method == "GET" || request.method == "HEAD") {
      std::string target = request.path;
      if (!request.query.empty()) {
        std::string q;
        // Names and values are escaped one by one and the whole target once more below, so that
        // its own "&" and "=" stay inside the `next` parameter.
        for (const auto& [n, v] : request.query.items()) {
          q.append(q.empty() ? "?" : "&")
              .append(http::QueryEscape(n))
              .append("=")
              .append(http::QueryEscape(v));
        }
        target += q;
      }
      return finish(Response::Redirect("/login?next=" + http::QueryEscape(target)));
    }
    // Not a redirect, since the posted form would be lost on the way through the login page.
    return finish(pages::ErrorPage(ctx, 403, "Log in first",
                                   "This action needs a login. Log in and try again."));
  }
  if (match.route == nullptr) {
    // 405 means that the address exists for other methods, which the Allow header lists.
    if (match.status == 405) {
      Response r =
          pages::ErrorPage(ctx, 405, "Not allowed", "This page does not take that request.");
      r.AddHeader("Allow", match.allowed);
      return finish(std::move(r));
    }
    return finish(pages::NotFound(ctx, "There is no page at " + request.path + "."));
  }
  if (request.method == "POST") {
    const std::string* token = request.form.Find("csrf_token");
    // There must be exactly one token; a form with two is refused even if one of them is right.
    if (request.form.Count("csrf_token") != 1 || token == nullptr ||
        !auth::SameSecret(*token, session->csrf_token)) {
      return finish(pages::ErrorPage(
          ctx, 403, "Form refused",
          "The form did not come from this site or has expired, so nothing was changed. "
          "Reload the page and try again."));
    }
    if (options_.read_only && !(flags & pages::kReadOnlyOk)) {
      return finish(pages::ErrorPage(ctx, 403, "Read-only",
                                     "This front end runs read-only: nothing was changed."));
    }
  }
  // Needs a matched route, as the role goes by the pattern and not the path. With logins off
  // ctx.role is admin.
  if (const auth::Role need =
          RequiredRole(request.method, match.route->PatternText(), request);
      !auth::Allows(ctx.role, need)) {
    // For otto at /audit this reads "This needs the role admin; otto is operator". The tests look
    // for "needs the role", so keep those words when changing the message.
    return finish(pages::ErrorPage(
        ctx, 403, "Not allowed",
        std::string("This needs the role ") + auth::RoleName(need) + "; " + ctx.user +
            " is " + auth::RoleName(ctx.role) + ". Nothing was changed."));
  }
  // A refresh of the page's live parts leaves the message for the page itself.
  const std::string* part = request.FindHeader("X-Wcweb-Part");
  // Taking the message removes it, so it is shown once. A POST leaves it for the page that
  // follows.
  if (request.method == "GET" && part == nullptr) {
    ctx.flash = logged_in ? sessions_.TakeFlash(session->id) : visitor_flashes_.Take(session->id);
  }

  try {
    // The handler runs inside the audit step, which gets the pattern to know which route it is.
    // Database errors from either end in the catch below.
    return finish(RunAudited(ctx, match.route->PatternText(), match.route->handler));
  } catch (const platform::RunTimeError& e) {
    std::fprintf(stderr, "wcweb: %s %s: %s\n", request.method.c_str(), request.path.c_str(),
                 e.description().c_str());
    // 503 says that the trouble may pass; the log line above keeps the method and path for the
    // operator.
    return finish(pages::ErrorPage(
        ctx, 503, "Database unavailable",
        "The monitoring database could not be used: " + e.description() +
            ". Nothing was changed. If the file is locked by another program, try again in "
            "a moment."));
  }
}

}  // namespace web::site
