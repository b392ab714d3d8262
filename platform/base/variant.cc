#include "platform/base/variant.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace platform {
namespace {

// Numbers without a case here, such as kErrInvalidPropertyValue, get the generic text; the
// two-argument RaiseError carries a specific one.
const char* StandardDescription(int32_t number) {
  switch (number) {
    case kErrInvalidProcedureCall:
      return "Invalid procedure call or argument";
    case kErrOverflow:
      return "Overflow";
    case kErrSubscriptOutOfRange:
      return "Subscript out of range";
    case kErrTypeMismatch:
      return "Type mismatch";
    case kErrFileNotFound:
      return "File not found";
    case kErrFileAlreadyExists:
      return "File already exists";
    case kErrPermissionDenied:
      return "Permission denied";
    case kErrPathFileAccess:
      return "Path/File access error";
    case kErrInvalidUseOfNull:
      return "Invalid use of Null";
    case kErrObjectRequired:
      return "Object required";
    case kErrControlArrayElementExists:
      return "Object already loaded";
    case kErrControlArrayElementMissing:
      return "Control array element does not exist";
    default:
      return "Application-defined or object-defined error";
  }
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end; January and February
  // therefore belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to get the floor.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * mp + 2) / 5 is the number of days before month mp counted from March: 0 for March, 31
  // for April, 61 for May. Adding -3 to an unsigned wraps around and still yields m - 3.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 days make 400 years; 719468 is the distance from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of DaysFromCivil. For z = 0: the shifted day 719468 gives era 4 and doe 135080, then
// yoe 369 and doy 306, so mp is 10, and the result is 1 January of 1969 + 1.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Rounds toward minus infinity for a positive b: FloorDiv(-1, 86400) is -1, where plain division
// gives 0 and would put the last second of 1969 on 1970-01-01.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The language's date serial: days since 1899-12-30, time as the fraction of a day.
constexpr int64_t kSerialEpochDays = -25569;  // 1899-12-30 relative to 1970-01-01

// Subtracting the negative epoch adds 25569, so 1970-01-01 12:00:00 becomes 25569.5.
double SerialFromDate(DateTime d) {
  return static_cast<double>(d.seconds()) / 86400.0 - static_cast<double>(kSerialEpochDays);
}

DateTime DateFromSerial(double serial) {
  // The bound keeps the seconds near 2.6e11 at most, well within what llround can return; NaN and
  // infinities are refused here as well. Rounding to the nearest second below absorbs the error of
  // the binary day fraction.
  if (!std::isfinite(serial) || std::fabs(serial) > 3e6) RaiseError(kErrOverflow);
  const double s = (serial + static_cast<double>(kSerialEpochDays)) * 86400.0;
  return DateTime::FromSeconds(static_cast<int64_t>(std::llround(s)));
}

// Allows white space around the number and writes *out only on success.
bool ParseNumber(const std::string& text, double* out) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  if (b == e) return false;
  const std::string t = text.substr(b, e - b);
  // "&H1F" reads as 31. A bare "&H" is too short for this branch and fails the character test
  // below.
  if (t.size() > 2 && t[0] == '&' && (t[1] == 'H' || t[1] == 'h')) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(t.c_str() + 2, &end, 16);
    if (errno != 0 || *end != '\0') return false;
    *out = static_cast<double>(v);
    return true;
  }
  // strtod alone would also take "inf", "nan" and "0x10"; this filter keeps them out.
  for (char c : t) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
          c == 'e' || c == 'E')) {
      return false;
    }
  }
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(t.c_str(), &end);
  // The filter lets through texts that are still no number: "1-2" stops strtod at the second sign,
  // and "1e999" yields infinity.
  if (end == t.c_str() || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// Rounds half to even, as the language's integer conversions do.
double RoundBankers(double d) { return std::nearbyint(d); }

int64_t ToWhole(double d, int64_t lo, int64_t hi) {
  if (!std::isfinite(d)) RaiseError(kErrOverflow);
  const double r = RoundBankers(d);
  if (r < static_cast<double>(lo) || r > static_cast<double>(hi)) RaiseError(kErrOverflow);
  return static_cast<int64_t>(r);
}

}  // namespace

void RaiseError(int32_t number) { throw RunTimeError(number, StandardDescription(number)); }

void RaiseError(int32_t number, std::string description) {
  throw RunTimeError(number, std::move(description));
}

// ---- DateTime ------------------------------------------------------------------------

DateTime DateTime::FromParts(int year, int month, int day, int hour, int minute, int second) {
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59) {
    RaiseError(kErrInvalidProcedureCall);
  }
  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Day 31 passes the check above in any month. Converting back exposes a day the month lacks:
  // 2026-02-30 comes back as 2 March, and 2 differs from 30.
  if (CivilFromDays(days).day != static_cast<unsigned>(day)) RaiseError(kErrInvalidProcedureCall);
  return DateTime(days * 86400 + hour * 3600 + minute * 60 + second);
}

namespace {

// The stored form "YYYY-MM-DD HH:MM:SS" (or the date alone) read digit by digit: every date a
// result set reads goes through here, and sscanf costs several times more.
bool ParseStoredForm(const std::string& t, int* parts) {
  static constexpr int kStarts[] = {0, 5, 8, 11, 14, 17};
  static constexpr int kWidths[] = {4, 2, 2, 2, 2, 2};
  // The length is settled first, since it makes the fixed positions used below valid.
  if (t.size() != 10 && t.size() != 19) return false;
  if (t[4] != '-' || t[7] != '-') return false;
  if (t.size() == 19 && (t[10] != ' ' || t[13] != ':' || t[16] != ':')) return false;
  // For a date alone the last three parts are not written; the caller's zeros make it midnight.
  const int fields = t.size() == 19 ? 6 : 3;
  for (int f = 0; f < fields; ++f) {
    int v = 0;
    for (int i = 0; i < kWidths[f]; ++i) {
      const char c = t[static_cast<size_t>(kStarts[f] + i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    parts[f] = v;
  }
  return true;
}

}  // namespace

bool DateTime::Parse(const std::string& text, DateTime* out) {
  int parts[6] = {0, 0, 0, 0, 0, 0};
  // A text in the stored form is decided here, even when it names no real date; other texts go on
  // to sscanf, which also takes unpadded fields such as "2026-1-5 9:05:00".
  if (ParseStoredForm(text, parts)) {
    try {
      *out = FromParts(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]);
    } catch (const RunTimeError&) {
      return false;
    }
    return true;
  }
  int y, mo, d, h = 0, mi = 0, s = 0;
  char tail = 0;
  const int n =
      std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail);
  // A character after the seconds fills `tail` and makes n 7, so it is refused, as is a time with
  // fields lacking (4 or 5).
  if (!(n == 3 || n == 6)) return false;
  if (n == 3 && text.size() != 10) return false;
  try {
    *out = FromParts(y, mo, d, h, mi, s);
  } catch (const RunTimeError&) {
    return false;
  }
  return true;
}

int DateTime::year() const {
  return static_cast<int>(CivilFromDays(FloorDiv(seconds_, 86400)).year);
}
int DateTime::month() const {
  return static_cast<int>(CivilFromDays(FloorDiv(seconds_, 86400)).month);
}
int DateTime::day() const { return static_cast<int>(CivilFromDays(FloorDiv(seconds_, 86400)).day); }
int DateTime::hour() const {
  // Flooring keeps the second of the day within 0..86399: -3600 lies on day -1, leaving 82800,
  // which is hour 23.
  return static_cast<int>((seconds_ - FloorDiv(seconds_, 86400) * 86400) / 3600);
}
int DateTime::minute() const {
  return static_cast<int>((seconds_ - FloorDiv(seconds_, 86400) * 86400) % 3600 / 60);
}
int DateTime::second() const {
  return static_cast<int>((seconds_ - FloorDiv(seconds_, 86400) * 86400) % 60);
}
DateTime DateTime::Date() const { return DateTime(FloorDiv(seconds_, 86400) * 86400); }

std::string DateTime::ToDbText() const {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year(), month(), day(), hour(),
                minute(), second());
  return buf;
}

std::string DateTime::ToGeneralText() const {
  char buf[64];
  const int len = std::snprintf(buf, sizeof buf, "%d/%d/%d", month(), day(), year());
  if (seconds_ == Date().seconds_) return std::string(buf, static_cast<size_t>(len));
  const int h = hour();
  // Hours 0 and 12 both show as 12, told apart by AM and PM; 13 shows as 1.
  const int h12 = h % 12 == 0 ? 12 : h % 12;
  std::snprintf(buf + len, sizeof buf - static_cast<size_t>(len), " %d:%02d:%02d %s", h12, minute(),
                second(), h < 12 ? "AM" : "PM");
  return buf;
}

// ---- Variant -------------------------------------------------------------------------

bool Variant::IsNumeric() const {
  switch (type()) {
    case Type::kInteger:
    case Type::kLong:
    case Type::kBoolean:
    case Type::kDouble:
    case Type::kEmpty:
      return true;
    case Type::kString: {
      double d;
      return ParseNumber(std::get<std::string>(v_), &d);
    }
    default:
      return false;
  }
}

double Variant::ToDouble() const {
  switch (type()) {
    case Type::kEmpty:
      return 0;
    case Type::kNull:
      RaiseError(kErrInvalidUseOfNull);
    case Type::kInteger:
      return std::get<int16_t>(v_);
    case Type::kLong:
      return std::get<int32_t>(v_);
    case Type::kBoolean:
      // True is -1 as a number, so ToLong and ToInteger yield -1 as well.
      return std::get<bool>(v_) ? -1 : 0;
    case Type::kDouble:
      return std::get<double>(v_);
    case Type::kString: {
      double d;
      if (!ParseNumber(std::get<std::string>(v_), &d)) RaiseError(kErrTypeMismatch);
      return d;
    }
    case Type::kDate:
      return SerialFromDate(std::get<DateTime>(v_));
  }
  RaiseError(kErrTypeMismatch);
}

int32_t Variant::ToLong() const {
  switch (type()) {
    case Type::kInteger:
      return std::get<int16_t>(v_);
    case Type::kLong:
      return std::get<int32_t>(v_);
    default:
      return static_cast<int32_t>(ToWhole(ToDouble(), std::numeric_limits<int32_t>::min(),
                                          std::numeric_limits<int32_t>::max()));
  }
}

int16_t Variant::ToInteger() const {
  return static_cast<int16_t>(ToWhole(ToDouble(), std::numeric_limits<int16_t>::min(),
                                      std::numeric_limits<int16_t>::max()));
}

bool Variant::ToBool() const {
  // The words are matched in any letter case before the numeric reading; other text must be a
  // number, so "0" is false and "abc" raises Type mismatch.
  if (const auto* s = std::get_if<std::string>(&v_)) {
    const std::string u = UCase(*s);
    if (u == "TRUE") return true;
    if (u == "FALSE") return false;
  }
  if (const auto* b = std::get_if<bool>(&v_)) return *b;
  return ToDouble() != 0;
}

std::string Variant::ToText() const {
  switch (type()) {
    case Type::kEmpty:
      return "";
    case Type::kNull:
      RaiseError(kErrInvalidUseOfNull);
    case Type::kInteger:
      return Str(std::get<int16_t>(v_));
    case Type::kLong:
      return Str(std::get<int32_t>(v_));
    case Type::kBoolean:
      return std::get<bool>(v_) ? "True" : "False";
    case Type::kDouble:
      return Str(std::get<double>(v_));
    case Type::kString:
      return std::get<std::string>(v_);
    case Type::kDate:
      return std::get<DateTime>(v_).ToGeneralText();
  }
  RaiseError(kErrTypeMismatch);
}

// Null has to be tested first, because ToText raises for it.
std::string Variant::ToTextOrEmpty() const { return IsNull() ? std::string() : ToText(); }

DateTime Variant::ToDate() const {
  switch (type()) {
    case Type::kNull:
      RaiseError(kErrInvalidUseOfNull);
    case Type::kDate:
      return std::get<DateTime>(v_);
    case Type::kString: {
      DateTime d;
      // The date form is tried before the number. "46027.375" is no date, so it is read as a
      // serial and gives 2026-01-05 09:00:00.
      if (DateTime::Parse(std::get<std::string>(v_), &d)) return d;
      double serial;
      if (!ParseNumber(std::get<std::string>(v_), &serial)) RaiseError(kErrTypeMismatch);
      return DateFromSerial(serial);
    }
    default:
      // Empty counts as 0 here and so becomes 1899-12-30.
      return DateFromSerial(ToDouble());
  }
}

// ---- text helpers --------------------------------------------------------------------

std::string Str(int64_t n) { return std::to_string(n); }

std::string Str(double d) {
  // The bound keeps the cast in range and sends infinities to the format below. Whole numbers
  // print without an exponent up to there; 1e15 itself prints as "1E+15".
  if (d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
  char buf[40];
  // Fifteen significant digits hide binary noise: 0.1 + 0.2 prints as 0.3.
  std::snprintf(buf, sizeof buf, "%.15G", d);
  return buf;
}

std::string UCase(std::string s) {
  for (char& c : s) {
    // Explicit ranges rather than toupper keep the result independent of the process locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string LCase(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace platform
