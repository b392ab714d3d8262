/*
 * Makes random tokens, compares secrets and keeps the session table. The table is a hash map by id
 * plus a list of the same ids in order of use, and each map entry holds an iterator to its own
 * place in the list. Create, Find and Drop change both together under one mutex, so every id in
 * one is in the other. Expiry has no timer: a session that has been idle too long is dropped when
 * Find meets it, or pushed out by Create.
 */
#include "web/auth/sessions.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace web::auth {

std::string RandomToken(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on until the buffer is full.
  while (got < bytes) {
    const ssize_t n = ::getrandom(buf.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : buf) {
    // High half first: the byte 0x3f becomes "3f".
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool SameSecret(const std::string& given, const std::string& secret) {
  if (secret.empty()) return given.empty();
  // Every byte given is compared, with the secret repeated under it where it is longer.
  unsigned char diff = given.size() == secret.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ secret[i % secret.size()]);
  }
  return diff == 0;
}

SessionStore::SessionStore(const platform::Clock& clock, int64_t idle_ms, size_t max_sessions)
    : clock_(clock), idle_ms_(idle_ms), max_(max_sessions) {}

// The caller holds mutex_. The list node goes first, because its iterator is stored in the map
// entry that the next line destroys.
void SessionStore::Drop(std::unordered_map<std::string, Entry>::iterator it) {
  lru_.erase(it->second.lru);
  entries_.erase(it);
}

std::optional<Session> SessionStore::Find(const std::string& id) {
  if (id.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  const int64_t now = clock_.NowMs();
  if (now - it->second.last_seen_ms > idle_ms_) {
    Drop(it);
    return std::nullopt;
  }
  it->second.last_seen_ms = now;
  // splice moves the node to the most recently used end without copying, so the iterator kept in
  // the entry stays valid.
  lru_.splice(lru_.end(), lru_, it->second.lru);
  return it->second.session;
}

Session SessionStore::Create(const std::string& user) {
  // The tokens are made before the lock is taken, so other threads do not wait for the kernel.
  Session s{RandomToken(), RandomToken(), user};
  std::lock_guard<std::mutex> lock(mutex_);
  while (entries_.size() >= max_ && !lru_.empty()) Drop(entries_.find(lru_.front()));
  lru_.push_back(s.id);
  Entry e;
  e.session = s;
  e.last_seen_ms = clock_.NowMs();
  // The id was just appended, so the last node is this session's.
  e.lru = std::prev(lru_.end());
  entries_.emplace(s.id, std::move(e));
  return s;
}

void SessionStore::Remove(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end()) Drop(it);
}

// A message for an unknown id is dropped silently. Neither this nor TakeFlash counts as a request:
// last_seen_ms and the list stay as they are.
void SessionStore::SetFlash(const std::string& id, std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end()) it->second.flash = std::move(text);
}

std::string SessionStore::TakeFlash(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::string();
  // Hands out the message and leaves an empty one in a single step under the lock, so two requests
  // at once cannot both show it.
  return std::exchange(it->second.flash, std::string());
}

size_t SessionStore::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace web::auth
