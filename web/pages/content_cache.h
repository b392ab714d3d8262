// The rendered part of a page that every viewer sees the same (the overview), kept for a
// moment and built by one request at a time. Fifty screens refreshing a page of 10,000
// ports then cost one build every `ttl_ms`, and the memory of one build, instead of fifty.
//
// Thread safety: Get from any thread. A request that finds the content stale builds it
// while the others wait for that build instead of starting their own.
#ifndef WEB_PAGES_CONTENT_CACHE_H_
#define WEB_PAGES_CONTENT_CACHE_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/base/clock.h"

namespace web::pages {

class ContentCache {
 public:
  // ttl_ms 0: every Get builds (the cache is off).
  ContentCache(const platform::Clock& clock, int64_t ttl_ms) : clock_(clock), ttl_ms_(ttl_ms) {}

  // The content built less than ttl_ms ago, or `build`'s new one. An exception of `build`
  // reaches the caller and leaves the cache as it was.
  std::string Get(const std::function<std::string()>& build);

 private:
  const platform::Clock& clock_;
  const int64_t ttl_ms_;
  std::mutex mutex_;  // held while building
  std::string content_;
  int64_t built_ms_ = 0;
  bool valid_ = false;
};

}  // namespace web::pages

#endif  // WEB_PAGES_CONTENT_CACHE_H_
