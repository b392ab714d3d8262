// The geometry of the pages' SVG drawings, computed here and drawn by the templates: a line
// chart of round-trip times over time with failed checks marked on the time axis, and a
// strip of small bars (one per hour or day) for availability.
//
// Only numbers leave here (coordinates, path data); every label is a text the template
// escapes.
//
// Thread safety: pure functions.
#ifndef WEB_VIEW_CHART_H_
#define WEB_VIEW_CHART_H_

#include <cstdint>
#include <string>
#include <vector>

#include "web/view/data.h"

namespace web::view {

struct ChartPoint {
  int64_t t = 0;    // seconds
  int32_t rtt = 0;  // milliseconds; negative: a failed check
};

struct ChartSeries {
  std::string label;
  std::vector<ChartPoint> points;  // in time order
};

// The drawing's size in its own units and how many intervals its time axis is cut into. A
// page draws the chart once per size and the stylesheet shows the one that fits the
// screen, so that its labels keep their size on a phone instead of shrinking with it.
struct ChartSize {
  const char* name;  // the drawing's class: "chart-" + name
  int width;
  int height;
  int time_ticks;
};
inline constexpr ChartSize kWideChart{"wide", 800, 240, 6};
inline constexpr ChartSize kNarrowChart{"narrow", 340, 220, 2};

// The chart of `series` over [t0, t1] as template data: width, height, the plot box, a
// path per series (broken at failed checks), ticks on both axes with their labels, and the
// x positions of failed checks. `time_label` formats a tick's time ("09:00").
Data LineChart(const std::vector<ChartSeries>& series, int64_t t0, int64_t t1,
               std::string (*time_label)(int64_t t), ChartSize size = kWideChart);

// A strip of `slot_down.size()` bars: data with width, height and bars {x, w, cls, title}.
// `titles` gives each bar its tooltip ("09:00 to 10:00: down").
Data Strip(const std::vector<bool>& slot_down, const std::vector<std::string>& titles);
// The same, with the bars of the slots `slot_none` marks (no data for them) in grey.
Data Strip(const std::vector<bool>& slot_down, const std::vector<bool>& slot_none,
           const std::vector<std::string>& titles);

// A round value above `max` for the top of an axis: 1, 2 or 5 times a power of ten.
int64_t NiceCeiling(double max);

// A coordinate as the drawings write it: one decimal ("12.5").
std::string SvgNumber(double v);

// A time axis label of the hour and minute ("09:00").
std::string ClockLabel(int64_t t);

}  // namespace web::view

#endif  // WEB_VIEW_CHART_H_
