#include "web/metrics/metrics_queries.h"

#include "web/pages/row_values.h"
#include "web/store/database.h"

namespace web::metrics {

using platform::Connection;
using platform::Recordset;
using platform::Variant;

QueueStats ReadQueueStats(Connection& conn) {
  Recordset rs;
  rs.Open("SELECT count(*), min(Queue_Date) FROM tblMailQueue", conn,
          platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
  QueueStats s;
  if (rs.Eof()) return s;
  s.length = static_cast<int64_t>(pages::AsDouble(rs.Field(int32_t{0})));
  s.oldest = pages::AsDate(rs.Field(int32_t{1}));
  return s;
}

EventCounter::EventCounter(const std::vector<std::string>& known) {
  for (const std::string& type : known) totals_[type] = 0;
}

void EventCounter::Update(Connection& conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t largest = store::QueryCount(conn, "SELECT max(Event_ID) FROM tblEventLog");
  if (!started_) {
    started_ = true;
    last_id_ = largest;
    return;
  }
  if (largest < last_id_) last_id_ = 0;  // emptied: the ids start again
  if (largest == last_id_) return;
  // Bounded above by what was read first, so that rows written meanwhile are counted by the
  // next update, never twice.
  Recordset rs;
  rs.Open(
      "SELECT Event_Type, count(*) FROM tblEventLog WHERE Event_ID > ? AND Event_ID <= ? "
      "GROUP BY Event_Type",
      conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
      {Variant(static_cast<double>(last_id_)), Variant(static_cast<double>(largest))});
  std::map<std::string, int64_t> counted;
  for (; !rs.Eof(); rs.MoveNext()) {
    counted[pages::TextAt(rs, 0)] += static_cast<int64_t>(pages::AsDouble(rs.Field(int32_t{1})));
  }
  // Taken only once the whole result is read: an error part-way counts nothing twice.
  for (const auto& [type, n] : counted) totals_[type] += n;
  last_id_ = largest;
}

std::map<std::string, int64_t> EventCounter::Totals() {
  std::lock_guard<std::mutex> lock(mutex_);
  return totals_;
}

}  // namespace web::metrics
