/*
 * Answers a scrape with one exposition text built from the database and the control socket.
 * MetricsPage gets the answer from SharedExposition, which returns the latest one, waits for a
 * build in progress or runs BuildMetrics itself, and then adds a gzip form if the client takes it.
 * In MetricsState, mutex guards the latest answer and the building flag but is not held during a
 * build or a compression; gzip_mutex is taken before mutex when both are needed.
 */
#include "web/metrics/metrics_page.h"

#include <charconv>
#include <cstdio>
#include <string_view>

#include "platform/base/local_time.h"
#include "web/http/server.h"
#include "web/metrics/check_metrics.h"
#include "web/metrics/exposition.h"
#include "web/metrics/hook_metrics.h"
#include "web/metrics/quality_metrics.h"
#include "web/metrics/status_metrics.h"
#include "web/pages/control_status.h"
#include "web/pages/event_queries.h"
#include "web/pages/status_queries.h"

namespace web::metrics {
namespace {

void Gauge(Exposition& out, std::string_view name, std::string_view help, double value) {
  out.Family(name, help, MetricType::kGauge);
  out.Sample("", value);
}

void WriteQueueMetrics(const QueueStats& queue, platform::LocalZone& zone, int64_t now_unix,
                       Exposition& out) {
  Gauge(out, "devicemonitor_mail_queue_length", "Mails waiting in the queue to be sent.",
        static_cast<double>(queue.length));
  // With the oldest mail from 08:55 and now 09:00 this is 300; a date ahead of the clock gives a
  // negative age, written as 0 below.
  const int64_t age = queue.oldest ? now_unix - zone.ToUnix(*queue.oldest) : 0;
  Gauge(out, "devicemonitor_mail_queue_oldest_age_seconds",
        "How long the oldest mail in the queue has waited; 0 when the queue is empty.",
        static_cast<double>(age < 0 ? 0 : age));
}

void WriteEventMetrics(const std::map<std::string, int64_t>& totals, Exposition& out) {
  out.Family("devicemonitor_events_total",
             "Rows written to the event table since wcweb started, by event type.",
             MetricType::kCounter);
  for (const auto& [type, n] : totals) out.Sample(Labels().Add("type", type).Text(), n);
}

// N of "Less than N minute(s).", the answer of Get_Next_Check while monitoring is on.
std::optional<int64_t> MinutesToNextCheck(const std::string& answer) {
  constexpr std::string_view kLess = "Less than ", kMinutes = " minute(s).";
  if (!answer.starts_with(kLess) || !answer.ends_with(kMinutes)) return std::nullopt;
  const std::string_view n(answer.data() + kLess.size(),
                           answer.size() - kLess.size() - kMinutes.size());
  int64_t v = 0;
  const auto r = std::from_chars(n.data(), n.data() + n.size(), v);
  // The number must fill the whole gap: "Less than 5 minute(s)." gives 5, while "5x" stops before
  // the end and a number too large for int64_t sets ec, so both give nothing.
  if (r.ec != std::errc() || r.ptr != n.data() + n.size()) return std::nullopt;
  return v;
}

void WriteControlMetrics(const pages::ControlStatus& s, Exposition& out) {
  Gauge(out, "devicemonitor_control_up", "Whether wchost answers on its control socket.",
        s.reached);
  if (s.monitoring) {
    Gauge(out, "devicemonitor_monitoring_enabled",
          "Whether the monitor's checks are switched on (Monitoring).", *s.monitoring);
  }
  if (s.mail_sending) {
    Gauge(out, "devicemonitor_mail_sending_enabled",
          "Whether the mail control sends the queue (SMTP_Checking).", *s.mail_sending);
  }
  if (s.next_check) {
    // Compared letter for letter, so any other wording counts as no check running.
    const bool running = *s.next_check == "Check is currenly in progress.";
    Gauge(out, "devicemonitor_check_in_progress", "Whether a check is running now.", running);
    const std::optional<int64_t> minutes = MinutesToNextCheck(*s.next_check);
    // An answer that fits neither text leaves the second gauge out. Below, minutes is read only
    // when running is false, and then this condition has made sure it is set: 5 minutes become
    // 300.
    if (running || minutes) {
      Gauge(out, "devicemonitor_next_check_seconds",
            "The next check starts within this long (the monitor counts whole minutes); 0 "
            "while a check runs.",
            running ? 0.0 : static_cast<double>(*minutes * 60));
    }
  }
  if (s.failure_count) {
    Gauge(out, "devicemonitor_monitor_failure_count",
          "Failed checks in a row after which the monitor mails a failure (Failure_Count).",
          *s.failure_count);
  }
}

}  // namespace

MetricsState::MetricsState(int64_t share) : events(pages::EventTypes()), share_ms(share) {}

namespace {

http::Response BuildMetrics(pages::PageContext& ctx, MetricsState& state) {
  // Asked before the database is read, so that a slow wchost does not hold the lock of the
  // whole configuration.
  const pages::ControlStatus control =
      pages::ReadControlStatus(ctx.control, pages::kStatusCallTimeoutMs);
  Exposition out;
  // Room for what the last one took and a little more: growing by doubling would hold the
  // old text and the new, twice as large, at once.
  {
    // After a 9,000,000 byte answer this reserves 9,144,721 bytes. The first build, or one after a
    // 503, finds latest_size 0 and reserves nothing.
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.latest_size > 0) out.Reserve(state.latest_size + state.latest_size / 64 + 4096);
  }
  try {
    const std::unique_lock<std::mutex> one_at_a_time = ctx.LockWholeConfiguration();
    platform::LocalZone zone;
    store::Database::Lease lease = ctx.db.Acquire();
    const std::vector<pages::GroupRow> groups =
        pages::ReadStatusTree(lease.conn(), pages::StatusDetail::kFull);
    const QueueStats queue = ReadQueueStats(lease.conn());
    const std::optional<HookQueueStats> hooks = ReadHookQueueStats(lease.conn());
    state.events.Update(lease.conn(), ctx.clock.NowMs());
    WriteStatusMetrics(groups, zone, out);
    // This read can still fail when earlier families are already in `out`; the catch below answers
    // with a text of its own and drops them.
    WriteCheckMetrics(groups, pages::ReadPortCheckFacts(lease.conn()), out);
    WriteQualityMetrics(groups, pages::ReadPortQuality(lease.conn()), out);
    WriteQueueMetrics(queue, zone, zone.ToUnix(ctx.clock.LocalNow()), out);
    if (hooks) WriteHookMetrics(*hooks, zone, zone.ToUnix(ctx.clock.LocalNow()), out);
    WriteEventMetrics(state.events.Totals(), out);
  } catch (const platform::RunTimeError& e) {
    std::fprintf(stderr, "wcweb: GET /metrics: %s\n", e.description().c_str());
    return http::Response::Text(
        503, "The monitoring database could not be read: " + e.description() + ".");
  }
  if (control.configured) WriteControlMetrics(control, out);
  http::Response r;
  r.content_type = std::string(kExpositionContentType);
  r.shared_body = std::make_shared<const std::string>(out.Take());
  return r;
}

// The latest exposition, built now or shared (see the header).
http::Response SharedExposition(pages::PageContext& ctx, MetricsState& state) {
  std::unique_lock<std::mutex> lock(state.mutex);
  if (state.building) {
    const uint64_t during = state.generation;
    state.built.wait(lock, [&] { return state.generation != during; });
    return state.latest;
  }
  // Still on its way to another scraper (a reference beside this state's own) and recent.
  const auto in_flight = [](const std::shared_ptr<const std::string>& body) {
    return body && body.use_count() > 1;
  };
  // With share_ms 1000 an answer 999 ms old is shared and one 1000 ms old is rebuilt; with 0 the
  // age test does not pass unless the clock goes back.
  if ((in_flight(state.latest.shared_body) || in_flight(state.latest.shared_gzip)) &&
      ctx.clock.NowMs() - state.latest_ms < state.share_ms) {
    return state.latest;
  }
  // The latest goes with its last answer rather than stay beside the new one.
  state.latest = http::Response();
  // Set before the mutex is released, so that scrapes arriving from here on wait instead of
  // building too. The mutex has to be free during the build because BuildMetrics locks it itself.
  state.building = true;
  lock.unlock();
  http::Response r;
  try {
    r = BuildMetrics(ctx, state);
  } catch (...) {
    // Waiters watch generation, so a failed build must raise it too, and building must be cleared,
    // or later scrapes would wait for a build that never ends. The 500 is left for the waiters;
    // this caller gets the exception.
    lock.lock();
    state.building = false;
    state.latest = http::Response::Text(500, "Internal error; the reason is in wcweb's log.");
    ++state.generation;
    state.built.notify_all();
    throw;
  }
  lock.lock();
  state.latest = r;
  state.latest_ms = ctx.clock.NowMs();
  state.latest_size = r.shared_body ? r.shared_body->size() : 0;
  state.building = false;
  ++state.generation;
  state.built.notify_all();
  return r;
}

}  // namespace

http::Response MetricsPage(pages::PageContext& ctx, MetricsState& state) {
  http::Response r = SharedExposition(ctx, state);
  if (!r.shared_body || r.shared_gzip || r.shared_body->size() < 1024 ||
      !http::AcceptsGzip(ctx.request)) {
    return r;
  }
  // The first scraper that takes gzip compresses the exposition for all (plain scrapers
  // never pay for it); one compression at a time.
  std::lock_guard<std::mutex> compressing(state.gzip_mutex);
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    // Another scraper may have compressed this build while this one waited for gzip_mutex.
    // Comparing the pointers tells whether latest is still the build held in r.
    if (state.latest.shared_body == r.shared_body && state.latest.shared_gzip) {
      r.shared_gzip = state.latest.shared_gzip;
      return r;
    }
  }
  std::optional<std::string> z = http::Gzip(*r.shared_body);
  if (!z) return r;
  r.shared_gzip = std::make_shared<const std::string>(std::move(*z));
  std::lock_guard<std::mutex> lock(state.mutex);
  // A newer build may have replaced latest during the compression; attaching this gzip to it would
  // pair old data with new text.
  if (state.latest.shared_body == r.shared_body) state.latest.shared_gzip = r.shared_gzip;
  return r;
}

void AddMetricsRoute(pages::PageRouter& routes, unsigned flags, int64_t share_ms) {
  // The handler's capture keeps the state alive as long as the handler itself, so scrapes through
  // this route share one MetricsState.
  auto state = std::make_shared<MetricsState>(share_ms);
  routes.Add(
      "GET", "/metrics", [state](pages::PageContext& ctx) { return MetricsPage(ctx, *state); },
      flags);
}

}  // namespace web::metrics
