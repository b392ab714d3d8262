// Monitor_Groups as operators type it, and the restriction the statements get from it.
#include "shared/group_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace shared {
namespace {

using Ids = std::vector<int32_t>;

// Each row pairs a typed text with the list it gives, or nullopt when the whole text is refused:
// one bad element, as in "1,abc", discards the good ones too.
TEST(GroupListTest, ParsesListsAsOperatorsTypeThem) {
  const struct {
    const char* text;
    std::optional<Ids> ids;
  } cases[] = {
      {"", Ids{}},
      {"   ", Ids{}},
      {"\t", Ids{}},
      {"7", Ids{7}},
      {"3,7,12", Ids{3, 7, 12}},
      {" 3 , 7,\t12 ", Ids{3, 7, 12}},
      {"12,3,7", Ids{3, 7, 12}},  // sorted
      {"5,5, 5", Ids{5}},         // repeats folded: a group is checked once
      {"007", Ids{7}},            // leading zeros are still the number
      {"0", Ids{0}},              // any Group_ID the column may hold
      {"-3", Ids{-3}},
      {"2147483647,-2147483648", Ids{-2147483648, 2147483647}},
      {"2147483648", std::nullopt},  // beyond the Long range
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"abc", std::nullopt},
      {"1,abc", std::nullopt},
      {"1.5", std::nullopt},  // a fraction
      {"1e3", std::nullopt},
      {"+4", std::nullopt},
      {"- 4", std::nullopt},
      {"0x10", std::nullopt},
      {"1 2", std::nullopt},  // a blank is no separator
      {"1;2", std::nullopt},
      {"1,,2", std::nullopt},  // an empty element is a typo, not "all"
      {"1,", std::nullopt},
      {",1", std::nullopt},
      {",", std::nullopt},
  };
  // Comparing the optionals keeps an empty list apart from a refused text. The quotes make a text
  // of blanks visible in a failure message.
  for (const auto& tc : cases) {
    EXPECT_EQ(ParseGroupList(tc.text), tc.ids) << '"' << tc.text << '"';
  }
}

TEST(GroupListTest, StoredFormReadsBackToTheSameList) {
  // The lists are already sorted and free of repeats, since parsing would otherwise return a
  // different list. They include the empty list and both ends of the 32-bit range.
  for (const Ids& ids : {Ids{}, Ids{4}, Ids{-2147483648, 0, 3, 2147483647}}) {
    const std::string text = FormatGroupList(ids);
    EXPECT_EQ(ParseGroupList(text), ids) << text;
  }
  EXPECT_EQ(FormatGroupList({3, 7, 12}), "3,7,12");
  EXPECT_EQ(FormatGroupList({}), "");
}

// `params` starts with one value, standing for an earlier placeholder of the statement, to show
// that the ids are appended behind it and that an empty list leaves it alone.
TEST(GroupListTest, ConditionBindsEveryIdAndAddsNothingForAllGroups) {
  std::vector<platform::Variant> params = {platform::Variant(int32_t{-5})};
  EXPECT_EQ(GroupCondition(" AND", "tblDevices.Group_ID", {}, params), "");
  EXPECT_EQ(params.size(), 1u);
  EXPECT_EQ(GroupCondition(" AND", "tblDevices.Group_ID", {3, 7, 12}, params),
            " AND tblDevices.Group_ID IN (?, ?, ?)");
  // An assertion that ends the test, because the lines below index up to params[3].
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[1], platform::Variant(int32_t{3}));
  EXPECT_EQ(params[3], platform::Variant(int32_t{12}));
  // The text depends on the count alone.
  std::vector<platform::Variant> other;
  EXPECT_EQ(GroupCondition(" WHERE", "tblGroup.Group_ID", {1, 2}, other),
            GroupCondition(" WHERE", "tblGroup.Group_ID", {8, 9}, other));
}

TEST(GroupClaimTest, TextReadsBackToTheClaim) {
  const GroupClaim cases[] = {
      {"web-a:/var/lib/wchost", {}},
      {"web-a:/var/lib/wchost", {3, 7}},
      {"b:/srv/a folder checks groups 1/x", {-2, 5}},  // a folder with the marker inside
  };
  // The third case writes "... a folder checks groups 1/x checks groups -2,5."; only a search from
  // the end finds the marker that really precedes the ids.
  for (const GroupClaim& c : cases) {
    EXPECT_EQ(ParseGroupClaim(GroupClaimText(c)), c) << GroupClaimText(c);
  }
  EXPECT_EQ(GroupClaimText({"h:/f", {3, 7}}), "Monitor host h:/f checks groups 3,7.");
  EXPECT_EQ(GroupClaimText({"h:/f", {}}), "Monitor host h:/f checks all groups.");
  // In order: no head, an empty host, no ids, a wrong separator, no final full stop, and a marker
  // that overlaps the head's last blank.
  for (const char* other : {"Monitoring is ON.", "Monitor host  checks all groups.",
                            "Monitor host h checks groups .", "Monitor host h checks groups 1;2.",
                            "Monitor host h checks groups 1", "Monitor host checks groups 4."}) {
    EXPECT_EQ(ParseGroupClaim(other), std::nullopt) << other;
  }
}

// The rows cover disjoint lists, a partial overlap, and a claim of every group on the first side,
// the second and both. With both, the result is true although the shared list stays empty.
TEST(GroupClaimTest, OverlapOfTwoClaims) {
  const struct {
    Ids a, b;
    bool overlap;
    Ids both;
  } cases[] = {
      {{1, 2}, {3}, false, {}}, {{1, 2, 5}, {2, 5, 9}, true, {2, 5}},
      {{}, {4}, true, {4}},  // every group includes group 4
      {{4}, {}, true, {4}},     {{}, {}, true, {}},
  };
  for (const auto& tc : cases) {
    // The leftover 99 shows that the output is cleared before it is filled, even when nothing
    // overlaps.
    Ids both = {99};
    EXPECT_EQ(ClaimsOverlap({"a", tc.a}, {"b", tc.b}, &both), tc.overlap);
    EXPECT_EQ(both, tc.both);
  }
}

}  // namespace
}  // namespace shared
