#include "web/view/chart.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace web::view {
namespace {

std::string Clock(int64_t t) { return std::to_string(t); }

const Data& Field(const Data& d, const std::string& key) {
  const Data* f = d.Find(key);
  EXPECT_NE(f, nullptr) << key;
  static const Data empty;
  return f != nullptr ? *f : empty;
}

TEST(ChartTest, NiceCeilings) {
  struct Case {
    double max;
    int64_t top;
  } cases[] = {{0, 1},  {-3, 1},  {0.4, 1},  {1, 1},     {1.2, 2},    {3, 5},
               {7, 10}, {12, 20}, {99, 100}, {101, 200}, {4500, 5000}};
  for (const Case& c : cases) EXPECT_EQ(NiceCeiling(c.max), c.top) << c.max;
}

TEST(ChartTest, FailedChecksBreakTheLineAndAreMarked) {
  ChartSeries s{"port 80", {{0, 10}, {50, 20}, {100, -1}, {150, 5}, {200, 10}, {999, 1}}};
  const Data d = LineChart({s}, 0, 200, Clock);
  const Data& lines = Field(d, "lines");
  ASSERT_EQ(lines.size(), 1u);
  const std::string path = Field(lines.items()[0], "d").text();
  // Two pieces: before and after the failure; the point outside the window is left out.
  EXPECT_EQ(std::count(path.begin(), path.end(), 'M'), 2) << path;
  EXPECT_EQ(std::count(path.begin(), path.end(), 'L'), 2) << path;
  EXPECT_EQ(path.rfind("M52.0 ", 0), 0u) << "the first point is at the left edge: " << path;
  const Data& fails = Field(d, "fails");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(Field(fails.items()[0], "x").text(), "420.0") << "the middle of the time axis";
  EXPECT_EQ(Field(fails.items()[0], "title").text(), "port 80, 100: failed");
  EXPECT_EQ(Field(Field(d, "yticks").items().back(), "label").text(), "20 ms");
}

TEST(ChartTest, TheNarrowDrawingHasItsOwnWidthAndFewerTimeLabels) {
  ChartSeries s{"port 80", {{0, 10}, {200, 20}}};
  const struct Case {
    ChartSize size;
    const char* right;  // the plot's right edge, in the drawing's units
    size_t time_labels;
  } cases[] = {{kWideChart, "788.0", 7}, {kNarrowChart, "328.0", 3}};
  for (const Case& c : cases) {
    const Data d = LineChart({s}, 0, 200, Clock, c.size);
    EXPECT_EQ(Field(d, "size").text(), c.size.name);
    EXPECT_EQ(Field(d, "width").text(), std::to_string(c.size.width)) << c.size.name;
    EXPECT_EQ(Field(d, "right").text(), c.right) << c.size.name;
    EXPECT_EQ(Field(d, "xticks").size(), c.time_labels) << c.size.name;
    EXPECT_EQ(Field(Field(d, "xticks").items().back(), "label").text(), "200") << c.size.name;
  }
}

TEST(ChartTest, StripBarsFollowTheSlots) {
  const Data d = Strip({false, true, false}, {"a", "b", "c"});
  const Data& bars = Field(d, "bars");
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_EQ(Field(bars.items()[1], "cls").text(), "down");
  EXPECT_EQ(Field(bars.items()[2], "cls").text(), "up");
  EXPECT_EQ(Field(bars.items()[2], "title").text(), "c");
  EXPECT_EQ(Field(bars.items()[1], "x").text(), "160.0");

  // Slots without data are grey whatever else they say.
  const Data none = Strip({true, false, true}, {true, true, false}, {"a", "b", "c"});
  std::vector<std::string> classes;
  for (const Data& b : Field(none, "bars").items()) classes.push_back(Field(b, "cls").text());
  EXPECT_EQ(classes, (std::vector<std::string>{"none", "none", "down"}));
}

}  // namespace
}  // namespace web::view
