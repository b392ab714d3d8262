// Test fixtures for the monitoring database: a fresh database file made from the schema in a
// folder of its own, and the sqlite3 shell as a second process on such a file (the front end,
// or the other control, as these tests play it). pg_server.h has the same for PostgreSQL;
// TestDatabase is what both offer, for tests that run on either engine.
//
// Fixture setup and assertions go through SQLite directly, never through the layer under test.
// Every failure raises std::runtime_error with the statement and SQLite's reason; a test that
// lets it escape fails with that text.
//
// Thread safety: one object per thread.
#ifndef TESTS_SUPPORT_TEST_DB_H_
#define TESTS_SUPPORT_TEST_DB_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wctest {

// A fresh monitoring database on one of the layer's engines, for tests that run on both.
class TestDatabase {
 public:
  virtual ~TestDatabase() = default;

  virtual bool IsPostgres() const = 0;
  // "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=<source>;Mode=<mode>".
  virtual std::string ConnectionString(int mode = 3) const = 0;
  // The data source as the layer's descriptions name it.
  virtual std::string DataSource() const = 0;
  // Runs one or more statements on a connection of its own.
  virtual void Exec(const std::string& sql) const = 0;
  // The first column of the first row, as text; a Null reads as "". Raises when there is
  // no row.
  virtual std::string QueryText(const std::string& sql) const = 0;
  // The first column of every row, as text (a Null as "").
  virtual std::vector<std::string> QueryColumn(const std::string& sql) const = 0;
  // Every column of every row, as text (a Null as "").
  virtual std::vector<std::vector<std::string>> QueryRows(const std::string& sql) const = 0;
  // QueryText as a number; a Null reads as 0.
  int64_t QueryInt(const std::string& sql) const;
};

// One queued mail as the monitor control's queue writer stores it, from noc@example.com to
// ops@example.com.
struct TestMail {
  std::string subject;
  std::string body = "body";
  std::string device = "dev1";
  int port = 0;
};

// Queues `n` mails in one transaction, the i-th as `mail(i)` describes it.
void QueueMails(const TestDatabase& db, int n, const std::function<TestMail(int)>& mail);

// A new empty folder under $TMPDIR (else /tmp), removed with everything in it by the
// destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A database file "monitor.db" made from schema/monitoring.sql (journal already WAL, as a
// file in use has it) in a new folder under $TMPDIR (else /tmp). The destructor removes the
// folder with everything in it.
class TempDatabase : public TestDatabase {
 public:
  TempDatabase();
  ~TempDatabase() override;
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }
  bool IsPostgres() const override { return false; }
  // "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=<path>;Mode=<mode>".
  std::string ConnectionString(int mode = 3) const override;
  std::string DataSource() const override { return path_; }

  // On a connection of its own (busy time-out 5 s).
  void Exec(const std::string& sql) const override;
  std::string QueryText(const std::string& sql) const override;
  std::vector<std::string> QueryColumn(const std::string& sql) const override;
  std::vector<std::vector<std::string>> QueryRows(const std::string& sql) const override;

 private:
  std::string dir_;
  std::string path_;
};

// A database's command-line shell (sqlite3, psql) run in a child process, fed through a
// pipe: the front end, or the other control, as the tests play it. Its standard output and
// error come back through one pipe, in order. Each wait is bounded (30 s), so a shell that
// hangs fails the test instead of stalling it.
class SqlShell {
 public:
  // Closes the shell's input and waits for it to end (killing it after the bound).
  virtual ~SqlShell();
  SqlShell(const SqlShell&) = delete;
  SqlShell& operator=(const SqlShell&) = delete;

  // Sends statements or the shell's own commands and returns at once.
  void Send(const std::string& text);
  // Waits until the shell has worked through everything sent so far; returns what it printed
  // meanwhile (results and error messages).
  std::string Wait();
  // Send then Wait.
  std::string Run(const std::string& text) {
    Send(text);
    return Wait();
  }

 protected:
  // Starts `argv` (argv[0] a path). `echo` is the shell's command that prints the rest of
  // its line, which marks how far the shell has got.
  SqlShell(const std::vector<std::string>& argv, std::string echo);

 private:
  std::string echo_;
  int pid_ = -1;
  int to_shell_ = -1;
  int from_shell_ = -1;
  int markers_sent_ = 0;
  int markers_seen_ = 0;
  std::string pending_;  // output read past the last marker waited for
};

// The sqlite3 shell on a database file.
class SqliteShell : public SqlShell {
 public:
  // False when the sqlite3 program is not installed (Debian package sqlite3).
  static bool Available();

  explicit SqliteShell(const std::string& db_path);
};

// The program `name` in a folder of $PATH; empty when there is none.
std::string FindProgram(const std::string& name);

}  // namespace wctest

#endif  // TESTS_SUPPORT_TEST_DB_H_
