/*
 * Checks which statement StatementCache evicts and that what it holds is released. The first test
 * follows plain ints through Insert and Find, where call order matters because even a checking
 * Find moves its entry to the front. The second stores move-only values that count themselves in a
 * shared integer, so a missed release leaves the count too high.
 */
#include "platform/database/statement_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace platform::database_internal {
namespace {

TEST(StatementCacheTest, EvictsTheStatementUsedLongestAgo) {
  StatementCache<int> cache(3);
  EXPECT_FALSE(cache.Insert("a", 1));
  EXPECT_FALSE(cache.Insert("b", 2));
  EXPECT_FALSE(cache.Insert("c", 3));
  ASSERT_NE(cache.Find("a"), nullptr);  // "b" is now the one used longest ago
  std::optional<int> evicted = cache.Insert("d", 4);
  ASSERT_TRUE(evicted.has_value());
  EXPECT_EQ(*evicted, 2);
  EXPECT_EQ(cache.Find("b"), nullptr);
  struct Case {
    const char* sql;
    int value;
  } kept[] = {{"a", 1}, {"c", 3}, {"d", 4}};
  for (const Case& c : kept) {
    ASSERT_NE(cache.Find(c.sql), nullptr) << c.sql;
    EXPECT_EQ(*cache.Find(c.sql), c.value) << c.sql;
  }
  EXPECT_EQ(cache.size(), 3u);
  // "a" was found first above, so it goes next.
  evicted = cache.Insert("e", 5);
  ASSERT_TRUE(evicted.has_value());
  EXPECT_EQ(*evicted, 1);
}

TEST(StatementCacheTest, ManyDistinctTextsStayWithinTheBoundAndAreReleased) {
  auto alive = std::make_shared<int>(0);
  struct Counted {
    explicit Counted(std::shared_ptr<int> n) : n(std::move(n)) { ++*this->n; }
    // Leaves o.n null, so the moved-from object's destructor skips the decrement and each value is
    // counted once however often it moves.
    Counted(Counted&& o) noexcept : n(std::move(o.n)) {}
    Counted& operator=(Counted&&) = default;
    ~Counted() {
      if (n) --*n;
    }
    std::shared_ptr<int> n;
  };
  StatementCache<Counted> cache(16);
  for (int i = 0; i < 1000; ++i) {
    // The evicted statement comes back in a discarded optional, which destroys it at the end of
    // this statement.
    cache.Insert("SELECT * FROM tblPortStatus WHERE Port_ID = " + std::to_string(i),
                 Counted(alive));
    ASSERT_LE(cache.size(), 16u);
  }
  EXPECT_EQ(*alive, 16) << "every evicted statement is released";
  EXPECT_NE(cache.Find("SELECT * FROM tblPortStatus WHERE Port_ID = 999"), nullptr);
  // With 16 places, the last inserts keep 984 to 999, so 983 is the newest text already evicted.
  EXPECT_EQ(cache.Find("SELECT * FROM tblPortStatus WHERE Port_ID = 983"), nullptr);
  EXPECT_TRUE(cache.Erase("SELECT * FROM tblPortStatus WHERE Port_ID = 999").has_value());
  EXPECT_EQ(*alive, 15);
  cache.Clear();
  EXPECT_EQ(*alive, 0);
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace platform::database_internal
