/*
 * Pins the exact wording of the formatting functions and checks the compiled-in templates and
 * assets. The formatting cases sit on the edges where a unit or form changes; the template tests
 * go through the real embedded files, so a broken template fails here before the program is
 * started.
 */
#include "web/view/format.h"

#include <gtest/gtest.h>

#include "web/view/templates.h"

namespace web::view {
namespace {

using platform::DateTime;

// Each unit is tried on both sides of its limit: 3599 s is still "59 min", 3600 s is "1 h" with
// the zero minutes left out.
TEST(FormatTest, DurationsUseTheTwoLargestUnits) {
  struct Case {
    int64_t s;
    const char* text;
  } cases[] = {
      {-5, "0 s"},      {0, "0 s"},           {59, "59 s"},          {60, "1 min"},
      {3599, "59 min"}, {3600, "1 h"},        {3660, "1 h 1 min"},   {86399, "23 h 59 min"},
      {86400, "1 day"}, {90000, "1 day 1 h"}, {8 * 86400, "8 days"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.s), c.text) << c.s;
}

TEST(FormatTest, AgoAndNumbers) {
  // A fixed time in place of the clock keeps the results the same on every run.
  const DateTime now = DateTime::FromParts(2026, 1, 5, 12, 0, 0);
  EXPECT_EQ(FormatAgo(now.AddSeconds(-5), now), "just now");
  EXPECT_EQ(FormatAgo(now.AddSeconds(30), now), "just now") << "a clock set back";
  EXPECT_EQ(FormatAgo(now.AddSeconds(-720), now), "12 min ago");
  EXPECT_EQ(FormatMs(12), "12 ms");
  EXPECT_EQ(FormatMs(75.5), "75.5 ms");
  const struct {
    double ms;
    const char* text;
  } trips[] = {{0, "<1 ms"}, {0.5, "<1 ms"}, {0.99, "<1 ms"}, {1, "1 ms"}, {75.5, "75.5 ms"}};
  for (const auto& c : trips) EXPECT_EQ(FormatRoundTrip(c.ms), c.text) << c.ms;
  EXPECT_EQ(FormatCount(0), "0");
  EXPECT_EQ(FormatCount(999), "999");
  EXPECT_EQ(FormatCount(1000), "1,000");
  EXPECT_EQ(FormatCount(1234567), "1,234,567");
  EXPECT_EQ(FormatCount(-1000), "-1,000");
  EXPECT_EQ(FormatPercent(100), "100 %");
  EXPECT_EQ(FormatPercent(99.999), "99.99 %") << "never rounded up to 100";
  EXPECT_EQ(FormatPercent(50), "50.00 %");
  EXPECT_EQ(Plural(1, "port", "ports"), "1 port");
  EXPECT_EQ(Plural(2, "port", "ports"), "2 ports");
}

TEST(TemplatesTest, EveryCompiledInTemplateParses) {
  // Comparing with an empty list, not just its size, makes a failure print the templates' error
  // texts.
  EXPECT_EQ(CheckTemplates(), std::vector<std::string>());
  EXPECT_NE(FindAsset("static/style.css"), nullptr);
  EXPECT_NE(FindAsset("static/app.js"), nullptr);
  // Names are compared as plain text, so a path with ".." matches no entry.
  EXPECT_EQ(FindAsset("static/../CMakeLists.txt"), nullptr);
}

TEST(TemplatesTest, ValuesAreEscapedForHtml) {
  Data d;
  // Holds all five characters that have to be escaped: < > & ' and ".
  d.Set("title", "<img src=x onerror=alert(1)> & 'q' \"d\"");
  const std::string page = Render("error", d);
  EXPECT_EQ(page.find("<img"), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt; &amp; &apos;q&apos; &quot;d&quot;"),
            std::string::npos)
      << page;
}

}  // namespace
}  // namespace web::view
