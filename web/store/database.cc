#include "web/store/database.h"

#include "platform/base/variant.h"

namespace web::store {

using platform::Connection;
using platform::TransactionKind;
using platform::Variant;

std::string SharedConnectionString(const std::string& source, bool read_only) {
  std::string quoted = source;
  if (source.find(';') != std::string::npos) {
    if (source.find('"') == std::string::npos) {
      quoted = "\"" + source + "\"";
    } else if (source.find('\'') == std::string::npos) {
      quoted = "'" + source + "'";
    } else {
      platform::RaiseError(platform::kErrDatabase,
                           "open " + platform::ShownDataSource(source) +
                               ": the name cannot be given to the database");
    }
  }
  // The provider is not read by the layer: it says what the string is for to a reader.
  const char* provider = platform::IsServerDatabase(source) ? "PostgreSQL" : "SQLite";
  return std::string("Provider=") + provider + ";Data Source=" + quoted +
         (read_only ? ";Mode=1" : ";Mode=3");
}

Database::Database(Options options) : options_(std::move(options)) {}

Database::~Database() = default;

namespace {

// The connection a Pin of this thread stands for, and whose.
struct Pinned {
  const Database* db = nullptr;
  Connection* conn = nullptr;
};
thread_local Pinned pinned;

}  // namespace

Database::Pin::Pin(Database& db, Lease& lease) { pinned = {&db, &lease.conn()}; }
Database::Pin::~Pin() { pinned = {}; }

Database::Lease::Lease(Lease&& other) noexcept
    : owner_(other.owner_),
      conn_(std::move(other.conn_)),
      borrowed_(other.borrowed_),
      discard_(other.discard_) {
  other.borrowed_ = nullptr;
}

Database::Lease::~Lease() {
  if (!conn_) return;
  // A connection whose last statement failed, or that was left inside a transaction, is
  // not trusted with the next request.
  if (discard_ || conn_->Errors().Count() > 0 || !conn_->IsOpen() || conn_->InTransaction()) {
    return;
  }
  owner_->GiveBack(std::move(conn_));
}

Database::Lease Database::Acquire() {
  if (pinned.db == this && pinned.conn != nullptr) {
    Lease borrowed(this, nullptr);
    borrowed.borrowed_ = pinned.conn;
    return borrowed;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      if (!conn->FileMoved()) return Lease(this, std::move(conn));
      // Opened on a file that is no longer at the path (replaced from a backup, deleted):
      // closed without writing anything into the file that now has the name.
      conn->CloseMovedFile();
    }
  }
  auto conn = std::make_unique<Connection>();
  conn->Open(SharedConnectionString(options_.path, options_.read_only));
  conn->LimitPageCache(options_.cache_kib);
  return Lease(this, std::move(conn));
}

void Database::GiveBack(std::unique_ptr<Connection> conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (idle_.size() < options_.max_idle) idle_.push_back(std::move(conn));
}

Transaction::Transaction(Connection& conn) : conn_(conn), joined_(conn.InTransaction()) {
  if (!joined_) conn_.BeginTrans(TransactionKind::kWrite);
}

Transaction::~Transaction() {
  if (!open_ || joined_) return;
  try {
    conn_.RollbackTrans();
  } catch (const platform::RunTimeError&) {
    // The connection went away with the transaction; the lease drops it.
  }
}

void Transaction::Commit() {
  open_ = false;
  if (joined_) return;
  // The layer rolls back a commit that fails, and says so when the engine had already
  // rolled the transaction back after an error (a full disk, an I/O error).
  conn_.CommitTrans();
}

ReadTransaction::ReadTransaction(Connection& conn) : conn_(conn) {
  if (conn_.InTransaction()) {
    joined_ = true;
    return;
  }
  conn_.BeginTrans(TransactionKind::kRead);
}

ReadTransaction::~ReadTransaction() {
  if (joined_) return;
  try {
    conn_.CommitTrans();
  } catch (const platform::RunTimeError&) {
    // Nothing was written; a read transaction that cannot end cleanly ends with the
    // connection, which the lease then drops.
  }
}

bool HasColumn(Connection& conn, const std::string& table, const std::string& column) {
  return conn.HasColumn(table, column);
}

int64_t InsertReturningKey(Connection& conn, const std::string& insert,
                           const std::vector<Variant>& params, const std::string& key) {
  return QueryCount(conn, insert + " RETURNING " + key, params);
}

int64_t QueryCount(Connection& conn, const std::string& sql, const std::vector<Variant>& params) {
  platform::Recordset rs;
  rs.Open(sql, conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly, params);
  if (rs.Eof()) return 0;
  const Variant v = rs.Field(0);
  if (v.IsNull()) return 0;
  return static_cast<int64_t>(v.ToDouble());
}

}  // namespace web::store
