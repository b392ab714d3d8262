#include "platform/database/database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string_view>

#include "platform/database/database_internal.h"

namespace platform {
namespace database_internal {

std::string Describe(std::string_view operation, std::string_view path, std::string_view reason) {
  std::string d(operation);
  if (!path.empty()) {
    d += ' ';
    d += path;
  }
  d += ": ";
  d += reason;
  return d;
}

[[noreturn]] void RaiseAdoError(int32_t number) {
  switch (number) {
    case kErrNoCurrentRecord:
      RaiseError(number,
                 "Either BOF or EOF is True, or the current record has been deleted. Requested "
                 "operation requires a current record.");
    case kErrNotUpdatable:
      RaiseError(number,
                 "Current Recordset does not support updating. This may be a limitation of the "
                 "provider, or of the selected locktype.");
    case kErrItemNotFound:
      RaiseError(number,
                 "Item cannot be found in the collection corresponding to the requested name or "
                 "ordinal.");
    case kErrObjectClosed:
      RaiseError(number, "Operation is not allowed when the object is closed.");
    case kErrObjectOpen:
      RaiseError(number, "Operation is not allowed when the object is open.");
    default:
      RaiseError(number,
                 "The connection cannot be used to perform this operation. It is either closed or "
                 "invalid in this context.");
  }
}

DbError SqliteError(int rc, sqlite3* db, std::string_view operation, std::string_view path) {
  // The handle's message is more precise ("no such table: x") but only describes its own
  // last error.
  const bool own = db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff);
  return DbError{kErrDatabase,
                 Describe(operation, path, own ? sqlite3_errmsg(db) : sqlite3_errstr(rc))};
}

[[noreturn]] void Raise(Connection& conn, DbError e) {
  conn.Errors().Add(e);
  throw RunTimeError(e.number, std::move(e.description));
}

[[noreturn]] void FailWith(Connection& conn, int rc, std::string_view operation) {
  Raise(conn, SqliteError(rc, conn.handle(), operation, conn.path()));
}

[[noreturn]] void Refuse(Connection& conn, std::string_view operation, std::string_view reason) {
  Raise(conn, DbError{kErrDatabase, Describe(operation, conn.path(), reason)});
}

std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Statement Prepare(Connection& conn, const std::string& sql, std::string_view operation) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  Statement st(raw);
  if (rc != SQLITE_OK) FailWith(conn, rc, operation);
  if (!st) Refuse(conn, operation, "no statement to run");
  const char* end = sql.data() + sql.size();
  // Only blanks and semicolons after the statement: nothing more to look for. Preparing is
  // most of the cost of a one-row statement, so the second prepare is kept for real tails.
  while (tail < end && (std::isspace(static_cast<unsigned char>(*tail)) || *tail == ';')) ++tail;
  if (tail == end) return st;
  sqlite3_stmt* next_raw = nullptr;
  rc = sqlite3_prepare_v2(conn.handle(), tail, static_cast<int>(end - tail), &next_raw, nullptr);
  Statement next(next_raw);
  if (rc != SQLITE_OK || next) Refuse(conn, operation, "only one statement can be run at a time");
  return st;
}

namespace {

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

}  // namespace

void Bind(Connection& conn, sqlite3_stmt* st, const std::vector<Variant>& params,
          std::string_view operation) {
  const int wanted = sqlite3_bind_parameter_count(st);
  if (static_cast<size_t>(wanted) != params.size()) {
    Refuse(conn, operation,
           Str(static_cast<int64_t>(params.size())) + " values given for " + Str(wanted) +
               " parameters");
  }
  for (int i = 0; i < wanted; ++i) {
    const int rc = BindValue(st, i + 1, params[static_cast<size_t>(i)]);
    if (rc != SQLITE_OK) FailWith(conn, rc, operation);
  }
}

int32_t Run(Connection& conn, std::string_view operation, const std::string& sql,
            const std::vector<Variant>& params) {
  Statement st = Prepare(conn, sql, operation);
  Bind(conn, st.get(), params, operation);
  const sqlite3_int64 before = sqlite3_total_changes64(conn.handle());
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) FailWith(conn, rc, operation);
  if (sqlite3_total_changes64(conn.handle()) == before) return 0;
  return sqlite3_changes(conn.handle());
}

}  // namespace database_internal

namespace {

using database_internal::Bind;
using database_internal::Describe;
using database_internal::FailWith;
using database_internal::Fold;
using database_internal::kErrConnectionUnusable;
using database_internal::kErrObjectOpen;
using database_internal::Prepare;
using database_internal::RaiseAdoError;
using database_internal::Refuse;
using database_internal::Run;
using database_internal::SqliteError;
using database_internal::Statement;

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
//   the other control) hold the write lock for one statement or one row update, a few
//   milliseconds; 5 s rides out a slow disk or a checkpoint, yet a file that stays locked
//   fails within one check instead of stalling the control for good.
// - Mode 12: locking_mode=EXCLUSIVE and a write transaction at open, so the exclusive lock is
//   taken at once and kept until close; the WAL index then lives in this process's memory
//   and no other process can read or write the file.
constexpr const char* kSynchronous = "PRAGMA synchronous=NORMAL";

// Without this a relative name beginning "file:" would be read as a URI (this SQLite is
// built with URI file names on) and could open another file or an in-memory database.
std::string EnginePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return "./" + path;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

struct ConnectionSettings {
  std::string path;
  bool exclusive = false;
};

// "Provider=...;Data Source=<path>;Mode=<n>": keys in any letter case, in any order; a value
// may be quoted with " or ' to carry a ';'. The provider names the engine the string was
// written for and is not checked. Returns the reason when the string cannot be used.
std::optional<std::string> ParseConnectionString(const std::string& text, ConnectionSettings* out) {
  std::vector<std::string> parts(1);
  char quote = 0;
  char last_visible = 0;  // the part's last character that is not white space
  for (char c : text) {
    if (quote == 0 && c == ';') {
      parts.emplace_back();
      last_visible = 0;
      continue;
    }
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if ((c == '"' || c == '\'') && last_visible == '=') {
      quote = c;
    }
    parts.back() += c;
    if (!std::isspace(static_cast<unsigned char>(c))) last_visible = c;
  }
  std::optional<std::string> mode_text;
  bool have_path = false;
  for (const std::string& part : parts) {
    const size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = Fold(Trim(part.substr(0, eq)));
    std::string value = Trim(part.substr(eq + 1));
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
      value = value.substr(1, value.size() - 2);
    }
    if (key == "data source") {
      out->path = value;
      have_path = true;
    } else if (key == "mode") {
      mode_text = value;
    }
  }
  if (!have_path || out->path.empty()) return "no Data Source in the connection string";
  if (mode_text) {
    int mode = 0;
    const char* end = mode_text->data() + mode_text->size();
    const auto r = std::from_chars(mode_text->data(), end, mode);
    if (mode_text->empty() || r.ec != std::errc() || r.ptr != end) {
      return "invalid Mode \"" + *mode_text + "\"";
    }
    // Share exclusive is deny-read plus deny-write (12); read/write modes are shared.
    out->exclusive = (mode & 12) == 12;
  }
  return std::nullopt;
}

// The first column of the statement's first row as text ("" when there is none).
std::string QueryText(Connection& conn, std::string_view operation, const std::string& sql) {
  Statement st = Prepare(conn, sql, operation);
  const int rc = sqlite3_step(st.get());
  if (rc == SQLITE_DONE) return "";
  if (rc != SQLITE_ROW) FailWith(conn, rc, operation);
  const unsigned char* text = sqlite3_column_text(st.get(), 0);
  return text == nullptr ? "" : reinterpret_cast<const char*>(text);
}

}  // namespace

const DbError& DbErrors::Item(int32_t i) const {
  if (i < 0 || i >= Count()) RaiseError(kErrSubscriptOutOfRange);
  return items_[static_cast<size_t>(i)];
}

// ---- Connection ----------------------------------------------------------------------

void Connection::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Connection::Connection() = default;

Connection::~Connection() { Close(); }

void Connection::Fail(const std::string& what) {
  FailWith(*this, sqlite3_extended_errcode(db_.get()), what);
}

void Connection::Open(const std::string& connection_string, const std::string& /*user*/,
                      const std::string& /*password*/) {
  if (IsOpen()) RaiseAdoError(kErrObjectOpen);
  errors_.Clear();
  ConnectionSettings settings;
  const std::optional<std::string> problem = ParseConnectionString(connection_string, &settings);
  path_ = settings.path;
  if (problem) Refuse(*this, "open", *problem);
  OpenFile(settings.path, settings.exclusive);
}

void Connection::OpenFile(const std::string& path, bool exclusive) {
  // SQLite's memory statistics take a global mutex on every allocation, and nothing reads
  // them; they can only be switched off before the library initialises (a no-op after).
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
  path_ = path;
  exclusive_ = exclusive;
  sqlite3* raw = nullptr;
  // Read-write without SQLITE_OPEN_CREATE: a missing file is an error, never a new database.
  const int rc = sqlite3_open_v2(EnginePath(path).c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  db_.reset(raw);  // SQLite hands out a handle even when the open fails
  try {
    if (rc != SQLITE_OK) FailWith(*this, rc, "open");
    Configure(exclusive);
  } catch (...) {
    db_.reset();
    throw;
  }
}

void Connection::Configure(bool exclusive) {
  sqlite3* db = db_.get();
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Before the first read, so that the first lock taken is already kept.
  if (exclusive) Run(*this, "open", "PRAGMA locking_mode=EXCLUSIVE");
  // sqlite3_open_v2 reads nothing; the first read is where a foreign file or a lock shows.
  Run(*this, "open", "SELECT count(*) FROM sqlite_master");
  // An empty file reads as an empty database, and switching its journal would write one.
  if (QueryText(*this, "open", "PRAGMA page_count") == "0") {
    Refuse(*this, "open", "file is not a database");
  }
  const std::string journal = QueryText(*this, "open", "PRAGMA journal_mode=WAL");
  if (journal != "wal") Refuse(*this, "open", "cannot use the WAL journal (mode " + journal + ")");
  Run(*this, "open", kSynchronous);
  if (exclusive) {
    Run(*this, "open", "BEGIN EXCLUSIVE");
    Run(*this, "open", "COMMIT");
  }
}

void Connection::Close() {
  if (!IsOpen()) return;
  errors_.Clear();
  while (!open_sets_.empty()) open_sets_.back()->Release();
  db_.reset();
}

bool Connection::FileMoved() const {
  if (!IsOpen()) return false;
  int moved = 0;
  if (sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) {
    return false;
  }
  return moved != 0;
}

void Connection::CloseMovedFile() {
  if (!IsOpen()) return;
  errors_.Clear();
  while (!open_sets_.empty()) open_sets_.back()->Release();
  // The checkpoint writes through this connection's own descriptor, into the file it
  // opened; TRUNCATE then empties the WAL that lies beside the name. A checkpoint that
  // cannot finish (another process reading) leaves the rest where it is.
  sqlite3_wal_checkpoint_v2(db_.get(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  db_.reset();
}

bool Connection::FileOpenElsewhere() {
  if (!IsOpen()) RaiseAdoError(kErrConnectionUnusable);
  if (exclusive_) return false;
  sqlite3* db = db_.get();
  if (!sqlite3_get_autocommit(db)) return true;
  // A read leaves this connection holding the shared lock a WAL connection keeps on the file
  // for as long as it is open; every other open connection holds it too.
  Run(*this, "query", "SELECT count(*) FROM sqlite_master");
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

void Connection::Execute(const std::string& sql, const std::vector<Variant>& params,
                         int32_t* records_affected) {
  if (!IsOpen()) RaiseAdoError(kErrConnectionUnusable);
  errors_.Clear();
  const int32_t n = Run(*this, "execute", sql, params);
  if (records_affected != nullptr) *records_affected = n;
}

// ---- Files ---------------------------------------------------------------------------

void CompactDatabase(const std::string& source_path, const std::string& dest_path) {
  struct stat st;
  if (::stat(dest_path.c_str(), &st) == 0) {
    RaiseError(kErrDatabase,
               Describe("compact " + source_path + " into", dest_path, "file already exists"));
  }
  Connection source;
  source.OpenFile(source_path, /*exclusive=*/false);
  Statement vacuum = Prepare(source, "VACUUM INTO ?", "compact");
  Bind(source, vacuum.get(), {Variant(EnginePath(dest_path))}, "compact");
  const int rc = sqlite3_step(vacuum.get());
  if (rc != SQLITE_DONE) {
    DbError e = SqliteError(rc, source.handle(), "compact " + source_path + " into", dest_path);
    throw RunTimeError(e.number, std::move(e.description));
  }
}

bool DatabaseInUse(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // A probe through SQLite itself rather than a look at its lock bytes: every connection of a
  // WAL database holds a shared lock on the file while it is open, SQLite refuses an
  // exclusive lock while any other connection in this process has the file open too, and a
  // descriptor opened and closed here outside SQLite would drop this process's locks on it.
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(EnginePath(path).c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db(raw, &sqlite3_close_v2);
  if (rc != SQLITE_OK) return true;
  sqlite3_busy_timeout(db.get(), 0);
  // In exclusive locking mode a WAL database is only opened when no one else has it open.
  if (sqlite3_exec(db.get(),
                   "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                   "SELECT count(*) FROM sqlite_master",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    return true;
  }
  sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

}  // namespace platform
