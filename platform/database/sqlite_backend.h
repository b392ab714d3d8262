// The SQLite engine behind a connection (backend.h): one database file, opened shared (WAL
// journal, busy time-out) or exclusive, as database.h describes. Internal to the layer.
#ifndef PLATFORM_DATABASE_SQLITE_BACKEND_H_
#define PLATFORM_DATABASE_SQLITE_BACKEND_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/database/backend.h"
#include "platform/database/statement_cache.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform::database_internal {

// The name SQLite is given for `path`: a relative name is made "./<path>", so that one
// beginning "file:" is not read as a URI (this SQLite has URI file names on), which could
// open another file or an in-memory database.
std::string EnginePath(const std::string& path);

class SqliteBackend final : public Backend {
 public:
  // Opens the file at `path`; never creates it. Raises (adding to `errors`) when the file is
  // missing, empty, no database, or held by another process past the busy time-out. A
  // read-only connection refuses every write (query_only).
  // REQUIRES: `errors` outlives the backend.
  SqliteBackend(const std::string& path, bool exclusive, bool read_only, DbErrors& errors);
  ~SqliteBackend() override;

  const std::string& DataSource() const override { return path_; }
  int32_t Execute(std::string_view operation, const std::string& sql,
                  const std::vector<Variant>& params) override;
  void Query(const std::string& sql, const std::vector<Variant>& params, Rows* out) override;
  void QueryForUpdate(const std::string& sql, const std::vector<Variant>& params,
                      Rows* out) override;
  void UpdateRow(const Columns& columns, std::string* key,
                 const std::vector<WrittenValue>& values) override;
  void Begin(std::string_view operation, TransactionKind kind) override;
  void Commit(std::string_view operation) override;
  void Rollback() noexcept override;
  bool InTransaction() const override { return in_transaction_; }
  bool HasColumn(const std::string& table, const std::string& column) override;
  void LimitPageCache(int32_t kib) override;
  // SQLite's plans do not depend on the values bound: nothing to change.
  void PlanForValues(bool /*on*/) override {}
  bool FileMoved() const override;
  void PrepareForMovedClose() noexcept override;
  bool FileOpenElsewhere() override;

  // Writes a compacted copy of the database to `dest_path` (VACUUM INTO). Raises, without
  // adding to the errors, "compact <path> into <dest_path>: <reason>".
  void VacuumInto(const std::string& dest_path);

  int64_t StatementsPrepared() const override { return prepared_; }
  size_t StatementsKept() const override { return cache_.size(); }

 private:
  struct StatementFinalizer {
    void operator()(sqlite3_stmt* s) const;
  };
  using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  // A prepared statement and the description of its columns from `first` on (an updating
  // read's rowid comes before them), made when it was first read and made again when SQLite
  // has prepared the statement anew since (the schema changed).
  struct Cached {
    Statement statement;
    ColumnsPtr columns;
    int described_first = -1;
    int described_at = -1;  // SQLite's count of re-preparations when described
  };
  class Use;

  void Configure(bool exclusive, bool read_only);
  [[noreturn]] void Fail(int rc, std::string_view operation);
  [[noreturn]] void RefuseWith(std::string_view operation, std::string_view reason);
  // Prepares exactly one statement: a second one after it is refused rather than silently
  // dropped (SQLite prepares only the first) or run.
  Statement PrepareOne(const std::string& sql, std::string_view operation);
  // The statement for `sql`, from the cache or prepared now and kept.
  Cached& Prepared(const std::string& sql, std::string_view operation);
  const ColumnsPtr& Described(Cached& c, int first);
  // Reads every row into `out`; `check`, when given, sees the columns before any row is read
  // and may refuse them.
  void Fetch(Cached& c, int first, Rows* out, const std::function<void(const Columns&)>& check);
  // Runs a statement that is not kept (the settings at open).
  void RunOnce(std::string_view operation, const std::string& sql);
  std::string QueryText(std::string_view operation, const std::string& sql);
  void Step(sqlite3_stmt* st, std::string_view operation);

  std::unique_ptr<sqlite3, Closer> db_;  // first member: released last
  std::string path_;
  DbErrors& errors_;
  StatementCache<Cached> cache_;
  bool exclusive_ = false;
  bool in_transaction_ = false;
  int64_t prepared_ = 0;
};

}  // namespace platform::database_internal

#endif  // PLATFORM_DATABASE_SQLITE_BACKEND_H_
