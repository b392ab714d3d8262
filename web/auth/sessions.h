// Browser sessions: a random id in an HttpOnly, SameSite=Strict cookie names a session that
// holds who logged in (nobody, without a users file), the token every form carries
// (csrf_token) and a message to show after the next redirect. Sessions live in memory only:
// a restart of wcweb logs everyone out.
//
// A session ends after `idle_ms` without a request, and `lifetime_ms` after it was made
// whatever its use. At most `max_sessions` are kept; a new one beyond that pushes out the
// one least recently used. Sessions are made only by a login, which passes the throttle and
// a password check first, so a flood of visitors cannot push out the users logged in:
// visitors that are not logged in are told apart by a cookie of their own (VisitorTokens)
// and keep nothing here.
//
// Thread safety: every member may be called from any thread.
#ifndef WEB_AUTH_SESSIONS_H_
#define WEB_AUTH_SESSIONS_H_

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/base/clock.h"

namespace web::auth {

// `bytes` random bytes from the kernel (getrandom), as lower-case hex. Raises
// std::runtime_error when the kernel gives none.
std::string RandomToken(size_t bytes = 32);
// Compares `given` (what a client sent) with `secret` in time that depends only on the
// length of `given`: neither where they differ nor the secret's length shows in it.
bool SameSecret(const std::string& given, const std::string& secret);

struct Session {
  std::string id;
  std::string csrf_token;
  std::string user;           // empty: not logged in
  std::string password_hash;  // the user's hash at the login, to notice a change since
};

// The form token of a visitor who is not logged in, without any state on the server: the
// visitor's cookie holds a random id, and the token is a keyed hash (HMAC-SHA256) of it
// under a key made at the start. A page of another site can neither read the cookie nor
// compute the token (a signed double-submit token).
class VisitorTokens {
 public:
  VisitorTokens();  // a fresh key; raises std::runtime_error when the kernel gives none
  // A new visitor id for the cookie.
  static std::string NewId() { return RandomToken(); }
  // Whether `id` has the form of a visitor id (64 lower-case hex digits).
  static bool IsId(const std::string& id);
  // The form token of the visitor `id`.
  std::string TokenFor(const std::string& id) const;

 private:
  std::string key_;
};

// The message after a redirect for visitors who are not logged in: at most `max` kept, each
// for at most `lifetime_ms`; the oldest goes first (a lost message costs nothing but the
// message).
class FlashBox {
 public:
  FlashBox(const platform::Clock& clock, int64_t lifetime_ms, size_t max)
      : clock_(clock), lifetime_ms_(lifetime_ms), max_(max) {}
  void Put(const std::string& id, std::string text);
  std::string Take(const std::string& id);

 private:
  struct Entry {
    std::string text;
    int64_t put_ms = 0;
    std::list<std::string>::iterator order;
  };
  const platform::Clock& clock_;
  const int64_t lifetime_ms_;
  const size_t max_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;  // oldest first
};

class SessionStore {
 public:
  SessionStore(const platform::Clock& clock, int64_t idle_ms, size_t max_sessions,
               int64_t lifetime_ms = INT64_MAX);

  // The live session with that id; counts as a request (the idle time starts again).
  std::optional<Session> Find(const std::string& id);
  // A new session with fresh id and token.
  Session Create(const std::string& user = "", const std::string& password_hash = "");
  // Ends the session.
  void Remove(const std::string& id);
  // The message shown after the next redirect, and taking it (it is shown once).
  void SetFlash(const std::string& id, std::string text);
  std::string TakeFlash(const std::string& id);
  size_t size();

 private:
  struct Entry {
    Session session;
    std::string flash;
    int64_t last_seen_ms = 0;
    int64_t created_ms = 0;
    std::list<std::string>::iterator lru;
  };
  void Drop(std::unordered_map<std::string, Entry>::iterator it);

  const platform::Clock& clock_;
  const int64_t idle_ms_;
  const size_t max_;
  const int64_t lifetime_ms_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> lru_;  // least recently used first
};

}  // namespace web::auth

#endif  // WEB_AUTH_SESSIONS_H_
