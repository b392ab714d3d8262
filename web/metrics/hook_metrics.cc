/*
 * Reads the webhook queue's state counts and its oldest undelivered date in one query, and
 * separately formats them as two gauge families, so a failed read adds no text.
 */
#include "web/metrics/hook_metrics.h"

#include "web/pages/row_values.h"
#include "web/store/database.h"

namespace web::metrics {

std::optional<HookQueueStats> ReadHookQueueStats(platform::Connection& conn) {
  if (!store::HasColumn(conn, "tblHookQueue", "Hook_Next_Try")) return std::nullopt;
  HookQueueStats s;
  platform::Recordset rs;
  // A CASE without ELSE yields NULL, which count and min skip, and without GROUP BY an empty table
  // still returns one row: zero counts and a NULL date. A dead message from yesterday therefore
  // does not age a live one from 08:55.
  rs.Open(
      "SELECT count(CASE WHEN Hook_Next_Try IS NOT NULL AND Hook_Attempts = 0 THEN 1 END), "
      "count(CASE WHEN Hook_Next_Try IS NOT NULL AND Hook_Attempts <> 0 THEN 1 END), "
      "count(CASE WHEN Hook_Next_Try IS NULL THEN 1 END), "
      "min(CASE WHEN Hook_Next_Try IS NOT NULL THEN Hook_Date END) FROM tblHookQueue",
      conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
  s.pending = static_cast<int64_t>(pages::AsDouble(rs.Field(0)));
  s.retrying = static_cast<int64_t>(pages::AsDouble(rs.Field(1)));
  s.dead = static_cast<int64_t>(pages::AsDouble(rs.Field(2)));
  s.oldest = pages::AsDate(rs.Field(3));
  return s;
}

void WriteHookMetrics(const HookQueueStats& s, platform::LocalZone& zone, int64_t now_unix,
                      Exposition& out) {
  out.Family("devicemonitor_hook_queue_messages",
             "Webhook messages in the queue, by state: pending (not tried yet), retrying, dead "
             "(given up, kept for the front end).",
             MetricType::kGauge);
  out.Sample(Labels().Add("state", "pending").Text(), s.pending);
  out.Sample(Labels().Add("state", "retrying").Text(), s.retrying);
  out.Sample(Labels().Add("state", "dead").Text(), s.dead);
  // Hook_Date is local time, so it is converted before the subtraction; a date ahead of the clock
  // gives a negative age, written as 0.
  const int64_t age = s.oldest ? now_unix - zone.ToUnix(*s.oldest) : 0;
  out.Family("devicemonitor_hook_oldest_seconds",
             "How long the oldest webhook message still to be delivered has waited; 0 when "
             "there is none.",
             MetricType::kGauge);
  out.Sample("", static_cast<double>(age < 0 ? 0 : age));
}

}  // namespace web::metrics
