// The JSON API over a small database, read back field by field with the JSON parser.
#include "web/api/api_routes.h"

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>

#include "platform/database/database_test_util.h"
#include "tests/support/pg_server.h"
#include "tests/support/scoped_time_zone.h"
#include "tests/support/test_db.h"
#include "web/store/store_test_util.h"

namespace web::api {
namespace {

using nlohmann::json;

// The routes on each engine, with a fresh database each time.
class ApiRoutesTest : public platform::EngineTest {
 protected:
  // A skip in the base class ends only the base's SetUp, so it is checked again here before db()
  // is used.
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    store_ = std::make_unique<store::Database>(store::Database::Options{db().DataSource()});
  }

  // Calls the handler directly, with no router and no control client (the nullptr). Any path other
  // than /api/status goes to EventsApi.
  http::Response Get(const std::string& path,
                     std::vector<std::pair<std::string, std::string>> query = {}) {
    http::Request r;
    r.method = "GET";
    r.path = path;
    // Pairs are added one by one, repeats included, because the test of refused parameters sends
    // `since` twice.
    for (auto& [n, v] : query) r.query.Add(n, v);
    pages::PageContext ctx(r, *store_, nullptr, clock_);
    return path == "/api/status" ? StatusApi(ctx) : EventsApi(ctx);
  }
  // For requests that must succeed. The checks are EXPECT because gtest's ASSERT macros need a
  // function that returns void; after a wrong status the body is still parsed.
  json GetJson(const std::string& path,
               std::vector<std::pair<std::string, std::string>> query = {}) {
    const http::Response r = Get(path, std::move(query));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.content_type, "application/json");
    return json::parse(r.body);
  }

  // Summer time in the southern hemisphere in January: the offset is not the winter one.
  const wctest::ScopedTimeZone tz_{"NZST-12NZDT,M9.5.0,M4.1.0/3"};
  std::unique_ptr<store::Database> store_;
  platform::ManualClock clock_;  // 2026-01-05 09:00:00 local
};
WC_ON_BOTH_ENGINES(ApiRoutesTest);

TEST_P(ApiRoutesTest, StatusGivesTheRollUpWithWordsTextsAndDates) {
  // Port 1 has a status row and port 2 has none, so one device covers both forms of a port's JSON.
  // The quotes in the group label, the backslash and the non-ASCII letters in the alias must
  // survive escaping and parsing.
  storetest::Seed(
      db(),
      "INSERT INTO tblGroup (Group_ID, Group_Label, Group_Icon) VALUES (1, 'Lab \"A\"', 16);"
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias, "
      "MSAgent_Referr_Device, Device_Icon, Device_Status) VALUES "
      "(1, 1, '10.0.0.1', 'web\\1 – Zürich', 0, 4, 'Problems Detected');"
      "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, Port_Email_Notify) "
      "VALUES (1, 1, 'TCP', 443, -1), (2, 1, 'ICMP', 0, 0);"
      "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, Port_Icon_Flag, "
      "Port_Status, Port_Last_Error, Port_Success, Port_Failure, Port_Cur, Port_Min, Port_Max, "
      "Port_Avg, Port_Fail_Date, Port_Rec_Date) VALUES "
      "(1, 1, -1, 7, -3, 'Failed', 'connection refused', 5, 3, 7, 2, 8, 5.5, "
      "'2026-01-05 08:50:00', NULL);"
      "INSERT INTO tblEventLog (Event_Date, Event_Type, Event) VALUES "
      "('2026-01-05 08:50:00', 'Failure', 'x');");
  const json s = GetJson("/api/status");
  // The fixture's zone is 12 hours ahead in winter and 13 in summer, so a January date must carry
  // +13:00.
  EXPECT_EQ(s["generated"], "2026-01-05T09:00:00+13:00");
  EXPECT_EQ(s["control"], nullptr) << "no control socket";
  // The insert gives no Event_ID, so the fresh table numbers its first event 1.
  EXPECT_EQ(s["last_event_id"], 1);
  EXPECT_EQ(s["summary"]["ports"]["down"], 1);
  // Port 2 is counted under its own word, not as up or down.
  EXPECT_EQ(s["summary"]["ports"]["no status row"], 1);
  EXPECT_EQ(s["summary"]["ports"]["up"], 0);
  // Counts devices, not ports: the one device is marked as having problems, however many of its
  // ports fail.
  EXPECT_EQ(s["summary"]["devices_with_problems"], 1);

  ASSERT_EQ(s["groups"].size(), 1u);
  const json& g = s["groups"][0];
  EXPECT_EQ(g["id"], 1);
  EXPECT_EQ(g["label"], "Lab \"A\"");
  EXPECT_EQ(g["icon"], 16);
  EXPECT_EQ(g["state"], "problems");
  const json& d = g["devices"][0];
  EXPECT_EQ(d["name"], "10.0.0.1");
  EXPECT_EQ(d["display_name"], "web\\1 – Zürich");
  EXPECT_EQ(d["status"], "Problems Detected");
  EXPECT_EQ(d["state"], "problems");
  ASSERT_EQ(d["ports"].size(), 2u);

  const json& down = d["ports"][0];
  // Expected values for the port with a status row. failed_checks is derived rather than stored:
  // mode -1 with icon_flag -3 gives 3. The failure time gains the zone's offset, and the NULL
  // recovery date becomes null.
  const struct {
    const char* field;
    json value;
  } fields[] = {
      {"id", 1},
      {"type", "tcp"},
      {"number", 443},
      {"label", "port 443"},
      {"state", "down"},
      {"notify", true},
      {"mode", -1},
      {"icon", 7},
      {"icon_flag", -3},
      {"failed_checks", 3},
      {"status", "Failed"},
      {"last_error", "connection refused"},
      {"successes", 5},
      {"failures", 3},
      {"rtt_ms", {{"current", 7}, {"min", 2}, {"max", 8}, {"avg", 5.5}}},
      {"last_failure", "2026-01-05T08:50:00+13:00"},
      {"last_recovery", nullptr},
  };
  for (const auto& f : fields) EXPECT_EQ(down[f.field], f.value) << f.field;
  // The loop finds only wrong or missing fields; comparing the sizes also catches a field the
  // table does not list.
  EXPECT_EQ(down.size(), std::size(fields)) << down.dump();

  const json& bare = d["ports"][1];
  EXPECT_EQ(bare["type"], "icmp");
  EXPECT_EQ(bare["label"], "ICMP ping");
  EXPECT_EQ(bare["state"], "no status row");
  // A missing key is what is wanted here. Reading it through operator[] on a const json would not
  // be a valid test, so contains() is used.
  EXPECT_FALSE(bare.contains("status")) << "nothing but the configuration is known";
}

TEST_P(ApiRoutesTest, EventsArePagedAfterAnId) {
  // The ids have gaps (3, 5, 9, 10), so paging that counted rows instead of comparing ids would
  // give wrong pages. Two events share a date, and the last has none.
  storetest::Seed(
      db(),
      "INSERT INTO tblEventLog (Event_ID, Group_ID, Device_ID, Port_ID, Event_Date, Event_Type, "
      "Event) VALUES (3, 1, 2, 4, '2026-01-05 08:00:00', 'Failure', 'first'), "
      "(5, 0, 0, 0, '2026-01-05 08:00:00', 'Information', 'second'), "
      "(9, 1, 2, 4, '2026-01-05 08:30:00', 'Recovered', 'third'), "
      "(10, 0, 0, 0, NULL, 'Debug', 'no date');");
  // With limit 2 the handler asks for three rows and gets 3, 5 and 9. It drops 9, so `next` is 5
  // and `more` is true.
  json page = GetJson("/api/events", {{"limit", "2"}});
  ASSERT_EQ(page["events"].size(), 2u);
  EXPECT_EQ(page["events"][0], json({{"id", 3},
                                     {"date", "2026-01-05T08:00:00+13:00"},
                                     {"type", "Failure"},
                                     {"group_id", 1},
                                     {"device_id", 2},
                                     {"port_id", 4},
                                     {"text", "first"}}));
  EXPECT_EQ(page["next"], 5);
  EXPECT_EQ(page["more"], true);

  // Goes on from the `next` of the first page. `since` is exclusive: event 5 is not repeated, and
  // the page holds 9 and 10. No third row comes back, so `more` is false even though the page is
  // full.
  page = GetJson("/api/events", {{"since", "5"}, {"limit", "2"}});
  ASSERT_EQ(page["events"].size(), 2u);
  EXPECT_EQ(page["events"][0]["text"], "third");
  // An event without a date keeps its place in the page and gives null.
  EXPECT_EQ(page["events"][1]["date"], nullptr);
  EXPECT_EQ(page["next"], 10);
  EXPECT_EQ(page["more"], false);

  // No limit is given, so the default applies. An empty page hands `since` back as `next`, which
  // lets a polling reader keep its place.
  page = GetJson("/api/events", {{"since", "10"}});
  EXPECT_EQ(page["events"].size(), 0u);
  EXPECT_EQ(page["next"], 10) << "nothing new: ask again from the same place";
  EXPECT_EQ(page["more"], false);
}

TEST_P(ApiRoutesTest, BadParametersAreRefusedWithTheReason) {
  // Covers a sign, letters, a number too large for 64 bits, both sides of the limit's range, a
  // repeated name and an unknown one. For the twenty nines, from_chars reports an error instead of
  // a wrapped value.
  const struct {
    std::vector<std::pair<std::string, std::string>> query;
    const char* reason;
  } cases[] = {
      {{{"since", "-1"}}, "since must be an event id"},
      {{{"since", "abc"}}, "since must be an event id"},
      {{{"since", "+5"}}, "since must be an event id"},
      {{{"since", "99999999999999999999"}}, "since must be an event id"},
      {{{"limit", "0"}}, "limit must be a whole number from 1 to 1000"},
      {{{"limit", "1001"}}, "limit must be a whole number from 1 to 1000"},
      {{{"since", "1"}, {"since", "2"}}, "since is given twice"},
      {{{"type", "Failure"}}, "unknown parameter type"},
  };
  for (const auto& c : cases) {
    const http::Response r = Get("/api/events", c.query);
    EXPECT_EQ(r.status, 400) << c.reason;
    // A find() result of 0 means the message starts with the reason, so the cases can leave out
    // the rest of a long message.
    EXPECT_EQ(json::parse(r.body)["error"].get<std::string>().find(c.reason), 0u) << r.body;
  }
}

// Only SQLite keeps such text: PostgreSQL refuses bytes that are not valid in the
// database's encoding when they are written.
using ApiRoutesSqliteTest = ApiRoutesTest;
// The alias makes a suite with a name of its own, so it needs its own instantiation; listing one
// engine keeps its tests off PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Engines, ApiRoutesSqliteTest, ::testing::Values(platform::Engine::kSqlite),
                         platform::EngineName);

TEST_P(ApiRoutesSqliteTest, TextsThatAreNotUtf8StillMakeValidJson) {
  // The cast from a blob stores the bytes as they stand, which an ordinary string literal in this
  // source could not show as clearly. FC cannot occur in UTF-8.
  db().Exec(
      "INSERT INTO tblEventLog (Event_Date, Event_Type, Event) VALUES "
      "('2026-01-05 08:00:00', 'Failure', CAST(X'5AFC726963680A' AS TEXT));");
  const json page = GetJson("/api/events");
  // The one bad byte comes back as EF BF BD, the UTF-8 form of U+FFFD. The letters around it and
  // the newline are unchanged.
  EXPECT_EQ(page["events"][0]["text"], "Z\xEF\xBF\xBDrich\n");
}

TEST_P(ApiRoutesTest, ADatabaseThatCannotBeReadGives503InJson) {
  // Get() is tied to store_, so this test builds its own context over a data source that does not
  // exist.
  store::Database missing(store::Database::Options{storetest::MissingDataSource(db())});
  http::Request r;
  r.method = "GET";
  r.path = "/api/status";
  pages::PageContext ctx(r, missing, nullptr, clock_);
  // The handler logs the failure to stderr. Capturing it keeps the expected message out of the
  // test's output; the text is thrown away, and reading it ends the capture.
  testing::internal::CaptureStderr();
  const http::Response resp = StatusApi(ctx);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(resp.status, 503);
  // The message has to name the database that failed, and each engine's missing source has a
  // different name.
  EXPECT_NE(
      json::parse(resp.body)["error"].get<std::string>().find(pg() ? "_missing" : "missing.db"),
      std::string::npos);
}

// The same rows on both engines give the same documents, byte for byte: states, texts,
// numbers (whole and not), dates with their offset, Nulls, the order of groups, devices,
// ports and events.
TEST(ApiOnBothEngines, TheSameRowsGiveTheSameDocuments) {
  // A plain TEST, not one run per engine, because both databases are needed at the same time to
  // compare their answers.
  WC_REQUIRE_POSTGRES(server);
  const wctest::ScopedTimeZone tz{"NZST-12NZDT,M9.5.0,M4.1.0/3"};
  // Rows are inserted out of id order, so that only sorting can give the order checked below.
  // Device 4 points at group 77, which does not exist; port 7 has a NULL type and no status row.
  // Averages are both whole and fractional. 2026-04-05 02:30 falls in the hour that this zone's
  // clocks repeat when summer time ends, so its offset is ambiguous and must still come out the
  // same for both engines.
  constexpr char kRows[] =
      "INSERT INTO tblGroup (Group_ID, Group_Label, Group_Icon) VALUES (2, 'lab', 16), "
      "(1, 'Edge \"A\"', 14), (3, 'Empty', 14);"
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias, "
      "MSAgent_Referr_Device, Device_Icon, Device_Status) VALUES "
      "(3, 2, '10.0.0.3', 'db – Zürich', 0, 4, 'Problems Detected'),"
      "(1, 1, '10.0.0.1', '', -1, 2, 'No Problems Detected'),"
      "(2, 2, '10.0.0.2', 'gw', 0, 12, 'No Problems Detected'),"
      "(4, 77, 'lost', '', 0, 2, 'No Problems Detected');"
      "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, Port_Email_Notify, "
      "Email_Template_ID) VALUES (5, 3, 'TCP', 443, -1, NULL), (2, 3, 'ICMP', 0, 0, 2), "
      "(7, 3, NULL, 8080, -1, NULL), (1, 1, 'TCP', 22, 0, NULL), (3, 2, 'icmp', 0, 0, NULL), "
      "(4, 4, 'TCP', 1, 0, NULL);"
      "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, Port_Icon_Flag, "
      "Port_Status, Port_Last_Error, Port_Success, Port_Failure, Port_Cur, Port_Min, Port_Max, "
      "Port_Avg, Port_Fail_Date, Port_Rec_Date) VALUES "
      "(5, 3, -1, 7, -3, 'Failed', 'connection refused', 5, 3, 7, 2, 8, 5.5, "
      "'2026-01-05 08:50:00', NULL),"
      "(2, 3, 2, 6, 2, 'Connected', '', 9, 1, 0, 0, 4, 1.25, '2026-01-05 07:00:00', "
      "'2026-01-05 07:10:00'),"
      "(1, 1, 0, 5, 0, 'Connected', '', 100, 0, 3, 1, 9, 3, NULL, NULL),"
      "(3, 2, 0, 5, 0, 'Not checked', '', 0, 0, 0, 0, 0, 0, NULL, NULL),"
      "(4, 4, -1, 13, -1, 'Failed', 'x', 1, 1, 5, 5, 5, 5, '2026-04-05 02:30:00', NULL);"
      "INSERT INTO tblEventLog (Event_ID, Group_ID, Device_ID, Port_ID, Event_Date, Event_Type, "
      "Event) VALUES (4, 2, 3, 5, '2026-01-05 08:50:00', 'Failure', 'down'), "
      "(2, 0, 0, 0, '2026-01-05 07:00:00', 'Information', 'Monitoring is ON.'), "
      "(9, 2, 3, 2, '2026-01-05 07:10:00', 'Recovered', 'back'), "
      "(11, 0, 0, 0, NULL, 'Debug', 'no date');";
  // Both stores are filled from the same text, so a difference in the answers comes from how an
  // engine stores or returns the rows.
  const std::array<storetest::SeededStore, 2> sides =
      storetest::SeededOnBothEngines(*server, kRows);
  // One clock serves both sides; otherwise "generated" could differ between the two documents.
  platform::ManualClock clock;
  // The full roll-up, the log from its start, a page from the middle, and an empty page after the
  // newest event, 11.
  const struct {
    const char* path;
    std::vector<std::pair<std::string, std::string>> query;
  } requests[] = {
      {"/api/status", {}},
      {"/api/events", {}},
      {"/api/events", {{"since", "2"}, {"limit", "2"}}},
      {"/api/events", {{"since", "11"}}},
  };
  for (const auto& req : requests) {
    std::string bodies[2];
    for (int i = 0; i < 2; ++i) {
      http::Request r;
      r.method = "GET";
      r.path = req.path;
      for (const auto& [n, v] : req.query) r.query.Add(n, v);
      pages::PageContext ctx(r, *sides[i].store, nullptr, clock);
      // One side is made a std::string so that the texts are compared; two char pointers would
      // compare addresses.
      const http::Response resp =
          req.path == std::string("/api/status") ? StatusApi(ctx) : EventsApi(ctx);
      // Stops here on an error, since two equal error bodies would otherwise pass as a match.
      ASSERT_EQ(resp.status, 200) << req.path << ": " << resp.body;
      bodies[i] = resp.body;
    }
    // Parsed objects compare without regard to key order, so this fails only when the content
    // differs. The byte comparison after it adds the order of the fields and the way numbers are
    // written.
    EXPECT_EQ(json::parse(bodies[0]), json::parse(bodies[1])) << req.path;
    EXPECT_EQ(bodies[0], bodies[1]) << req.path << ": the same fields in the same order";
  }
  // What was compared holds the cases above.
  http::Request r;
  r.method = "GET";
  r.path = "/api/status";
  // One side is enough here, because the loop has already compared the two bodies.
  pages::PageContext ctx(r, *sides[1].store, nullptr, clock);
  const json s = json::parse(StatusApi(ctx).body);
  // Three stored groups, the empty one included, and one more that holds device 4.
  ASSERT_EQ(s["groups"].size(), 4u);
  EXPECT_EQ(s["groups"][0]["label"], "Edge \"A\"") << "groups by id";
  // Group 2's devices were inserted as 3, then 2.
  EXPECT_EQ(s["groups"][1]["devices"][0]["id"], 2) << "devices by id";
  // Device 3's ports were inserted as 5, 2, 7, so port 2 must have moved to the front.
  EXPECT_EQ(s["groups"][1]["devices"][1]["ports"][0]["id"], 2) << "ports by id";
  EXPECT_EQ(s["groups"][1]["devices"][1]["ports"][0]["rtt_ms"]["avg"], 1.25);
  EXPECT_EQ(s["groups"][1]["devices"][1]["ports"][1]["last_failure"], "2026-01-05T08:50:00+13:00");
  // The extra group comes last, after the stored groups 1, 2 and 3.
  EXPECT_EQ(s["groups"][3]["label"], "Devices without a group");
}

}  // namespace
}  // namespace web::api
