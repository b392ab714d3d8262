// Test fixtures for the monitoring database: a fresh database file made from the schema in a
// folder of its own, and the sqlite3 shell as a second process on such a file (the front end,
// or the other control, as these tests play it).
//
// Fixture setup and assertions go through SQLite directly, never through the layer under test.
// Every failure raises std::runtime_error with the statement and SQLite's reason; a test that
// lets it escape fails with that text.
//
// Thread safety: one object per thread.
#ifndef TESTS_SUPPORT_TEST_DB_H_
#define TESTS_SUPPORT_TEST_DB_H_

#include <cstdint>
#include <string>

namespace wctest {

// A database file "monitor.db" made from schema/monitoring.sql (journal already WAL, as a
// file in use has it) in a new folder under $TMPDIR (else /tmp). The destructor removes the
// folder with everything in it.
class TempDatabase {
 public:
  TempDatabase();
  ~TempDatabase();
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }
  // "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=<path>;Mode=<mode>".
  std::string ConnectionString(int mode = 3) const;

  // Runs one or more statements on a connection of its own (busy time-out 5 s).
  void Exec(const std::string& sql) const;
  // The first column of the first row, as text; a Null reads as "". Raises when there is
  // no row.
  std::string QueryText(const std::string& sql) const;
  // The same as a number; a Null reads as 0.
  int64_t QueryInt(const std::string& sql) const;

 private:
  std::string dir_;
  std::string path_;
};

// The sqlite3 command-line shell run on a database file in a child process, fed through a
// pipe. Its standard output and error come back through one pipe, in order. Each wait is
// bounded (30 s), so a shell that hangs fails the test instead of stalling it.
class SqliteShell {
 public:
  // False when the sqlite3 program is not installed (Debian package sqlite3).
  static bool Available();

  explicit SqliteShell(const std::string& db_path);
  // Closes the shell's input and waits for it to end (killing it after the bound).
  ~SqliteShell();
  SqliteShell(const SqliteShell&) = delete;
  SqliteShell& operator=(const SqliteShell&) = delete;

  // Sends statements or dot-commands (".timeout 5000") and returns at once.
  void Send(const std::string& text);
  // Waits until the shell has worked through everything sent so far; returns what it printed
  // meanwhile (results and error messages).
  std::string Wait();
  // Send then Wait.
  std::string Run(const std::string& text) {
    Send(text);
    return Wait();
  }

 private:
  int pid_ = -1;
  int to_shell_ = -1;
  int from_shell_ = -1;
  int markers_sent_ = 0;
  int markers_seen_ = 0;
  std::string pending_;  // output read past the last marker waited for
};

}  // namespace wctest

#endif  // TESTS_SUPPORT_TEST_DB_H_
