/*
 * Replays the recent "Information" events in the order they were logged, keeping the last claim of
 * each host, and then compares the hosts two by two. ReadHostClaims does the database work;
 * ClaimWarnings needs only its result, so it can be run on claims built by hand.
 */
#include "web/pages/host_claims.h"

#include <algorithm>
#include <map>

namespace web::pages {

using platform::Variant;

std::vector<HostClaim> ReadHostClaims(platform::Connection& conn, platform::DateTime now) {
  // The text is matched here rather than with LIKE, which PostgreSQL refuses on a column
  // of a nondeterministic collation; a host says its groups a few times a day.
  platform::Recordset rs;
  // Ascending Event_ID matters: a later row overwrites an earlier one in the map below, which is
  // how the newest claim wins.
  rs.Open(
      "SELECT Event, Event_Date FROM tblEventLog WHERE Event_Type = ? AND Event_Date >= ? "
      "ORDER BY Event_ID",
      conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
      {Variant("Information"), Variant(now.AddDays(-kClaimDays))});
  std::map<std::string, HostClaim> newest;
  for (; !rs.Eof(); rs.MoveNext()) {
    std::optional<shared::GroupClaim> claim =
        shared::ParseGroupClaim(rs.Field("Event").ToTextOrEmpty());
    if (!claim) continue;
    const Variant said = rs.Field("Event_Date");
    // Copied first, because the next line moves the claim, and its host with it.
    std::string host = claim->host;
    newest[host] = {std::move(*claim), said.IsNull() ? now : said.ToDate()};
  }
  std::vector<HostClaim> out;
  for (auto& [host, claim] : newest) out.push_back(std::move(claim));
  return out;
}

std::vector<std::string> ClaimWarnings(const std::vector<HostClaim>& claims) {
  std::vector<std::string> warnings;
  for (size_t i = 0; i < claims.size(); ++i) {
    // Starting after i names each pair once; three hosts sharing one group give three warnings.
    for (size_t k = i + 1; k < claims.size(); ++k) {
      std::vector<int32_t> both;
      if (!shared::ClaimsOverlap(claims[i].claim, claims[k].claim, &both)) continue;
      // An overlap with an empty list means that both hosts check all groups.
      const std::string what = both.empty()       ? "every group"
                               : both.size() == 1 ? "group " + shared::FormatGroupList(both)
                                                  : "groups " + shared::FormatGroupList(both);
      warnings.push_back("The monitor hosts " + claims[i].claim.host + " and " +
                         claims[k].claim.host + " both check " + what +
                         ": those ports are checked and counted twice. Give each host groups "
                         "of its own in Monitor_Groups.");
    }
  }
  return warnings;
}

}  // namespace web::pages
