#include "web/pages/status_page/public_page_cache.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace web::pages {
namespace {

TEST(PublicPageCacheTest, KeepsPagesThatExistForTheirTimeAndForgetsOnRequest) {
  platform::ManualClock clock;
  PublicPageCache cache(clock, 30'000, 2);
  int builds = 0;
  auto page = [&](std::string text) {
    return [&builds, text]() -> std::optional<std::string> {
      ++builds;
      return text;
    };
  };
  auto missing = [&builds]() -> std::optional<std::string> {
    ++builds;
    return std::nullopt;
  };
  EXPECT_EQ(cache.Get("a", page("A1")), "A1");
  EXPECT_EQ(cache.Get("a", page("A2")), "A1");
  EXPECT_EQ(builds, 1);
  clock.Advance(29'999);
  EXPECT_EQ(cache.Get("a", page("A3")), "A1");
  clock.Advance(1);
  EXPECT_EQ(cache.Get("a", page("A4")), "A4");
  EXPECT_EQ(builds, 2);

  // A page that does not exist is asked for every time, and drops what was kept.
  EXPECT_EQ(cache.Get("x", missing), std::nullopt);
  EXPECT_EQ(cache.Get("x", missing), std::nullopt);
  EXPECT_EQ(builds, 4);
  EXPECT_EQ(cache.Get("a", missing), "A4") << "still fresh";
  clock.Advance(30'000);
  EXPECT_EQ(cache.Get("a", missing), std::nullopt);
  EXPECT_EQ(cache.Get("a", page("A5")), "A5");

  // A failed build leaves the cache as it was; Clear forgets everything.
  EXPECT_THROW(
      cache.Get("b",
                []() -> std::optional<std::string> { throw std::runtime_error("database gone"); }),
      std::runtime_error);
  EXPECT_EQ(cache.Get("a", page("A6")), "A5");
  cache.Clear();
  EXPECT_EQ(cache.Get("a", page("A7")), "A7");
  // At most two pages: a third starts afresh.
  cache.Get("b", page("B"));
  cache.Get("c", page("C"));
  builds = 0;
  EXPECT_EQ(cache.Get("c", page("C2")), "C");
  EXPECT_EQ(cache.Get("a", page("A8")), "A8");
  EXPECT_EQ(builds, 1);
}

}  // namespace
}  // namespace web::pages
