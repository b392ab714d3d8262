// The language runtime the controls are written against: variant values that may be
// Null, conversions that fail with a numbered run-time error, Booleans that are -1 and 0,
// the 16- and 32-bit signed counters that overflow instead of wrapping, and local date-time
// values.
//
// Every procedure of the controls traps its run-time errors as `RunTimeError` and hands the
// number and description to the error sink; these types are what raise them.
//
// Thread safety: values only; no shared state.
#ifndef PLATFORM_BASE_VARIANT_H_
#define PLATFORM_BASE_VARIANT_H_

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <variant>

namespace platform {

// Run-time error numbers the runtime raises itself. Components raise their own numbers.
enum ErrorNumber : int32_t {
  kErrInvalidProcedureCall = 5,
  kErrOverflow = 6,
  kErrSubscriptOutOfRange = 9,
  kErrTypeMismatch = 13,
  kErrFileNotFound = 53,
  kErrFileAlreadyExists = 58,
  kErrPermissionDenied = 70,
  kErrPathFileAccess = 75,
  kErrInvalidUseOfNull = 94,
  kErrObjectRequired = 424,
  kErrControlArrayElementExists = 360,
  kErrControlArrayElementMissing = 340,
  // Raised by components for a property value or call they refuse, as the originals did.
  kErrInvalidPropertyValue = 380,
  // Database provider errors (see database.h) use this number, as ADO reports them.
  kErrDatabase = -2147467259,
};

// A run-time error: a number and a description, as the error handlers report them.
class RunTimeError : public std::runtime_error {
 public:
  RunTimeError(int32_t number, std::string description)
      : std::runtime_error(description), number_(number), description_(std::move(description)) {}

  int32_t number() const { return number_; }
  const std::string& description() const { return description_; }

 private:
  int32_t number_;
  std::string description_;
};

// Raises the runtime's own errors with their standard descriptions.
[[noreturn]] void RaiseError(int32_t number);
[[noreturn]] void RaiseError(int32_t number, std::string description);

// Booleans as the controls hand them to the host and store them: True is -1.
constexpr int32_t kTrue = -1;
constexpr int32_t kFalse = 0;
constexpr int32_t ToVbBool(bool b) { return b ? kTrue : kFalse; }

// A local date and time with whole seconds, counted as seconds since 1970-01-01 00:00:00
// of the local calendar (no time zone is attached: the database stores local text).
class DateTime {
 public:
  constexpr DateTime() = default;
  static constexpr DateTime FromSeconds(int64_t s) { return DateTime(s); }
  // REQUIRES: a valid calendar date and time of day. Raises kErrInvalidProcedureCall otherwise.
  static DateTime FromParts(int year, int month, int day, int hour = 0, int minute = 0,
                            int second = 0);
  // Parses "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DD". Returns false for anything else.
  static bool Parse(const std::string& text, DateTime* out);

  constexpr int64_t seconds() const { return seconds_; }
  int year() const;
  int month() const;
  int day() const;
  int hour() const;
  int minute() const;
  int second() const;
  // The calendar day, as a DateTime at midnight.
  DateTime Date() const;
  DateTime AddSeconds(int64_t s) const { return DateTime(seconds_ + s); }
  DateTime AddDays(int64_t d) const { return DateTime(seconds_ + d * 86400); }

  // "YYYY-MM-DD HH:MM:SS", the form the database stores.
  std::string ToDbText() const;
  // The general date-and-time form of the locale, as the language writes a date as text:
  // "M/D/YYYY h:mm:ss AM" for the default (en-US) locale; the date alone at midnight.
  std::string ToGeneralText() const;

  friend constexpr bool operator==(DateTime a, DateTime b) { return a.seconds_ == b.seconds_; }
  friend constexpr auto operator<=>(DateTime a, DateTime b) { return a.seconds_ <=> b.seconds_; }

 private:
  constexpr explicit DateTime(int64_t s) : seconds_(s) {}
  int64_t seconds_ = 0;
};

struct Empty {
  friend bool operator==(Empty, Empty) { return true; }
};
struct Null {
  friend bool operator==(Null, Null) { return true; }
};

// A variant value: Empty, Null, 16-bit integer, 32-bit integer, Boolean, real, text, date.
// Conversions follow the language: a Null converts to nothing but text-with-Null-check
// (`ToTextOrEmpty`) and raises "Invalid use of Null" otherwise; a text converts to a number
// only when it reads as one ("Type mismatch" otherwise); a number out of the target range
// raises "Overflow". Reals round half to even when converted to integers.
class Variant {
 public:
  enum class Type { kEmpty, kNull, kInteger, kLong, kBoolean, kDouble, kString, kDate };

  Variant() = default;
  Variant(Null) : v_(Null{}) {}
  Variant(int16_t i) : v_(i) {}
  Variant(int32_t l) : v_(l) {}
  Variant(bool b) : v_(b) {}
  Variant(double d) : v_(d) {}
  Variant(std::string s) : v_(std::move(s)) {}
  Variant(const char* s) : v_(std::string(s)) {}
  Variant(DateTime d) : v_(d) {}

  static Variant MakeNull() { return Variant(Null{}); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool IsNull() const { return type() == Type::kNull; }
  bool IsEmpty() const { return type() == Type::kEmpty; }
  bool IsNumeric() const;  // integer, long, boolean, double, or text that reads as a number

  int16_t ToInteger() const;          // CInt
  int32_t ToLong() const;             // CLng
  double ToDouble() const;            // CDbl
  bool ToBool() const;                // CBool: non-zero is True
  std::string ToText() const;         // CStr: raises Invalid use of Null for Null; Empty is ""
  std::string ToTextOrEmpty() const;  // Null and Empty read as ""
  DateTime ToDate() const;            // CDate

  const std::string* AsString() const { return std::get_if<std::string>(&v_); }

  friend bool operator==(const Variant& a, const Variant& b) { return a.v_ == b.v_; }

 private:
  std::variant<Empty, Null, int16_t, int32_t, bool, double, std::string, DateTime> v_;
};

// Text conversion of numbers as the language writes them (decimal, "-1", "1.5").
std::string Str(int64_t n);
inline std::string Str(int32_t n) { return Str(static_cast<int64_t>(n)); }
std::string Str(double d);

// Upper-cases ASCII letters only; other bytes (UTF-8 included) are unchanged.
std::string UCase(std::string s);
std::string LCase(std::string s);

// A signed counter of one of the language's integer types: arithmetic that leaves the
// type's range raises Overflow instead of wrapping. Int16 is the 16-bit Integer
// (-32768..32767), kept where a count is a member the host reads; Int32 is the 32-bit Long,
// with which the work lists, the query lists and their loops count (up to 2,147,483,647).
template <typename T>
class CheckedCounter {
 public:
  constexpr CheckedCounter() = default;
  constexpr CheckedCounter(T v) : v_(v) {}  // NOLINT: implicit, as the language converts
  // Raises Overflow when v is outside T's range.
  static CheckedCounter From(int64_t v) {
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      RaiseError(kErrOverflow);
    }
    return CheckedCounter(static_cast<T>(v));
  }

  constexpr T value() const { return v_; }
  constexpr operator T() const { return v_; }  // NOLINT

  CheckedCounter& operator++() { return *this += 1; }
  CheckedCounter& operator--() { return *this -= 1; }
  CheckedCounter& operator+=(int64_t d) { return *this = From(static_cast<int64_t>(v_) + d); }
  CheckedCounter& operator-=(int64_t d) { return *this = From(static_cast<int64_t>(v_) - d); }

 private:
  T v_ = 0;
};

using Int16 = CheckedCounter<int16_t>;
using Int32 = CheckedCounter<int32_t>;

}  // namespace platform

#endif  // PLATFORM_BASE_VARIANT_H_
