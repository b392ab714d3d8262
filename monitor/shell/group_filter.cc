/*
 * Turns an operator's text into a sorted list of group ids, the list back into text, and the list
 * into an SQL condition with bound values. One bad element rejects the whole text, so a partial
 * list is never returned.
 */
#include "monitor/shell/group_filter.h"

#include <algorithm>
#include <charconv>

namespace monitor {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  const size_t begin = s.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

std::optional<int32_t> ParseId(std::string_view s) {
  s = TrimBlanks(s);
  // from_chars takes a leading '-' and no '+'; an empty text fails it.
  int32_t id = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return id;
}

}  // namespace

std::optional<std::vector<int32_t>> ParseGroupList(std::string_view text) {
  std::vector<int32_t> ids;
  if (TrimBlanks(text).empty()) return ids;
  size_t at = 0;
  while (true) {
    const size_t comma = text.find(',', at);
    // After the last comma find gives npos, and substr cuts the oversized length at the end of the
    // text. For "1," the second pass starts at 2, the text's size, which substr allows, and the
    // empty element is refused.
    const std::optional<int32_t> id = ParseId(text.substr(at, comma - at));
    if (!id) return std::nullopt;
    ids.push_back(*id);
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  std::sort(ids.begin(), ids.end());
  // unique drops only neighbouring repeats, so the sort has to come first: 7,3,7 becomes 3,7,7 and
  // then 3,7.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::string FormatGroupList(const std::vector<int32_t>& ids) {
  std::string text;
  for (const int32_t id : ids) {
    if (!text.empty()) text += ',';
    text += std::to_string(id);
  }
  return text;
}

std::string GroupCondition(const char* keyword, const char* column, const std::vector<int32_t>& ids,
                           std::vector<platform::Variant>& params) {
  if (ids.empty()) return {};
  std::string sql = std::string(keyword) + " " + column + " IN (";
  for (size_t i = 0; i < ids.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    params.emplace_back(ids[i]);
  }
  return sql + ")";
}

}  // namespace monitor
