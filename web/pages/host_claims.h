// Which monitor hosts check which groups, as each host says in its "Information" event
// ("Monitor host <machine>:<folder> checks groups 3,7."), and the warnings when two hosts
// check one group: each of their shared ports is then checked, counted and possibly
// reported twice. A host says its groups at every start and at least once a day, so the
// hosts of the last two days are the ones still running; one that stopped drops out.
//
// Failure: platform::RunTimeError from the database layer.
//
// Thread safety: one connection, the caller's thread.
#ifndef WEB_PAGES_HOST_CLAIMS_H_
#define WEB_PAGES_HOST_CLAIMS_H_

#include <string>
#include <vector>

#include "platform/base/variant.h"
#include "platform/database/database.h"
#include "shared/group_list.h"

namespace web::pages {

// How far back a host's last claim counts.
constexpr int kClaimDays = 2;

struct HostClaim {
  shared::GroupClaim claim;
  platform::DateTime said;  // when the host last said it
};

// The newest claim of each host said since `now` minus kClaimDays, ordered by host.
std::vector<HostClaim> ReadHostClaims(platform::Connection& conn, platform::DateTime now);

// One sentence for each pair of hosts that share a group.
std::vector<std::string> ClaimWarnings(const std::vector<HostClaim>& claims);

}  // namespace web::pages

#endif  // WEB_PAGES_HOST_CLAIMS_H_
