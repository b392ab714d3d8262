/*
 * Pins down what a badge shows: the text and colour of a certificate badge straight from
 * CertBadge, and widths, escaping and styles from the SVG that BadgeSvg returns. Sizes are read
 * back out of the markup by regular expression and compared with TextWidth, so a change to the
 * template's rect attributes breaks these tests too.
 */
#include "web/pages/badge/badge_svg.h"

#include <gtest/gtest.h>

#include <regex>

#include "web/pages/badge/badge.h"

namespace web::pages {
namespace {

// Returns the number in the pattern's first capture group. Without a match it records a failure
// and gives -1, so the test runs on instead of parsing an empty match.
int Attribute(const std::string& svg, const std::string& pattern) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(svg, m, std::regex(pattern))) << pattern << " in " << svg;
  return m.empty() ? -1 : std::stoi(m[1]);
}

// Days are cut down to whole ones: 20 days and 5 s read as 20, the last 60 s as 0 days, and the
// very second of not_after is already expired.
TEST(BadgeSvgTest, CertificateBadgesByTheDaysLeft) {
  constexpr int64_t kNow = 1'800'000'000;
  struct Case {
    std::optional<int64_t> not_after;
    const char* text;
    const char* color;
  } cases[] = {
      {kNow + 45 * 86400, "45 days", "#4c1"},
      {kNow + 30 * 86400, "30 days", "#4c1"},
      {kNow + 20 * 86400 + 5, "20 days", "#dfb317"},
      {kNow + 10 * 86400, "10 days", "#fe7d37"},
      {kNow + 86400 + 1, "1 day", "#e05d44"},
      {kNow + 60, "0 days", "#e05d44"},
      {kNow, "expired", "#e05d44"},
      {kNow - 86400, "expired", "#e05d44"},
      {std::nullopt, "no certificate", "#9f9f9f"},
  };
  for (const Case& c : cases) {
    const BadgeText b = CertBadge(c.not_after, kNow);
    EXPECT_EQ(b.value, c.text) << c.text;
    EXPECT_EQ(b.color, c.color) << c.text;
  }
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
  // "rtt" takes 15 px and "round trip time" 83 px, so with 10 px of padding this compares 93 with
  // 2 * 25.
  EXPECT_GT(long_label, 2 * short_label);
  const int width = Attribute(long_badge, R"re(^<svg [^>]*width="(\d+)")re");
  EXPECT_EQ(width, long_label + TextWidth("1,234.5 ms") + 10);
  EXPECT_GT(TextWidth("WWW"), TextWidth("iii"));
  // The lead byte of é counts 7.5 px, rounded up to 8; e counts 6.5 px, rounded up to 7.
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
