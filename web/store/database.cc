#include "web/store/database.h"

#include "platform/base/variant.h"

namespace web::store {

using platform::Connection;
using platform::Variant;

std::string SharedConnectionString(const std::string& path) {
  std::string source = path;
  if (path.find(';') != std::string::npos) {
    if (path.find('"') == std::string::npos) {
      source = "\"" + path + "\"";
    } else if (path.find('\'') == std::string::npos) {
      source = "'" + path + "'";
    } else {
      platform::RaiseError(platform::kErrDatabase,
                           "open " + path + ": the file name cannot be given to the database");
    }
  }
  return "Provider=SQLite;Data Source=" + source + ";Mode=3";
}

Database::Database(Options options) : options_(std::move(options)) {}

Database::~Database() = default;

Database::Lease::Lease(Lease&& other) noexcept
    : owner_(other.owner_), conn_(std::move(other.conn_)), discard_(other.discard_) {}

Database::Lease::~Lease() {
  if (!conn_) return;
  // A connection whose last statement failed, or that was left inside a transaction, is
  // not trusted with the next request.
  if (discard_ || conn_->Errors().Count() > 0 || !conn_->IsOpen()) return;
  owner_->GiveBack(std::move(conn_));
}

Database::Lease Database::Acquire() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
  }
  auto conn = std::make_unique<Connection>();
  conn->Open(SharedConnectionString(options_.path));
  conn->Execute("PRAGMA cache_size=-" + std::to_string(options_.cache_kib));
  if (options_.read_only) conn->Execute("PRAGMA query_only=1");
  return Lease(this, std::move(conn));
}

void Database::GiveBack(std::unique_ptr<Connection> conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (idle_.size() < options_.max_idle) idle_.push_back(std::move(conn));
}

Transaction::Transaction(Connection& conn) : conn_(conn) { conn_.Execute("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (!open_) return;
  try {
    conn_.Execute("ROLLBACK");
  } catch (const platform::RunTimeError&) {
    // SQLite rolls back by itself after some errors (a full disk, an I/O error); there is
    // then nothing left to roll back.
  }
}

void Transaction::Commit() {
  open_ = false;
  try {
    conn_.Execute("COMMIT");
  } catch (const platform::RunTimeError&) {
    try {
      conn_.Execute("ROLLBACK");
    } catch (const platform::RunTimeError&) {
    }
    throw;
  }
}

ReadTransaction::ReadTransaction(Connection& conn) : conn_(conn) { conn_.Execute("BEGIN"); }

ReadTransaction::~ReadTransaction() {
  try {
    conn_.Execute("COMMIT");
  } catch (const platform::RunTimeError&) {
    // Nothing was written; a read transaction that cannot end cleanly ends with the
    // connection, which the lease then drops.
  }
}

bool HasColumn(Connection& conn, const std::string& table, const std::string& column) {
  return QueryCount(conn, "SELECT count(*) FROM pragma_table_info(?) WHERE name = ?",
                    {Variant(table), Variant(column)}) > 0;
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
