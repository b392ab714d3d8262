/*
 * Hands out a stored string while young enough, else rebuilds it under the lock.
 */
#include "web/pages/content_cache.h"

namespace web::pages {

std::string ContentCache::Get(const std::function<std::string()>& build) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Taken before the build, so build time counts towards the content's age.
  const int64_t now = clock_.NowMs();
  if (ttl_ms_ > 0 && valid_ && now - built_ms_ < ttl_ms_) return content_;
  std::string fresh = build();
  if (ttl_ms_ > 0) {
    content_ = fresh;
    built_ms_ = now;
    valid_ = true;
  }
  return fresh;
}

}  // namespace web::pages
