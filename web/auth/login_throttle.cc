/*
 * Keeps two tables under one mutex: entries_ for keys with failures, held_ for keys being checked.
 * Failed and Succeeded leave held_ alone, so a caller that got 0 from Hold must still call
 * Release, and after Failed, or the next Hold misses the new wait. HashSlots is separate and
 * counts free slots under its own mutex.
 */
#include "web/auth/login_throttle.h"

#include <algorithm>
#include <chrono>

namespace web::auth {

int64_t LoginThrottle::WaitMs(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return 0;
  return std::max<int64_t>(0, it->second.not_before_ms - clock_.NowMs());
}

void LoginThrottle::Failed(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = clock_.NowMs();
  // Only a new key needs room, made before entries_[key] adds it.
  if (entries_.find(key) == entries_.end()) MakeRoom(now);
  Entry& e = entries_[key];
  // The cap keeps the shift below at 29 or less, far from overflowing. The third failure waits
  // 1000 << 2 = 4000 ms; the tenth would give 512000 and is cut to 300000.
  e.failures = std::min(e.failures + 1, 30);
  const int64_t wait = std::min<int64_t>(kMaxWaitMs, int64_t{1000} << (e.failures - 1));
  e.not_before_ms = now + wait;
  e.last_ms = now;
}

void LoginThrottle::Succeeded(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(key);
}

int64_t LoginThrottle::Hold(const std::string& key, bool despite_wait) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (held_.count(key) != 0) return 1000;
  if (const auto it = entries_.find(key); !despite_wait && it != entries_.end()) {
    const int64_t wait = it->second.not_before_ms - clock_.NowMs();
    if (wait > 0) return wait;
  }
  held_.insert(key);
  return 0;
}

void LoginThrottle::Release(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_.erase(key);
}

bool HashSlots::Acquire(int64_t wait_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!freed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return free_ > 0; })) {
    return false;
  }
  --free_;
  return true;
}

void HashSlots::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++free_;
  }
  freed_.notify_one();
}

// REQUIRES: mutex_ held.
void LoginThrottle::MakeRoom(int64_t now) {
  if (entries_.size() < max_keys_) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // A key whose wait is long over no longer slows anyone down.
    it = now - it->second.not_before_ms > kMaxWaitMs ? entries_.erase(it) : std::next(it);
  }
  while (entries_.size() >= max_keys_) {
    auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.last_ms < b.second.last_ms; });
    entries_.erase(oldest);
  }
}

}  // namespace web::auth
