/*
 * Gathers loss, jitter, median and degraded state per port from two tables into one map, and words
 * them for pages. ReadPortQuality first takes the sampled ports from tblPortStatus, then marks or
 * adds the degraded ones from tblPortDegraded; each part is skipped when the column it tests for
 * is missing. QualityText works on one entry of that map.
 */
#include "web/pages/port_quality.h"

#include "platform/base/variant.h"
#include "web/view/format.h"

namespace web::pages {

using platform::Variant;

namespace {

std::optional<double> NumberOrNone(const Variant& v) {
  if (v.IsNull() || v.IsEmpty() || !v.IsNumeric()) return std::nullopt;
  return v.ToDouble();
}

}  // namespace

std::map<int32_t, PortQuality> ReadPortQuality(platform::Connection& conn) {
  std::map<int32_t, PortQuality> out;
  if (conn.HasColumn("tblPortStatus", "Port_Jitter")) {
    platform::Recordset rs;
    rs.Open(
        "SELECT Port_ID, Port_Loss, Port_Jitter, Port_Cur FROM tblPortStatus WHERE "
        "Port_Loss IS NOT NULL",
        conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
    for (; !rs.Eof(); rs.MoveNext()) {
      const int32_t id = rs.Field(int32_t{0}).ToLong();
      if (out.count(id) != 0) continue;  // the first status row of a port counts
      PortQuality& q = out[id];
      q.loss_percent = NumberOrNone(rs.Field(int32_t{1}));
      q.jitter_ms = NumberOrNone(rs.Field(int32_t{2}));
      // At 100 % loss no check was answered, so Port_Cur is not taken as a median. With an unknown
      // loss it is left out as well.
      if (q.loss_percent && *q.loss_percent < 100) q.median_ms = NumberOrNone(rs.Field(int32_t{3}));
    }
  }
  if (conn.HasColumn("tblPortDegraded", "Degraded_State")) {
    platform::Recordset rs;
    rs.Open("SELECT Port_ID, Degraded_Reason FROM tblPortDegraded WHERE Degraded_State <> 0", conn,
            platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
    for (; !rs.Eof(); rs.MoveNext()) {
      // Creates the entry when the first query had none, so a degraded port without a loss figure
      // is still reported, with its numbers unset.
      PortQuality& q = out[rs.Field(int32_t{0}).ToLong()];
      q.degraded = true;
      q.degraded_reason = rs.Field(int32_t{1}).ToTextOrEmpty();
    }
  }
  return out;
}

std::string QualityText(const PortQuality& q) {
  std::string text;
  if (q.loss_percent) text = "loss " + view::FormatLoss(*q.loss_percent);
  if (q.median_ms) text += (text.empty() ? "" : ", ") + ("median " + view::FormatMs(*q.median_ms));
  if (q.jitter_ms) text += (text.empty() ? "" : ", ") + ("jitter " + view::FormatMs(*q.jitter_ms));
  // The stored reason is only a fallback for a port without current figures; for a port that is
  // neither sampled nor degraded the text is empty.
  if (text.empty()) text = q.degraded_reason;
  return text;
}

}  // namespace web::pages
