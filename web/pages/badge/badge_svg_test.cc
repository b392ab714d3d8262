#include "web/pages/badge/badge_svg.h"

#include <gtest/gtest.h>

#include <regex>

namespace web::pages {
namespace {

int Attribute(const std::string& svg, const std::string& pattern) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(svg, m, std::regex(pattern))) << pattern << " in " << svg;
  return m.empty() ? -1 : std::stoi(m[1]);
}

TEST(BadgeSvgTest, EachHalfIsAsWideAsItsText) {
  const std::string short_badge = BadgeSvg({"rtt", "5 ms", "#007ec6"}, BadgeStyle::kFlat);
  const std::string long_badge =
      BadgeSvg({"round trip time", "1,234.5 ms", "#007ec6"}, BadgeStyle::kFlat);
  const int short_label =
      Attribute(short_badge, R"re(<rect width="(\d+)" height="20" fill="#555")re");
  const int long_label =
      Attribute(long_badge, R"re(<rect width="(\d+)" height="20" fill="#555")re");
  EXPECT_EQ(short_label, TextWidth("rtt") + 10);
  EXPECT_EQ(long_label, TextWidth("round trip time") + 10);
  EXPECT_GT(long_label, 2 * short_label);
  const int width = Attribute(long_badge, R"re(^<svg [^>]*width="(\d+)")re");
  EXPECT_EQ(width, long_label + TextWidth("1,234.5 ms") + 10);
  EXPECT_GT(TextWidth("WWW"), TextWidth("iii"));
  EXPECT_EQ(TextWidth("é"), TextWidth("e") + 1) << "a character beyond ASCII counts once";
}

TEST(BadgeSvgTest, TextsAreEscapedAndTheStylesDiffer) {
  const std::string svg = BadgeSvg({"<script>&\"", "up", "#4c1"}, BadgeStyle::kFlat);
  EXPECT_EQ(svg.find("<script>"), std::string::npos);
  EXPECT_NE(svg.find("&lt;script&gt;&amp;&quot;"), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#4c1\""), std::string::npos);
  EXPECT_NE(svg.find("rx=\"3\""), std::string::npos);
  const std::string square = BadgeSvg({"status", "up", "#4c1"}, BadgeStyle::kFlatSquare);
  EXPECT_EQ(square.find("rx="), std::string::npos);
  EXPECT_EQ(square.find("linearGradient"), std::string::npos);
}

}  // namespace
}  // namespace web::pages
