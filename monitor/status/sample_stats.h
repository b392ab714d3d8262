// The figures of one sampled check: loss, median, spread and jitter of the round-trip
// times of its attempts, and the result row they make. Pure functions, any thread.
#ifndef MONITOR_STATUS_SAMPLE_STATS_H_
#define MONITOR_STATUS_SAMPLE_STATS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "monitor/shell/control_context.h"
#include "shared/sample_values.h"

namespace monitor {

struct SampleStats {
  int32_t sent = 0;
  double loss_percent = 0;      // attempts without an answer, of all sent; 100 for none sent
  std::vector<int32_t> sorted;  // the answered attempts' times, ascending
  // Over the answered attempts; meaningful only when `sorted` is not empty.
  double median = 0;  // the middle one, or the mean of the two middle ones
  int32_t min = 0;
  int32_t max = 0;
  // Mean absolute difference of consecutive answered attempts in the order sent, ms;
  // 0 with fewer than two answers.
  double jitter = 0;
};

// `rtts` in the order sent, -1 for an attempt without an answer.
SampleStats Summarize(const std::vector<int32_t>& rtts);

// The result row of a sampled check: "Connected" with the median (rounded to whole ms) when
// at least one attempt was answered, else "Failed", -1 and `failure_text`.
ResultRow SampledRow(const std::string& port_id, const SampleStats& stats,
                     const std::string& failure_text);

// The sorted times as stored (shared/sample_values.h).
using shared::FormatSampleValues;
using shared::ParseSampleValues;

}  // namespace monitor

#endif  // MONITOR_STATUS_SAMPLE_STATS_H_
