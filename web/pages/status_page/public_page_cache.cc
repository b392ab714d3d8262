/*
 * Returns a stored page while it is young enough, else builds it under the one mutex, so threads
 * that miss together wait and can use the first one's result.
 */
#include "web/pages/status_page/public_page_cache.h"

namespace web::pages {

std::optional<std::string> PublicPageCache::Get(
    const std::string& key, const std::function<std::optional<std::string>()>& build) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = clock_.NowMs();
  const auto it = pages_.find(key);
  if (it != pages_.end() && now - it->second.built_ms < ttl_ms_) return it->second.page;
  std::optional<std::string> fresh = build();
  if (!fresh) {
    if (it != pages_.end()) pages_.erase(it);
    return fresh;
  }
  // Redrawing a kept key adds no entry, so it never triggers the wipe.
  if (pages_.size() >= max_pages_ && it == pages_.end()) pages_.clear();
  pages_[key] = {*fresh, now};
  return fresh;
}

void PublicPageCache::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  pages_.clear();
}

}  // namespace web::pages
