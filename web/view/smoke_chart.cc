/*
 * Turns latency samples into the positions, colours and texts from which a template draws the
 * chart. SmokeChart first picks what to show, either the checks in the range as they are or the
 * buckets Merge makes of them, then scales time to x and milliseconds to y and fills lists of
 * bands, line segments, hover areas and ticks. The samples must come in time order with their
 * answers ascending: Merge walks them once, and the scale and titles take the first and last
 * answers as the extremes.
 */
#include "web/view/smoke_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "web/view/chart.h"
#include "web/view/format.h"

namespace web::view {
namespace {

constexpr int kWidth = 800, kHeight = 240;
constexpr int kLeft = 52, kRight = 12, kTop = 12, kBottom = 34;
// Bands per check: the sorted samples are cut to this many quantiles, so a bucket of many
// pooled checks draws as light as one check.
constexpr size_t kMaxQuantiles = 20;

std::string Num(double v) { return SvgNumber(v); }

// Takes a copy, since sorting would disturb the caller's order. The list must not be empty; both
// callers check that first. An even count averages the middle two: 10, 12, 20, 30 gives 16.
double MedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

std::vector<int32_t> Quantiles(const std::vector<int32_t>& sorted) {
  if (sorted.size() <= kMaxQuantiles) return sorted;
  std::vector<int32_t> q;
  for (size_t i = 0; i < kMaxQuantiles; ++i) {
    // Evenly spaced positions that keep both extremes: with 100 samples the indexes are 0, 5, 10
    // and so on, and the last, 19 * 99 / 19, is 99.
    q.push_back(sorted[i * (sorted.size() - 1) / (kMaxQuantiles - 1)]);
  }
  return q;
}

// Checks merged per span: median of medians, loss averaged, samples pooled.
std::vector<SmokeSample> Merge(const std::vector<SmokeSample>& in, int64_t t0, int64_t t1,
                               int buckets) {
  std::vector<SmokeSample> out;
  const double span = static_cast<double>(t1 - t0) / buckets;
  // Carried from bucket to bucket, so each check is read once and lands in at most one bucket.
  size_t i = 0;
  for (int b = 0; b < buckets; ++b) {
    // Counted from t0 each time, so rounding does not add up over the buckets. With t0 = 0, t1 =
    // 3600 and 12 buckets the first ends at 300 (exclusive) and is drawn at its middle, 150.
    const int64_t end = t0 + static_cast<int64_t>(std::llround(span * (b + 1)));
    std::vector<double> medians;
    double loss = 0;
    int checks = 0;
    SmokeSample m;
    for (; i < in.size() && in[i].t < end; ++i) {
      if (in[i].t < t0) continue;
      ++checks;
      loss += in[i].loss_percent;
      if (in[i].median) medians.push_back(*in[i].median);
      m.sorted.insert(m.sorted.end(), in[i].sorted.begin(), in[i].sorted.end());
    }
    // A bucket without checks yields no entry rather than one with zero loss.
    if (checks == 0) continue;
    m.t = t0 + static_cast<int64_t>(std::llround(span * (b + 0.5)));
    m.loss_percent = loss / checks;
    if (!medians.empty()) m.median = MedianOf(medians);
    std::sort(m.sorted.begin(), m.sorted.end());
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

// Upper limits are inclusive and ascending. 49.999 and 99.999 leave exactly 50 % to the red step
// and exactly 100 % to the last one.
const std::vector<LossStep>& LossSteps() {
  static const std::vector<LossStep> kSteps = {
      {"0 %", 0},         {"up to 5 %", 5},       {"up to 10 %", 10},        {"up to 20 %", 20},
      {"up to 35 %", 35}, {"below 50 %", 49.999}, {"50 % and more", 99.999}, {"100 %", 100},
  };
  return kSteps;
}

// The first step that reaches the loss decides: 7 % passes 0 and 5 and stops at 10, the third
// colour. The colours pair with LossSteps by index, so a step added there needs one here. The tiny
// margin absorbs rounding in averaged losses.
std::string LossColour(double loss_percent) {
  static const char* kColours[] = {"#1a7f37", "#0969da", "#4051b5", "#6f42c1",
                                   "#9a3fb0", "#c2367a", "#cf222e", "#6e0f1c"};
  const std::vector<LossStep>& steps = LossSteps();
  for (size_t i = 0; i < steps.size(); ++i) {
    if (loss_percent <= steps[i].upto + 1e-9) return kColours[i];
  }
  return kColours[steps.size() - 1];
}

Data SmokeChart(const std::vector<SmokeSample>& samples, int64_t t0, int64_t t1, int buckets,
                std::string (*time_label)(int64_t t)) {
  std::vector<SmokeSample> shown;
  if (buckets > 0) {
    shown = Merge(samples, t0, t1, buckets);
  } else {
    for (const SmokeSample& s : samples) {
      if (s.t >= t0 && s.t <= t1) shown.push_back(s);
    }
  }
  Data d;
  if (shown.empty()) return d;

  const double plot_w = kWidth - kLeft - kRight, plot_h = kHeight - kTop - kBottom;
  double max_ms = 0;
  for (const SmokeSample& s : shown) {
    if (!s.sorted.empty()) max_ms = std::max<double>(max_ms, s.sorted.back());
  }
  // y_of divides by this, so it must not be zero, even when nothing answered and max_ms stayed 0.
  const int64_t top = NiceCeiling(max_ms);
  // At least one second, so that x_of does not divide by zero when t0 equals t1.
  const double span = std::max<double>(1, static_cast<double>(t1 - t0));
  auto x_of = [&](int64_t t) { return kLeft + plot_w * static_cast<double>(t - t0) / span; };
  // SVG's y grows downwards: 0 ms lies at 206, the bottom of the plot, and the top value at 12.
  auto y_of = [&](double ms) { return kTop + plot_h * (1.0 - ms / static_cast<double>(top)); };
  // Each check's column: the distance to its neighbours, at least a pixel and a half.
  const double column = std::max(
      1.5, plot_w / std::max<double>(1, static_cast<double>(buckets > 0 ? buckets : shown.size())));

  d.SetNumber("width", kWidth);
  d.SetNumber("height", kHeight);
  d.Set("left", Num(kLeft));
  d.Set("right", Num(kWidth - kRight));
  d.Set("top", Num(kTop));
  d.Set("bottom", Num(kTop + plot_h));
  d.Set("plot_h", Num(plot_h));
  d.Set("label_y", Num(kTop + plot_h + 16));

  Data bands = Data::List(), segments = Data::List(), hovers = Data::List();
  const SmokeSample* previous = nullptr;
  for (const SmokeSample& s : shown) {
    const double x = x_of(s.t);
    // Pairs from the outside in, each half as wide a spread: the overlaps grow darker
    // towards the median.
    const std::vector<int32_t> q = Quantiles(s.sorted);
    // Five samples give the pairs (0, 4) and (1, 3); the middle one has no partner and draws no
    // band, nor does a lone sample.
    for (size_t i = 0; i < q.size() / 2; ++i) {
      const double lo = q[i], hi = q[q.size() - 1 - i];
      Data b;
      b.Set("x", Num(x - column / 2));
      b.Set("w", Num(column));
      b.Set("y", Num(y_of(hi)));
      // Equal samples would give a band of no height; the minimum keeps it visible.
      b.Set("h", Num(std::max(0.8, y_of(lo) - y_of(hi))));
      bands.Push(std::move(b));
    }
    // Joins this check to the one before, in this check's loss colour. The line breaks at a check
    // without a median instead of bridging it.
    if (s.median && previous != nullptr && previous->median) {
      Data seg;
      seg.Set("x1", Num(x_of(previous->t)));
      seg.Set("y1", Num(y_of(*previous->median)));
      seg.Set("x2", Num(x));
      seg.Set("y2", Num(y_of(*s.median)));
      seg.Set("colour", LossColour(s.loss_percent));
      segments.Push(std::move(seg));
    }
    if (s.median) {
      // A short stroke at each check as well, so a lone check shows its colour too.
      Data seg;
      seg.Set("x1", Num(x - column / 2));
      seg.Set("y1", Num(y_of(*s.median)));
      seg.Set("x2", Num(x + column / 2));
      seg.Set("y2", Num(y_of(*s.median)));
      seg.Set("colour", LossColour(s.loss_percent));
      segments.Push(std::move(seg));
    }
    std::string title = time_label(s.t) + ": loss " + FormatLoss(s.loss_percent);
    if (s.median) {
      // Needs a sample with a median to have at least one answer, as front() and back() are
      // undefined on an empty list.
      title += ", median " + FormatMs(*s.median) + ", " + std::to_string(s.sorted.front()) +
               " to " + FormatMs(s.sorted.back());
    }
    Data h;
    h.Set("x", Num(x - column / 2));
    h.Set("w", Num(column));
    h.Set("title", title);
    h.Set("colour", LossColour(s.loss_percent));
    hovers.Push(std::move(h));
    // Set for checks without a median too, which is what breaks the line. The pointer stays valid
    // because `shown` does not change in this loop.
    previous = &s;
  }
  d.Set("bands", std::move(bands));
  d.Set("segments", std::move(segments));
  d.Set("hovers", std::move(hovers));

  Data yticks = Data::List();
  for (int i = 0; i <= 4; ++i) {
    const double v = static_cast<double>(top) * i / 4;
    Data t;
    t.Set("y", Num(y_of(v)));
    t.Set("label", FormatMs(v));
    t.Set("label_x", Num(kLeft - 6));
    t.Set("label_y", Num(y_of(v) + 4));
    yticks.Push(std::move(t));
  }
  d.Set("yticks", std::move(yticks));
  Data xticks = Data::List();
  for (int i = 0; i <= 4; ++i) {
    // Multiplied before dividing, so the last tick falls exactly on t1.
    const int64_t t = t0 + (t1 - t0) * i / 4;
    Data x;
    x.Set("x", Num(x_of(t)));
    x.Set("label", time_label(t));
    // The outer labels run inwards from their ticks, so they do not stick out past the ends of the
    // axis.
    x.Set("anchor", i == 0 ? "start" : i == 4 ? "end" : "middle");
    xticks.Push(std::move(x));
  }
  d.Set("xticks", std::move(xticks));

  // The figures over the range, from the checks as stored (not the buckets).
  std::vector<double> medians;
  double loss = 0;
  int checks = 0;
  int32_t lo = 0, hi = 0;
  bool any = false;
  for (const SmokeSample& s : samples) {
    if (s.t < t0 || s.t > t1) continue;
    ++checks;
    loss += s.loss_percent;
    if (s.median) medians.push_back(*s.median);
    if (!s.sorted.empty()) {
      // The first answers set both ends; starting from the initial 0 would hold the minimum at 0.
      lo = any ? std::min(lo, s.sorted.front()) : s.sorted.front();
      hi = any ? std::max(hi, s.sorted.back()) : s.sorted.back();
      any = true;
    }
  }
  Data legend;
  if (!medians.empty()) {
    double sum = 0;
    for (double m : medians) sum += m;
    const double mean = sum / static_cast<double>(medians.size());
    double var = 0;
    for (double m : medians) var += (m - mean) * (m - mean);
    legend.Set("median", FormatMs(MedianOf(medians)));
    legend.Set("average", FormatMs(mean));
    // Divides by the full count: medians 10 and 14 have mean 12 and deviation 2, and a single
    // median gives 0.
    legend.Set("sd", FormatMs(std::sqrt(var / static_cast<double>(medians.size()))));
  }
  if (any) {
    legend.Set("min", FormatMs(lo));
    legend.Set("max", FormatMs(hi));
  }
  legend.Set("loss", FormatLoss(checks > 0 ? loss / checks : 0));
  legend.SetNumber("checks", checks);
  d.Set("legend", std::move(legend));
  Data steps = Data::List();
  for (const LossStep& step : LossSteps()) {
    Data s;
    s.Set("label", step.label);
    // Each limit falls in its own step, so the legend shows the very colours used for the lines.
    s.Set("colour", LossColour(step.upto));
    steps.Push(std::move(s));
  }
  d.Set("loss_steps", std::move(steps));
  return d;
}

}  // namespace web::view
