// Monitor_Groups: the groups whose devices one monitor host checks, so that several hosts
// can share one database with each checking its own sites. The operator types the list as
// whole numbers separated by commas ("3, 7,12"); the control keeps it parsed, sorted and
// without repeats, and every statement that the list restricts binds its ids.
//
// An empty list means every group, and then the statements are exactly the ones written
// before the list existed: the restriction adds nothing to their text.
//
// Each monitor host also says which groups it checks, as an "Information" event that the
// front end reads to warn of two hosts checking one group: GroupClaimText writes it,
// ParseGroupClaim reads it back.
//
// Thread safety: pure functions.
#ifndef SHARED_GROUP_LIST_H_
#define SHARED_GROUP_LIST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/variant.h"

namespace shared {

// The ids of `text`, sorted, each once. Blanks (spaces and tabs) around an id are allowed;
// a text of blanks only is the empty list. Nullopt when any element is not a whole number
// in the 32-bit range (an optional '-' and digits): an empty element ("1,,2", "1,"), a
// fraction, a sign '+', a number beyond the range.
std::optional<std::vector<int32_t>> ParseGroupList(std::string_view text);

// The list's stored and saved form: "3,7,12", "" for the empty list. ParseGroupList reads
// it back to the same list.
std::string FormatGroupList(const std::vector<int32_t>& ids);

// The restriction of a statement to the groups `ids`: "" for the empty list, else
// `keyword` + " " + `column` + " IN (?, ?, ...)" with one placeholder per id, the ids
// appended to `params` in the same order. The text depends only on the list's length, so a
// host with a fixed list prepares each statement once.
std::string GroupCondition(const char* keyword, const char* column, const std::vector<int32_t>& ids,
                           std::vector<platform::Variant>& params);

// What one monitor host checks: `host` names it (machine and folder), `ids` are its
// groups, empty for every group.
struct GroupClaim {
  std::string host;
  std::vector<int32_t> ids;
  bool operator==(const GroupClaim&) const = default;
};

// "Monitor host <host> checks groups 3,7." or "Monitor host <host> checks all groups.".
std::string GroupClaimText(const GroupClaim& claim);
// The claim of such a text; nullopt for any other text.
std::optional<GroupClaim> ParseGroupClaim(const std::string& text);
// The groups both claims check, sorted; for a claim of every group the other's ids. True
// when they share any group: when either claims every group, always.
bool ClaimsOverlap(const GroupClaim& a, const GroupClaim& b, std::vector<int32_t>* both);

}  // namespace shared

#endif  // SHARED_GROUP_LIST_H_
