// The PostgreSQL engine behind a connection (backend.h), over libpq, for a Data Source that
// is a connection URI. Internal to the layer; database.h describes what callers see.
//
// Every call is one round trip: the commands it needs (a BEGIN still to be sent, a
// savepoint, the statement's preparation on its first use, its execution) go out together
// in libpq's pipeline mode and their results come back together. Inside a transaction each
// statement runs under a savepoint of its own, released when it succeeds and rolled back
// to when it fails, so that a failing statement undoes itself alone, as it does on SQLite,
// instead of aborting the whole transaction.
//
// A connection that breaks (the server went away) fails the call; the next call made
// outside a transaction connects anew (settings, advisory lock, no statements kept). A
// transaction open when it broke is lost, and its commit says so.
#ifndef PLATFORM_DATABASE_PG_BACKEND_H_
#define PLATFORM_DATABASE_PG_BACKEND_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/database/backend.h"
#include "platform/database/statement_cache.h"

struct pg_conn;
struct pg_result;

namespace platform::database_internal {

// The advisory lock every connection of the layer holds on its database, as the two keys
// pg_locks shows (classid, objid): shared in mode 3, exclusive in mode 12.
constexpr int32_t kAdvisoryLockClass = 2003002466;  // "wcdb"
constexpr int32_t kAdvisoryLockObject = 1;
// The advisory lock a kWrite transaction holds until it ends (same class).
constexpr int32_t kWriteLockObject = 2;

class PgBackend final : public Backend {
 public:
  // Connects to the database `uri` names (a user and password given override the URI's) and
  // takes the advisory lock, waiting up to the busy time-out for it. Raises (adding to
  // `errors`) when the server cannot be reached, refuses the login, or the lock is held. A
  // read-only connection's sessions refuse every write (default_transaction_read_only).
  // REQUIRES: `errors` outlives the backend.
  PgBackend(const std::string& uri, bool exclusive, bool read_only, const std::string& user,
            const std::string& password, DbErrors& errors);
  ~PgBackend() override;

  const std::string& DataSource() const override { return source_; }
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
  void LimitPageCache(int32_t /*kib*/) override {}
  void PlanForValues(bool on) override { plan_for_values_ = on; }
  bool FileMoved() const override { return false; }
  void PrepareForMovedClose() noexcept override {}
  // Another session holds the layer's advisory lock on the database: another connection of
  // the layer has it open, in this process or another.
  bool FileOpenElsewhere() override;
  int64_t StatementsPrepared() const override { return prepared_; }
  size_t StatementsKept() const override { return cache_.size(); }

 private:
  struct ConnCloser {
    void operator()(pg_conn* c) const;
  };
  struct ResultClear {
    void operator()(pg_result* r) const;
  };
  using Result = std::unique_ptr<pg_result, ResultClear>;
  // A statement of the callers: its name on the server once prepared there, the
  // description of its columns once read, and for an updating read whether its columns
  // were found to be those of one table.
  struct Cached {
    std::string name;
    std::string text;  // as PostgreSQL runs it
    int params = 0;
    bool prepared = false;
    bool checked = false;
    ColumnsPtr columns;
  };
  struct Table {
    std::string name;                    // as an UPDATE names it (schema-qualified when needed)
    std::string relname;                 // its own name
    std::map<int, std::string> columns;  // by attribute number
  };
  class Pipeline;

  void Connect(std::string_view operation);
  // Connects anew when the connection broke and no transaction is open; raises when it
  // broke inside the open transaction.
  void EnsureUsable(std::string_view operation);
  [[noreturn]] void Fail(std::string_view operation, std::string_view reason);
  [[noreturn]] void FailResult(std::string_view operation, const pg_result* r);
  [[noreturn]] void FailConnection(std::string_view operation);
  std::string CleanReason(std::string text) const;

  // The statement kept for `key` (the text, marked for an updating read), translated and
  // kept now when it is new; it is prepared on the server with its first run.
  Cached& Kept(std::string_view operation, const std::string& key, const std::string& sql,
               bool for_update);
  // Runs a kept statement (preparing it first when needed) and returns its result; raises
  // the statement's error after undoing it.
  Result Run(std::string_view operation, const std::string& key, Cached& c,
             const std::vector<Variant>& params);
  // Prepares an updating read's statement and refuses it unless its columns are those of
  // one table; `sql` is the caller's text, for the reason when the keyed form fails.
  void CheckForUpdate(const std::string& key, Cached& c, const std::string& sql);
  // Runs the commands of `p` under a savepoint when a transaction is open; returns the
  // results of p's own commands, or raises the first error after rolling back to the
  // savepoint.
  std::vector<Result> RunPipeline(std::string_view operation, Pipeline& p);
  ColumnsPtr DescribeResult(const pg_result* r, int first);
  const Table& TableOf(unsigned oid);
  void ReadRows(const pg_result* r, int first, Rows* out);

  std::unique_ptr<pg_conn, ConnCloser> conn_;
  std::string uri_;
  std::string user_, password_;
  std::string source_;                // the URI with its password masked
  std::vector<std::string> secrets_;  // wiped from every text the server or libpq gives
  bool exclusive_ = false;
  bool read_only_ = false;
  DbErrors& errors_;
  StatementCache<Cached> cache_;
  std::vector<std::string> unneeded_;  // statements evicted, deallocated with the next call
  std::map<unsigned, Table> tables_;
  int64_t next_name_ = 0;
  int64_t prepared_ = 0;
  bool in_transaction_ = false;
  bool begin_pending_ = false;  // BEGIN goes out with the transaction's first statement
  bool broken_ = false;
  bool plan_for_values_ = false;  // statements run unnamed, planned for each run's values
};

}  // namespace platform::database_internal

#endif  // PLATFORM_DATABASE_PG_BACKEND_H_
