// The engine behind a connection of the database layer (database.h), and what the files of
// the layer share. One implementation per engine: SQLite (sqlite_backend.h) and PostgreSQL
// (pg_backend.h). Not for use outside the layer.
//
// A backend runs one statement per call, with its values bound, and reads the rows of a
// query in full, so that no statement is left open between calls. It keeps the statements
// it prepared, by their text (statement_cache.h), and keeps the description of a statement's
// columns with it, so a statement run again is neither parsed nor described again.
//
// Failure: every failing call adds the error to the connection's errors and raises it as
// RunTimeError, described "<operation> <data source>: <reason>".
#ifndef PLATFORM_DATABASE_BACKEND_H_
#define PLATFORM_DATABASE_BACKEND_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/variant.h"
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

// "<operation> <data source>: <reason>", the form of every description of the layer.
std::string Describe(std::string_view operation, std::string_view source, std::string_view reason);
// Adds `e` to `errors` and raises it.
[[noreturn]] void Raise(DbErrors& errors, DbError e);
// Raises a refusal of the layer's own ("only one statement can be run at a time").
[[noreturn]] void Refuse(DbErrors& errors, std::string_view operation, std::string_view source,
                         std::string_view reason);

// ASCII lower case, for the engines' case-insensitive names.
std::string Fold(std::string_view s);
// True when `a` and `b` are equal without regard to ASCII letter case.
bool EqualsFolded(std::string_view folded, std::string_view name);

// `name` as a quoted identifier ("a""b"), as both engines read one.
std::string QuoteIdentifier(std::string_view name);

// A date-time column's stored text as a Variant date: "YYYY-MM-DD HH:MM:SS", the ISO "T"
// form and fractions of a second (read as the same whole second) and a bare date; any
// other text stays text.
Variant DateOrText(std::string text);

// A column of a result set as the statement describes it.
struct Column {
  std::string folded_name;       // name or alias, lower case, for lookups in any letter case
  std::string folded_qualified;  // "table.column" in lower case; empty for an expression
  std::string origin;            // the table's column the value is read from; empty for none
  bool is_date = false;          // a date column: its values read as Variant dates
};

// The columns of a statement, described once when it is prepared and shared by every
// result set read with it.
struct Columns {
  static constexpr size_t kNotFound = static_cast<size_t>(-1);

  std::vector<Column> list;
  // The one table the columns read from, as the backend names it in an UPDATE; empty when
  // no column reads from a table, or when `several_tables`.
  std::string table;
  bool several_tables = false;

  // The column named `name` (a name or alias, or "table.column"), in any letter case.
  size_t Find(std::string_view name) const;
};
using ColumnsPtr = std::shared_ptr<const Columns>;

// The rows of a query, read in full.
struct Rows {
  ColumnsPtr columns;
  std::vector<Variant> values;    // row after row, columns->list.size() values each
  std::vector<std::string> keys;  // updating reads: the engine's key of each row
  size_t count = 0;

  const Variant& At(size_t row, size_t column) const {
    return values[row * columns->list.size() + column];
  }
  Variant& At(size_t row, size_t column) { return values[row * columns->list.size() + column]; }
};

// A column of the current row to be written, and its value.
using WrittenValue = std::pair<size_t, const Variant*>;

class Backend {
 public:
  virtual ~Backend() = default;

  // The data source as descriptions name it: a file's path, or a URI with its password
  // masked.
  virtual const std::string& DataSource() const = 0;

  // Runs one statement; returns the rows it deleted, changed or inserted (0 for a statement
  // that changes none, whatever an earlier statement did). Returned rows are discarded.
  virtual int32_t Execute(std::string_view operation, const std::string& sql,
                          const std::vector<Variant>& params) = 0;
  // Runs one query and reads all of its rows into `out`.
  virtual void Query(const std::string& sql, const std::vector<Variant>& params, Rows* out) = 0;
  // Reads the rows of a query of one table together with their keys, holding them against
  // other writers until the transaction ends. Refuses a statement that is no SELECT, or
  // whose columns read from no table or from several. REQUIRES: InTransaction().
  virtual void QueryForUpdate(const std::string& sql, const std::vector<Variant>& params,
                              Rows* out) = 0;
  // Stores `values` in the row `*key` of `columns.table`; `*key` follows the row when the
  // engine moves it. Raises when no row was written. REQUIRES: InTransaction().
  virtual void UpdateRow(const Columns& columns, std::string* key,
                         const std::vector<WrittenValue>& values) = 0;

  // A transaction of `kind` (database.h). One of kind kBatch holds the rows read for update
  // until it ends: the whole file (SQLite) or the rows read for update (PostgreSQL) stay
  // locked against other writers meanwhile. REQUIRES: !InTransaction().
  virtual void Begin(std::string_view operation, TransactionKind kind) = 0;
  // Raises when the commit fails (after rolling back) and when the engine already rolled the
  // transaction back after an error. Either way the transaction has ended.
  virtual void Commit(std::string_view operation) = 0;
  // Ends the transaction, discarding its changes. Never raises.
  virtual void Rollback() noexcept = 0;
  virtual bool InTransaction() const = 0;

  // Whether `table` has the column `column`, both compared without regard to letter case.
  virtual bool HasColumn(const std::string& table, const std::string& column) = 0;
  // Bounds the engine's cache of pages for this connection; a no-op where the server keeps
  // the cache.
  virtual void LimitPageCache(int32_t kib) = 0;
  // Whether statements are planned for the values of each run (database.h).
  virtual void PlanForValues(bool on) = 0;

  // True when the name the database was opened under no longer names what is open (a file
  // deleted, or another put in its place); always false for a server's database.
  virtual bool FileMoved() const = 0;
  // Before the backend goes, for a database whose file has moved: what is not yet in the
  // file the connection has open is written into it, never into the file that now has the
  // name, and nothing is left beside the name for the new file to take for its own. Never
  // raises.
  virtual void PrepareForMovedClose() noexcept = 0;
  // True when another connection has the database open, this one not counted; also true
  // when that cannot be told. REQUIRES: !InTransaction().
  virtual bool FileOpenElsewhere() = 0;

  // How many statements were prepared (parsed) since open, and how many are kept now; for
  // the tests and benchmarks of the statement cache.
  virtual int64_t StatementsPrepared() const = 0;
  virtual size_t StatementsKept() const = 0;
};

}  // namespace platform::database_internal

#endif  // PLATFORM_DATABASE_BACKEND_H_
