// GET /metrics: the monitor's state in the Prometheus text format, read from the database at
// scrape time (status_metrics.h for the ports, devices and groups), with
//
//   devicemonitor_mail_queue_length             rows waiting in tblMailQueue
//   devicemonitor_mail_queue_oldest_age_seconds  how long the oldest of them has waited (0
//                                                when the queue is empty)
//   devicemonitor_events_total{type}             rows written to the event table since this
//                                                wcweb started, per Event_Type
//   devicemonitor_hook_queue_messages{state}     webhook messages (hook_metrics.h), where the
//   devicemonitor_hook_oldest_seconds            database has the webhook tables
//
// and, when wcweb has the control socket, what the controls say (absent when not known):
//
//   devicemonitor_control_up                     1 when wchost answers on the socket
//   devicemonitor_monitoring_enabled             the monitor's Monitoring switch
//   devicemonitor_mail_sending_enabled           the mail control's SMTP_Checking switch
//   devicemonitor_check_in_progress              1 while a check runs
//   devicemonitor_next_check_seconds             the monitor's Get_Next_Check ("Less than N
//                                                minute(s).") as N × 60: the next check comes
//                                                within that long; 0 while a check runs
//   devicemonitor_monitor_failure_count          the Failure_Count setting, for alert rules
//
// The whole exposition is built before the answer goes out: a database that cannot be read
// within the layer's busy time-out (a check holding the lock, a missing file) is answered
// with 503 and its reason, never with part of the metrics.
//
// One exposition is built at a time and shared, plain and gzip (compressed by the first
// scrape that takes gzip), from the one copy (at
// 10,000 ports the text is some 9 MB; fifty scrapers each with their own build and copy
// took hundreds of megabytes): a scrape that comes while one is being built waits for it
// and is answered with it, and, with `share_ms` set (wcweb sets kMetricsShareMs), one that
// comes while the latest is still being sent to another scraper, less than `share_ms` after
// it was built, is answered with it too. A scrape that follows another whose answer is
// gone always gets a fresh build.
//
// Thread safety: the handler runs on many threads at once; MetricsState is shared by them.
#ifndef WEB_METRICS_METRICS_PAGE_H_
#define WEB_METRICS_METRICS_PAGE_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "web/metrics/metrics_queries.h"
#include "web/pages/page.h"

namespace web::metrics {

inline constexpr int64_t kMetricsShareMs = 1000;

// What scrapes keep between them: the event counter, and the exposition being built.
struct MetricsState {
  explicit MetricsState(int64_t share_ms = 0);
  EventCounter events;
  const int64_t share_ms;

  std::mutex mutex;
  std::mutex gzip_mutex;  // held while the latest is compressed
  std::condition_variable built;
  bool building = false;
  uint64_t generation = 0;  // of the latest build
  http::Response latest;    // its answer (the body shared; gzip once a scraper took it)
  int64_t latest_ms = 0;    // when it was built
  size_t latest_size = 0;   // its size, for the next one's room
};

http::Response MetricsPage(pages::PageContext& ctx, MetricsState& state);

// Adds GET /metrics with `flags`, and its state (`share_ms` as above).
void AddMetricsRoute(pages::PageRouter& routes, unsigned flags, int64_t share_ms = 0);

}  // namespace web::metrics

#endif  // WEB_METRICS_METRICS_PAGE_H_
