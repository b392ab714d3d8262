#include "platform/database/database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include "platform/database/backend.h"
#include "platform/database/connection_string.h"
#include "platform/database/pg_backend.h"
#include "platform/database/sqlite_backend.h"

namespace platform {
namespace {

using database_internal::ConnectionSettings;
using database_internal::Describe;
using database_internal::EnginePath;
using database_internal::kErrConnectionUnusable;
using database_internal::kErrObjectOpen;
using database_internal::RaiseAdoError;
using database_internal::Refuse;

}  // namespace

const DbError& DbErrors::Item(int32_t i) const {
  if (i < 0 || i >= Count()) RaiseError(kErrSubscriptOutOfRange);
  return items_[static_cast<size_t>(i)];
}

// ---- Connection ----------------------------------------------------------------------

Connection::Connection() = default;

Connection::~Connection() { Close(); }

void Connection::BeginCall() {
  if (!IsOpen()) RaiseAdoError(kErrConnectionUnusable);
  errors_.Clear();
}

void Connection::Open(const std::string& connection_string, const std::string& user,
                      const std::string& password) {
  if (IsOpen()) RaiseAdoError(kErrObjectOpen);
  errors_.Clear();
  ConnectionSettings settings;
  const std::optional<std::string> problem =
      database_internal::ParseConnectionString(connection_string, &settings);
  const bool postgres = database_internal::IsPostgresUri(settings.source);
  path_ = postgres ? database_internal::MaskPassword(settings.source) : settings.source;
  if (problem) Refuse(errors_, "open", path_, *problem);
  if (postgres) {
    backend_ = std::make_unique<database_internal::PgBackend>(
        settings.source, settings.exclusive, settings.read_only, user, password, errors_);
  } else {
    backend_ = std::make_unique<database_internal::SqliteBackend>(
        settings.source, settings.exclusive, settings.read_only, errors_);
  }
}

void Connection::Close() {
  if (!IsOpen()) return;
  errors_.Clear();
  while (!open_sets_.empty()) open_sets_.back()->Release();
  if (explicit_transaction_) {
    explicit_transaction_ = false;
    try {
      backend_->Commit("close");
    } catch (const RunTimeError&) {
      // Already in Errors(); a close never raises.
    }
  }
  backend_.reset();
}

bool Connection::FileMoved() const { return IsOpen() && backend_->FileMoved(); }

void Connection::CloseMovedFile() {
  if (!IsOpen()) return;
  errors_.Clear();
  while (!open_sets_.empty()) open_sets_.back()->Release();
  if (explicit_transaction_) {
    explicit_transaction_ = false;
    backend_->Rollback();  // the file it would go into is no longer the database
  }
  backend_->PrepareForMovedClose();
  backend_.reset();
}

bool Connection::FileOpenElsewhere() {
  if (!IsOpen()) RaiseAdoError(kErrConnectionUnusable);
  if (explicit_transaction_ || backend_->InTransaction()) return true;
  return backend_->FileOpenElsewhere();
}

void Connection::Execute(const std::string& sql, const std::vector<Variant>& params,
                         int32_t* records_affected) {
  BeginCall();
  const int32_t n = backend_->Execute("execute", sql, params);
  if (records_affected != nullptr) *records_affected = n;
}

int32_t Connection::BeginTrans(TransactionKind kind) {
  BeginCall();
  if (explicit_transaction_ || backend_->InTransaction()) {
    Refuse(errors_, "begin", path_, "a transaction is already open");
  }
  backend_->Begin("begin", kind);
  explicit_transaction_ = true;
  return 1;
}

void Connection::CommitTrans() {
  BeginCall();
  if (!explicit_transaction_) Refuse(errors_, "commit", path_, "no transaction is open");
  if (!open_sets_.empty() && std::any_of(open_sets_.begin(), open_sets_.end(),
                                         [](const Recordset* rs) { return rs->IsUpdating(); })) {
    Refuse(errors_, "commit", path_, "an updating result set is still open");
  }
  explicit_transaction_ = false;
  backend_->Commit("commit");
}

void Connection::RollbackTrans() {
  BeginCall();
  if (!explicit_transaction_) Refuse(errors_, "rollback", path_, "no transaction is open");
  if (std::any_of(open_sets_.begin(), open_sets_.end(),
                  [](const Recordset* rs) { return rs->IsUpdating(); })) {
    Refuse(errors_, "rollback", path_, "an updating result set is still open");
  }
  explicit_transaction_ = false;
  backend_->Rollback();
}

bool Connection::HasColumn(const std::string& table, const std::string& column) {
  BeginCall();
  return backend_->HasColumn(table, column);
}

void Connection::LimitPageCache(int32_t kib) {
  BeginCall();
  if (kib <= 0) Refuse(errors_, "execute", path_, "a page cache needs at least 1 KiB");
  backend_->LimitPageCache(kib);
}

void Connection::PlanForValues(bool on) {
  if (IsOpen()) backend_->PlanForValues(on);
}

// ---- Files ---------------------------------------------------------------------------

void CompactDatabase(const std::string& source_path, const std::string& dest_path) {
  if (database_internal::IsPostgresUri(source_path)) {
    // Named without its password: the description goes to the logs.
    RaiseError(kErrDatabase,
               Describe("compact " + database_internal::MaskPassword(source_path) + " into",
                        dest_path, "a PostgreSQL database is not compacted into a file"));
  }
  struct stat st;
  if (::stat(dest_path.c_str(), &st) == 0) {
    RaiseError(kErrDatabase,
               Describe("compact " + source_path + " into", dest_path, "file already exists"));
  }
  DbErrors errors;
  database_internal::SqliteBackend source(source_path, /*exclusive=*/false, /*read_only=*/false,
                                          errors);
  source.VacuumInto(dest_path);
}

bool IsServerDatabase(const std::string& source) {
  return database_internal::IsPostgresUri(source);
}

std::string ShownDataSource(const std::string& source) {
  return IsServerDatabase(source) ? database_internal::MaskPassword(source) : source;
}

void VacuumTables(const std::string& uri, const std::vector<std::string>& tables) {
  const std::string masked = database_internal::MaskPassword(uri);
  std::string sql = "VACUUM (ANALYZE) ";
  for (const std::string& table : tables) {
    const bool plain = !table.empty() && std::all_of(table.begin(), table.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
    if (!plain) RaiseError(kErrDatabase, Describe("compact", masked, "invalid table name"));
    if (&table != &tables.front()) sql += ", ";
    sql += table;
  }
  if (tables.empty()) return;
  DbErrors errors;
  database_internal::PgBackend db(uri, /*exclusive=*/false, /*read_only=*/false, "", "", errors);
  // VACUUM passes over a table the role may not vacuum with no more than a warning, which
  // would make a compaction that did nothing look like one that worked.
  std::string owned_check = "SELECT c.relname FROM pg_catalog.pg_class c WHERE c.oid = ANY (ARRAY[";
  std::vector<Variant> names;
  for (const std::string& table : tables) {
    owned_check += names.empty() ? "to_regclass(?)" : ", to_regclass(?)";
    names.emplace_back(table);
  }
  owned_check +=
      "]) AND NOT pg_catalog.pg_has_role(c.relowner, 'USAGE') AND NOT pg_catalog.pg_has_role("
      "(SELECT datdba FROM pg_catalog.pg_database WHERE datname = current_database()), "
      "'USAGE') ORDER BY c.relname";
  database_internal::Rows refused;
  db.Query(owned_check, names, &refused);
  if (refused.count > 0) {
    std::string list;
    for (size_t i = 0; i < refused.count; ++i) {
      list += (i == 0 ? "" : ", ") + refused.At(i, 0).ToText();
    }
    RaiseError(kErrDatabase, Describe("compact", masked,
                                      "permission denied to vacuum " + list +
                                          " (only the owner of a table or of the database may)"));
  }
  db.Execute("compact", sql, {});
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
