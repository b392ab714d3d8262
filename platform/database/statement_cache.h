// The prepared statements of one connection, kept by their text so that a statement run
// again is bound and run without being parsed again. The cache holds at most `capacity`
// statements: when a new one would exceed it, the one used longest ago is handed back to
// the caller to be released, so texts that are run once (a number written into the text)
// cannot grow it without bound.
//
// Internal to the database layer. Thread safety: one connection, one thread.
#ifndef PLATFORM_DATABASE_STATEMENT_CACHE_H_
#define PLATFORM_DATABASE_STATEMENT_CACHE_H_

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace platform::database_internal {

// Statements kept per connection. Large enough for every statement text the controls and a
// front end run over and over; small enough that the engines' memory for them stays a few MB.
constexpr size_t kStatementCacheCapacity = 128;

template <typename T>
class StatementCache {
 public:
  explicit StatementCache(size_t capacity = kStatementCacheCapacity)
      : capacity_(capacity < 1 ? 1 : capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The statement kept for `sql`, now the most recently used; nullptr when there is none.
  // The pointer stays valid until the entry is evicted, erased or the cache cleared.
  T* Find(std::string_view sql) {
    const auto it = index_.find(sql);
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    return &it->second->second;
  }

  // Keeps `value` for `sql` as the most recently used. REQUIRES: no entry for `sql`.
  // Returns the statement evicted to make room, which the caller releases.
  std::optional<T> Insert(std::string sql, T value, T** inserted = nullptr) {
    std::optional<T> evicted;
    if (entries_.size() >= capacity_) {
      auto last = std::prev(entries_.end());
      index_.erase(std::string_view(last->first));
      evicted = std::move(last->second);
      entries_.erase(last);
    }
    entries_.emplace_front(std::move(sql), std::move(value));
    index_.emplace(std::string_view(entries_.front().first), entries_.begin());
    if (inserted != nullptr) *inserted = &entries_.front().second;
    return evicted;
  }

  // Removes the statement for `sql` and hands it back; nothing when there is none.
  std::optional<T> Erase(std::string_view sql) {
    const auto it = index_.find(sql);
    if (it == index_.end()) return std::nullopt;
    std::optional<T> value = std::move(it->second->second);
    const auto entry = it->second;
    index_.erase(it);
    entries_.erase(entry);
    return value;
  }

  // Releases every statement (each T's destructor runs).
  void Clear() {
    index_.clear();
    entries_.clear();
  }

  size_t size() const { return entries_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  using Entry = std::pair<std::string, T>;  // the text is the key; index_ views it

  size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, typename std::list<Entry>::iterator> index_;
};

}  // namespace platform::database_internal

#endif  // PLATFORM_DATABASE_STATEMENT_CACHE_H_
