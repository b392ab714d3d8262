/*
 * Pins down how Variant converts values, how DateTime parses and prints, and where the Int16 and
 * Int32 counters overflow. Expected failures are compared by error number: ErrorOf runs a callable
 * and turns a thrown RunTimeError into its number, with 0 for a normal return. One table can
 * therefore hold both failing and succeeding conversions.
 */
#include "platform/base/variant.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// Catches RunTimeError alone; an exception of another type passes through and fails the test.
int32_t ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const RunTimeError& e) {
    return e.number();
  }
  return 0;
}

TEST(VariantTest, ConversionsRaiseTheLanguagesErrors) {
  struct Case {
    const char* name;
    std::function<void()> f;
    // 0 means the call must not raise; those cases check the converted value inside their own
    // lambda.
    int32_t error;
  } cases[] = {
      {"Null to long", [] { Variant::MakeNull().ToLong(); }, kErrInvalidUseOfNull},
      {"Null to text", [] { Variant::MakeNull().ToText(); }, kErrInvalidUseOfNull},
      {"letters to long", [] { Variant("abc").ToLong(); }, kErrTypeMismatch},
      {"empty text to long", [] { Variant("").ToLong(); }, kErrTypeMismatch},
      {"40000 to integer", [] { Variant(int32_t{40000}).ToInteger(); }, kErrOverflow},
      {"3e9 text to long", [] { Variant("3000000000").ToLong(); }, kErrOverflow},
      {"spaced number", [] { EXPECT_EQ(Variant(" 42 ").ToLong(), 42); }, 0},
      {"hex", [] { EXPECT_EQ(Variant("&H10").ToLong(), 16); }, 0},
      {"Empty is zero", [] { EXPECT_EQ(Variant().ToLong(), 0); }, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.f), c.error) << c.name;
}

TEST(VariantTest, RealsRoundHalfToEven) {
  // 2.5 and 3.5 both lie midway: rounding half up would give 3 for the first, and truncation would
  // give 3 for the second, so together they admit only half to even.
  EXPECT_EQ(Variant(2.5).ToLong(), 2);
  EXPECT_EQ(Variant(3.5).ToLong(), 4);
  EXPECT_EQ(Variant(-2.5).ToInteger(), -2);
}

TEST(VariantTest, TextFormsAsTheLanguageWritesThem) {
  EXPECT_EQ(Variant(true).ToText(), "True");
  EXPECT_EQ(Variant(int32_t{-1}).ToText(), "-1");
  EXPECT_EQ(Variant(1.5).ToText(), "1.5");
  EXPECT_EQ(Variant(10.0).ToText(), "10");
  EXPECT_EQ(Variant::MakeNull().ToTextOrEmpty(), "");
  // True converts to -1, not to C++'s 1.
  EXPECT_EQ(Variant(true).ToLong(), -1);
}

TEST(DateTimeTest, DbTextRoundTripsAndRejectsJunk) {
  DateTime d;
  ASSERT_TRUE(DateTime::Parse("2026-02-28 23:59:07", &d));
  EXPECT_EQ(d.ToDbText(), "2026-02-28 23:59:07");
  // 23:59:07 plus 53 seconds is midnight, and 2026 is no leap year, so the carry runs through the
  // day into March.
  EXPECT_EQ(d.AddSeconds(53).ToDbText(), "2026-03-01 00:00:00");
  EXPECT_FALSE(DateTime::Parse("2026-02-30 00:00:00", &d));
  EXPECT_FALSE(DateTime::Parse("yesterday", &d));
  EXPECT_FALSE(DateTime::Parse("2026-01-01 10:00:00x", &d));
}

TEST(DateTimeTest, GeneralFormIsTheDefaultLocales) {
  EXPECT_EQ(DateTime::FromParts(2026, 12, 18, 13, 5, 3).ToGeneralText(), "12/18/2026 1:05:03 PM");
  // Hour 0 prints as 12 AM; month, day and hour are unpadded, while minutes and seconds keep two
  // digits.
  EXPECT_EQ(DateTime::FromParts(2026, 1, 2, 0, 0, 9).ToGeneralText(), "1/2/2026 12:00:09 AM");
  // A time of exactly midnight is left out of the text.
  EXPECT_EQ(DateTime::FromParts(2026, 1, 2).ToGeneralText(), "1/2/2026");
}

TEST(DateTimeTest, DatesBeforeTheEpochSplitCorrectly) {
  const DateTime d = DateTime::FromParts(1960, 7, 4, 6, 30, 15);
  EXPECT_EQ(d.ToDbText(), "1960-07-04 06:30:15");
  // The day must be rounded down: with a negative count from a later epoch, truncating toward zero
  // would give July 5.
  EXPECT_EQ(d.Date().ToDbText(), "1960-07-04 00:00:00");
}

TEST(Int16Test, OverflowsAt32768) {
  Int16 n = 32766;
  ++n;
  EXPECT_EQ(n.value(), 32767);
  EXPECT_EQ(ErrorOf([&] { ++n; }), kErrOverflow);
  EXPECT_EQ(n.value(), 32767) << "a failed increment leaves the counter as it was";
  Int16 m = -32768;
  EXPECT_EQ(ErrorOf([&] { --m; }), kErrOverflow);
}

// The 32-bit counter of the lists passes the 16-bit limit and stops only at its own.
TEST(Int32Test, CountsPast32767AndOverflowsAt2147483648) {
  Int32 n = 32767;
  ++n;
  EXPECT_EQ(n.value(), 32768);
  EXPECT_EQ(Int32::From(2147483647).value(), 2147483647);
  // The sum is widened to 64 bits first, since adding 1 in 32 bits would overflow before From
  // could test it.
  EXPECT_EQ(ErrorOf([] { Int32::From(int64_t{2147483647} + 1); }), kErrOverflow);
  Int32 top = 2147483647;
  EXPECT_EQ(ErrorOf([&] { ++top; }), kErrOverflow);
  EXPECT_EQ(top.value(), 2147483647) << "a failed increment leaves the counter as it was";
  // Written as a subtraction because 2147483648 does not fit an int, so its negation would have a
  // wider type.
  Int32 bottom = -2147483647 - 1;
  EXPECT_EQ(ErrorOf([&] { bottom -= 1; }), kErrOverflow);
}

}  // namespace
}  // namespace platform
