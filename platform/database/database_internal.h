// Internals shared by the files of the database layer (database.cc, recordset.cc); not
// for use outside it. Every failure here is raised as the layer's error and added to the
// connection's Errors(), as database.h describes.
#ifndef PLATFORM_DATABASE_DATABASE_INTERNAL_H_
#define PLATFORM_DATABASE_DATABASE_INTERNAL_H_

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/database/database.h"

namespace platform::database_internal {

// ADO's own errors and texts (raised by the layer, not by the engine, and so not added to the
// connection's errors).
constexpr int32_t kErrNoCurrentRecord = 3021;
constexpr int32_t kErrNotUpdatable = 3251;
constexpr int32_t kErrItemNotFound = 3265;
constexpr int32_t kErrObjectClosed = 3704;
constexpr int32_t kErrObjectOpen = 3705;
constexpr int32_t kErrConnectionUnusable = 3709;

// Raises one of the errors above with its standard text.
[[noreturn]] void RaiseAdoError(int32_t number);

// "<operation> <path>: <reason>", the form of every description of the layer.
std::string Describe(std::string_view operation, std::string_view path, std::string_view reason);
// The one place where an SQLite result code becomes our error: "<operation> <path>: <reason>".
DbError SqliteError(int rc, sqlite3* db, std::string_view operation, std::string_view path);
// Adds `e` to the connection's errors and raises it.
[[noreturn]] void Raise(Connection& conn, DbError e);
// Raises the result code `rc` of an engine call on `conn`.
[[noreturn]] void FailWith(Connection& conn, int rc, std::string_view operation);
// Raises a refusal of the layer's own ("only one statement can be run at a time").
[[noreturn]] void Refuse(Connection& conn, std::string_view operation, std::string_view reason);

// ASCII lower case, for the engine's case-insensitive names.
std::string Fold(std::string_view s);

struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Prepares exactly one statement: a second one after it is refused rather than silently
// dropped (SQLite prepares only the first) or run.
Statement Prepare(Connection& conn, const std::string& sql, std::string_view operation);
// Binds one value per placeholder; a count that does not match is refused.
void Bind(Connection& conn, sqlite3_stmt* st, const std::vector<Variant>& params,
          std::string_view operation);
// Runs one statement to its end; returns the rows it deleted, changed or inserted (0 for a
// statement that changes nothing, whatever an earlier statement did).
int32_t Run(Connection& conn, std::string_view operation, const std::string& sql,
            const std::vector<Variant>& params = {});

}  // namespace platform::database_internal

#endif  // PLATFORM_DATABASE_DATABASE_INTERNAL_H_
