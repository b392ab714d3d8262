// Logging in and out: the login form, the password check behind the throttle, and a new
// session for the user (a session id is never carried over a login, so one planted before
// it is worth nothing after).
#include "web/site/site.h"

namespace web::site {

using http::Response;
using pages::PageContext;

namespace {

// The caller picks the status: 200 for a first visit, 400, 403 or 429 for a refusal. The password
// is never passed back, so a retry means typing it again.
Response LoginForm(const PageContext& ctx, int status, const std::string& name,
                   const std::string& next, const std::string& error) {
  pages::PageView v;
  v.status = status;
  v.title = "Log in";
  v.body_template = "login";
  v.data.Set("name", name);
  v.data.Set("next", next);
  if (!error.empty()) v.data.Set("error", error);
  return pages::RenderPage(ctx, std::move(v));
}

}  // namespace

std::string SafeNext(const std::string& next) {
  if (next.empty() || next[0] != '/' || next.size() > 2048) return "/";
  // Browsers read "//host" as another host and treat a backslash like a slash, so "//evil" would
  // leave the site although it starts with '/'. A lone "/" passes.
  if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return "/";
  for (char c : next) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
    // character without the cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '\\') return "/";
  }
  return next;
}

Response Site::LoginPage(PageContext& ctx) {
  const std::string next = SafeNext(ctx.request.query.Get("next"));
  if (!users_ || !ctx.user.empty()) return Response::Redirect(next);
  return LoginForm(ctx, 200, "", next, "");
}

Response Site::LoginPost(PageContext& ctx) {
  if (!users_) return pages::NotFound(ctx, "This front end runs without logins.");
  const http::Params& form = ctx.request.form;
  const std::string name = form.Get("name");
  const std::string password = form.Get("password");
  const std::string next = SafeNext(form.Get("next"));
  // Runs before the throttle, so a malformed form neither counts as a failure nor puts an
  // oversized name into a throttle key.
  if (form.Count("name") != 1 || form.Count("password") != 1 || name.size() > kMaxNameBytes ||
      password.size() > kMaxPasswordBytes) {
    return LoginForm(ctx, 400, "", next, "Give one name and one password.");
  }
  // The prefixes keep a user named like an address from sharing that address's count.
  const std::string by_address = "address " + ctx.request.remote_address;
  const std::string by_name = "name " + name;
  const int64_t wait_ms = std::max(throttle_.WaitMs(by_address), throttle_.WaitMs(by_name));
  if (wait_ms > 0) {
    // Rounds up, so 1 ms shows as 1 s and 1001 ms as 2 s, never as 0.
    return LoginForm(
        ctx, 429, name, next,
        "Too many failed logins: try again in " + std::to_string((wait_ms + 999) / 1000) + " s.");
  }
  if (!users_->Verify(name, password)) {
    throttle_.Failed(by_address);
    throttle_.Failed(by_name);
    std::fprintf(stderr, "wcweb: failed login for \"%s\" from %s\n",
                 auth::IsValidUserName(name) ? name.c_str() : "(invalid name)",
                 ctx.request.remote_address.c_str());
    return LoginForm(ctx, 403, name, next, "Wrong name or password.");
  }
  throttle_.Succeeded(by_address);
  throttle_.Succeeded(by_name);
  // The old csrf_token goes with the old session, so forms opened before the login are refused
  // after it.
  sessions_.Remove(ctx.session_id);
  const auth::Session fresh = sessions_.Create(name);
  Response r = Response::Redirect(next);
  r.AddHeader("Set-Cookie", SessionCookie(fresh.id));
  return r;
}

Response Site::LogoutPost(PageContext& ctx) {
  sessions_.Remove(ctx.session_id);
  // Without users, /login would only redirect again.
  Response r = Response::Redirect(users_ ? "/login" : "/");
  r.AddHeader("Set-Cookie", SessionCookie("", /*remove=*/true));
  return r;
}

}  // namespace web::site
