// The public status pages as they were last drawn, one per slug, kept for the time they may
// be cached anyway (30 s): anonymous visitors, however many, then cost one build per page
// and half-minute. Only pages that exist are kept, so a visitor trying names fills nothing.
//
// Thread safety: Get from any thread; builds run one at a time, as the overview's do.
#ifndef WEB_PAGES_STATUS_PAGE_PUBLIC_PAGE_CACHE_H_
#define WEB_PAGES_STATUS_PAGE_PUBLIC_PAGE_CACHE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/clock.h"

namespace web::pages {

class PublicPageCache {
 public:
  PublicPageCache(const platform::Clock& clock, int64_t ttl_ms, size_t max_pages = 1000)
      : clock_(clock), ttl_ms_(ttl_ms), max_pages_(max_pages) {}

  // The page `key` drawn less than ttl_ms ago, or what `build` gives now: a page to keep,
  // or nullopt for one that does not exist (not kept). An exception of `build` reaches the
  // caller and leaves the cache as it was.
  std::optional<std::string> Get(const std::string& key,
                                 const std::function<std::optional<std::string>()>& build);
  // Forgets every page: after a page was changed, added or deleted.
  void Clear();

 private:
  struct Entry {
    std::string page;
    int64_t built_ms = 0;
  };
  const platform::Clock& clock_;
  const int64_t ttl_ms_;
  const size_t max_pages_;
  std::mutex mutex_;  // held while building
  std::map<std::string, Entry> pages_;
};

}  // namespace web::pages

#endif  // WEB_PAGES_STATUS_PAGE_PUBLIC_PAGE_CACHE_H_
