// Slows down password guessing without tying up the server: after the n-th failed login in a
// row for a key (a client address, a user name), the next attempt for that key is refused
// unchecked for 2^(n-1) seconds, at most kMaxWaitMs. A success clears the key. One wrong
// password costs a person a second; a guesser gets a handful of tries an hour.
//
// Refusing instead of sleeping keeps the handler threads free: a flood of guesses is
// answered at once with 429 and never reaches the password check.
//
// The table holds at most `max_keys` keys; past that, keys whose wait has passed go first,
// then the oldest.
//
// Hold and Release take a key for the time of one password check, so that attempts that
// come at once for one key are not all checked before the first failure counts: while a key
// is held, another attempt for it is told to wait a second.
//
// HashSlots bounds the password checks that run at once (each takes a yescrypt hash's
// memory, some 16 MB): one more waits for a slot, a bounded time.
//
// Thread safety: every member may be called from any thread.
#ifndef WEB_AUTH_LOGIN_THROTTLE_H_
#define WEB_AUTH_LOGIN_THROTTLE_H_

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/base/clock.h"

namespace web::auth {

class LoginThrottle {
 public:
  static constexpr int64_t kMaxWaitMs = 300'000;

  explicit LoginThrottle(const platform::Clock& clock, size_t max_keys = 10'000)
      : clock_(clock), max_keys_(max_keys) {}

  // Milliseconds before `key` may try again; 0 when it may now.
  int64_t WaitMs(const std::string& key);
  void Failed(const std::string& key);
  void Succeeded(const std::string& key);

  // 0 when `key` may be checked now, and then holds it until Release; else the
  // milliseconds to wait (the key's wait unless `despite_wait`, or 1000 while another
  // attempt holds it).
  int64_t Hold(const std::string& key, bool despite_wait = false);
  void Release(const std::string& key);

 private:
  struct Entry {
    int failures = 0;
    int64_t not_before_ms = 0;
    int64_t last_ms = 0;
  };
  void MakeRoom(int64_t now);

  const platform::Clock& clock_;
  const size_t max_keys_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::set<std::string> held_;
};

class HashSlots {
 public:
  explicit HashSlots(unsigned slots) : free_(slots) {}
  // Takes a slot, waiting at most `wait_ms` for one. False when none came free.
  bool Acquire(int64_t wait_ms);
  void Release();

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  unsigned free_;
};

}  // namespace web::auth

#endif  // WEB_AUTH_LOGIN_THROTTLE_H_
