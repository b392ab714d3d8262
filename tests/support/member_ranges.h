// A check that a control's member table tells the truth about its setters: for every Long
// property that publishes an accepted range, the setter keeps the stored value for the
// numbers just outside it and stores the two ends. Hosts show the published range and warn
// about restored values outside it, so a range changed in one place only must fail here.
#ifndef TESTS_SUPPORT_MEMBER_RANGES_H_
#define TESTS_SUPPORT_MEMBER_RANGES_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/container/control_members.h"

namespace wctest {

// REQUIRES: `control` is created and its properties initialised; the properties are set
// back to the values they had.
template <class Control>
void ExpectPublishedRangesAreTheSetters(
    Control& control, const std::vector<platform::MemberEntry<Control>>& members) {
  using Kind = typename platform::MemberEntry<Control>::Kind;
  int ranged = 0;
  for (const auto& m : members) {
    if (m.kind != Kind::kProperty || !m.range) continue;
    ++ranged;
    const int32_t before = m.get(control).ToLong();
    const auto set = [&](int64_t v) {
      m.let(control, platform::Variant(static_cast<int32_t>(v)));
      return m.get(control).ToLong();
    };
    const int64_t lo = m.range->minimum, hi = m.range->maximum;
    EXPECT_EQ(set(lo), lo) << m.name << " accepts its minimum";
    if (lo > std::numeric_limits<int32_t>::min()) {
      EXPECT_EQ(set(lo - 1), lo) << m.name << " refuses the number below its minimum";
    }
    EXPECT_EQ(set(hi), hi) << m.name << " accepts its maximum";
    if (hi < std::numeric_limits<int32_t>::max()) {
      EXPECT_EQ(set(hi + 1), hi) << m.name << " refuses the number above its maximum";
    }
    set(before);
  }
  EXPECT_GT(ranged, 0) << "no property publishes a range";
}

}  // namespace wctest

#endif  // TESTS_SUPPORT_MEMBER_RANGES_H_
