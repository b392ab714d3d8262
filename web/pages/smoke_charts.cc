/*
 * Builds the latency and loss charts of a device: the query picks a time range, each port's
 * samples are read from its start, and ports with samples get a chart. The chosen range also
 * decides how checks are merged, how the time axis is labelled and which choice is marked as
 * selected.
 */
#include "web/pages/smoke_charts.h"

#include <cstdio>
#include <string>

#include "shared/sample_values.h"
#include "web/view/chart.h"

namespace web::pages {
namespace {

using platform::DateTime;
using platform::Variant;
using view::ClockLabel;

// One choice of the `smoke` parameter. The bucket counts give round widths: 30 hours over 180
// buckets is 10 minutes each, 10 days over 240 is one hour.
struct Range {
  const char* value;
  const char* label;
  int64_t seconds;
  int buckets;  // 0: every check
  bool days;    // day labels on the time axis
};
constexpr Range kRanges[] = {
    {"3h", "3 hours", 3 * 3600, 0, false},
    {"30h", "30 hours", 30 * 3600, 180, false},
    {"10d", "10 days", 10 * 86400, 240, true},
};

// Month, day and time, such as "03-07 09:05". The signature must stay that of ClockLabel, since
// SmokeCharts picks between the two in one expression.
std::string DayLabel(int64_t t) {
  const DateTime d = DateTime::FromSeconds(t);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02d-%02d %02d:%02d", d.month(), d.day(), d.hour(), d.minute());
  return buf;
}

// A missing or unknown value falls back to the first entry of kRanges, so the order of that table
// sets the default. The reference returned points into the table itself.
const Range& ChosenRange(const http::Request& r) {
  const std::string* v = r.query.Find("smoke");
  for (const Range& range : kRanges) {
    if (v != nullptr && *v == range.value) return range;
  }
  return kRanges[0];
}

}  // namespace

std::vector<view::SmokeSample> ReadSmokeSamples(platform::Connection& conn, int32_t port_id,
                                                DateTime from) {
  std::vector<view::SmokeSample> out;
  platform::Recordset rs;
  rs.Open(
      "SELECT Sample_Date, Sample_Loss, Sample_Median, Sample_Values FROM tblPortSamples "
      "WHERE Port_ID = ? AND Sample_Date >= ? ORDER BY Sample_Date, Sample_ID",
      conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
      {Variant(port_id), Variant(from)});
  for (; !rs.Eof(); rs.MoveNext()) {
    const Variant date = rs.Field(int32_t{0});
    if (date.IsNull()) continue;
    view::SmokeSample s;
    s.t = date.ToDate().seconds();
    const Variant loss = rs.Field(int32_t{1});
    // A loss that is not a number counts as everything lost, not as no loss, so an unreadable row
    // does not pass for a good check.
    s.loss_percent = loss.IsNumeric() ? loss.ToDouble() : 100;
    const Variant median = rs.Field(int32_t{2});
    if (median.IsNumeric()) s.median = median.ToDouble();
    s.sorted = shared::ParseSampleValues(rs.Field(int32_t{3}).ToTextOrEmpty());
    // Without latency values a stored median has nothing behind it and is dropped.
    if (s.sorted.empty()) s.median.reset();
    out.push_back(std::move(s));
  }
  return out;
}

view::Data SmokeCharts(platform::Connection& conn, const DeviceRow& device, DateTime now,
                       const http::Request& request) {
  view::Data d;
  d.Set("has_smoke", false);
  // Returns before the other keys are set: a template must test has_smoke before it uses them.
  if (!conn.HasColumn("tblPortSamples", "Sample_Values")) return d;
  const Range& range = ChosenRange(request);
  const int64_t t1 = now.seconds(), t0 = t1 - range.seconds;
  view::Data charts = view::Data::List();
  for (const PortRow& p : device.ports) {
    const std::vector<view::SmokeSample> samples =
        ReadSmokeSamples(conn, p.port_id, DateTime::FromSeconds(t0));
    if (samples.empty()) continue;
    view::Data chart =
        view::SmokeChart(samples, t0, t1, range.buckets, range.days ? DayLabel : ClockLabel);
    view::Data c;
    c.Set("label", p.label());
    c.SetNumber("port_id", p.port_id);
    c.Set("chart", std::move(chart));
    charts.Push(std::move(c));
  }
  d.Set("has_smoke", charts.size() > 0);
  d.Set("smoke_charts", std::move(charts));
  view::Data ranges = view::Data::List();
  for (const Range& r : kRanges) {
    view::Data o;
    o.Set("value", r.value);
    o.Set("label", r.label);
    // Compares addresses, which works because ChosenRange returns an element of kRanges and not a
    // copy.
    o.Set("selected", &r == &range);
    ranges.Push(std::move(o));
  }
  d.Set("smoke_ranges", std::move(ranges));
  d.SetNumber("device_id", device.id);
  return d;
}

}  // namespace web::pages
