#include "platform/database/sqlite_backend.h"

#include <sqlite3.h>

#include <cctype>
#include <charconv>
#include <functional>
#include <optional>

namespace platform::database_internal {
namespace {

// How the file is opened and kept (the reasons behind each choice):
//
// - Journal: WAL in both modes. Readers and the one writer no longer block each other, so the
//   front end's reads never stall a check and a check's writes never stall the front end; the
//   file keeps one journal format whichever mode opened it last.
// - synchronous=NORMAL: in WAL mode a commit is synced at checkpoints, not one by one. A
//   crash of this process, or SIGKILL, loses nothing that was committed and never corrupts
//   the file; only a power cut or a system crash can give back the most recent commits, and
//   it gives them back in order (a lost status update takes the mail queued after it along,
//   and the next check queues that mail again). FULL costs one fsync per commit, which at one
//   commit per probe result more than doubles the time a check spends in the database.
// - Busy time-out kBusyTimeoutMs (5 s) on every connection: the other writers (the front end,
//   the other control) hold the write lock for one statement, one row update or one bounded
//   transaction, a few milliseconds; 5 s rides out a slow disk or a checkpoint, yet a file
//   that stays locked fails within one check instead of stalling the control for good.
// - Mode 12: locking_mode=EXCLUSIVE and a write transaction at open, so the exclusive lock is
//   taken at once and kept until close; the WAL index then lives in this process's memory
//   and no other process can read or write the file.
constexpr const char* kSynchronous = "PRAGMA synchronous=NORMAL";

constexpr const char* kQuery = "query";
constexpr const char* kUpdate = "update";

DbError SqliteError(int rc, sqlite3* db, std::string_view operation, std::string_view path) {
  // The handle's message is more precise ("no such table: x") but only describes its own
  // last error.
  const bool own = db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff);
  return DbError{kErrDatabase,
                 Describe(operation, path, own ? sqlite3_errmsg(db) : sqlite3_errstr(rc))};
}

bool IsDateType(const char* decl) {
  if (decl == nullptr) return false;
  const std::string d = Fold(decl);
  return d.find("date") != std::string::npos || d.find("time") != std::string::npos;
}

Variant ReadValue(sqlite3_stmt* st, int i, bool is_date) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL:
      return Variant::MakeNull();
    case SQLITE_INTEGER: {
      const sqlite3_int64 n = sqlite3_column_int64(st, i);
      if (n >= INT32_MIN && n <= INT32_MAX) return Variant(static_cast<int32_t>(n));
      return Variant(static_cast<double>(n));
    }
    case SQLITE_FLOAT:
      return Variant(sqlite3_column_double(st, i));
    default: {
      const char* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      std::string s(p == nullptr ? "" : p, static_cast<size_t>(sqlite3_column_bytes(st, i)));
      if (is_date) return DateOrText(std::move(s));
      return Variant(std::move(s));
    }
  }
}

int BindValue(sqlite3_stmt* st, int index, const Variant& v) {
  switch (v.type()) {
    case Variant::Type::kEmpty:
    case Variant::Type::kNull:
      return sqlite3_bind_null(st, index);
    case Variant::Type::kInteger:
    case Variant::Type::kLong:
      return sqlite3_bind_int(st, index, v.ToLong());
    case Variant::Type::kBoolean:
      return sqlite3_bind_int(st, index, ToVbBool(v.ToBool()));
    case Variant::Type::kDouble:
      return sqlite3_bind_double(st, index, v.ToDouble());
    case Variant::Type::kString: {
      const std::string& s = *v.AsString();
      return sqlite3_bind_text64(st, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    case Variant::Type::kDate: {
      const std::string s = v.ToDate().ToDbText();
      return sqlite3_bind_text64(st, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  }
  return SQLITE_MISUSE;
}

// Puts the row's rowid in front of the selected columns: "SELECT rowid, <columns> ...".
// Returns nothing when the text does not begin with SELECT.
std::optional<std::string> WithRowid(const std::string& sql) {
  size_t i = 0;
  for (;;) {
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    if (sql.compare(i, 2, "--") == 0) {
      i = sql.find('\n', i);
      if (i == std::string::npos) return std::nullopt;
    } else if (sql.compare(i, 2, "/*") == 0) {
      i = sql.find("*/", i + 2);
      if (i == std::string::npos) return std::nullopt;
      i += 2;
    } else {
      break;
    }
  }
  if (Fold(sql.substr(i, 6)) != "select") return std::nullopt;
  const size_t after = i + 6;
  if (after >= sql.size() || !std::isspace(static_cast<unsigned char>(sql[after]))) {
    return std::nullopt;
  }
  return sql.substr(0, after) + " rowid," + sql.substr(after);
}

// The columns of `st` from `first` on, and the one table they read from.
Columns DescribeColumns(sqlite3_stmt* st, int first) {
  Columns out;
  std::string database, table;
  const int count = sqlite3_column_count(st);
  for (int i = first; i < count; ++i) {
    Column c;
    c.folded_name = Fold(sqlite3_column_name(st, i));
    const char* t = sqlite3_column_table_name(st, i);
    const char* origin = sqlite3_column_origin_name(st, i);
    if (t != nullptr && origin != nullptr) {
      c.origin = origin;
      c.folded_qualified = Fold(std::string(t) + "." + origin);
      const char* d = sqlite3_column_database_name(st, i);
      const std::string db = d == nullptr ? "main" : d;
      if (table.empty()) {
        table = t;
        database = db;
      } else if (table != t || database != db) {
        out.several_tables = true;
      }
    }
    c.is_date = IsDateType(sqlite3_column_decltype(st, i));
    out.list.push_back(std::move(c));
  }
  if (!table.empty() && !out.several_tables) {
    out.table = QuoteIdentifier(database) + "." + QuoteIdentifier(table);
  }
  return out;
}

}  // namespace

// While a call uses a kept statement: bound to its values, and reset when the call is done
// with it, also on an error path, so that it holds no read lock and keeps no copy of the
// values between calls.
class SqliteBackend::Use {
 public:
  Use(SqliteBackend& backend, sqlite3_stmt* st) : backend_(backend), st_(st) {}
  ~Use() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  // Binds one value per placeholder after `extra` more that the caller binds itself; a count
  // that does not match is refused.
  void Bind(const Variant* values, size_t count, std::string_view operation, int extra = 0) {
    const int wanted = sqlite3_bind_parameter_count(st_) - extra;
    if (static_cast<size_t>(wanted) != count) {
      backend_.RefuseWith(operation, Str(static_cast<int64_t>(count)) + " values given for " +
                                         Str(wanted) + " parameters");
    }
    for (int i = 0; i < wanted; ++i) {
      const int rc = BindValue(st_, i + 1, values[i]);
      if (rc != SQLITE_OK) backend_.Fail(rc, operation);
    }
  }
  void Bind(const std::vector<Variant>& params, std::string_view operation) {
    Bind(params.data(), params.size(), operation);
  }

 private:
  SqliteBackend& backend_;
  sqlite3_stmt* st_;
};

std::string EnginePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return "./" + path;
}

void SqliteBackend::StatementFinalizer::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

void SqliteBackend::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

SqliteBackend::SqliteBackend(const std::string& path, bool exclusive, bool read_only,
                             DbErrors& errors)
    : path_(path), errors_(errors), exclusive_(exclusive) {
  // SQLite's memory statistics take a global mutex on every allocation, and nothing reads
  // them; they can only be switched off before the library initialises (a no-op after).
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
  sqlite3* raw = nullptr;
  // Read-write without SQLITE_OPEN_CREATE: a missing file is an error, never a new database.
  const int rc = sqlite3_open_v2(EnginePath(path).c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  db_.reset(raw);  // SQLite hands out a handle even when the open fails
  if (rc != SQLITE_OK) Fail(rc, "open");
  Configure(exclusive, read_only);
}

SqliteBackend::~SqliteBackend() {
  cache_.Clear();  // every statement finalized before the handle goes
}

void SqliteBackend::Fail(int rc, std::string_view operation) {
  Raise(errors_, SqliteError(rc, db_.get(), operation, path_));
}

void SqliteBackend::RefuseWith(std::string_view operation, std::string_view reason) {
  Refuse(errors_, operation, path_, reason);
}

void SqliteBackend::Configure(bool exclusive, bool read_only) {
  sqlite3* db = db_.get();
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Before the first read, so that the first lock taken is already kept.
  if (exclusive) RunOnce("open", "PRAGMA locking_mode=EXCLUSIVE");
  // sqlite3_open_v2 reads nothing; the first read is where a foreign file or a lock shows.
  RunOnce("open", "SELECT count(*) FROM sqlite_master");
  // An empty file reads as an empty database, and switching its journal would write one.
  if (QueryText("open", "PRAGMA page_count") == "0") RefuseWith("open", "file is not a database");
  const std::string journal = QueryText("open", "PRAGMA journal_mode=WAL");
  if (journal != "wal") RefuseWith("open", "cannot use the WAL journal (mode " + journal + ")");
  RunOnce("open", kSynchronous);
  if (exclusive) {
    RunOnce("open", "BEGIN EXCLUSIVE");
    RunOnce("open", "COMMIT");
  }
  // Last: the journal mode above may have had to be written.
  if (read_only) RunOnce("open", "PRAGMA query_only=1");
}

SqliteBackend::Statement SqliteBackend::PrepareOne(const std::string& sql,
                                                   std::string_view operation) {
  ++prepared_;
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  Statement st(raw);
  if (rc != SQLITE_OK) Fail(rc, operation);
  if (!st) RefuseWith(operation, "no statement to run");
  const char* end = sql.data() + sql.size();
  // Only blanks and semicolons after the statement: nothing more to look for.
  while (tail < end && (std::isspace(static_cast<unsigned char>(*tail)) || *tail == ';')) ++tail;
  if (tail == end) return st;
  sqlite3_stmt* next_raw = nullptr;
  rc = sqlite3_prepare_v2(db_.get(), tail, static_cast<int>(end - tail), &next_raw, nullptr);
  Statement next(next_raw);
  if (rc != SQLITE_OK || next) RefuseWith(operation, "only one statement can be run at a time");
  return st;
}

SqliteBackend::Cached& SqliteBackend::Prepared(const std::string& sql, std::string_view operation) {
  if (Cached* c = cache_.Find(sql)) return *c;
  Cached fresh;
  fresh.statement = PrepareOne(sql, operation);
  Cached* kept = nullptr;
  // The statement evicted, if any, is finalized here; no call is using it.
  cache_.Insert(sql, std::move(fresh), &kept);
  return *kept;
}

const ColumnsPtr& SqliteBackend::Described(Cached& c, int first) {
  sqlite3_stmt* st = c.statement.get();
  const int reprepared = sqlite3_stmt_status(st, SQLITE_STMTSTATUS_REPREPARE, 0);
  if (!c.columns || c.described_first != first || c.described_at != reprepared) {
    c.columns = std::make_shared<const Columns>(DescribeColumns(st, first));
    c.described_first = first;
    c.described_at = reprepared;
  }
  return c.columns;
}

void SqliteBackend::Step(sqlite3_stmt* st, std::string_view operation) {
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) Fail(rc, operation);
}

void SqliteBackend::RunOnce(std::string_view operation, const std::string& sql) {
  const Statement st = PrepareOne(sql, operation);
  Step(st.get(), operation);
}

// The first column of the statement's first row as text ("" when there is none).
std::string SqliteBackend::QueryText(std::string_view operation, const std::string& sql) {
  const Statement st = PrepareOne(sql, operation);
  const int rc = sqlite3_step(st.get());
  if (rc == SQLITE_DONE) return "";
  if (rc != SQLITE_ROW) Fail(rc, operation);
  const unsigned char* text = sqlite3_column_text(st.get(), 0);
  return text == nullptr ? "" : reinterpret_cast<const char*>(text);
}

int32_t SqliteBackend::Execute(std::string_view operation, const std::string& sql,
                               const std::vector<Variant>& params) {
  sqlite3_stmt* st = Prepared(sql, operation).statement.get();
  Use use(*this, st);
  use.Bind(params, operation);
  const sqlite3_int64 before = sqlite3_total_changes64(db_.get());
  Step(st, operation);
  if (sqlite3_total_changes64(db_.get()) == before) return 0;
  return sqlite3_changes(db_.get());
}

void SqliteBackend::Fetch(Cached& c, int first, Rows* out,
                          const std::function<void(const Columns&)>& check) {
  sqlite3_stmt* st = c.statement.get();
  // Described after the first step: a schema changed by another connection shows there,
  // where SQLite prepares the statement anew (a "*" then names the new columns too).
  int rc = sqlite3_step(st);
  out->columns = Described(c, first);
  if (check) check(*out->columns);
  const size_t width = out->columns->list.size();
  for (; rc == SQLITE_ROW; rc = sqlite3_step(st)) {
    for (size_t i = 0; i < width; ++i) {
      out->values.push_back(
          ReadValue(st, first + static_cast<int>(i), out->columns->list[i].is_date));
    }
    if (first > 0) out->keys.push_back(std::to_string(sqlite3_column_int64(st, 0)));
    ++out->count;
  }
  if (rc != SQLITE_DONE) Fail(rc, kQuery);
}

void SqliteBackend::Query(const std::string& sql, const std::vector<Variant>& params, Rows* out) {
  Cached& c = Prepared(sql, kQuery);
  Use use(*this, c.statement.get());
  use.Bind(params, kQuery);
  Fetch(c, 0, out, nullptr);
}

void SqliteBackend::QueryForUpdate(const std::string& sql, const std::vector<Variant>& params,
                                   Rows* out) {
  const std::optional<std::string> keyed = WithRowid(sql);
  if (!keyed) RefuseWith(kQuery, "an updating result set needs a SELECT statement");
  // `keyed` is the one statement an updating set prepares. When it does not prepare, either
  // `sql` itself is wrong (its own error is the one to report) or it joins tables, where the
  // rowid does not resolve.
  Cached* c = nullptr;
  try {
    c = &Prepared(*keyed, kQuery);
  } catch (const RunTimeError&) {
    errors_.Clear();
  }
  if (c == nullptr) {
    Cached& plain = Prepared(sql, kQuery);
    const ColumnsPtr& columns = Described(plain, 0);
    if (columns->table.empty() && !columns->several_tables) {
      RefuseWith(kQuery, "an updating result set needs columns of a table");
    }
    RefuseWith(kQuery, "an updating result set reads one table");
  }
  Use use(*this, c->statement.get());
  use.Bind(params, kQuery);
  Fetch(*c, 1, out, [this](const Columns& columns) {
    if (columns.several_tables) RefuseWith(kQuery, "an updating result set reads one table");
    if (columns.table.empty()) {
      RefuseWith(kQuery, "an updating result set needs columns of a table");
    }
  });
}

void SqliteBackend::UpdateRow(const Columns& columns, std::string* key,
                              const std::vector<WrittenValue>& values) {
  std::string sql = "UPDATE " + columns.table + " SET ";
  std::vector<Variant> params;
  params.reserve(values.size());
  for (const WrittenValue& w : values) {
    if (!params.empty()) sql += ", ";
    sql += QuoteIdentifier(columns.list[w.first].origin) + " = ?";
    params.push_back(*w.second);
  }
  sql += " WHERE rowid = ?";
  int64_t rowid = 0;
  std::from_chars(key->data(), key->data() + key->size(), rowid);
  sqlite3_stmt* st = Prepared(sql, kUpdate).statement.get();
  Use use(*this, st);
  use.Bind(params.data(), params.size(), kUpdate, /*extra=*/1);
  const int rc = sqlite3_bind_int64(st, static_cast<int>(params.size()) + 1, rowid);
  if (rc != SQLITE_OK) Fail(rc, kUpdate);
  const sqlite3_int64 before = sqlite3_total_changes64(db_.get());
  Step(st, kUpdate);
  if (sqlite3_total_changes64(db_.get()) == before || sqlite3_changes(db_.get()) != 1) {
    RefuseWith(kUpdate, "row cannot be located for updating");
  }
}

void SqliteBackend::Begin(std::string_view operation, TransactionKind kind) {
  // Immediate for writes: the write lock is taken before the first read, so that no other
  // writer can change a row between its read and its write; other writers wait up to their
  // busy time-out meanwhile. Deferred for reads: the first read takes the snapshot, and
  // writers go on meanwhile.
  Execute(operation, kind == TransactionKind::kRead ? "BEGIN" : "BEGIN IMMEDIATE", {});
  in_transaction_ = true;
}

bool SqliteBackend::HasColumn(const std::string& table, const std::string& column) {
  Rows rows;
  Query("SELECT count(*) FROM pragma_table_info(?) WHERE name = ? COLLATE NOCASE",
        {Variant(table), Variant(column)}, &rows);
  return rows.count == 1 && rows.At(0, 0).ToLong() > 0;
}

void SqliteBackend::LimitPageCache(int32_t kib) {
  // A negative cache_size is a size in KiB rather than in pages.
  Execute("execute", "PRAGMA cache_size=-" + std::to_string(kib), {});
}

void SqliteBackend::Commit(std::string_view operation) {
  if (!in_transaction_) return;
  in_transaction_ = false;
  sqlite3* db = db_.get();
  // An I/O error or a full disk rolls the whole transaction back, not just its statement.
  if (sqlite3_get_autocommit(db)) {
    RefuseWith(operation, "the transaction was rolled back after an earlier error");
  }
  try {
    Execute(operation, "COMMIT", {});
  } catch (const RunTimeError&) {
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void SqliteBackend::Rollback() noexcept {
  if (!in_transaction_) return;
  in_transaction_ = false;
  if (!sqlite3_get_autocommit(db_.get())) {
    sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

bool SqliteBackend::FileMoved() const {
  int moved = 0;
  if (sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) {
    return false;
  }
  return moved != 0;
}

void SqliteBackend::PrepareForMovedClose() noexcept {
  cache_.Clear();
  // The checkpoint writes through this connection's own descriptor, into the file it
  // opened; TRUNCATE then empties the WAL that lies beside the name. A checkpoint that
  // cannot finish (another process reading) leaves the rest where it is.
  sqlite3_wal_checkpoint_v2(db_.get(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

bool SqliteBackend::FileOpenElsewhere() {
  if (exclusive_) return false;
  sqlite3* db = db_.get();
  if (!sqlite3_get_autocommit(db)) return true;
  // A read leaves this connection holding the shared lock a WAL connection keeps on the file
  // for as long as it is open; every other open connection holds it too.
  RunOnce("query", "SELECT count(*) FROM sqlite_master");
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return true;
  }
  // Raising that shared lock to an exclusive one succeeds only when no one else holds a
  // lock on the file: another process (its POSIX lock conflicts) or another connection of
  // this process (SQLite counts those itself, since POSIX locks of one process never
  // conflict). The lock goes back to shared at once, as the pager expects it.
  const int rc = file->pMethods->xLock(file, SQLITE_LOCK_EXCLUSIVE);
  file->pMethods->xUnlock(file, SQLITE_LOCK_SHARED);
  return rc != SQLITE_OK;
}

void SqliteBackend::VacuumInto(const std::string& dest_path) {
  const Statement vacuum = PrepareOne("VACUUM INTO ?", "compact");
  const int brc = sqlite3_bind_text64(vacuum.get(), 1, EnginePath(dest_path).c_str(),
                                      EnginePath(dest_path).size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  const int rc = brc != SQLITE_OK ? brc : sqlite3_step(vacuum.get());
  if (rc != SQLITE_DONE) {
    DbError e = SqliteError(rc, db_.get(), "compact " + path_ + " into", dest_path);
    throw RunTimeError(e.number, std::move(e.description));
  }
}

}  // namespace platform::database_internal
