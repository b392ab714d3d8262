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
// Thread safety: the handler runs on many threads at once; MetricsState is shared by them.
#ifndef WEB_METRICS_METRICS_PAGE_H_
#define WEB_METRICS_METRICS_PAGE_H_

#include <memory>

#include "web/metrics/metrics_queries.h"
#include "web/pages/page.h"

namespace web::metrics {

// What scrapes keep between them: the event counter.
struct MetricsState {
  MetricsState();
  EventCounter events;
};

http::Response MetricsPage(pages::PageContext& ctx, MetricsState& state);

// Adds GET /metrics with `flags`, and its state.
void AddMetricsRoute(pages::PageRouter& routes, unsigned flags);

}  // namespace web::metrics

#endif  // WEB_METRICS_METRICS_PAGE_H_
