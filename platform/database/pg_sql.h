// The statements of the controls, written in SQLite's dialect, as PostgreSQL runs them.
// Internal to the database layer.
//
// What changes:
//   - `?` placeholders are numbered: $1, $2, ... (`?NNN` becomes $NNN);
//   - every ORDER BY item that does not say where Nulls go gets NULLS FIRST when ascending
//     and NULLS LAST when descending: SQLite sorts Null below every value, PostgreSQL above;
//   - the word rowid becomes ctid: where SQLite's key of a row orders rows as they were
//     stored or names one row within a statement, the row's place does the same (it is no
//     number, and it changes when the row is updated);
//   - for an updating read, the row's ctid is selected first and FOR UPDATE appended.
// Quoted texts and names ('...', E'...', "...", $tag$...$tag$) and comments are copied as
// they are; a `?` inside them is no placeholder.
#ifndef PLATFORM_DATABASE_PG_SQL_H_
#define PLATFORM_DATABASE_PG_SQL_H_

#include <optional>
#include <string>
#include <string_view>

namespace platform::database_internal {

struct PgStatement {
  std::string text;
  int params = 0;  // the number of values the statement takes
};

// Translates one statement. Returns the reason when it cannot be run as one statement:
// "no statement to run" (only blanks, comments and semicolons), "only one statement can be
// run at a time", or, for an updating read, "an updating result set needs a SELECT
// statement". A trailing semicolon and trailing comments are dropped.
std::optional<std::string> TranslateForPostgres(std::string_view sql, bool for_update,
                                                PgStatement* out);

}  // namespace platform::database_internal

#endif  // PLATFORM_DATABASE_PG_SQL_H_
