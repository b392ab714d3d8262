/*
 * Pins the summary figures with a table of cases, then the row built from them and the stored text
 * of the sorted times.
 */
#include "monitor/status/sample_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace monitor {
namespace {

TEST(SampleStatsTest, LossMedianSpreadAndJitter) {
  const struct {
    const char* name;
    std::vector<int32_t> rtts;
    double loss;
    std::vector<int32_t> sorted;
    double median;
    int32_t min, max;
    double jitter;
  } cases[] = {
      {"all answered, odd", {5, 3, 9}, 0, {3, 5, 9}, 5, 3, 9, 4},  // |3-5| + |9-3| = 8 over 2
      {"even count: mean of the middle two", {4, 2, 8, 6}, 0, {2, 4, 6, 8}, 5, 2, 8, 10.0 / 3},
      {"losses are left out of the times", {10, -1, 20, -1, 40}, 40, {10, 20, 40}, 20, 10, 40, 15},
      {"one answer: no jitter", {-1, 7}, 50, {7}, 7, 7, 7, 0},
      {"none answered", {-1, -1}, 100, {}, 0, 0, 0, 0},
      {"none sent", {}, 100, {}, 0, 0, 0, 0},
  };
  for (const auto& tc : cases) {
    // For the case with losses, 2 of 5 attempts lost is 40 percent, and the jitter spans the gaps:
    // (10 + 20) / 2 = 15.
    const SampleStats s = Summarize(tc.rtts);
    EXPECT_DOUBLE_EQ(s.loss_percent, tc.loss) << tc.name;
    EXPECT_EQ(s.sorted, tc.sorted) << tc.name;
    EXPECT_DOUBLE_EQ(s.median, tc.median) << tc.name;
    EXPECT_EQ(s.min, tc.min) << tc.name;
    EXPECT_EQ(s.max, tc.max) << tc.name;
    // The even case gives 2 + 6 + 2 = 10 over 3 pairs, which has no exact double, so the
    // comparison must allow rounding.
    EXPECT_DOUBLE_EQ(s.jitter, tc.jitter) << tc.name;
  }
}

TEST(SampleStatsTest, TheRowIsTheRoundedMedianOrAFailure) {
  EXPECT_EQ(SampledRow("4", Summarize({3, 4}), "x").rtt, "4") << "3.5 rounds up";
  const ResultRow failed = SampledRow("4", Summarize({-1, -1}), "request timed out.");
  EXPECT_EQ(failed.outcome, "Failed");
  EXPECT_EQ(failed.rtt, "-1");
  EXPECT_EQ(failed.error, "request timed out.");
  // One answer among losses is enough for "Connected"; the failure text is then dropped.
  EXPECT_EQ(SampledRow("4", Summarize({-1, 12}), "x").outcome, "Connected");
}

TEST(SampleStatsTest, ValuesTextRoundTripsAndSkipsWhatIsNoTime) {
  EXPECT_EQ(FormatSampleValues({3, 4, 4, 7}), "3 4 4 7");
  EXPECT_EQ(FormatSampleValues({}), "");
  EXPECT_EQ(ParseSampleValues("3 4 4 7"), (std::vector<int32_t>{3, 4, 4, 7}));
  // A token that is not wholly a number of 0 or more is expected to vanish entirely: 5.5 must not
  // leave a 5, and extra spaces add no entries.
  EXPECT_EQ(ParseSampleValues(" 3  x 5.5 -2 9 "), (std::vector<int32_t>{3, 9}));
}

}  // namespace
}  // namespace monitor
