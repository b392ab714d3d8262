// Monitor_Groups: the groups whose devices one monitor host checks, so that several hosts
// can share one database with each checking its own sites. The operator types the list as
// whole numbers separated by commas ("3, 7,12"); the control keeps it parsed, sorted and
// without repeats, and every statement that the list restricts binds its ids.
//
// An empty list means every group, and then the statements are exactly the ones written
// before the list existed: the restriction adds nothing to their text.
//
// Thread safety: pure functions.
#ifndef MONITOR_SHELL_GROUP_FILTER_H_
#define MONITOR_SHELL_GROUP_FILTER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/variant.h"

namespace monitor {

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

}  // namespace monitor

#endif  // MONITOR_SHELL_GROUP_FILTER_H_
