#include "web/metrics/metrics_queries.h"

#include <algorithm>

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

void EventCounter::Update(Connection& conn, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t largest = store::QueryCount(conn, "SELECT max(Event_ID) FROM tblEventLog");
  if (!started_) {
    started_ = true;
    settled_ = largest_ = largest;
    marks_.push_back({now_ms, largest});
    return;
  }
  if (largest < largest_) {  // emptied: the ids start again
    settled_ = largest_ = 0;
    counted_.clear();
    marks_.clear();
  }
  // Read before anything is given up: a row that appeared after the last update is counted
  // now even when that update was more than kSettleMs ago (scrapes far apart).
  if (largest > settled_) {
    // Bounded above by what was read first, so that rows written meanwhile are counted by
    // the next update.
    Recordset rs;
    rs.Open(
        "SELECT Event_ID, Event_Type FROM tblEventLog WHERE Event_ID > ? AND Event_ID <= ? "
        "ORDER BY Event_ID",
        conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
        {Variant(static_cast<double>(settled_)), Variant(static_cast<double>(largest))});
    std::map<std::string, int64_t> fresh;
    std::vector<int64_t> ids;
    for (; !rs.Eof(); rs.MoveNext()) {
      const auto id = static_cast<int64_t>(pages::AsDouble(rs.Field(int32_t{0})));
      if (counted_.count(id) != 0) continue;
      ids.push_back(id);
      ++fresh[pages::TextAt(rs, 1)];
    }
    // Taken only once the whole result is read: an error part-way counts nothing twice.
    for (const auto& [type, n] : fresh) totals_[type] += n;
    counted_.insert(ids.begin(), ids.end());
  }
  largest_ = std::max(largest_, largest);
  if (marks_.empty() || marks_.back().largest != largest) {
    marks_.push_back({now_ms, largest});
  }
  // What an update saw kSettleMs ago is complete by now: what is still missing below it
  // is given up.
  while (!marks_.empty() && now_ms - marks_.front().at_ms >= kSettleMs) {
    settled_ = std::max(settled_, marks_.front().largest);
    marks_.pop_front();
  }
  counted_.erase(counted_.begin(), counted_.upper_bound(settled_));
}

std::map<std::string, int64_t> EventCounter::Totals() {
  std::lock_guard<std::mutex> lock(mutex_);
  return totals_;
}

}  // namespace web::metrics
