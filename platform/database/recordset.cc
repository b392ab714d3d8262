// The result sets of the database layer (database.h).
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include "platform/database/database.h"
#include "platform/database/database_internal.h"

namespace platform {
namespace {

using database_internal::Bind;
using database_internal::FailWith;
using database_internal::Fold;
using database_internal::kErrConnectionUnusable;
using database_internal::kErrItemNotFound;
using database_internal::kErrNoCurrentRecord;
using database_internal::kErrNotUpdatable;
using database_internal::kErrObjectClosed;
using database_internal::kErrObjectOpen;
using database_internal::Raise;
using database_internal::RaiseAdoError;
using database_internal::Refuse;
using database_internal::Run;
using database_internal::SqliteError;
using database_internal::Statement;

bool IsDateType(const char* decl) {
  if (decl == nullptr) return false;
  const std::string d = Fold(decl);
  return d.find("date") != std::string::npos || d.find("time") != std::string::npos;
}

// Dates are stored as "YYYY-MM-DD HH:MM:SS"; a front end may also write the ISO "T" form or
// fractions of a second, which are read as the same whole second.
Variant DateOrText(std::string text) {
  std::string t = text;
  if (t.size() >= 19 && t[10] == 'T') t[10] = ' ';
  if (t.size() > 19 && t[19] == '.') t.resize(19);
  DateTime d;
  if (DateTime::Parse(t, &d)) return Variant(d);
  return Variant(std::move(text));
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

std::string QuoteIdentifier(std::string_view name) {
  std::string q = "\"";
  for (char c : name) {
    q += c;
    if (c == '"') q += '"';
  }
  q += '"';
  return q;
}

constexpr const char* kQuery = "query";

struct Column {
  std::string folded_name;       // name or alias, for case-insensitive lookup
  std::string database, table;   // where the column is read from; empty for an expression
  std::string origin;            // the table's column
  std::string folded_qualified;  // "table.column"
  bool is_date = false;
};

}  // namespace

// The rows are read in full at open. That ends the statement's read transaction at once, so a
// set left open never pins an old snapshot of the file, and a write on the same connection
// while a set is open cannot fail on a snapshot that another process has moved past.
class Recordset::Impl {
 public:
  Connection* conn = nullptr;
  bool updating = false;
  bool in_transaction = false;
  std::string database, table;  // of an updating set
  std::vector<Column> columns;  // visible columns; an updating set's rowid is not one
  std::vector<std::vector<Variant>> rows;
  std::vector<int64_t> rowids;
  size_t current = 0;
  std::vector<std::optional<Variant>> written;  // SetField values not yet stored

  bool Eof() const { return current >= rows.size(); }

  int Find(const std::string& name) const {
    const std::string f = Fold(name);
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].folded_name == f) return static_cast<int>(i);
    }
    if (f.find('.') != std::string::npos) {
      for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].folded_qualified == f) return static_cast<int>(i);
      }
    }
    return -1;
  }

  Statement Prepare(const std::string& sql, const std::vector<Variant>& params) {
    Statement st = database_internal::Prepare(*conn, sql, kQuery);
    Bind(*conn, st.get(), params, kQuery);
    return st;
  }

  // `keyed` is `sql` with the rowid in front; it is the one statement an updating set
  // prepares. When it does not prepare, either `sql` itself is wrong (its own error is the
  // one to report) or it joins tables, where the rowid does not resolve.
  Statement PrepareKeyed(const std::string& sql, const std::string& keyed,
                         const std::vector<Variant>& params) {
    try {
      return Prepare(keyed, params);
    } catch (const RunTimeError&) {
      conn->Errors().Clear();
    }
    const Statement plain = Prepare(sql, params);
    Describe(plain.get(), 0);
    FindTable();  // refuses a set with no column of a table, or with columns of several
    Refuse(*conn, kQuery, "an updating result set reads one table");
  }

  // Takes the columns from `first` on (an updating set's rowid comes before them).
  void Describe(sqlite3_stmt* s, int first) {
    const int count = sqlite3_column_count(s);
    for (int i = first; i < count; ++i) {
      Column c;
      c.folded_name = Fold(sqlite3_column_name(s, i));
      const char* table = sqlite3_column_table_name(s, i);
      const char* origin = sqlite3_column_origin_name(s, i);
      if (table != nullptr && origin != nullptr) {
        c.table = table;
        c.origin = origin;
        c.folded_qualified = Fold(c.table + "." + c.origin);
        const char* database = sqlite3_column_database_name(s, i);
        c.database = database == nullptr ? "main" : database;
      }
      c.is_date = IsDateType(sqlite3_column_decltype(s, i));
      columns.push_back(std::move(c));
    }
  }

  // The table an updating set writes: the one table its columns are read from.
  void FindTable() {
    for (const Column& c : columns) {
      if (c.table.empty()) continue;
      if (table.empty()) {
        table = c.table;
        database = c.database;
      } else if (c.table != table || c.database != database) {
        Refuse(*conn, kQuery, "an updating result set reads one table");
      }
    }
    if (table.empty()) Refuse(*conn, kQuery, "an updating result set needs columns of a table");
  }

  // Reads every row; the visible columns start at `first` (after an updating set's rowid).
  void Fetch(sqlite3_stmt* s, int first) {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      std::vector<Variant> row;
      row.reserve(columns.size());
      for (size_t i = 0; i < columns.size(); ++i) {
        row.push_back(ReadValue(s, first + static_cast<int>(i), columns[i].is_date));
      }
      rows.push_back(std::move(row));
      if (first > 0) rowids.push_back(sqlite3_column_int64(s, 0));
    }
    if (rc != SQLITE_DONE) FailWith(*conn, rc, kQuery);
  }

  bool HasWritten() const {
    return std::any_of(written.begin(), written.end(), [](const auto& w) { return w.has_value(); });
  }

  // Commits the transaction of an updating set. Returns the error when the commit failed,
  // after rolling back.
  std::optional<DbError> EndTransaction() {
    if (!in_transaction) return std::nullopt;
    in_transaction = false;
    sqlite3* db = conn->handle();
    // An I/O error or a full disk may already have rolled the transaction back.
    if (sqlite3_get_autocommit(db)) return std::nullopt;
    const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return std::nullopt;
    DbError e = SqliteError(rc, db, "update", conn->path());
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return e;
  }
};

Recordset::Recordset() = default;

Recordset::~Recordset() { Release(); }

bool Recordset::IsOpen() const { return impl_ != nullptr; }

void Recordset::Open(const std::string& sql, Connection& conn, CursorType /*cursor*/, LockType lock,
                     const std::vector<Variant>& params) {
  if (impl_) RaiseAdoError(kErrObjectOpen);
  if (!conn.IsOpen()) RaiseAdoError(kErrConnectionUnusable);
  conn.Errors().Clear();
  auto impl = std::make_unique<Impl>();
  impl->conn = &conn;
  impl->updating = lock == LockType::kPessimistic;
  const std::optional<std::string> keyed = impl->updating ? WithRowid(sql) : std::nullopt;
  if (impl->updating && !keyed) {
    Refuse(conn, kQuery, "an updating result set needs a SELECT statement");
  }
  const Statement st =
      impl->updating ? impl->PrepareKeyed(sql, *keyed, params) : impl->Prepare(sql, params);
  impl->Describe(st.get(), impl->updating ? 1 : 0);
  if (!impl->updating) {
    impl->Fetch(st.get(), 0);
  } else {
    impl->FindTable();
    // Taken before the read, so that no other writer can change the row between this read
    // and the write of Update(); other writers wait up to the busy time-out meanwhile.
    Run(conn, kQuery, "BEGIN IMMEDIATE");
    impl->in_transaction = true;
    try {
      impl->Fetch(st.get(), 1);
    } catch (...) {
      if (!sqlite3_get_autocommit(conn.handle())) {
        sqlite3_exec(conn.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
      }
      throw;
    }
  }
  impl->written.resize(impl->columns.size());
  impl_ = std::move(impl);
  conn.open_sets_.push_back(this);
}

bool Recordset::Eof() const {
  if (!impl_) RaiseAdoError(kErrObjectClosed);
  return impl_->Eof();
}

Variant Recordset::Field(const std::string& name) const {
  if (!impl_) RaiseAdoError(kErrObjectClosed);
  const int i = impl_->Find(name);
  if (i < 0) RaiseAdoError(kErrItemNotFound);
  if (impl_->Eof()) RaiseAdoError(kErrNoCurrentRecord);
  return impl_->rows[impl_->current][static_cast<size_t>(i)];
}

bool Recordset::HasField(const std::string& name) const {
  if (!impl_) RaiseAdoError(kErrObjectClosed);
  return impl_->Find(name) >= 0;
}

void Recordset::SetField(const std::string& name, Variant value) {
  if (!impl_) RaiseAdoError(kErrObjectClosed);
  if (!impl_->updating) RaiseAdoError(kErrNotUpdatable);
  const int i = impl_->Find(name);
  if (i < 0) RaiseAdoError(kErrItemNotFound);
  if (impl_->Eof()) RaiseAdoError(kErrNoCurrentRecord);
  const size_t k = static_cast<size_t>(i);
  if (impl_->columns[k].origin.empty()) {
    Refuse(*impl_->conn, "update", "\"" + name + "\" is not a column of the table");
  }
  impl_->rows[impl_->current][k] = value;
  impl_->written[k] = std::move(value);
}

void Recordset::Update() {
  if (!impl_) RaiseAdoError(kErrObjectClosed);
  if (!impl_->updating) RaiseAdoError(kErrNotUpdatable);
  if (impl_->Eof()) RaiseAdoError(kErrNoCurrentRecord);
  Connection& conn = *impl_->conn;
  conn.Errors().Clear();
  if (!impl_->HasWritten()) return;
  std::string sql =
      "UPDATE " + QuoteIdentifier(impl_->database) + "." + QuoteIdentifier(impl_->table) + " SET ";
  std::vector<Variant> params;
  for (size_t i = 0; i < impl_->columns.size(); ++i) {
    if (!impl_->written[i]) continue;
    if (!params.empty()) sql += ", ";
    sql += QuoteIdentifier(impl_->columns[i].origin) + " = ?";
    params.push_back(*impl_->written[i]);
  }
  // A number the layer read itself, so it may stand in the text (Variant has no 64-bit integer).
  sql += " WHERE rowid = " + std::to_string(impl_->rowids[impl_->current]);
  const int32_t changed = Run(conn, "update", sql, params);
  if (changed != 1) Refuse(conn, "update", "row cannot be located for updating");
  std::fill(impl_->written.begin(), impl_->written.end(), std::nullopt);
}

void Recordset::MoveNext() {
  if (!impl_) RaiseAdoError(kErrObjectClosed);
  if (impl_->Eof()) RaiseAdoError(kErrNoCurrentRecord);
  // Leaving an edited row stores it, as the provider does.
  if (impl_->updating && impl_->HasWritten()) Update();
  ++impl_->current;
}

void Recordset::Close() {
  if (!impl_) return;
  Connection& conn = *impl_->conn;
  conn.Errors().Clear();
  const std::optional<DbError> error = impl_->EndTransaction();
  Release();
  if (error) Raise(conn, *error);
}

void Recordset::Release() noexcept {
  if (!impl_) return;
  Connection& conn = *impl_->conn;
  // Nothing to report to from a destructor; a failed commit has been rolled back.
  static_cast<void>(impl_->EndTransaction());
  auto& sets = conn.open_sets_;
  sets.erase(std::remove(sets.begin(), sets.end(), this), sets.end());
  impl_.reset();
}

}  // namespace platform
