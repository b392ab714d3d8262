/*
 * Makes and checks the random ids, form tokens and one-time messages that tie a browser to the
 * server. RandomToken feeds both the sessions and the visitor ids and key. FlashBox and
 * SessionStore share one design: a hash map finds an entry by id, a list keeps the order of
 * eviction, and each entry stores the iterator of its own list node. Map and list must therefore
 * change together, under the mutex.
 */
#include "web/auth/sessions.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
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
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from `got` until the buffer is full.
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
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool SameSecret(const std::string& given, const std::string& secret) {
  // Handled apart because the modulo below would divide by zero.
  if (secret.empty()) return given.empty();
  // Every byte given is compared, with the secret repeated under it where it is longer.
  unsigned char diff = given.size() == secret.size() ? 0 : 1;
  // OR never clears a bit, so unequal lengths stay a mismatch even when all bytes agree: "abab"
  // against "ab" finds no differing byte but still fails.
  for (size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ secret[i % secret.size()]);
  }
  return diff == 0;
}

VisitorTokens::VisitorTokens() : key_(RandomToken()) {}

bool VisitorTokens::IsId(const std::string& id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string VisitorTokens::TokenFor(const std::string& id) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const std::string message = "form token " + id;
  // The key is the hex text itself, not the bytes it encodes. The 32-byte result becomes 64 hex
  // digits, the same for an id as long as this object lives.
  if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
           &length) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

void FlashBox::Put(const std::string& id, std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An older message for the id goes first, so replacing one in a full box pushes out nobody
  // else's. The list node is erased before the entry that holds its iterator.
  if (auto it = entries_.find(id); it != entries_.end()) {
    order_.erase(it->second.order);
    entries_.erase(it);
  }
  while (entries_.size() >= max_ && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(id);
  entries_[id] = Entry{std::move(text), clock_.NowMs(), std::prev(order_.end())};
}

std::string FlashBox::Take(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::string();
  std::string text = std::move(it->second.text);
  // A message exactly lifetime_ms_ old still counts. Fresh or not, it is removed.
  const bool fresh = clock_.NowMs() - it->second.put_ms <= lifetime_ms_;
  order_.erase(it->second.order);
  entries_.erase(it);
  return fresh ? text : std::string();
}

SessionStore::SessionStore(const platform::Clock& clock, int64_t idle_ms, size_t max_sessions,
                           int64_t lifetime_ms)
    : clock_(clock), idle_ms_(idle_ms), max_(max_sessions), lifetime_ms_(lifetime_ms) {}

// REQUIRES: mutex_ held and a valid `it`, which is invalid afterwards. The list node goes first
// because its iterator lives in the entry.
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
  // Both limits are inclusive: with idle_ms_ 1000 and a last request at 5000, the session lives at
  // 6000 and ends at 6001. Nothing sweeps in the background; an expired session stays until it is
  // looked up here, removed or pushed out.
  if (now - it->second.last_seen_ms > idle_ms_ || now - it->second.created_ms > lifetime_ms_) {
    Drop(it);
    return std::nullopt;
  }
  it->second.last_seen_ms = now;
  // splice moves the node itself, so the iterator stored in the entry stays valid.
  lru_.splice(lru_.end(), lru_, it->second.lru);
  return it->second.session;
}

Session SessionStore::Create(const std::string& user, const std::string& password_hash) {
  // Drawn before the lock is taken: other threads do not wait for it, and a throw leaves the store
  // unchanged.
  Session s{RandomToken(), RandomToken(), user, password_hash};
  std::lock_guard<std::mutex> lock(mutex_);
  while (entries_.size() >= max_ && !lru_.empty()) Drop(entries_.find(lru_.front()));
  lru_.push_back(s.id);
  Entry e;
  e.session = s;
  e.last_seen_ms = clock_.NowMs();
  e.created_ms = e.last_seen_ms;
  e.lru = std::prev(lru_.end());
  entries_.emplace(s.id, std::move(e));
  return s;
}

void SessionStore::Remove(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end()) Drop(it);
}

// The text is dropped when no such session exists. Neither this nor TakeFlash restarts the idle
// time.
void SessionStore::SetFlash(const std::string& id, std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end()) it->second.flash = std::move(text);
}

std::string SessionStore::TakeFlash(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::string();
  return std::exchange(it->second.flash, std::string());
}

size_t SessionStore::size() {
  // Counts expired sessions that have not been dropped yet.
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace web::auth
