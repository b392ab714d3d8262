/*
 * Checks the claims twice over: once read from event rows in a real database, with old, replaced
 * and unrelated events among them, and once as hand-built lists that need no database. The fixture
 * opens a connection and fixes the present moment, and Say writes events at a chosen age before
 * it.
 */
#include "web/pages/host_claims.h"

#include <gtest/gtest.h>

#include "platform/database/database_test_util.h"
#include "tests/support/test_db.h"

namespace web::pages {
namespace {

using platform::DateTime;

class HostClaimsTest : public platform::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip in the base SetUp only leaves that function, so this one must stop by itself before
    // it asks for a database.
    if (IsSkipped()) return;
    conn_.Open(db().ConnectionString());
  }
  // An event `hours` before now.
  void Say(double hours, const std::string& type, const std::string& text) {
    // The text is pasted into the SQL between quotes, so it must not contain a single quote.
    db().Exec("INSERT INTO tblEventLog (Event_Date, Event_Type, Event) VALUES ('" +
              now_.AddSeconds(static_cast<int64_t>(-hours * 3600)).ToDbText() + "', '" + type +
              "', '" + text + "')");
  }

  // A fixed time, so the ages stay exact against the two-day limit of 48 hours.
  const DateTime now_ = DateTime::FromParts(2026, 3, 2, 12, 0, 0);
  platform::Connection conn_;
};
WC_ON_BOTH_ENGINES(HostClaimsTest);

TEST_P(HostClaimsTest, TheNewestClaimOfEachRecentHostCounts) {
  Say(72, "Information", "Monitor host b:/srv/wc checks all groups.");  // too old
  Say(30, "Information", "Monitor host a:/srv/wc checks groups 9.");
  Say(20, "Information", "Monitor host a:/srv/wc checks groups 1,3.");  // replaces a's 9
  Say(10, "Information", "Monitor host b:/srv/wc checks groups 3,4.");
  Say(5, "Information", "Monitor host c:/srv/wc checks groups 5.");
  // The right type, but not a claim, so the parser passes over it.
  Say(4, "Information", "Monitoring is ON.");
  Say(3, "Failure", "Monitor host d:/srv/wc checks all groups.");  // not a claim
  const std::vector<HostClaim> claims = ReadHostClaims(conn_, now_);
  ASSERT_EQ(claims.size(), 3u);
  EXPECT_EQ(claims[0].claim, (shared::GroupClaim{"a:/srv/wc", {1, 3}}));
  EXPECT_EQ(claims[0].said, now_.AddSeconds(-20 * 3600));
  EXPECT_EQ(claims[1].claim, (shared::GroupClaim{"b:/srv/wc", {3, 4}}));
  EXPECT_EQ(claims[2].claim, (shared::GroupClaim{"c:/srv/wc", {5}}));
  // Hosts a {1,3} and b {3,4} share 3, while c {5} shares nothing, so one warning is left of three
  // pairs.
  EXPECT_EQ(ClaimWarnings(claims),
            std::vector<std::string>{
                "The monitor hosts a:/srv/wc and b:/srv/wc both check group 3: those ports are "
                "checked and counted twice. Give each host groups of its own in Monitor_Groups."});
}

TEST(HostClaimWarningsTest, AHostOfEveryGroupOverlapsEveryOther) {
  const DateTime t = DateTime::FromParts(2026, 3, 2);
  // An empty list means every group: a meets b in 2,7 and c in 8, while b and c have nothing in
  // common, which makes two warnings.
  const std::vector<HostClaim> claims = {{{"a", {}}, t}, {{"b", {2, 7}}, t}, {{"c", {8}}, t}};
  const std::vector<std::string> w = ClaimWarnings(claims);
  ASSERT_EQ(w.size(), 2u);
  // Cutting at the first colon works because these host names have none, unlike those of the test
  // above.
  EXPECT_EQ(w[0].substr(0, w[0].find(':')), "The monitor hosts a and b both check groups 2,7");
  EXPECT_EQ(w[1].substr(0, w[1].find(':')), "The monitor hosts a and c both check group 8");
  EXPECT_TRUE(ClaimWarnings({{{"a", {1}}, t}, {{"b", {2}}, t}}).empty());
  // 52 characters reach just past the colon, enough to show the wording when both hosts check
  // everything.
  EXPECT_EQ(ClaimWarnings({{{"a", {}}, t}, {{"b", {}}, t}}).at(0).substr(0, 52),
            "The monitor hosts a and b both check every group: th");
}

}  // namespace
}  // namespace web::pages
