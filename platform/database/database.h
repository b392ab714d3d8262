// The database access layer: a connection, forward-only and one-row updating result sets,
// transactions, and the connection's errors collection, over SQLite or PostgreSQL. These
// are the only operations the controls use on the monitoring database.
//
// Conventions of the stored data, the same on both engines:
//   - Booleans are -1 and 0; dates are local date-time text "YYYY-MM-DD HH:MM:SS". A
//     Variant date is bound as that text; a column declared DATETIME (or DATE) on SQLite, a
//     timestamp or date column on PostgreSQL, reads back as a Variant date; every other
//     column by its stored type (integers as 32-bit when they fit, else real; reals as real;
//     text as text; NULL as Null).
//   - Every value travels as a bound parameter (`?` placeholders); statement texts carry
//     only numbers and dates the caller wrote into them.
//   - Statements are written in SQLite's dialect. On PostgreSQL the layer numbers the
//     placeholders ($1, $2, ...) and sorts Nulls first in an ascending ORDER BY and last in a
//     descending one, as SQLite does.
//   - Each connection keeps up to 128 of the statements it has run prepared, by their text,
//     so a statement run again is bound and run without being parsed again. Texts that
//     differ in a number written into them are different statements: values that change
//     from run to run belong in parameters.
//
// Connection string: "Provider=...;Data Source=<source>;Mode=<n>" (keys in any letter case;
// a value may be quoted to hold a ';'). A source that begins "postgresql://" or "postgres://"
// is a libpq connection URI and opens a PostgreSQL database; anything else is the path of
// an SQLite file.
//
// A mode that reads without writing (1, ADO's adModeRead, and the modes that add only share
// flags to it) opens the database read-only on either engine: every statement that would
// write fails, whatever the caller asks, also after a reconnect.
//
// SQLite: mode 3 is shared: WAL journal and a busy time-out, so that short locks held by
// other processes (the front end, the other control) wait instead of failing. Mode 12 is
// exclusive: SQLite's exclusive locking mode, taken at open, so that no other process can
// open the file meanwhile. In both modes the journal is synced at checkpoints
// (synchronous=NORMAL): a crash of the process loses nothing committed, a power cut only the
// latest commits, in order. Opening never creates a file: a missing path, an empty file or
// a file that is not a database fails, and so does a file another process holds in the way
// (after the busy time-out).
//
// PostgreSQL: every connection of the layer holds an advisory lock on the database for its
// life: mode 3 a shared one, mode 12 an exclusive one, so an exclusive opener is refused
// while anyone else has the database open and everyone is refused while an exclusive opener
// has it, as with a file. A lock another session holds is waited for up to the busy time-out
// (lock_timeout), the row locks of updating sets included. Descriptions name the source with
// its password masked ("postgresql://monitor:***@db1/monitoring"); a password belongs in a
// ~/.pgpass file rather than in the URI. A server that is down, or that goes away during a
// statement, fails the call like any database error; a call made later, outside a
// transaction, connects again.
//
// Failure: every failing call raises RunTimeError (number kErrDatabase, a description that
// says what failed and on what, e.g. "open monitor.db: file is not a database") and also
// adds the error to the connection's Errors(). Each call that reaches the engine clears
// Errors() first, as the provider does.
//
// Thread safety: one connection and its result sets belong to one thread.
#ifndef PLATFORM_DATABASE_DATABASE_H_
#define PLATFORM_DATABASE_DATABASE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/variant.h"

namespace platform {

class Clock;

namespace database_internal {
class Backend;
}  // namespace database_internal

struct DbError {
  int32_t number = 0;
  std::string description;
};

class DbErrors {
 public:
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  // REQUIRES: 0 <= i < Count(); raises Subscript out of range otherwise.
  const DbError& Item(int32_t i) const;
  void Clear() { items_.clear(); }
  void Add(DbError e) { items_.push_back(std::move(e)); }

 private:
  std::vector<DbError> items_;
};

// Busy time-out of shared connections: how long a statement waits for another process's
// lock before it fails.
constexpr int kBusyTimeoutMs = 5000;

class Recordset;

// What a transaction is for (Connection::BeginTrans).
enum class TransactionKind {
  // Many writes paying one commit, each row still read and written under its lock: SQLite
  // holds the whole file against other writers from the begin, PostgreSQL the rows read for
  // update (TransactionBatch's kind).
  kBatch,
  // A unit of reads and writes that must not interleave with another such unit: what one
  // form of a front end checks and then writes. Its lock is taken at the begin, waiting up
  // to the busy time-out: SQLite's write lock on the file; on PostgreSQL a lock of the layer
  // that every kWrite transaction on the database takes (the controls' own statements are
  // not held up by it, only by the rows it changes).
  kWrite,
  // Reads that all see one state of the database however long they take, whatever others
  // commit meanwhile (SQLite: the WAL snapshot of the first read; PostgreSQL: repeatable
  // read). Writes fail on PostgreSQL and are not to be made on SQLite; an updating result
  // set must not join it.
  kRead,
};

class Connection {
 public:
  Connection();
  ~Connection();  // closes when open
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the database named by the connection string's Data Source with its Mode. A user
  // and password given here are used by PostgreSQL (instead of the URI's) and ignored by
  // SQLite. REQUIRES: not open (raises otherwise).
  void Open(const std::string& connection_string, const std::string& user = "",
            const std::string& password = "");
  bool IsOpen() const { return backend_ != nullptr; }
  // Releases the database. An open transaction is committed first and the updating result
  // sets are closed, so that what was written stays written; a commit that fails is added
  // to Errors() (nothing is raised). Closing a closed connection does nothing.
  void Close();
  // True when the path the connection opened no longer names the file it has open: the
  // file was deleted, or another file was put in its place.
  bool FileMoved() const;
  // Close() for a connection whose file has moved: what its WAL holds is written into the
  // file the connection has open, never into the file that now has the name, and the WAL
  // beside the name is emptied, so that the new file does not read the old one's pages. An
  // open transaction is rolled back. Never raises. (A PostgreSQL database never moves.)
  void CloseMovedFile();

  // Runs one statement with its bound parameters; returned rows are discarded. When
  // records_affected is given it receives the number of rows deleted, changed or inserted.
  void Execute(const std::string& sql, const std::vector<Variant>& params = {},
               int32_t* records_affected = nullptr);

  // A transaction around many statements, so that they pay one commit between them. While
  // it is open, an updating result set joins it instead of beginning its own, and its rows
  // stay held until the transaction ends; on SQLite the whole file is held against other
  // writers from BeginTrans, on PostgreSQL the rows read for update. Other writers wait for
  // it up to their busy time-out, so keep it short: TransactionBatch bounds it.
  // A statement that fails inside the transaction is undone alone; the others stay.
  // BeginTrans returns the nesting level, 1; REQUIRES: no transaction open (raises).
  int32_t BeginTrans(TransactionKind kind = TransactionKind::kBatch);
  // Both REQUIRE an open transaction and no updating result set open in it (raise
  // otherwise). CommitTrans raises when the commit fails, after rolling back, and when the
  // engine rolled the transaction back after an error; the transaction has ended either way.
  void CommitTrans();
  void RollbackTrans();
  bool InTransaction() const { return explicit_transaction_; }

  // True when `table` has a column `column` (both in any letter case): how a reader learns
  // whether a database made before a column was added has it. False for a table that does
  // not exist. REQUIRES: open (raises otherwise).
  bool HasColumn(const std::string& table, const std::string& column);

  // The most memory the engine may keep of the database's pages for this connection, in
  // KiB: SQLite's page cache (its default is 2,000 KiB). A server's database caches pages
  // in the server, so there the call does nothing. REQUIRES: open, kib > 0.
  void LimitPageCache(int32_t kib);

  // While on, each statement is planned for the values it runs with, every time it runs,
  // rather than once for all values: for reads over a column of a few values of very
  // unequal frequency (event types), where a plan made for no value in particular walks
  // the whole table to find a rare one. PostgreSQL reuses a general plan once a statement
  // has run a few times; SQLite's plans never depend on the values, and there nothing
  // changes. Costs a planning per run. Does nothing on a closed connection.
  void PlanForValues(bool on);

  DbErrors& Errors() { return errors_; }
  // The data source as descriptions name it: the file's path, or the URI with its password
  // masked.
  const std::string& path() const { return path_; }

  // True when another connection, of this process or another, has this connection's file
  // open; this connection's own hold on the file does not count. Also true when that
  // cannot be told (a transaction of this connection is under way, the lock probe fails
  // for another reason). An exclusive connection (mode 12) is alone on its file by
  // definition. The connection stays open and usable, its locks as they were.
  // REQUIRES: open (raises otherwise).
  bool FileOpenElsewhere();

  // Internal to the layer. REQUIRES: IsOpen().
  database_internal::Backend& backend() const { return *backend_; }

 private:
  friend class Recordset;

  // Raises kErrConnectionUnusable when closed; clears Errors().
  void BeginCall();

  std::unique_ptr<database_internal::Backend> backend_;
  std::string path_;
  bool exclusive_ = false;
  DbErrors errors_;
  bool explicit_transaction_ = false;
  // Result sets open on this connection; Close() closes them first, so that an updating
  // set's transaction ends before the database is released.
  std::vector<Recordset*> open_sets_;
};

// Applies many one-row updates in transactions of a bounded size: a phase of results pays
// one commit per batch instead of one per row, and other writers wait at most for one
// batch. Each row is still read and written under its lock, since the updating result set
// of a row joins the batch's transaction.
//
//   TransactionBatch batch(conn, 200, &clock, 100);
//   for (...) {
//     batch.Row();
//     ... open the row's updating set, write it, close it ...
//   }
//   batch.Commit();
//
// The transaction is begun at the first Row() and committed, and a new one begun, at the
// Row() that finds it holding max_rows rows or open for max_ms or longer. A batch destroyed
// while open (a caller's error path) commits what it holds, as a close of the connection
// does. On PostgreSQL every statement inside the transaction runs under a savepoint of its
// own, so a failing statement undoes itself alone; PostgreSQL keeps up to 64 such
// subtransactions per transaction in shared memory, which bounds a useful max_rows there to
// about 20 rows of three statements.
// REQUIRES: the connection is open, has no transaction of its own meanwhile, and outlives
// the batch.
class TransactionBatch {
 public:
  // max_rows: at least 1. clock and max_ms: the time bound (none when clock is nullptr or
  // max_ms is 0); the clock must outlive the batch.
  TransactionBatch(Connection& conn, int32_t max_rows, const Clock* clock = nullptr,
                   int64_t max_ms = 0);
  ~TransactionBatch();
  TransactionBatch(const TransactionBatch&) = delete;
  TransactionBatch& operator=(const TransactionBatch&) = delete;

  // Call before each row. Raises when a commit or a begin fails; the batch has then ended
  // and the next Row() begins a new one.
  void Row();
  // Commits the open transaction, if any. Raises as CommitTrans does.
  void Commit();
  // Discards the open transaction, if any.
  void Rollback();
  bool IsOpen() const { return open_; }

 private:
  Connection& conn_;
  int32_t max_rows_;
  const Clock* clock_;
  int64_t max_ms_;
  bool open_ = false;
  int32_t rows_ = 0;
  int64_t begun_ms_ = 0;
};

enum class CursorType { kForwardOnly, kStatic };
enum class LockType { kUnspecified, kReadOnly, kPessimistic };

// A result set. Reading: rows in the statement's order, forward moves only. Updating
// (static cursor with pessimistic locking): a SELECT of rows of one table; the rows are held
// from Open by a transaction (SQLite: an immediate transaction, PostgreSQL: SELECT ... FOR
// UPDATE), so no other writer can change them between the read and the write, and Update
// stores every written column of the current row. The transaction is the set's own, ended
// by Close, or the connection's open transaction, which the set joins.
class Recordset {
 public:
  Recordset();
  ~Recordset();  // closes when open (an updating set rolls back nothing already updated)
  Recordset(const Recordset&) = delete;
  Recordset& operator=(const Recordset&) = delete;

  // REQUIRES: conn is open and outlives this set.
  void Open(const std::string& sql, Connection& conn, CursorType cursor = CursorType::kForwardOnly,
            LockType lock = LockType::kUnspecified, const std::vector<Variant>& params = {});
  bool IsOpen() const;
  // True at once when no row matched; true after moving past the last row.
  bool Eof() const;
  // The current row's value of a column or alias. Raises "Item cannot be found in the
  // collection corresponding to the requested name or ordinal." (3265) for an unknown name,
  // and "Either BOF or EOF is True, ..." (3021) at end of rows.
  Variant Field(const std::string& name) const;
  // True when the set has a column or alias `name`, rows or not: how a reader learns
  // whether a file made before a column was added has it.
  bool HasField(const std::string& name) const;
  // The same by position in the select list, from 0 (ADO's Fields(i)); raises 3265 for a
  // position outside it. Cheaper than a name where many rows are read.
  Variant Field(int32_t index) const;
  int32_t FieldCount() const;
  // Updating sets only: write a column of the current row, then Update() to store.
  void SetField(const std::string& name, Variant value);
  void Update();
  void MoveNext();
  // Ends the set: an updating set's own transaction commits what Update() stored (and what
  // other statements of the connection did meanwhile); a set that joined the connection's
  // transaction leaves it open. Written but not updated values are discarded. Closing a
  // closed set does nothing.
  void Close();

 private:
  friend class Connection;
  class Impl;

  // Close() for destruction and for the connection closing under the set: never raises.
  void Release() noexcept;
  bool IsUpdating() const;

  std::unique_ptr<Impl> impl_;
};

// Writes a compacted copy of the SQLite database at source_path to dest_path, leaving the
// source unchanged (VACUUM INTO). Raises RunTimeError when dest_path exists or the source
// cannot be read, and for a PostgreSQL URI (named with its password masked).
void CompactDatabase(const std::string& source_path, const std::string& dest_path);

// True when `source`, a connection string's Data Source, names a PostgreSQL database (a
// postgresql:// or postgres:// URI) rather than an SQLite file.
bool IsServerDatabase(const std::string& source);

// `source` as a person may see it: a file's path as it is, a PostgreSQL URI with its
// password masked ("postgresql://monitor:***@db1/monitoring"), as the layer's descriptions
// name it.
std::string ShownDataSource(const std::string& source);

// Compacts the PostgreSQL database `uri` names where it stands: VACUUM (ANALYZE) of
// `tables`, on a connection of its own, while other connections go on working. Raises
// RunTimeError, naming the URI with its password masked, when the server cannot be
// reached, the vacuum fails, or the role may not vacuum one of the tables (not the owner of
// the table or of the database), and refuses a table name that is not a plain identifier.
void VacuumTables(const std::string& uri, const std::vector<std::string>& tables);

// True when any connection has the SQLite file open: another process's, or one of this
// process's (the caller's own included, so close it first). Also true when the file cannot
// be examined; false when it does not exist. Never creates the file. Used to refuse
// replacing a file in use.
bool DatabaseInUse(const std::string& path);

}  // namespace platform

#endif  // PLATFORM_DATABASE_DATABASE_H_
