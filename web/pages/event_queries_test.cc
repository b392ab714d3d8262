/*
 * Checks event paging, filtering, text search and index creation against a small seeded table
 * whose ids, dates, types and devices all follow from one counter, so each expected list can be
 * worked out by hand. The paging tests feed an id from one page into the next ReadEventPage call
 * and compare the ids gathered with the full expected order. Changing the seeding formula changes
 * nearly every expected list below.
 */
#include "web/pages/event_queries.h"

#include <gtest/gtest.h>

#include "platform/database/database_test_util.h"
#include "tests/support/test_db.h"

namespace web::pages {
namespace {

using platform::DateTime;

// 30 events: ids 1..30, three to a second (so that paging must order by id within a second),
// types Failure / Recovered / Debug in turn, devices 1 and 2 in turn.
class EventPagesTest : public platform::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip raised in the base SetUp does not end this override, so it has to return before using
    // the database.
    if (IsSkipped()) return;
    std::string sql;
    for (int i = 1; i <= 30; ++i) {
      // Integer division puts ids 1 to 3 at 9:00:00, 4 to 6 at 9:00:01 and 28 to 30 at 9:00:09.
      const DateTime at = DateTime::FromParts(2026, 1, 5, 9, 0, 0).AddSeconds((i - 1) / 3);
      const char* type = i % 3 == 1 ? "Failure" : i % 3 == 2 ? "Recovered" : "Debug";
      sql +=
          "INSERT INTO tblEventLog (Event_ID, Event_Date, Event_Type, Device_ID, Event) VALUES (" +
          std::to_string(i) + ", '" + at.ToDbText() + "', '" + type + "', " +
          std::to_string(i % 2 + 1) + ", 'e" + std::to_string(i) + "');";
    }
    db().Exec(sql);
    conn_.Open(db().ConnectionString());
  }

  // Every id, walking older pages from the newest.
  std::vector<int64_t> WalkOlder(const EventFilter& f, int limit) {
    std::vector<int64_t> ids;
    std::optional<int64_t> before;
    // The bound turns a start that stops advancing into a wrong list instead of an endless loop;
    // the longest walk here, one event a page, needs 30 rounds.
    for (int guard = 0; guard < 100; ++guard) {
      const EventPage p = ReadEventPage(conn_, f, before, std::nullopt, limit);
      for (const EventRow& e : p.rows) ids.push_back(e.id);
      // From the second page on, the start is itself an event matching the filter, so something
      // newer must exist.
      EXPECT_EQ(p.has_newer, before.has_value()) << "page after " << before.value_or(0);
      if (!p.has_older) break;
      // Rows are newest first, so the last one is the oldest. Without a text, has_older is true
      // only when the page has rows, which keeps back() valid.
      before = p.rows.back().id;
    }
    return ids;
  }

  platform::Connection conn_;
};
WC_ON_BOTH_ENGINES(EventPagesTest);

TEST_P(EventPagesTest, OlderPagesVisitEveryEventOnceNewestFirst) {
  std::vector<int64_t> all;
  for (int64_t i = 30; i >= 1; --i) all.push_back(i);
  // Limit 7 ends its first page at id 24, inside the second shared by 22 to 24; limit 30 fills the
  // page exactly, with no extra row to signal more.
  for (int limit : {1, 7, 10, 30, 50}) EXPECT_EQ(WalkOlder({}, limit), all) << limit;
}

TEST_P(EventPagesTest, NewerPagesWalkBackInTheSameOrder) {
  EventPage p = ReadEventPage(conn_, {}, int64_t{8}, std::nullopt, 5);
  ASSERT_EQ(p.rows.size(), 5u);
  EXPECT_EQ(p.rows.front().id, 7);
  EXPECT_EQ(p.rows.back().id, 3);
  EXPECT_TRUE(p.has_older);
  EXPECT_TRUE(p.has_newer);
  // The query reads 8 to 13 ascending, drops 13 as the sign of more, then reverses the rest.
  p = ReadEventPage(conn_, {}, std::nullopt, int64_t{7}, 5);
  ASSERT_EQ(p.rows.size(), 5u);
  EXPECT_EQ(p.rows.front().id, 12) << "newest first on a newer page too";
  EXPECT_EQ(p.rows.back().id, 8);
  EXPECT_TRUE(p.has_newer);
  EXPECT_TRUE(p.has_older);
  p = ReadEventPage(conn_, {}, std::nullopt, int64_t{27}, 5);
  ASSERT_EQ(p.rows.size(), 3u);
  EXPECT_FALSE(p.has_newer);
}

TEST_P(EventPagesTest, FiltersByTypeDeviceAndDates) {
  struct Case {
    const char* name;
    EventFilter filter;
    std::vector<int64_t> ids;
  } cases[] = {
      {"type",
       {"Failure", std::nullopt, std::nullopt, std::nullopt},
       {28, 25, 22, 19, 16, 13, 10, 7, 4, 1}},
      {"type and device", {"Failure", 2, std::nullopt, std::nullopt}, {25, 19, 13, 7, 1}},
      {"dates",
       {"", std::nullopt, DateTime::FromParts(2026, 1, 5, 9, 0, 3),
        DateTime::FromParts(2026, 1, 5, 9, 0, 5)},
       {15, 14, 13, 12, 11, 10}},
      {"nothing", {"Email", std::nullopt, std::nullopt, std::nullopt}, {}},
  };
  // The dates case shows the half-open range: second 3 (ids 10 to 12) is in, second 5 (from id 16)
  // is out.
  for (const Case& c : cases) EXPECT_EQ(WalkOlder(c.filter, 4), c.ids) << c.name;
}

TEST_P(EventPagesTest, AStartThatIsGoneStartsFromTheNewest) {
  const EventPage p = ReadEventPage(conn_, {}, int64_t{999}, std::nullopt, 3);
  ASSERT_EQ(p.rows.size(), 3u);
  EXPECT_EQ(p.rows.front().id, 30);
}

TEST_P(EventPagesTest, LatestChangesMergeFailuresAndRecoveries) {
  // Each type is read up to the limit, 28, 25, 22, 19 and 29, 26, 23, 20, then merged by date and
  // id and cut to four.
  const std::vector<EventRow> rows = ReadLatestChanges(conn_, 4);
  std::vector<int64_t> ids;
  for (const EventRow& e : rows) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{29, 28, 26, 25}));
  ids.clear();
  for (const EventRow& e : ReadLatestChanges(conn_, 3, 1)) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{28, 26, 22})) << "even ids are device 1";
}

// Searching the text: of the event, of its device's host name and alias, of its group's label,
// in any case, the user's % and _ taken literally; a walk window by window finds every match
// once, newest first, whatever the window and the page.
TEST_P(EventPagesTest, TextSearchFindsEventsByTheirTextDeviceAndGroup) {
  // Both devices belong to group 7, but the search uses the event's own Group_ID, so "west" finds
  // only event 3.
  db().Exec(
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias) VALUES "
      "(1, 7, 'Alpha-Router', 'core 50%'), (2, 7, 'beta', '');"
      "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (7, 'Lab West');"
      "UPDATE tblEventLog SET Group_ID = 7 WHERE Event_ID = 3;"
      "UPDATE tblEventLog SET Event = 'Lab - beta port 80 because connection refused.' "
      "WHERE Event_ID = 5");
  auto walk = [&](const std::string& text, int limit, int window) {
    EventFilter f;
    f.text = text;
    std::vector<int64_t> ids;
    std::optional<int64_t> before;
    for (int guard = 0; guard < 100; ++guard) {
      const EventPage p = ReadEventPage(conn_, f, before, std::nullopt, limit, window);
      for (const EventRow& e : p.rows) ids.push_back(e.id);
      if (!p.has_older) break;
      // An unfilled page may have no rows, so the end of the window comes first; a full page
      // leaves searched_to empty and goes on from its last row.
      before = p.searched_to ? *p.searched_to : p.rows.back().id;
    }
    return ids;
  };
  std::vector<int64_t> device1;
  for (int64_t i = 30; i >= 2; i -= 2) device1.push_back(i);
  const struct {
    const char* text;
    std::vector<int64_t> ids;
  } cases[] = {
      {"E2", {29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 2}},
      {"alpha", device1},
      {"50%", device1},
      {"west", {3}},
      {"CONNECTION refused", {5}},
      {"e_", {}},
      {"e1%", {}},
      {"nowhere", {}},
  };
  for (const auto& c : cases) {
    // With a window of 1 each page reads a single event, so the walk crosses many empty pages.
    for (const auto& [limit, window] : {std::pair{50, 50}, {4, 7}, {2, 3}, {50, 1}}) {
      EXPECT_EQ(walk(c.text, limit, window), c.ids)
          << c.text << " limit " << limit << " window " << window;
    }
  }
}

TEST_P(EventPagesTest, TextSearchReadsOneWindowAPageAndSaysWhereItStopped) {
  EventFilter f;
  f.text = "e1";
  // The five newest (30 to 26) hold no "e1": an empty page that goes on from 26.
  EventPage p = ReadEventPage(conn_, f, std::nullopt, std::nullopt, 50, 5);
  EXPECT_TRUE(p.rows.empty());
  ASSERT_TRUE(p.searched_to.has_value());
  EXPECT_EQ(*p.searched_to, 26);
  EXPECT_TRUE(p.has_older);
  EXPECT_FALSE(p.has_newer);
  // Newer than 5: the window 6 to 15 holds 10 to 15.
  p = ReadEventPage(conn_, f, std::nullopt, int64_t{5}, 50, 10);
  std::vector<int64_t> ids;
  for (const EventRow& e : p.rows) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{15, 14, 13, 12, 11, 10}));
  // The window was full, so its newest event is reported even though it is also a match; 16 to 19
  // are still to be found.
  EXPECT_EQ(p.searched_to, std::optional<int64_t>(15));
  EXPECT_TRUE(p.has_newer);
  EXPECT_TRUE(p.has_older);
  // A window that reaches the end of the table says nothing more is there.
  p = ReadEventPage(conn_, f, int64_t{4}, std::nullopt, 50, 10);
  EXPECT_EQ(p.rows.size(), 1u) << "e1";
  EXPECT_FALSE(p.searched_to.has_value());
  EXPECT_FALSE(p.has_older);
  // Combined with the other filters.
  f.type = "Failure";
  // The type is applied inside the window, so only Failure events count towards its size.
  p = ReadEventPage(conn_, f, std::nullopt, std::nullopt, 50);
  ids.clear();
  for (const EventRow& e : p.rows) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{19, 16, 13, 10, 1}));
}

TEST(EventIndexesTest, MissingIndexesAreMadeOnce) {
  wctest::TempDatabase db;
  db.Exec("DROP INDEX idxEventLogTypeDate; DROP INDEX idxEventLogDeviceDate");
  platform::Connection conn;
  conn.Open(db.ConnectionString());
  EXPECT_EQ(EnsureEventIndexes(conn),
            (std::vector<std::string>{"idxEventLogTypeDate", "idxEventLogDeviceDate"}));
  EXPECT_TRUE(EnsureEventIndexes(conn).empty());
  // The two indexes just made, plus one with the same prefix that was not dropped.
  EXPECT_EQ(db.QueryInt("SELECT count(*) FROM sqlite_master WHERE name LIKE 'idxEventLog%'"), 3);
}

}  // namespace
}  // namespace web::pages
