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
#include <map>
#include <mutex>
#include <optional>
#include <string>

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
// rows after the last one counted, an index range of the key, so a scrape costs what was
// written since the last, not what the table holds.
//
// Event_ID is the key SQLite assigns as one more than the largest: after the table was
// emptied ids start again from 1, which is seen as the largest id falling below the last
// counted, and counting then starts again from the start of the table.
class EventCounter {
 public:
  // The types are those of `known` (each present from the start, at 0) and any other seen.
  explicit EventCounter(const std::vector<std::string>& known);

  // Counts what was written since the last call.
  void Update(platform::Connection& conn);
  // Type -> events since the first Update.
  std::map<std::string, int64_t> Totals();

 private:
  std::mutex mutex_;
  bool started_ = false;
  int64_t last_id_ = 0;  // the largest Event_ID counted
  std::map<std::string, int64_t> totals_;
};

}  // namespace web::metrics

#endif  // WEB_METRICS_METRICS_QUERIES_H_
