#include "web/view/chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/base/variant.h"
#include "web/view/format.h"

namespace web::view {
namespace {

constexpr int kLeft = 52, kRight = 12, kTop = 12, kBottom = 34;
constexpr int kSeriesColours = 6;

std::string Num(double v) { return SvgNumber(v); }

}  // namespace

std::string SvgNumber(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string ClockLabel(int64_t t) {
  const platform::DateTime d = platform::DateTime::FromSeconds(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", d.hour(), d.minute());
  return buf;
}

int64_t NiceCeiling(double max) {
  if (!(max > 0)) return 1;
  const double p = std::pow(10.0, std::floor(std::log10(max)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * p >= max) return std::max<int64_t>(1, static_cast<int64_t>(std::llround(m * p)));
  }
  return static_cast<int64_t>(std::llround(10 * p));
}

Data LineChart(const std::vector<ChartSeries>& series, int64_t t0, int64_t t1,
               std::string (*time_label)(int64_t t), ChartSize size) {
  const double plot_w = size.width - kLeft - kRight, plot_h = size.height - kTop - kBottom;
  double max_rtt = 0;
  for (const ChartSeries& s : series) {
    for (const ChartPoint& p : s.points) max_rtt = std::max<double>(max_rtt, p.rtt);
  }
  const int64_t top = NiceCeiling(max_rtt);
  const double span = std::max<double>(1, static_cast<double>(t1 - t0));
  auto x_of = [&](int64_t t) { return kLeft + plot_w * static_cast<double>(t - t0) / span; };
  auto y_of = [&](double rtt) { return kTop + plot_h * (1.0 - rtt / static_cast<double>(top)); };

  Data d;
  d.Set("size", size.name);
  d.SetNumber("width", size.width);
  d.SetNumber("height", size.height);
  d.Set("left", Num(kLeft));
  d.Set("right", Num(size.width - kRight));
  d.Set("top", Num(kTop));
  d.Set("bottom", Num(kTop + plot_h));
  d.Set("label_y", Num(kTop + plot_h + 16));

  Data lines = Data::List(), fails = Data::List();
  for (size_t i = 0; i < series.size(); ++i) {
    std::string path;
    bool pen_down = false;
    for (const ChartPoint& p : series[i].points) {
      if (p.t < t0 || p.t > t1) continue;
      if (p.rtt < 0) {
        pen_down = false;  // a failed check breaks the line
        Data f;
        f.Set("x", Num(x_of(p.t)));
        f.Set("title", series[i].label + ", " + time_label(p.t) + ": failed");
        fails.Push(std::move(f));
        continue;
      }
      path.append(pen_down ? " L" : " M")
          .append(Num(x_of(p.t)))
          .append(" ")
          .append(Num(y_of(p.rtt)));
      pen_down = true;
    }
    Data line;
    line.Set("label", series[i].label);
    line.Set("d", path.empty() ? std::string() : path.substr(1));
    line.Set("cls", std::string("c").append(std::to_string(i % kSeriesColours)));
    lines.Push(std::move(line));
  }
  d.Set("lines", std::move(lines));
  d.Set("has_fails", fails.size() > 0);
  d.Set("fails", std::move(fails));
  d.Set("fail_top", Num(kTop + plot_h - 8));

  Data yticks = Data::List();
  // Four steps where they are whole (20: 5 each), else five (50: 10 each).
  const int steps = top % 4 == 0 ? 4 : 5;
  for (int k = 0; k <= steps; ++k) {
    const double v = static_cast<double>(top) * k / steps;
    Data t;
    t.Set("y", Num(y_of(v)));
    t.Set("label_y", Num(y_of(v) + 4));
    t.Set("label", FormatMs(v));
    yticks.Push(std::move(t));
  }
  d.Set("yticks", std::move(yticks));
  d.Set("label_x", Num(kLeft - 6));

  Data xticks = Data::List();
  const int ticks = std::max(1, size.time_ticks);
  for (int k = 0; k <= ticks; ++k) {
    const int64_t t = t0 + (t1 - t0) * k / ticks;
    Data tick;
    tick.Set("x", Num(x_of(t)));
    tick.Set("label", time_label(t));
    tick.Set("anchor", k == 0 ? "start" : k == ticks ? "end" : "middle");
    xticks.Push(std::move(tick));
  }
  d.Set("xticks", std::move(xticks));
  return d;
}

Data Strip(const std::vector<bool>& slot_down, const std::vector<std::string>& titles) {
  return Strip(slot_down, {}, titles);
}

Data Strip(const std::vector<bool>& slot_down, const std::vector<bool>& slot_none,
           const std::vector<std::string>& titles) {
  constexpr int kStripW = 480, kStripH = 24, kGap = 2;
  Data d;
  d.SetNumber("width", kStripW);
  d.SetNumber("height", kStripH);
  Data bars = Data::List();
  const size_t n = slot_down.size();
  const double w = n > 0 ? static_cast<double>(kStripW) / static_cast<double>(n) : kStripW;
  for (size_t i = 0; i < n; ++i) {
    Data b;
    b.Set("x", Num(w * static_cast<double>(i)));
    b.Set("w", Num(std::max(1.0, w - kGap)));
    b.Set("cls", i < slot_none.size() && slot_none[i] ? "none" : slot_down[i] ? "down" : "up");
    b.Set("title", i < titles.size() ? titles[i] : std::string());
    bars.Push(std::move(b));
  }
  d.Set("bars", std::move(bars));
  return d;
}

}  // namespace web::view
