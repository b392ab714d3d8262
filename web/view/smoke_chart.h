// The geometry of the latency and loss chart of a sampled port ("smoke"): per check, or per
// bucket of checks over the longer ranges, the spread of the sorted samples as grey bands,
// darker towards the median, and the median as a line whose colour says the loss (0 %
// green, then blue and violet shades up to red at 50 % and more, dark red for 100 %).
//
// Only numbers and colours leave here, and the hover titles and legend figures as texts
// the template escapes.
//
// Thread safety: pure functions.
#ifndef WEB_VIEW_SMOKE_CHART_H_
#define WEB_VIEW_SMOKE_CHART_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "web/view/data.h"

namespace web::view {

// One sampled check.
struct SmokeSample {
  int64_t t = 0;                 // seconds
  double loss_percent = 0;       // 0 to 100
  std::optional<double> median;  // ms; none when nothing answered
  std::vector<int32_t> sorted;   // the answers' times, ms, ascending
};

// The colour of a median line for `loss_percent`, and the loss steps of the legend.
std::string LossColour(double loss_percent);
struct LossStep {
  const char* label;  // "0 %", "up to 5 %", ...
  double upto;        // the highest loss of the step
};
const std::vector<LossStep>& LossSteps();

// The chart of `samples` (in time order) over [t0, t1] as template data: width, height,
// the plot box, ticks, bands {x, w, y, h, opacity}, segments {x1, y1, x2, y2, colour},
// hover areas {x, w, title}, and the legend figures over the range (median, average, min,
// max, standard deviation of the medians, loss). With `buckets` > 0 the checks are merged
// into that many equal spans: the median of their medians, the loss averaged, the samples
// pooled. Empty data (no "bands") when no sample falls in the range.
Data SmokeChart(const std::vector<SmokeSample>& samples, int64_t t0, int64_t t1, int buckets,
                std::string (*time_label)(int64_t t));

}  // namespace web::view

#endif  // WEB_VIEW_SMOKE_CHART_H_
