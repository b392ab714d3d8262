/*
 * Counts captured log entries, not occurrences, under the lock; an empty needle matches every
 * entry.
 */
#include "tests/support/fakes.h"

namespace wctest {

int CapturingAppLog::Count(const std::string& needle) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const auto& e : entries_) n += e.text.find(needle) != std::string::npos;
  return n;
}

}  // namespace wctest
