/*
 * Turns an operator's group list into ids and back, builds an SQL restriction from them, and
 * writes and reads the sentence in which a host claims its groups. ParseGroupList sets up the
 * sorted order that ClaimsOverlap relies on, and ParseGroupClaim reuses it for the ids
 * FormatGroupList wrote. An empty list means every group, so a failed parse gives nullopt instead.
 */
#include "shared/group_list.h"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace shared {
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
  // For "1.5" from_chars succeeds with 1 and stops at the dot, so the end must be checked too.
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
    // With no further comma the count is huge and substr cuts it to the rest. After the comma of
    // "1," `at` equals the size, so ParseId gets an empty piece and fails.
    const std::optional<int32_t> id = ParseId(text.substr(at, comma - at));
    if (!id) return std::nullopt;
    ids.push_back(*id);
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  // unique drops only neighbouring repeats, so the sort comes first.
  std::sort(ids.begin(), ids.end());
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

namespace {
constexpr std::string_view kClaimHead = "Monitor host ";
constexpr std::string_view kClaimGroups = " checks groups ";
constexpr std::string_view kClaimAll = " checks all groups.";
}  // namespace

std::string GroupClaimText(const GroupClaim& claim) {
  std::string text = std::string(kClaimHead) + claim.host;
  if (claim.ids.empty()) return text + std::string(kClaimAll);
  return text + std::string(kClaimGroups) + FormatGroupList(claim.ids) + ".";
}

std::optional<GroupClaim> ParseGroupClaim(const std::string& text) {
  const std::string_view t(text);
  if (!t.starts_with(kClaimHead)) return std::nullopt;
  GroupClaim claim;
  if (t.ends_with(kClaimAll)) {
    claim.host =
        std::string(t.substr(kClaimHead.size(), t.size() - kClaimHead.size() - kClaimAll.size()));
    return claim.host.empty() ? std::nullopt : std::optional(claim);
  }
  // The host's folder may hold anything, so the last " checks groups " ends its name.
  const size_t at = t.rfind(kClaimGroups);
  // Head and marker can share a blank: in "Monitor host checks groups 4." the marker starts at 12,
  // inside the 13-character head, and the host length below would wrap.
  if (at == std::string_view::npos || at < kClaimHead.size() || !t.ends_with(".")) {
    return std::nullopt;
  }
  std::optional<std::vector<int32_t>> ids =
      ParseGroupList(t.substr(at + kClaimGroups.size(), t.size() - 1 - at - kClaimGroups.size()));
  // An empty list here would read as a claim of every group.
  if (!ids || ids->empty() || at == kClaimHead.size()) return std::nullopt;
  claim.host = std::string(t.substr(kClaimHead.size(), at - kClaimHead.size()));
  claim.ids = std::move(*ids);
  return claim;
}

bool ClaimsOverlap(const GroupClaim& a, const GroupClaim& b, std::vector<int32_t>* both) {
  both->clear();
  if (a.ids.empty() || b.ids.empty()) {
    *both = a.ids.empty() ? b.ids : a.ids;
    return true;
  }
  // Needs both lists in ascending order, as ParseGroupList returns them.
  std::set_intersection(a.ids.begin(), a.ids.end(), b.ids.begin(), b.ids.end(),
                        std::back_inserter(*both));
  return !both->empty();
}

}  // namespace shared
