// The result sets of the database layer (database.h).
#include <algorithm>
#include <optional>

#include "platform/database/backend.h"
#include "platform/database/database.h"

namespace platform {
namespace {

using database_internal::Backend;
using database_internal::Columns;
using database_internal::kErrConnectionUnusable;
using database_internal::kErrItemNotFound;
using database_internal::kErrNoCurrentRecord;
using database_internal::kErrNotUpdatable;
using database_internal::kErrObjectClosed;
using database_internal::kErrObjectOpen;
using database_internal::RaiseAdoError;
using database_internal::Refuse;
using database_internal::Rows;
using database_internal::WrittenValue;

}  // namespace

// The rows are read in full at open. That ends the statement's read at once, so a set left
// open never pins an old snapshot of the database, and a write on the same connection while
// a set is open cannot fail on a snapshot that another process has moved past.
class Recordset::Impl {
 public:
  // Not owned. Release still uses it, so the connection must be alive at that point.
  Connection* conn = nullptr;
  bool updating = false;
  bool own_transaction = false;  // begun by this set and ended by its Close
  Rows rows;
  // Index of the current row. With 3 rows it runs from 0 to 2, and 3 means Eof; an empty set is at
  // Eof from the start.
  size_t current = 0;
  // One slot per column, at the index Find returns. A slot holding Null is a value to store; an
  // empty slot is a column left alone.
  std::vector<std::optional<Variant>> written;  // SetField values not yet stored

  Backend& backend() const { return conn->backend(); }
  bool Eof() const { return current >= rows.count; }
  size_t Find(const std::string& name) const {
    const size_t i = rows.columns->Find(name);
    if (i == Columns::kNotFound) RaiseAdoError(kErrItemNotFound);
    return i;
  }
  bool HasWritten() const {
    return std::any_of(written.begin(), written.end(), [](const auto& w) { return w.has_value(); });
  }
};

Recordset::Recordset() = default;

Recordset::~Recordset() { Release(); }

bool Recordset::IsOpen() const { return impl_ != nullptr; }

bool Recordset::IsUpdating() const { return impl_ != nullptr && impl_->updating; }

// Builds the new state in a local Impl and assigns impl_ only once the query has succeeded, so a
// failed Open leaves the set closed and unregistered.
void Recordset::Open(const std::string& sql, Connection& conn, CursorType /*cursor*/, LockType lock,
                     const std::vector<Variant>& params) {
  if (impl_) RaiseAdoError(kErrObjectOpen);
  conn.BeginCall();
  auto impl = std::make_unique<Impl>();
  impl->conn = &conn;
  impl->updating = lock == LockType::kPessimistic;
  Backend& backend = conn.backend();
  if (!impl->updating) {
    backend.Query(sql, params, &impl->rows);
  } else if (conn.InTransaction()) {
    backend.QueryForUpdate(sql, params, &impl->rows);
  } else {
    // The connection reports no transaction but the backend has one, so it belongs to another
    // updating set, whose Close would commit this set's writes too.
    if (backend.InTransaction()) {
      Refuse(conn.Errors(), "query", conn.path(),
             "another updating result set holds the rows; close it first");
    }
    backend.Begin("query", TransactionKind::kBatch);
    impl->own_transaction = true;
    try {
      backend.QueryForUpdate(sql, params, &impl->rows);
    } catch (...) {
      // The transaction was begun just above and impl_ is not set yet, so no later Close or
      // Release would end it.
      backend.Rollback();
      throw;
    }
  }
  impl->written.resize(impl->rows.columns->list.size());
  impl_ = std::move(impl);
  // Release removes this entry by address.
  conn.open_sets_.push_back(this);
}

bool Recordset::Eof() const {
  if (!impl_) RaiseAdoError(kErrObjectClosed);
  return impl_->Eof();
}

Variant Recordset::Field(const std::string& name) const {
  if (!impl_) RaiseAdoError(kErrObjectClosed);
  // The name is looked up before the row is checked, so an unknown name raises the item error even
  // at Eof.
  const size_t i = impl_->Find(name);
  if (impl_->Eof()) RaiseAdoError(kErrNoCurrentRecord);
  return impl_->rows.At(impl_->current, i);
}

bool Recordset::HasField(const std::string& name) const {
  if (!impl_) RaiseAdoError(kErrObjectClosed);
  return impl_->rows.columns->Find(name) != Columns::kNotFound;
}

Variant Recordset::Field(int32_t index) const {
  if (!impl_) RaiseAdoError(kErrObjectClosed);
  if (index < 0 || static_cast<size_t>(index) >= impl_->rows.columns->list.size()) {
    RaiseAdoError(kErrItemNotFound);
  }
  if (impl_->Eof()) RaiseAdoError(kErrNoCurrentRecord);
  return impl_->rows.At(impl_->current, static_cast<size_t>(index));
}

int32_t Recordset::FieldCount() const {
  if (!impl_) RaiseAdoError(kErrObjectClosed);
  return static_cast<int32_t>(impl_->rows.columns->list.size());
}

void Recordset::SetField(const std::string& name, Variant value) {
  if (!impl_) RaiseAdoError(kErrObjectClosed);
  if (!impl_->updating) RaiseAdoError(kErrNotUpdatable);
  const size_t i = impl_->Find(name);
  if (impl_->Eof()) RaiseAdoError(kErrNoCurrentRecord);
  // An empty origin marks a computed column, such as count(*), which UpdateRow could not name in
  // its SET list.
  if (impl_->rows.columns->list[i].origin.empty()) {
    Refuse(impl_->conn->Errors(), "update", impl_->conn->path(),
           "\"" + name + "\" is not a column of the table");
  }
  // The row in memory changes at once, so Field returns the new value before it is stored. The
  // copy must come before the move on the next line.
  impl_->rows.At(impl_->current, i) = value;
  impl_->written[i] = std::move(value);
}

void Recordset::Update() {
  if (!impl_) RaiseAdoError(kErrObjectClosed);
  if (!impl_->updating) RaiseAdoError(kErrNotUpdatable);
  if (impl_->Eof()) RaiseAdoError(kErrNoCurrentRecord);
  impl_->conn->BeginCall();
  if (!impl_->HasWritten()) return;
  std::vector<WrittenValue> values;
  for (size_t i = 0; i < impl_->written.size(); ++i) {
    // These pointers lead into written, so it is cleared only after UpdateRow returns. If
    // UpdateRow throws, the values stay pending.
    if (impl_->written[i]) values.emplace_back(i, &*impl_->written[i]);
  }
  // The key is passed by pointer so that a backend can replace it; a ctid changes when its row is
  // updated.
  impl_->backend().UpdateRow(*impl_->rows.columns, &impl_->rows.keys[impl_->current], values);
  std::fill(impl_->written.begin(), impl_->written.end(), std::nullopt);
}

void Recordset::MoveNext() {
  if (!impl_) RaiseAdoError(kErrObjectClosed);
  if (impl_->Eof()) RaiseAdoError(kErrNoCurrentRecord);
  // Leaving an edited row stores it, as the provider does.
  if (impl_->updating && impl_->HasWritten()) Update();
  ++impl_->current;
}

// Unlike Release, reports a failed commit to the caller. Values set but not yet stored by Update
// or MoveNext are dropped.
void Recordset::Close() {
  if (!impl_) return;
  Connection& conn = *impl_->conn;
  conn.Errors().Clear();
  const bool commit = impl_->own_transaction;
  // Cleared first so that Release does not commit and swallow the error. The commit below then
  // runs with the set already closed, through conn, since impl_ is gone.
  impl_->own_transaction = false;
  Release();
  if (commit) conn.backend().Commit("update");
}

// Also run by the destructor, so a set destroyed without Close still commits the transaction it
// began. It must not throw, so a failed commit shows only in the connection's errors.
void Recordset::Release() noexcept {
  if (!impl_) return;
  Connection& conn = *impl_->conn;
  if (impl_->own_transaction) {
    try {
      conn.backend().Commit("update");
    } catch (const RunTimeError&) {
      // In the connection's errors; a failed commit has been rolled back.
    }
  }
  auto& sets = conn.open_sets_;
  sets.erase(std::remove(sets.begin(), sets.end(), this), sets.end());
  impl_.reset();
}

}  // namespace platform
