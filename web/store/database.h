// The front end's access to the monitoring database: connections of the platform database
// layer (shared mode; bound parameters only), opened when a request first needs one and kept
// for the next, one per handler running at once. The database is an SQLite file (WAL, the
// busy time-out) or a PostgreSQL database named by a postgresql:// URI; the statements of
// the pages are the same for both.
//
// A request leases a connection for its whole run and gives it back when the lease goes. A
// connection on which a statement failed is dropped instead of being given back, so that a
// file that was broken, or a server connection that was lost, is opened afresh by the next
// request and a request never inherits a half-finished transaction. An idle connection
// whose file was replaced or deleted meanwhile is closed without writing into the new file.
//
// With read_only, every connection is opened read-only by the layer (Mode 1): any statement
// that would write fails, whatever the code above asks.
//
// Failure: Acquire raises platform::RunTimeError with the layer's description
// ("open /var/lib/wchost/monitor.db: unable to open database file"); a URI is named with its
// password masked.
//
// Thread safety: Acquire from any thread; a lease and its connection belong to the thread
// that acquired it.
#ifndef WEB_STORE_DATABASE_H_
#define WEB_STORE_DATABASE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/database/database.h"

namespace web::store {

class Database {
 public:
  struct Options {
    std::string path;
    bool read_only = false;
    // Connections kept open between requests; more may be open while more requests run.
    size_t max_idle = 8;
    // SQLite's page cache per connection, in KiB (its default is 2,000); a server keeps its
    // own.
    int cache_kib = 512;
  };

  explicit Database(Options options);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    platform::Connection& conn() { return borrowed_ != nullptr ? *borrowed_ : *conn_; }
    // Do not give the connection back: it is closed when the lease goes.
    void Discard() { discard_ = true; }

   private:
    friend class Database;
    Lease(Database* owner, std::unique_ptr<platform::Connection> conn)
        : owner_(owner), conn_(std::move(conn)) {}
    Database* owner_;
    std::unique_ptr<platform::Connection> conn_;
    // Set: the connection of a Pin, which this lease only uses.
    platform::Connection* borrowed_ = nullptr;
    bool discard_ = false;
  };

  // An open connection, idle or new; the pinned one while a Pin of this thread stands.
  // REQUIRES: the Database outlives the lease.
  Lease Acquire();

  // For its life, every Acquire of this Database on this thread hands out `lease`'s
  // connection, which stays `lease`'s: so that a change made of several handlers' queries
  // runs on one connection, inside one transaction the pinning code opened around them.
  // REQUIRES: one Pin at a time per thread; `lease` outlives it.
  class Pin {
   public:
    Pin(Database& db, Lease& lease);
    ~Pin();
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
  };

  const std::string& path() const { return options_.path; }
  // The database as pages and logs name it: the path, or the URI with its password masked.
  std::string name() const { return platform::ShownDataSource(options_.path); }
  bool read_only() const { return options_.read_only; }
  // True for a PostgreSQL database.
  bool on_server() const { return platform::IsServerDatabase(options_.path); }

 private:
  void GiveBack(std::unique_ptr<platform::Connection> conn);

  const Options options_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<platform::Connection>> idle_;
};

// The connection string of the layer for `source` (a file's path or a URI) in shared mode,
// read-only (Mode 1) when asked. The source is quoted when it holds a ";"; one holding both
// kinds of quotes and a ";" cannot be named and is refused (RunTimeError, naming a URI with
// its password masked).
std::string SharedConnectionString(const std::string& source, bool read_only = false);

// A write transaction (the layer's kWrite): its lock is taken at once, waiting up to the
// busy time-out, so that a form's reads and writes see one state of the database, land
// together, and never interleave with another form's. Rolled back when it goes without
// Commit.
//
// Begun while the connection has a write transaction open already (an import that makes
// many of the forms' changes, an audit row written beside a change), it joins that one:
// its Commit does nothing and its end rolls nothing back, so that the outer transaction
// alone decides, and an error raised inside reaches it. REQUIRES: an open transaction it
// joins is a write transaction (kWrite or kBatch), never a ReadTransaction.
class Transaction {
 public:
  explicit Transaction(platform::Connection& conn);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Raises RunTimeError when the commit fails (the transaction is then rolled back).
  void Commit();

 private:
  platform::Connection& conn_;
  bool open_ = true;
  bool joined_ = false;
};

// A read transaction (the layer's kRead): the reads inside it see one state of the database,
// however long they take and whatever other processes commit meanwhile. Ended when it goes.
// Inside a transaction already open it joins that one, as Transaction does.
class ReadTransaction {
 public:
  explicit ReadTransaction(platform::Connection& conn);
  ~ReadTransaction();
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  platform::Connection& conn_;
  bool joined_ = false;
};

// For its life, the connection's statements are planned for the values of each run
// (platform::Connection::PlanForValues): for reads filtered by a column of few, unequally
// common values, such as the event type.
class PlannedForValues {
 public:
  explicit PlannedForValues(platform::Connection& conn) : conn_(conn) { conn_.PlanForValues(true); }
  ~PlannedForValues() { conn_.PlanForValues(false); }
  PlannedForValues(const PlannedForValues&) = delete;
  PlannedForValues& operator=(const PlannedForValues&) = delete;

 private:
  platform::Connection& conn_;
};

// True when `table` has a column named `column` (columns added after a database was made,
// such as tblSMTPServers.SMTPServer_Security, are read only where they exist).
bool HasColumn(platform::Connection& conn, const std::string& table, const std::string& column);

// Runs `insert`, an INSERT statement, and returns the key it gave the new row, read from its
// column `key` (INSERT ... RETURNING, on either engine).
int64_t InsertReturningKey(platform::Connection& conn, const std::string& insert,
                           const std::vector<platform::Variant>& params, const std::string& key);

// The number in the first column of the first row of `sql` (0 when there is no row or it is
// Null).
int64_t QueryCount(platform::Connection& conn, const std::string& sql,
                   const std::vector<platform::Variant>& params = {});

}  // namespace web::store

#endif  // WEB_STORE_DATABASE_H_
