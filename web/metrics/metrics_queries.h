// What the metrics read besides the status tree: the mail queue's length and oldest row, and
// the events written per type.
//
// Failure: platform::RunTimeError from the database layer.
//
// Thread safety: ReadQueueStats on the caller's connection; an EventCounter is shared by
// every request of a site (a mutex guards it).
#ifndef WEB_METRICS_METRICS_QUERIES_H_
#define WEB_METRICS_METRICS_QUERIES_H_

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/variant.h"
#include "platform/database/database.h"

namespace web::metrics {

struct QueueStats {
  int64_t length = 0;
  std::optional<platform::DateTime> oldest;  // Queue_Date of the oldest row; none when empty
};
QueueStats ReadQueueStats(platform::Connection& conn);

// Counts the rows written to tblEventLog, by Event_Type, since the counter's first Update:
// a true counter, which pruning and clearing the table never make go back (a count of the
// rows present would drop once a day and read as a reset, a burst of "failures" on every
// dashboard). The first Update only notes where the table ends; each later one counts the
// rows after it not counted yet, an index range of the key, so a scrape costs what was
// written lately, not what the table holds.
//
// Ids are handed out when a row is written but seen only when its transaction commits: on
// PostgreSQL, with two programs writing events (two monitor hosts), a row may appear below
// ids already counted. So the rows of the last kSettleMs are read again at each update and
// those not counted yet are counted then; an id still missing after that long (a writer
// that rolled back, a row deleted) is given up.
//
// Event_ID is the key SQLite assigns as one more than the largest: after the table was
// emptied ids start again from 1, which is seen as the largest id falling below the largest
// seen, and counting then starts again from the start of the table.
class EventCounter {
 public:
  // How long a gap in the ids is waited for.
  static constexpr int64_t kSettleMs = 10 * 60 * 1000;

  // The types are those of `known` (each present from the start, at 0) and any other seen.
  explicit EventCounter(const std::vector<std::string>& known);

  // Counts what was written since the last call and is not counted yet. `now_ms` on a
  // monotonic scale (Clock::NowMs).
  void Update(platform::Connection& conn, int64_t now_ms);
  // Type -> events since the first Update.
  std::map<std::string, int64_t> Totals();

 private:
  struct Mark {
    int64_t at_ms = 0;
    int64_t largest = 0;  // the largest Event_ID at that update
  };

  std::mutex mutex_;
  bool started_ = false;
  int64_t settled_ = 0;        // every Event_ID up to here is counted or given up
  int64_t largest_ = 0;        // the largest Event_ID seen
  std::set<int64_t> counted_;  // the ids above settled_ counted
  std::deque<Mark> marks_;     // the updates of the last kSettleMs, oldest first
  std::map<std::string, int64_t> totals_;
};

}  // namespace web::metrics

#endif  // WEB_METRICS_METRICS_QUERIES_H_
