// A real PostgreSQL server for the tests, and fresh monitoring databases on it.
//
// PgServer makes a cluster in a new folder under $TMPDIR (else /tmp) with initdb and starts
// it with pg_ctl, listening on a Unix socket in that folder only (no TCP). PostgreSQL
// refuses to run as root, so a test run as root runs the server as the system user
// `postgres` that Debian's package makes (else `nobody`), with the folder handed to it. The
// destructor stops the server and removes the folder; a watchdog process does both should
// the test program die first, so no server outlives its test.
//
// Two roles: `wctest`, the superuser, logs in without a password; `wcsecret` only with the
// password kSecretPassword, for the tests of a login refused.
//
// Setup and assertions go through libpq directly, never through the layer under test. Every
// failure raises std::runtime_error with the statement and the server's reason.
//
// Thread safety: one object per thread; the server itself serves any number of connections.
#ifndef TESTS_SUPPORT_PG_SERVER_H_
#define TESTS_SUPPORT_PG_SERVER_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_db.h"

namespace wctest {

constexpr const char* kSecretPassword = "Sekret-42/Pass";

class PgServer {
 public:
  struct Options {
    // fsync and synchronous commit as a production server has them; off by default, since
    // the tests do not outlive a power cut and would pay an fsync per commit.
    bool durable = false;
  };

  // The folder of PostgreSQL's programs (initdb, pg_ctl), the newest under
  // /usr/lib/postgresql/*/bin; empty when PostgreSQL is not installed, with *why_not saying so.
  static std::string FindPrograms(std::string* why_not);

  // The server of this test program with these options (one for each), started at its
  // first use and stopped at exit; nullptr when it cannot run here, with *why_not saying why.
  static PgServer* Shared(std::string* why_not, Options options);
  static PgServer* Shared(std::string* why_not) { return Shared(why_not, Options()); }

  // Makes and starts a cluster. Raises std::runtime_error when PostgreSQL is missing or does
  // not start (with the end of its log).
  explicit PgServer(Options options);
  PgServer() : PgServer(Options{}) {}
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // The folder of the cluster and its socket.
  const std::string& dir() const { return dir_; }
  // "postgresql://<user>[:<password>]@/<database>?host=<dir>".
  std::string Uri(const std::string& database, const std::string& user = "wctest",
                  const std::string& password = "") const;

  // Stops the server (fast shutdown: sessions are ended) and starts it again, for the tests
  // of a server that goes away; each waits until it is done (bounded).
  void Stop();
  void Start();
  bool running() const { return running_; }

  // On database `database` as the superuser, each on a session of its own whose waits for
  // a lock end after 60 s: runs statements; reads the first column of the first row (a
  // Null as ""); reads the first column of every row; reads every column of every row.
  void Exec(const std::string& database, const std::string& sql) const;
  std::string QueryText(const std::string& database, const std::string& sql) const;
  std::vector<std::string> QueryColumn(const std::string& database, const std::string& sql) const;
  std::vector<std::vector<std::string>> QueryRows(const std::string& database,
                                                  const std::string& sql) const;

 private:
  // Runs one of PostgreSQL's programs as the server's user and waits (bounded); raises with
  // its output when it fails.
  void RunProgram(const std::vector<std::string>& args) const;

  Options options_;
  std::string bin_;
  std::string dir_;
  uid_t uid_ = 0;  // the server's user
  gid_t gid_ = 0;
  bool running_ = false;
  int watchdog_pipe_ = -1;
  pid_t watchdog_ = -1;
};

// A fresh database "wct_<pid>_<n>" on a server, made from schema/monitoring.pg.sql unless
// told otherwise; dropped (its sessions ended) by the destructor.
class TempPgDatabase : public TestDatabase {
 public:
  explicit TempPgDatabase(PgServer& server, bool with_schema = true);
  ~TempPgDatabase() override;

  const std::string& name() const { return name_; }
  PgServer& server() const { return server_; }
  // The database's URI, as the superuser.
  std::string Uri() const { return server_.Uri(name_); }

  bool IsPostgres() const override { return true; }
  std::string ConnectionString(int mode = 3) const override;
  std::string DataSource() const override { return Uri(); }
  void Exec(const std::string& sql) const override { server_.Exec(name_, sql); }
  std::string QueryText(const std::string& sql) const override {
    return server_.QueryText(name_, sql);
  }
  std::vector<std::string> QueryColumn(const std::string& sql) const override {
    return server_.QueryColumn(name_, sql);
  }
  std::vector<std::vector<std::string>> QueryRows(const std::string& sql) const override {
    return server_.QueryRows(name_, sql);
  }

 private:
  PgServer& server_;
  std::string name_;
};

// psql on a database of the server as the superuser, as the front end's own session:
// unaligned rows without headers (columns separated by '|'), nothing printed for a command
// that succeeds, an error as "psql:<stdin>:N: ERROR:  ...". Raises when PostgreSQL's
// programs are not installed.
class PsqlShell : public SqlShell {
 public:
  explicit PsqlShell(const TempPgDatabase& db);
};

}  // namespace wctest

// In a test body: skips the test, with the reason, when PostgreSQL cannot run here.
#define WC_REQUIRE_POSTGRES(server_var)                                               \
  std::string server_var##_why_not;                                                   \
  ::wctest::PgServer* server_var = ::wctest::PgServer::Shared(&server_var##_why_not); \
  if (server_var == nullptr) GTEST_SKIP() << "needs PostgreSQL: " << server_var##_why_not

#endif  // TESTS_SUPPORT_PG_SERVER_H_
