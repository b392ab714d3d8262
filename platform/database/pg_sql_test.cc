/*
 * Checks the translation of SQLite-style SQL into PostgreSQL text, with one table of cases per
 * test. The cases go through TranslateForPostgres alone and need no database, so the expected text
 * is compared character for character, blanks and letter case included. The first test covers
 * plain statements, the second updating reads, and the third what is refused and what still passes
 * as one statement.
 */
#include "platform/database/pg_sql.h"

#include <gtest/gtest.h>

namespace platform::database_internal {
namespace {

// NULLS FIRST or NULLS LAST is inserted when an ORDER BY item ends: at a comma, a closing bracket,
// a word such as LIMIT or UNION, a semicolon or the end of the text. The cases cover each of
// these. The brackets of lower(b) lie inside an item and extend it instead.
TEST(TranslateForPostgresTest, NumbersPlaceholdersAndPlacesNullsAsSqliteDoes) {
  struct Case {
    const char* sql;
    const char* text;
    // The highest parameter number, not a count of the marks: SELECT ?2, ?1 gives 2 because the
    // larger of 2 and 1 is kept.
    int params;
  } cases[] = {
      {"UPDATE tblGroup SET Group_Label = ? WHERE Group_ID = ?",
       "UPDATE tblGroup SET Group_Label = $1 WHERE Group_ID = $2", 2},
      {"INSERT INTO tblEventLog (Event) VALUES ('what? ''this''?'), (?)",
       "INSERT INTO tblEventLog (Event) VALUES ('what? ''this''?'), ($1)", 1},
      {"SELECT \"odd?name\", E'it\\'s?', $$a?b$$, $t$?$t$ FROM t WHERE x = ?",
       "SELECT \"odd?name\", E'it\\'s?', $$a?b$$, $t$?$t$ FROM t WHERE x = $1", 1},
      {"SELECT a -- why?\nFROM t /* a ? /* nested ? */ still ? */ WHERE b = ?",
       "SELECT a -- why?\nFROM t /* a ? /* nested ? */ still ? */ WHERE b = $1", 1},
      {"SELECT ?2, ?1", "SELECT $2, $1", 2},
      {"SELECT Device_ID FROM tblDevices WHERE Device_Icon <> 12 ORDER BY tblDevices.Device_Name",
       "SELECT Device_ID FROM tblDevices WHERE Device_Icon <> 12 ORDER BY "
       "tblDevices.Device_Name NULLS FIRST",
       0},
      {"SELECT * FROM t ORDER BY a DESC, lower(b), c ASC LIMIT 5",
       "SELECT * FROM t ORDER BY a DESC NULLS LAST, lower(b) NULLS FIRST, c ASC NULLS FIRST "
       "LIMIT 5",
       0},
      {"SELECT * FROM t ORDER BY a NULLS LAST, b desc nulls first",
       "SELECT * FROM t ORDER BY a NULLS LAST, b desc nulls first", 0},
      {"SELECT x FROM (SELECT x FROM t ORDER BY x) s ORDER BY x COLLATE nocase;  -- done",
       "SELECT x FROM (SELECT x FROM t ORDER BY x NULLS FIRST) s ORDER BY x COLLATE nocase "
       "NULLS FIRST",
       0},
      {"SELECT max(a) OVER (PARTITION BY g ORDER BY d ROWS 2 PRECEDING) FROM t",
       "SELECT max(a) OVER (PARTITION BY g ORDER BY d NULLS FIRST ROWS 2 PRECEDING) FROM t", 0},
      {"SELECT 'ORDER BY x' FROM t", "SELECT 'ORDER BY x' FROM t", 0},
      {"SELECT a FROM t ORDER BY a UNION SELECT b FROM u",
       "SELECT a FROM t ORDER BY a NULLS FIRST UNION SELECT b FROM u", 0},
      // SQLite's row key as the row's place; a quoted "rowid" is a name of its own.
      {"SELECT s.x FROM t s WHERE s.rowid = (SELECT RowID FROM t ORDER BY rowid LIMIT 1)",
       "SELECT s.x FROM t s WHERE s.ctid = (SELECT ctid FROM t ORDER BY ctid NULLS FIRST "
       "LIMIT 1)",
       0},
      {"SELECT \"rowid\", 'rowid', rowid_count FROM t",
       "SELECT \"rowid\", 'rowid', rowid_count FROM t", 0},
  };
  for (const Case& c : cases) {
    PgStatement out;
    const auto problem = TranslateForPostgres(c.sql, false, &out);
    // Stops at the first refusal, because out is filled only on success. The message, and with it
    // *problem, is evaluated only when the check fails.
    ASSERT_FALSE(problem.has_value()) << c.sql << ": " << *problem;
    EXPECT_EQ(out.text, c.text) << c.sql;
    EXPECT_EQ(out.params, c.params) << c.sql;
  }
}

// In the second case the semicolon ends the ORDER BY item, which adds NULLS FIRST; the semicolon
// and newline are then dropped before FOR UPDATE is appended.
TEST(TranslateForPostgresTest, UpdatingReadsSelectTheRowKeyAndLockTheRows) {
  struct Case {
    const char* sql;
    const char* text;
  } cases[] = {
      {"SELECT * FROM tblPortStatus WHERE Port_ID = ? AND Port_Icon <> 13",
       "SELECT ctid, * FROM tblPortStatus WHERE Port_ID = $1 AND Port_Icon <> 13 FOR UPDATE"},
      {"  select Port_Success FROM tblPortStatus ORDER BY Port_ID;\n",
       "  select ctid, Port_Success FROM tblPortStatus ORDER BY Port_ID NULLS FIRST FOR UPDATE"},
  };
  for (const Case& c : cases) {
    PgStatement out;
    const auto problem = TranslateForPostgres(c.sql, true, &out);
    ASSERT_FALSE(problem.has_value()) << c.sql << ": " << *problem;
    EXPECT_EQ(out.text, c.text) << c.sql;
  }
}

// After a semicolon, only blanks, comments and more semicolons may follow; the next token is
// refused. A semicolon inside quotes ends nothing.
TEST(TranslateForPostgresTest, RefusesWhatIsNotOneStatement) {
  struct Case {
    const char* sql;
    bool for_update;
    // nullptr means the statement must be accepted.
    const char* reason;
  } cases[] = {
      {"DELETE FROM tblEventLog; DELETE FROM tblGroup", false,
       "only one statement can be run at a time"},
      {"SELECT 1; -- only a comment after\n;", false, nullptr},
      {"  ; -- nothing\n", false, "no statement to run"},
      {"", false, "no statement to run"},
      {"DELETE FROM tblPortStatus", true, "an updating result set needs a SELECT statement"},
      {"SELECT ';' AS semicolon", false, nullptr},
  };
  for (const Case& c : cases) {
    PgStatement out;
    const auto problem = TranslateForPostgres(c.sql, c.for_update, &out);
    if (c.reason == nullptr) {
      EXPECT_FALSE(problem.has_value()) << c.sql;
    } else {
      ASSERT_TRUE(problem.has_value()) << c.sql;
      EXPECT_EQ(*problem, c.reason) << c.sql;
    }
  }
}

}  // namespace
}  // namespace platform::database_internal
