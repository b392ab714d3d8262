/*
 * Turns numbers and times into short page texts without keeping any state. Durations are cut down
 * to whole units by integer division, while milliseconds and loss are rounded to a tenth.
 * FormatAgo wraps FormatDuration, which words its days through Plural, and Plural groups the
 * digits through FormatCount.
 */
#include "web/view/format.h"

#include <cmath>
#include <cstdio>

namespace web::view {

std::string FormatDuration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  constexpr int64_t kMinute = 60, kHour = 3600, kDay = 86400;
  if (seconds < kMinute) return std::to_string(seconds) + " s";
  if (seconds < kHour) return std::to_string(seconds / kMinute) + " min";
  if (seconds < kDay) {
    const int64_t h = seconds / kHour, m = (seconds % kHour) / kMinute;
    std::string s = std::to_string(h) + " h";
    if (m > 0) s.append(" ").append(std::to_string(m)).append(" min");
    return s;
  }
  // Minutes are dropped from one day up: 90000 s is 1 day with 3600 s left, so "1 day 1 h".
  const int64_t d = seconds / kDay, h = (seconds % kDay) / kHour;
  std::string s = Plural(d, "day", "days");
  if (h > 0) s.append(" ").append(std::to_string(h)).append(" h");
  return s;
}

std::string FormatAgo(platform::DateTime then, platform::DateTime now) {
  const int64_t s = now.seconds() - then.seconds();
  if (s < 10) return "just now";
  return FormatDuration(s) + " ago";
}

std::string FormatMs(double ms) {
  char buf[32];
  // A value that would print as ".0" takes the whole form: 11.97 reads "12 ms", not "12.0 ms".
  if (std::fabs(ms - std::round(ms)) < 0.05) {
    std::snprintf(buf, sizeof buf, "%.0f ms", ms);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f ms", ms);
  }
  return buf;
}

std::string FormatRoundTrip(double ms) { return ms < 1 ? std::string("<1 ms") : FormatMs(ms); }

std::string FormatCount(int64_t n) {
  const bool negative = n < 0;
  std::string digits = std::to_string(negative ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: 1234567 gets one at i = 1
    // (six left) and i = 4 (three left).
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

std::string FormatPercent(double percent) {
  if (percent >= 100.0) return "100 %";
  char buf[32];
  // Never rounds up to 100: a port that was down at all does not read as always up.
  const double floored = std::floor(percent * 100.0) / 100.0;
  std::snprintf(buf, sizeof buf, "%.2f %%", floored < 0 ? 0.0 : floored);
  return buf;
}

std::string FormatLoss(double percent) {
  char buf[32];
  // Rounded before the whole-number test, so 39.97 reads "40 %".
  const double tenths = std::round(percent * 10) / 10;
  std::snprintf(buf, sizeof buf, tenths == std::floor(tenths) ? "%.0f %%" : "%.1f %%", tenths);
  return buf;
}

std::string FormatDate(platform::DateTime d) { return d.ToDbText(); }

std::string Plural(int64_t n, const std::string& one, const std::string& many) {
  return FormatCount(n) + " " + (n == 1 ? one : many);
}

}  // namespace web::view
