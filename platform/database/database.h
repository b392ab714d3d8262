// The database access layer: a connection, forward-only and one-row updating result sets,
// and the connection's errors collection, over SQLite. These are the only operations the
// controls use on the monitoring database.
//
// Conventions of the stored file:
//   - Booleans are -1 and 0; dates are local date-time text "YYYY-MM-DD HH:MM:SS". A
//     Variant date is bound as that text; a column declared DATETIME (or DATE) reads back
//     as a Variant date, every other column by its stored type (INTEGER as 32-bit when it
//     fits, else real; REAL as real; TEXT as text; NULL as Null).
//   - Every value travels as a bound parameter (`?` placeholders); statement texts carry
//     only numbers and dates the caller wrote into them.
//
// Connection string: "Provider=...;Data Source=<path>;Mode=<n>" (keys in any letter case; a
// value may be quoted to hold a ';'). Mode 3 is shared: WAL journal and a busy time-out, so
// that short locks held by other processes (the front end, the other control) wait instead
// of failing. Mode 12 is exclusive: SQLite's exclusive locking mode, taken at open, so that
// no other process can open the file meanwhile. In both modes the journal is synced at
// checkpoints (synchronous=NORMAL): a crash of the process loses nothing committed, a power
// cut only the latest commits, in order. Opening never creates a file: a missing
// path, an empty file or a file that is not a database fails, and so does a file another
// process holds in the way (after the busy time-out).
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

struct sqlite3;
struct sqlite3_stmt;

namespace platform {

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

class Connection {
 public:
  Connection();
  ~Connection();  // closes when open
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the file named by the connection string's Data Source with its Mode.
  // REQUIRES: not open (raises otherwise).
  void Open(const std::string& connection_string, const std::string& user = "",
            const std::string& password = "");
  bool IsOpen() const { return db_ != nullptr; }
  // Releases the file. Closing a closed connection does nothing.
  void Close();
  // True when the path the connection opened no longer names the file it has open: the
  // file was deleted, or another file was put in its place.
  bool FileMoved() const;
  // Close() for a connection whose file has moved: what its WAL holds is written into the
  // file the connection has open, never into the file that now has the name, and the WAL
  // beside the name is emptied, so that the new file does not read the old one's pages.
  // Never raises.
  void CloseMovedFile();

  // Runs one statement with its bound parameters; returned rows are discarded. When
  // records_affected is given it receives the number of rows deleted, changed or inserted.
  void Execute(const std::string& sql, const std::vector<Variant>& params = {},
               int32_t* records_affected = nullptr);

  DbErrors& Errors() { return errors_; }
  const std::string& path() const { return path_; }

  // True when another connection, of this process or another, has this connection's file
  // open; this connection's own hold on the file does not count. Also true when that
  // cannot be told (a transaction of this connection is under way, the lock probe fails
  // for another reason). An exclusive connection (mode 12) is alone on its file by
  // definition. The connection stays open and usable, its locks as they were.
  // REQUIRES: open (raises otherwise).
  bool FileOpenElsewhere();

  // Internal to the layer.
  sqlite3* handle() const { return db_.get(); }
  // Raises the engine's last error on this connection as "<what> <path>: <reason>" and adds
  // it to Errors().
  [[noreturn]] void Fail(const std::string& what);

 private:
  friend class Recordset;
  friend void CompactDatabase(const std::string& source_path, const std::string& dest_path);

  struct Closer {
    void operator()(sqlite3* db) const;
  };

  // Opens `path` directly (no connection string); Open's work after parsing.
  void OpenFile(const std::string& path, bool exclusive);
  void Configure(bool exclusive);

  std::unique_ptr<sqlite3, Closer> db_;
  std::string path_;
  bool exclusive_ = false;
  DbErrors errors_;
  // Result sets open on this connection; Close() closes them first, so that an updating
  // set's transaction ends before the file is released.
  std::vector<Recordset*> open_sets_;
};

enum class CursorType { kForwardOnly, kStatic };
enum class LockType { kUnspecified, kReadOnly, kPessimistic };

// A result set. Reading: rows in the statement's order, forward moves only. Updating
// (static cursor with pessimistic locking): a SELECT of one row of one table; the row is
// held by an immediate transaction from Open until Close, so no other writer can change it
// between the read and the write, and Update stores every written column of the row.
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
  // Updating sets only: write a column of the current row, then Update() to store.
  void SetField(const std::string& name, Variant value);
  void Update();
  void MoveNext();
  // Ends the set: an updating set's transaction commits what Update() stored (and what
  // other statements of the connection did meanwhile); written but not updated values are
  // discarded. Closing a closed set does nothing.
  void Close();

 private:
  friend class Connection;
  class Impl;

  // Close() for destruction and for the connection closing under the set: never raises.
  void Release() noexcept;

  std::unique_ptr<Impl> impl_;
};

// Writes a compacted copy of the database at source_path to dest_path, leaving the source
// unchanged (VACUUM INTO). Raises RunTimeError when dest_path exists or the source cannot
// be read.
void CompactDatabase(const std::string& source_path, const std::string& dest_path);

// True when any connection has the file open: another process's, or one of this process's
// (the caller's own included, so close it first). Also true when the file cannot be
// examined; false when it does not exist. Never creates the file. Used to refuse replacing
// a file in use.
bool DatabaseInUse(const std::string& path);

}  // namespace platform

#endif  // PLATFORM_DATABASE_DATABASE_H_
