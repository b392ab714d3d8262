/*
 * Reduces the attempts of one check to figures in a pass over the send order and a sort, then
 * turns those figures into a result row, for which only `sorted` and `median` are read.
 */
#include "monitor/status/sample_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace monitor {

SampleStats Summarize(const std::vector<int32_t>& rtts) {
  SampleStats s;
  s.sent = static_cast<int32_t>(rtts.size());
  int32_t previous = -1;
  double differences = 0;
  int32_t pairs = 0;
  for (int32_t rtt : rtts) {
    if (rtt < 0) continue;
    s.sorted.push_back(rtt);
    // Must run before the sort, which loses the order sent. A lost attempt leaves `previous`
    // alone, so 10, -1, 20 makes one pair, differing by 10.
    if (previous >= 0) {
      differences += std::abs(rtt - previous);
      ++pairs;
    }
    previous = rtt;
  }
  const size_t answered = s.sorted.size();
  s.loss_percent =
      s.sent == 0 ? 100.0
                  : 100.0 * static_cast<double>(s.sent - static_cast<int32_t>(answered)) / s.sent;
  // front() and back() below need an element.
  if (answered == 0) return s;
  std::sort(s.sorted.begin(), s.sorted.end());
  s.min = s.sorted.front();
  s.max = s.sorted.back();
  const size_t mid = answered / 2;
  s.median = answered % 2 == 1 ? s.sorted[mid] : (s.sorted[mid - 1] + s.sorted[mid]) / 2.0;
  s.jitter = pairs == 0 ? 0 : differences / pairs;
  return s;
}

ResultRow SampledRow(const std::string& port_id, const SampleStats& stats,
                     const std::string& failure_text) {
  if (stats.sorted.empty()) return {port_id, "Failed", "-1", failure_text};
  return {port_id, "Connected", std::to_string(std::llround(stats.median)), ""};
}

}  // namespace monitor
