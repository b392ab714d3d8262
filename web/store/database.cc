#include "web/store/database.h"

#include <sys/stat.h>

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
    : owner_(other.owner_),
      conn_(std::move(other.conn_)),
      file_(other.file_),
      discard_(other.discard_) {}

Database::Lease::~Lease() {
  if (!conn_) return;
  // A connection whose last statement failed, or that was left inside a transaction, is
  // not trusted with the next request.
  if (discard_ || conn_->Errors().Count() > 0 || !conn_->IsOpen()) return;
  owner_->GiveBack(std::move(conn_), file_);
}

Database::FileId Database::IdOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FileId{};
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Database::Lease Database::Acquire() {
  const FileId now = IdOf(options_.path);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!idle_.empty()) {
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      if (idle.file == now && now != FileId{}) return Lease(this, std::move(idle.conn), idle.file);
      // Opened on a file that is no longer at the path: closed as it goes.
    }
  }
  auto conn = std::make_unique<Connection>();
  conn->Open(SharedConnectionString(options_.path));
  conn->Execute("PRAGMA cache_size=-" + std::to_string(options_.cache_kib));
  if (options_.read_only) conn->Execute("PRAGMA query_only=1");
  return Lease(this, std::move(conn), IdOf(options_.path));
}

void Database::GiveBack(std::unique_ptr<Connection> conn, FileId file) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (idle_.size() < options_.max_idle) idle_.push_back({std::move(conn), file});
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
