// Who may read the metrics and the JSON API: programs authenticate on every request (HTTP
// basic authentication against the users file, or the metrics token), so they get no
// session; a browser that has logged in may read them too.
#include <cstdio>

#include "platform/base/owner_only_file.h"
#include "web/api/config_api.h"
#include "web/api/status_json.h"
#include "web/http/authorization.h"
#include "web/site/form_audit.h"
#include "web/site/route_roles.h"
#include "web/site/site.h"

namespace web::site {

using http::Request;
using http::Response;

namespace {

constexpr size_t kMaxTokenFileBytes = 4096;

// A 401 has to name the schemes the client may use, so there is one challenge for each scheme this
// route accepts.
Response Refused(bool basic, bool bearer, const std::string& why) {
  Response r = Response::Text(401, why);
  if (basic) r.AddHeader("WWW-Authenticate", "Basic realm=\"wcweb\", charset=\"UTF-8\"");
  if (bearer) r.AddHeader("WWW-Authenticate", "Bearer realm=\"wcweb\"");
  return r;
}

Response TooMany(int64_t wait_ms) {
  // Rounds up to whole seconds, as Retry-After takes no fractions: 1 ms gives 1 and 1001 ms gives
  // 2. Rounding down would send clients back before the wait is over.
  const std::string s = std::to_string((wait_ms + 999) / 1000);
  Response r = Response::Text(429, "Too many failed attempts: try again in " + s + " s.");
  r.AddHeader("Retry-After", s);
  return r;
}

}  // namespace

// Takes the token from the first line of the file, without the blanks around it; later lines are
// ignored. Every path that returns nullopt leaves the caller without a token, so a bad file is
// never read as an empty token.
std::optional<std::string> LoadMetricsToken(const std::string& path, std::string* error) {
  std::string text;
  if (!platform::ReadOwnerOnlyFile("metrics token file", path, kMaxTokenFileBytes, &text, error)) {
    return std::nullopt;
  }
  // Without a newline find gives npos, and substr then takes the whole text.
  std::string token = text.substr(0, text.find('\n'));
  // '\r' counts as blank so that a file with CRLF line ends gives the same token.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!token.empty() && blank(token.back())) token.pop_back();
  size_t from = 0;
  while (from < token.size() && blank(token[from])) ++from;
  token.erase(0, from);
  if (token.empty()) {
    *error = "metrics token file " + path + " holds no token on its first line";
    return std::nullopt;
  }
  for (char c : token) {
    // Only 0x21 to 0x7e pass. Blanks at the ends are gone by now, so a space found here is inside
    // the token, as in "ab cd".
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      *error = "metrics token file " + path +
               ": the token must be one word of visible ASCII characters (as a bearer token "
               "is sent)";
      return std::nullopt;
    }
  }
  return token;
}

// Returns nullopt when the request may go on, with the role set and the user too where one is
// known; otherwise the response to send. An Authorization header decides alone: once one is
// present, neither the session cookie nor the proxy's user is looked at.
std::optional<Response> Site::AuthorizeApi(const Request& request, unsigned flags,
                                           std::string* user, auth::Role* role) {
  const bool basic = users_ != nullptr;
  // The metrics token counts only on routes flagged for it, while the tokens in tokens_ are tried
  // on every route that comes through here.
  const bool metrics = (flags & pages::kBearerToken) && !options_.metrics_token.empty();
  const bool bearer = metrics || tokens_ != nullptr;
  *role = auth::Role::kAdmin;
  if (!basic && !bearer) return std::nullopt;
  *role = auth::Role::kViewer;

  const std::string* header = request.FindHeader("Authorization");
  if (header == nullptr) {
    // Sessions and proxy users get their role from RoleOf, so they are considered only when there
    // are users.
    if (basic) {
      const std::optional<auth::Session> s = LiveSession(request.Cookie(kSessionCookie));
      if (s && !s->user.empty()) {
        *user = s->user;
        *role = RoleOf(s->user);
        return std::nullopt;
      }
      // Three outcomes: nullopt falls through to the 401 below, an empty name is a 403 because
      // logging in again would not help, and a name is taken as the user.
      if (const std::optional<std::string> by_proxy = ProxyUser(request)) {
        if (by_proxy->empty()) {
          return Response::Text(403, "The proxy in front names no user of this front end.");
        }
        *user = *by_proxy;
        *role = RoleOf(*by_proxy);
        return std::nullopt;
      }
    }
    return Refused(basic, bearer, "Authentication required.");
  }
  if (const std::optional<std::string> token = http::ParseBearerAuthorization(*header)) {
    if (!bearer) return Refused(basic, bearer, "A bearer token is taken for /metrics only.");
    // The right token is never held back: a scraper behind the same proxy as a guesser
    // keeps its metrics. Wrong ones are, under a key of their own.
    if (metrics && auth::SameSecret(*token, options_.metrics_token)) return std::nullopt;
    // A named token brings its holder's name and role; the metrics token above leaves the user
    // empty and the role at viewer.
    if (tokens_ != nullptr) {
      if (const std::optional<auth::TokenHolder> holder = tokens_->Find(*token)) {
        *user = holder->name;
        *role = holder->role;
        return std::nullopt;
      }
    }
    const std::string by_address = "bearer address " + request.remote_address;
    // The wait is checked before the failure is recorded, so a request turned away with 429 does
    // not count as a further failure.
    if (const int64_t wait = throttle_.WaitMs(by_address); wait > 0) return TooMany(wait);
    throttle_.Failed(by_address);
    std::fprintf(stderr, "wcweb: wrong %s token from %s\n",
                 (flags & pages::kBearerToken) ? "metrics" : "API", request.remote_address.c_str());
    return Refused(basic, bearer, "Wrong token.");
  }
  const std::optional<http::BasicCredentials> c = http::ParseBasicAuthorization(*header);
  // An empty result covers a header of another scheme as well as one that cannot be parsed.
  if (!c || !basic) {
    return Refused(basic, bearer,
                   basic ? "Give a name and a password (basic authentication) or a token."
                         : "Give a token (bearer authentication).");
  }
  // Oversized input is refused before the password check and its cost, with the same words as a
  // wrong password.
  if (c->user.size() > kMaxNameBytes || c->password.size() > kMaxPasswordBytes) {
    return Refused(basic, bearer, "Wrong name or password.");
  }
  const PasswordCheck check = CheckPassword("basic", request.remote_address, c->user, c->password);
  // Only a password that was really compared is logged as a failure; a busy or throttled attempt
  // is not.
  if (check.checked && !check.ok) {
    // A name that breaks the rules for user names is replaced, so that arbitrary bytes from the
    // client do not reach the log.
    std::fprintf(stderr, "wcweb: failed basic authentication for \"%s\" from %s\n",
                 auth::IsValidUserName(c->user) ? c->user.c_str() : "(invalid name)",
                 request.remote_address.c_str());
  }
  // Busy and waiting are answered before ok is looked at; otherwise a client whose password was
  // never compared would be told it is wrong.
  if (check.busy) {
    Response r = Response::Text(503, "Too many logins at once: try again in a moment.");
    r.AddHeader("Retry-After", "1");
    return r;
  }
  if (check.wait_ms > 0) return TooMany(check.wait_ms);
  if (!check.ok) return Refused(basic, bearer, "Wrong name or password.");
  *user = c->user;
  *role = RoleOf(c->user);
  return std::nullopt;
}

Response Site::DispatchApi(const Request& request, const pages::PageHandler& handler,
                           unsigned flags, const std::string& pattern) {
  std::string user;
  Response r = AnswerApi(request, handler, flags, pattern, &user);
  // The configuration API answers in JSON throughout, its refusals too (the import and
  // export answer in text, as their own tools read it).
  if (api::IsConfigApiRoute(pattern) && r.status >= 400 &&
      r.content_type.rfind("text/plain", 0) == 0) {
    // Only the body and its type change: the status and headers such as Retry-After and
    // WWW-Authenticate stay. A body "Wrong token." becomes {"error":"Wrong token."}.
    std::string text = r.body;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    r.body = api::Serialize(api::Json{{"error", text}});
    r.content_type = "application/json";
  }
  return r;
}

// The handler runs last, after authentication, the role check and the read-only check, so a
// refused request never reaches it.
Response Site::AnswerApi(const Request& request, const pages::PageHandler& handler,
                         unsigned flags, const std::string& pattern, std::string* user) {
  pages::PageContext ctx{request, db_, control_.get(), clock_};
  ctx.read_only = options_.read_only;
  ctx.logins = users_ != nullptr;
  ctx.whole_configuration = &whole_configuration_;
  if (std::optional<Response> refused = AuthorizeApi(request, flags, &ctx.user, &ctx.role)) {
    return std::move(*refused);
  }
  *user = ctx.user;
  // The role needed depends on the method and the route, so one token may read where it may not
  // write.
  if (const auth::Role need = RequiredRole(request.method, pattern, request);
      !auth::Allows(ctx.role, need)) {
    return Response::Text(403, std::string("This needs the role ") + auth::RoleName(need) +
                                   "; " + (ctx.user.empty() ? "this client" : ctx.user) +
                                   " is " + auth::RoleName(ctx.role) + ". Nothing was changed.");
  }
  // This holds for every role, admin included; reading methods still pass.
  if (options_.read_only && !IsReading(request.method)) {
    return Response::Text(403, "This front end runs read-only: nothing was changed.");
  }
  // A database failure in the handler becomes a 503 for this request; other exception types are
  // not caught here.
  try {
    return handler(ctx);
  } catch (const platform::RunTimeError& e) {
    std::fprintf(stderr, "wcweb: %s %s: %s\n", request.method.c_str(), request.path.c_str(),
                 e.description().c_str());
    return Response::Text(503,
                          "The monitoring database could not be used: " + e.description() + ".");
  }
}

}  // namespace web::site
