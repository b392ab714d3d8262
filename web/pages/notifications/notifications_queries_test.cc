/*
 * Runs the hook queries against a temporary database file and reads the results back, partly
 * through the same functions and partly by plain SQL. Each test starts with a new file that holds
 * two mail templates, 1 and 2. The second test is one long sequence in which later steps count on
 * the rows left by earlier ones, so its steps cannot be reordered freely.
 */
#include "web/pages/notifications/notifications_queries.h"

#include <gtest/gtest.h>

#include "tests/support/test_db.h"

namespace web::pages {
namespace {

class NotificationsQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn.Open("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + db.path() + ";Mode=3");
    db.Exec(
        "INSERT INTO tblPortEmailTemplate (Email_Template_ID, Email_Subject) VALUES (1, 'a'), "
        "(2, 'b')");
  }
  // The secret is made from the label, so a test can tell whose secret it read back.
  HookInput Input(const std::string& label) {
    HookInput in;
    in.label = label;
    in.url = "https://h.example/" + label;
    in.kind = "json";
    in.secret = "s-" + label;
    in.in_use = true;
    return in;
  }

  // Declared before `conn`, so it is destroyed after it: the connection closes while the file is
  // still there.
  wctest::TempDatabase db;
  platform::Connection conn;
};

TEST_F(NotificationsQueriesTest, AnOlderFileGetsTheTablesOnce) {
  // SQLite drops an index along with its table, which is why the index name is expected among the
  // things made again.
  db.Exec("DROP TABLE tblHookQueue; DROP TABLE tblWebhooks; DROP TABLE tblTemplateHooks");
  EXPECT_FALSE(HasHookTables(conn));
  EXPECT_EQ(EnsureHookTables(conn), (std::vector<std::string>{"tblWebhooks", "tblTemplateHooks",
                                                              "tblHookQueue", "idxHookQueueHook"}));
  EXPECT_TRUE(HasHookTables(conn));
  EXPECT_TRUE(EnsureHookTables(conn).empty());
  // The tables made are the schema's: the same columns.
  wctest::TempDatabase fresh;
  // Compares name, type and default of each column. The ifnull is needed because joining a NULL
  // default would make the whole entry NULL, and group_concat would leave that column out.
  for (const char* table : {"tblWebhooks", "tblTemplateHooks", "tblHookQueue"}) {
    const std::string sql =
        std::string(
            "SELECT group_concat(name || ' ' || type || ' ' || ifnull(dflt_value, ''), "
            "', ') FROM pragma_table_info('") +
        table + "')";
    EXPECT_EQ(db.QueryText(sql), fresh.QueryText(sql)) << table;
  }
}

TEST_F(NotificationsQueriesTest, HooksLinksAndMessages) {
  const int32_t a = InsertHook(conn, Input("a"));
  const int32_t b = InsertHook(conn, Input("b"));
  EXPECT_EQ(ReadHookSecret(conn, a), "s-a");
  // An edit without a new secret keeps the old one; an empty one removes it.
  HookInput edit = Input("a2");
  // Input always sets a secret, so it is cleared here to get the nullopt of an edit that leaves it
  // alone.
  edit.secret.reset();
  ASSERT_TRUE(UpdateHook(conn, a, edit));
  EXPECT_EQ(ReadHookSecret(conn, a), "s-a");
  EXPECT_TRUE(ReadHook(conn, a)->has_secret);
  edit.secret = "";
  ASSERT_TRUE(UpdateHook(conn, a, edit));
  EXPECT_FALSE(ReadHook(conn, a)->has_secret);

  EXPECT_TRUE(SetTemplateLinks(conn, 1, {a, b}));
  EXPECT_TRUE(SetTemplateLinks(conn, 2, {b}));
  // A template or a hook that does not exist changes nothing.
  EXPECT_FALSE(SetTemplateLinks(conn, 9, {a}));
  // Hook `a` exists and 99 does not. The links read next still show {2, b}, so the valid half was
  // not written either.
  EXPECT_FALSE(SetTemplateLinks(conn, 2, {a, 99}));
  EXPECT_EQ(ReadLinks(conn), (std::vector<std::pair<int32_t, int32_t>>{{1, a}, {1, b}, {2, b}}));

  // One dead message for hook `a` (next try NULL) and one for hook `b` that still has a try ahead.
  db.Exec(
      "INSERT INTO tblHookQueue (Hook_ID, Hook_Type, Hook_Body, Hook_Date, Hook_Attempts, "
      "Hook_Next_Try, Hook_Last_Error) VALUES (" +
      std::to_string(a) + ", 'Failed', '{}', '2026-01-01 00:00:00', 30, NULL, 'HTTP 400'), (" +
      std::to_string(b) + ", 'Failed', '{}', '2026-01-01 00:00:00', 2, '2026-01-01 00:10:00', '')");
  int64_t total = 0;
  auto rows = ReadHookMessages(conn, 10, &total);
  ASSERT_EQ(total, 2);
  // Rows come in the order of their queue ids, so the first is the message of hook `a`.
  EXPECT_TRUE(rows[0].dead);
  EXPECT_FALSE(rows[1].dead);
  EXPECT_EQ(ReadHook(conn, a)->dead, 1);

  const platform::DateTime now = platform::DateTime::FromParts(2026, 3, 1, 12, 0, 0);
  EXPECT_TRUE(RetryHookMessage(conn, rows[0].id, now));
  rows = ReadHookMessages(conn, 10, &total);
  EXPECT_FALSE(rows[0].dead);
  EXPECT_EQ(rows[0].attempts, 0);
  EXPECT_EQ(rows[0].next_try, now);
  EXPECT_EQ(rows[0].queued, now);
  EXPECT_FALSE(RetryHookMessage(conn, 12345, now));

  // A hook goes with its links and its messages; the others stay.
  EXPECT_TRUE(DeleteHook(conn, b));
  // Template 1 used both hooks and keeps `a`; template 2 used only `b` and has no link left.
  EXPECT_EQ(ReadLinks(conn), (std::vector<std::pair<int32_t, int32_t>>{{1, a}}));
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblHookQueue"), 1);
  EXPECT_TRUE(DeleteHookMessage(conn, rows[0].id));
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblHookQueue"), 0);
  // The hook is already gone, so the second delete reports false.
  EXPECT_FALSE(DeleteHook(conn, b));
}

}  // namespace
}  // namespace web::pages
