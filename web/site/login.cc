// Logging in and out: the login form, the password check behind the throttle, and a new
// session for the user (a session id is never carried over a login, so one planted before
// it is worth nothing after).
#include <algorithm>
#include <cstdio>

#include "web/site/form_audit.h"
#include "web/site/site.h"

namespace web::site {

using http::Response;
using pages::PageContext;

namespace {

// Used for the first visit and for refused attempts alike. The password is not among the
// parameters, so it cannot be echoed into the page; the name and the target come back only if the
// caller passes them.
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
  if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return "/";
  for (char c : next) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and the test
    // for control characters would reject UTF-8 paths.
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
  // Exactly one of each field, so a repeated one cannot leave it unclear which value counts; the
  // size limits apply before any hashing is done.
  if (form.Count("name") != 1 || form.Count("password") != 1 || name.size() > kMaxNameBytes ||
      password.size() > kMaxPasswordBytes) {
    return LoginForm(ctx, 400, "", next, "Give one name and one password.");
  }
  const PasswordCheck check = CheckPassword("form", ctx.request.remote_address, name, password);
  // checked stays false when the throttle or the hash slots turned the attempt away, so only a
  // password that was really compared is logged.
  if (check.checked && !check.ok) {
    std::fprintf(stderr, "wcweb: failed login for \"%s\" from %s\n",
                 auth::IsValidUserName(name) ? name.c_str() : "(invalid name)",
                 ctx.request.remote_address.c_str());
  }
  if (check.busy) {
    return LoginForm(ctx, 503, name, next, "Too many logins at once: try again in a moment.");
  }
  // Tested before ok: a wrong password for a slowed name comes back with a wait too and gets 429,
  // not 403. Seconds are rounded up, so 1 ms shows as 1 s and 1500 ms as 2 s.
  if (check.wait_ms > 0) {
    return LoginForm(ctx, 429, name, next,
                     "Too many failed logins: try again in " +
                         std::to_string((check.wait_ms + 999) / 1000) + " s.");
  }
  if (!check.ok) return LoginForm(ctx, 403, name, next, "Wrong name or password.");
  sessions_.Remove(ctx.session_id);
  const auth::Session fresh = sessions_.Create(name, check.hash);
  Response r = Response::Redirect(next);
  r.AddHeader("Set-Cookie", SessionCookie(fresh.id));
  return r;
}

Site::PasswordCheck Site::CheckPassword(const std::string& mechanism, const std::string& address,
                                        const std::string& name, const std::string& password) {
  PasswordCheck out;
  // Guesses from one address, by this mechanism: refused unchecked while the key waits.
  const std::string by_address = mechanism + " address " + address;
  if (const int64_t wait = throttle_.Hold(by_address); wait > 0) {
    out.wait_ms = wait;
    return out;
  }
  // Gives back the holds on every return below. name_held starts with an empty key, which releases
  // nothing, and gets its key only once Hold has been granted.
  struct Held {
    auth::LoginThrottle& throttle;
    std::string key;
    ~Held() {
      if (!key.empty()) throttle.Release(key);
    }
  } address_held{throttle_, by_address}, name_held{throttle_, ""};
  // Guesses at one name from anywhere: while its wait lasts, the name's checks go one at a
  // time, and only the right password gets through.
  const std::string by_name = "name " + name;
  const bool name_slowed = throttle_.WaitMs(by_name) > 0;
  if (name_slowed) {
    if (const int64_t wait = throttle_.Hold(by_name, /*despite_wait=*/true); wait > 0) {
      out.wait_ms = wait;
      return out;
    }
    name_held.key = by_name;
  }
  // Without a slot in time, neither Failed nor Succeeded is called, so the attempt does not count
  // as a guess.
  if (!hash_slots_.Acquire(kHashSlotWaitMs)) {
    out.busy = true;
    return out;
  }
  const bool ok = users_->Verify(name, password, &out.hash);
  hash_slots_.Release();
  out.checked = true;
  if (ok) {
    throttle_.Succeeded(by_address);
    throttle_.Succeeded(by_name);
    out.ok = true;
    return out;
  }
  out.hash.clear();
  AuditFailedLogin(db_, name, mechanism == "form" ? "login form" : "basic authentication",
                   clock_.LocalNow());
  throttle_.Failed(by_address);
  throttle_.Failed(by_name);
  if (name_slowed) out.wait_ms = throttle_.WaitMs(by_name);
  return out;
}

Response Site::LogoutPost(PageContext& ctx) {
  // Both halves are needed: the session ends on the server, and the browser is told to drop its
  // cookie.
  sessions_.Remove(ctx.session_id);
  Response r = Response::Redirect(users_ ? "/login" : "/");
  r.AddHeader("Set-Cookie", SessionCookie("", /*remove=*/true));
  return r;
}

}  // namespace web::site
