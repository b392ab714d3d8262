// How numbers, durations and dates read on the pages: short, the same everywhere, in words
// an operator reads at a glance ("12 min ago", "3 h 5 min", "10,000", "75.5 ms").
//
// Thread safety: pure functions.
#ifndef WEB_VIEW_FORMAT_H_
#define WEB_VIEW_FORMAT_H_

#include <cstdint>
#include <string>

#include "platform/base/variant.h"

namespace web::view {

// "0 s", "45 s", "12 min", "3 h 5 min", "2 days 4 h": the two largest units. Negative
// durations read as "0 s".
std::string FormatDuration(int64_t seconds);
// "12 min ago"; "just now" under ten seconds and for a time ahead of `now` (a clock set
// back).
std::string FormatAgo(platform::DateTime then, platform::DateTime now);
// Round-trip times: "12 ms", "75.5 ms" (one decimal where it is not whole).
std::string FormatMs(double ms);
// A measured round trip: as FormatMs, and "<1 ms" below one millisecond (the probes measure
// whole milliseconds, so 0 is an answer faster than that, not a missing value).
std::string FormatRoundTrip(double ms);
// "10,000": thousands separated by commas.
std::string FormatCount(int64_t n);
// "99.95 %" with two decimals, "100 %" exactly when nothing was down.
std::string FormatPercent(double percent);
// Loss: "40 %", "33.3 %" (one decimal where it is not whole).
std::string FormatLoss(double percent);
// "2026-01-05 09:00:00", the form the database stores: unambiguous in every locale.
std::string FormatDate(platform::DateTime d);
// One of "1 port", "2 ports".
std::string Plural(int64_t n, const std::string& one, const std::string& many);

}  // namespace web::view

#endif  // WEB_VIEW_FORMAT_H_
