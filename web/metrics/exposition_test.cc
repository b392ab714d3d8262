/*
 * Pins the exact text of the exposition writer: label escaping, number formatting, and one small
 * exposition compared whole. The first two tests call the append functions directly over a table
 * of rows, and the last goes through Labels and Exposition as a caller would.
 */
#include "web/metrics/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace web::metrics {
namespace {

// The malformed rows fix how many replacements appear: one for each byte, not one for each broken
// sequence. The three bytes of the surrogate give three, and the four above U+10FFFF give four.
TEST(ExpositionTest, LabelValuesAreEscapedAndKeptUtf8) {
  const struct {
    const char* name;
    std::string value;
    std::string written;
  } cases[] = {
      {"plain", "web1", "web1"},
      {"quote", "say \"hi\"", "say \\\"hi\\\""},
      {"backslash", "C:\\dir\\", "C:\\\\dir\\\\"},
      {"line feed", "two\nlines", "two\\nlines"},
      {"carriage return and tab stay", "a\r\tb", "a\r\tb"},
      {"non-ASCII", "Zürich – 東京 🙂", "Zürich – 東京 🙂"},
      {"Latin-1 byte", "Z\xFCrich", "Z\xEF\xBF\xBDrich"},
      {"truncated sequence at the end", "ab\xE2\x82", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    // Both append functions add to what the string holds, so each row starts with an empty one.
    std::string out;
    AppendLabelValue(&out, c.value);
    EXPECT_EQ(out, c.written) << c.name;
  }
}

// The rows sit on both sides of the integer path: 2^53 is the largest value written as plain
// digits, while 1e300 is whole too but lies beyond it and keeps its exponent.
TEST(ExpositionTest, ValuesReadBackExactly) {
  const struct {
    double value;
    const char* written;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-3, "-3"},
      {1767600000, "1767600000"},
      {0.0755, "0.0755"},
      {0.001, "0.001"},
      {1e-7, "1e-07"},
      {5.5, "5.5"},
      {9007199254740992.0, "9007199254740992"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendValue(&out, c.value);
    EXPECT_EQ(out, c.written) << c.written;
  }
}

TEST(ExpositionTest, FamiliesCarryHelpAndTypeBeforeTheirSamples) {
  Exposition e;
  e.Family("devicemonitor_port_up", "Whether the port answered its last check.",
           MetricType::kGauge);
  e.Sample(Labels().Add("device", "a\"b").Add("port_id", int64_t{7}).Text(), 1.0);
  e.Sample(Labels().Add("device", "c").Add("port_id", int64_t{8}).Text(), 0.0);
  e.Family("devicemonitor_events_total", "Events, by type.\nA back\\slash.", MetricType::kCounter);
  // An empty Labels gives an empty string, so the sample has no braces. The explicit int64_t is
  // needed, since a plain 42 would be ambiguous between the double and int64_t overloads of
  // Sample.
  e.Sample(Labels().Text(), int64_t{42});
  // Comparing the whole text also fixes the order of the lines and the escaping: a quote is
  // escaped in a label, a line feed and a backslash in the help.
  EXPECT_EQ(e.Take(),
            "# HELP devicemonitor_port_up Whether the port answered its last check.\n"
            "# TYPE devicemonitor_port_up gauge\n"
            "devicemonitor_port_up{device=\"a\\\"b\",port_id=\"7\"} 1\n"
            "devicemonitor_port_up{device=\"c\",port_id=\"8\"} 0\n"
            "# HELP devicemonitor_events_total Events, by type.\\nA back\\\\slash.\n"
            "# TYPE devicemonitor_events_total counter\n"
            "devicemonitor_events_total 42\n");
  EXPECT_EQ(e.size(), 0u);
}

}  // namespace
}  // namespace web::metrics
