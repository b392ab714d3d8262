/*
 * Checks the text rules of public status pages and the queries that decide what such a page may
 * show. Two tests work on plain values: slugs, group lists and the name shown for a device. The
 * third runs on both engines as one story over a single database, from a missing table to a
 * deleted page, so each step relies on the rows the earlier ones left.
 */
#include "web/pages/status_page/status_page_queries.h"

#include <gtest/gtest.h>

#include "platform/database/database_test_util.h"
#include "tests/support/test_db.h"
#include "web/store/store_test_util.h"

namespace web::pages {
namespace {

TEST(StatusPageTextTest, SlugsAndGroupLists) {
  struct Slug {
    const char* text;
    bool valid;
  } slugs[] = {{"public", true}, {"a-1", true},  {"", false},  {"Public", false}, {"a_b", false},
               {"a b", false},   {"a.b", false}, {"é", false}, {"../x", false}};
  for (const Slug& s : slugs) EXPECT_EQ(IsValidSlug(s.text), s.valid) << s.text;
  // The length limit from both sides: 64 characters pass, 65 do not.
  EXPECT_TRUE(IsValidSlug(std::string(64, 'a')));
  EXPECT_FALSE(IsValidSlug(std::string(65, 'a')));

  // An empty list and a malformed one differ: "" gives a list with no groups, "1,,2" gives
  // nullopt. Blanks and one trailing comma are accepted, and a repeated id keeps its first place,
  // so "3,3,2" gives 3, 2.
  struct List {
    const char* text;
    std::optional<std::vector<int32_t>> groups;
  } lists[] = {
      {"", std::vector<int32_t>{}},
      {"1", std::vector<int32_t>{1}},
      {" 4, 1 ,7,", std::vector<int32_t>{4, 1, 7}},
      {"3,3,2", std::vector<int32_t>{3, 2}},
      {"1,,2", std::nullopt},
      {"1;2", std::nullopt},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"1 OR 1=1", std::nullopt},
  };
  for (const List& l : lists) EXPECT_EQ(ParseGroupList(l.text), l.groups) << l.text;
  EXPECT_EQ(GroupListText({4, 1, 7}), "4,1,7");
}

TEST(StatusPageTextTest, APublicNameIsNeverAnAddress) {
  struct Case {
    const char* name;
    const char* alias;
    const char* shown;
  } cases[] = {
      {"10.0.0.1", "Web shop", "Web shop"},
      {"web1.example.com", "Web shop", "Web shop"},
      {"web1.example.com", "", "web1.example.com"},
      {"10.0.0.1", "", "unnamed device"},
      {"2001:db8::1", "", "unnamed device"},
      {"[2001:db8::1]", "", "unnamed device"},
      {"", "", "unnamed device"},
  };
  for (const Case& c : cases) {
    DeviceRow d;
    d.name = c.name;
    d.alias = c.alias;
    d.refer_by_name = true;  // the operator's choice for mails; a public page keeps the alias
    EXPECT_EQ(PublicDeviceName(d), c.shown) << c.name << " / " << c.alias;
  }
}

using StatusPageQueriesTest = platform::EngineTest;
WC_ON_BOTH_ENGINES(StatusPageQueriesTest);

TEST_P(StatusPageQueriesTest, TheTableIsMadeInAnOlderDatabaseAndPagesPublishTheirGroups) {
  platform::Connection conn;
  conn.Open(db().ConnectionString());
  // Without the table the reads must answer as if no page existed instead of throwing.
  db().Exec("DROP TABLE tblStatusPage");
  EXPECT_FALSE(HasStatusPageTable(conn));
  EXPECT_TRUE(ReadStatusPages(conn).empty());
  EXPECT_FALSE(ReadStatusPage(conn, "public"));
  EXPECT_FALSE(ReadPublishedPort(conn, 1));
  // True means the table was made by this call, so the second call returns false.
  EXPECT_TRUE(EnsureStatusPageTable(conn));
  EXPECT_FALSE(EnsureStatusPageTable(conn));

  // Device 3 sits in group 9, which has no row in tblGroup although page 'one' lists it; page
  // 'bad' holds a list that does not parse.
  storetest::Seed(
      db(),
      "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'a'), (2, 'b'), (3, 'c');"
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (1, 1, 'x'), "
      "(2, 2, 'y'), (3, 9, 'orphan');"
      "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES (10, 1, 'TCP', "
      "80), (11, 1, 'TCP', 81), (20, 2, 'TCP', 80), (30, 3, 'TCP', 80);"
      "INSERT INTO tblStatusPage (Page_Slug, Page_Title, Page_Groups) VALUES "
      "('one', 'One', '1,9'), ('bad', 'Bad', 'two');");
  EXPECT_TRUE(InsertStatusPage(conn, {"three", "Three", {3}, "note"}));
  // A slug already taken is refused and the stored page stays as it was: group 2 is missing from
  // the set below.
  EXPECT_FALSE(InsertStatusPage(conn, {"three", "Again", {2}, ""}));
  // Group 9 is reported because a page lists it; that it does not exist only shows when port 30 is
  // read.
  EXPECT_EQ(PublishedGroups(conn), (std::set<int32_t>{1, 3, 9}));
  const auto bad = ReadStatusPage(conn, "bad");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->groups.empty()) << "a list edited into something else publishes nothing";

  // The device comes back with the requested port alone, though device 1 also has port 10.
  const auto port = ReadPublishedPort(conn, 11);
  ASSERT_TRUE(port);
  EXPECT_EQ(port->id, 1);
  ASSERT_EQ(port->ports.size(), 1u);
  EXPECT_EQ(port->ports[0].port_id, 11);
  EXPECT_FALSE(ReadPublishedPort(conn, 20)) << "group 2 is on no page";
  EXPECT_FALSE(ReadPublishedPort(conn, 30)) << "group 9 does not exist";
  EXPECT_FALSE(ReadPublishedPort(conn, 99));
  EXPECT_TRUE(ReadPublishedDevice(conn, 1));
  EXPECT_FALSE(ReadPublishedDevice(conn, 2));

  // Moving the page from group 3 to group 2 publishes port 20, and deleting the page withdraws it
  // again.
  EXPECT_TRUE(UpdateStatusPage(conn, {"three", "Three", {2}, ""}));
  EXPECT_TRUE(ReadPublishedPort(conn, 20));
  EXPECT_TRUE(DeleteStatusPage(conn, "three"));
  EXPECT_FALSE(DeleteStatusPage(conn, "three"));
  EXPECT_FALSE(ReadPublishedPort(conn, 20));
}

}  // namespace
}  // namespace web::pages
