// Browser sessions: a random id in an HttpOnly, SameSite=Strict cookie names a session that
// holds who logged in (nobody, without a users file), the token every form carries
// (csrf_token) and a message to show after the next redirect. Sessions live in memory only:
// a restart of wcweb logs everyone out.
//
// A session ends after `idle_ms` without a request. At most `max_sessions` are kept; a new
// one beyond that pushes out the one least recently used, so clients that never send their
// cookie back cannot grow the table.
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
  std::string user;  // empty: not logged in
};

class SessionStore {
 public:
  SessionStore(const platform::Clock& clock, int64_t idle_ms, size_t max_sessions);

  // The live session with that id; counts as a request (the idle time starts again).
  std::optional<Session> Find(const std::string& id);
  // A new session with fresh id and token.
  Session Create(const std::string& user = "");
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
    std::list<std::string>::iterator lru;
  };
  void Drop(std::unordered_map<std::string, Entry>::iterator it);

  const platform::Clock& clock_;
  const int64_t idle_ms_;
  const size_t max_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> lru_;  // least recently used first
};

}  // namespace web::auth

#endif  // WEB_AUTH_SESSIONS_H_
