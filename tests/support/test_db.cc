/*
 * Gives each fixture its own SQLite file and works on it through short-lived connections, one per
 * call, turning SQLite's errors into exceptions. It also drives a command-line shell as a child
 * process over two pipes. Send follows its text with a command that echoes a numbered marker, and
 * Wait reads until the markers sent so far have come back. The counters markers_sent_ and
 * markers_seen_ tie the two together, and output past the last marker stays in pending_ for the
 * next Wait.
 */
#include "tests/support/test_db.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace wctest {
namespace {

// The budget of one whole Wait call, however many markers and reads it takes.
constexpr int kWaitBoundMs = 30000;

// sqlite3_close_v2 accepts a null handle, so an open that got no memory needs no special case.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

Db OpenRaw(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite usually hands out a handle even when opening fails. It is owned before rc is checked,
  // so the throw below closes it, and it also supplies the error text.
  Db db(raw);
  if (rc != SQLITE_OK) {
    throw std::runtime_error("open " + path + ": " + (raw ? sqlite3_errmsg(raw) : "out of memory"));
  }
  // Lets a call wait up to 5 s for a lock held by another connection instead of failing at once
  // with SQLITE_BUSY.
  sqlite3_busy_timeout(db.get(), 5000);
  return db;
}

void ExecRaw(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // The reason is copied before the free, since SQLite allocated `message` and the exception
    // outlives it.
    const std::string reason = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw std::runtime_error("\"" + sql + "\": " + reason);
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The closing dashes keep one number from matching the start of another: without them marker 1
// would be found inside marker 12.
std::string Marker(int n) { return "--wctest-done-" + std::to_string(n) + "--"; }

std::string MakeTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the folder would land in the root directory.
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/wctest-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + templ + ": " + std::strerror(errno));
  }
  return buf.data();
}

}  // namespace

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry in PATH means the current folder, as it does for the shell. The first match
    // in PATH order wins.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

void QueueMails(const TestDatabase& db, int n, const std::function<TestMail(int)>& mail) {
  // SQL doubles a quote inside a literal: it's becomes 'it''s'.
  const auto quote = [](const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  // Everything goes into a single Exec because each Exec opens its own connection, and a
  // transaction cannot span two of them. If an insert fails, COMMIT is not reached and none of the
  // mails stay.
  std::string sql = "BEGIN;";
  for (int i = 0; i < n; ++i) {
    const TestMail m = mail(i);
    sql +=
        "INSERT INTO tblMailQueue (Queue_Date, Queue_Icon, Queue_Type, Device_Name, "
        "Device_Port, Mail_From, Mail_To, Mail_Subject, Mail_Body) VALUES ("
        "'2026-01-05 10:00:00', 2, 'Failed', " +
        quote(m.device) + ", " + std::to_string(m.port) + ", 'noc@example.com', " +
        "'ops@example.com', " + quote(m.subject) + ", " + quote(m.body) + ");";
  }
  db.Exec(sql + "COMMIT;");
}

// ---- TempDir --------------------------------------------------------------------------

TempDir::TempDir() : path_(MakeTempDir()) {}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// ---- TempDatabase ---------------------------------------------------------------------

TempDatabase::TempDatabase() {
  dir_ = MakeTempDir();
  path_ = dir_ + "/monitor.db";
  Db db = OpenRaw(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ExecRaw(db.get(), ReadFile(WC_SCHEMA_FILE));
  // WAL mode is stored in the database file, so connections opened later find it already set.
  ExecRaw(db.get(), "PRAGMA journal_mode=WAL");
}

TempDatabase::~TempDatabase() {
  // Removing the whole folder also takes the -wal and -shm files that SQLite keeps beside the
  // database.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string TempDatabase::ConnectionString(int mode) const {
  return "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + path_ + ";Mode=" + std::to_string(mode);
}

void TempDatabase::Exec(const std::string& sql) const {
  // Without SQLITE_OPEN_CREATE a missing file is an error here, not a new empty database.
  Db db = OpenRaw(path_, SQLITE_OPEN_READWRITE);
  ExecRaw(db.get(), sql);
}

namespace {

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// Compiles only the first statement in `sql`; text after it is ignored, unlike in ExecRaw.
Statement PrepareRaw(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    throw std::runtime_error("\"" + sql + "\": " + sqlite3_errmsg(db));
  }
  return Statement(raw, &sqlite3_finalize);
}

std::string ColumnText(sqlite3_stmt* st) {
  // SQLite converts numbers to text for this call, and the length is asked for afterwards so that
  // it describes the converted value. A Null gives a null pointer and length 0, hence "". Using
  // the length keeps embedded zero bytes.
  const char* text = static_cast<const char*>(sqlite3_column_blob(st, 0));
  return std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(st, 0)));
}

}  // namespace

std::string TempDatabase::QueryText(const std::string& sql) const {
  Db db = OpenRaw(path_, SQLITE_OPEN_READWRITE);
  // Declared after `db`, so the statement is finalized before its connection closes. The queries
  // below rely on the same order.
  const Statement st = PrepareRaw(db.get(), sql);
  const int rc = sqlite3_step(st.get());
  if (rc == SQLITE_DONE) throw std::runtime_error("\"" + sql + "\": no row");
  if (rc != SQLITE_ROW) throw std::runtime_error("\"" + sql + "\": " + sqlite3_errmsg(db.get()));
  return ColumnText(st.get());
}

std::vector<std::string> TempDatabase::QueryColumn(const std::string& sql) const {
  Db db = OpenRaw(path_, SQLITE_OPEN_READWRITE);
  const Statement st = PrepareRaw(db.get(), sql);
  std::vector<std::string> out;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) out.push_back(ColumnText(st.get()));
  // The loop ends on any result but a row. Only SQLITE_DONE means the rows are complete; after an
  // error the partial result is dropped.
  if (rc != SQLITE_DONE) throw std::runtime_error("\"" + sql + "\": " + sqlite3_errmsg(db.get()));
  return out;
}

std::vector<std::vector<std::string>> TempDatabase::QueryRows(const std::string& sql) const {
  Db db = OpenRaw(path_, SQLITE_OPEN_READWRITE);
  const Statement st = PrepareRaw(db.get(), sql);
  std::vector<std::vector<std::string>> out;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st.get()); ++i) {
      const char* text = static_cast<const char*>(sqlite3_column_blob(st.get(), i));
      row.emplace_back(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(st.get(), i)));
    }
    out.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) throw std::runtime_error("\"" + sql + "\": " + sqlite3_errmsg(db.get()));
  return out;
}

int64_t TestDatabase::QueryInt(const std::string& sql) const {
  const std::string text = QueryText(sql);
  // std::stoll throws on empty text, so a Null has to be caught first.
  return text.empty() ? 0 : std::stoll(text);
}

// ---- SqlShell -------------------------------------------------------------------------

SqlShell::SqlShell(const std::vector<std::string>& argv_in, std::string echo)
    : echo_(std::move(echo)) {
  // A shell that has died must show as an error from Send, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  // The names are the child's view: it reads `in` and writes `out`. O_CLOEXEC keeps these ends out
  // of other child processes; a copy of the write end held there would stop this shell from seeing
  // the end of its input. The dup2 copies below do not inherit the flag.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  // posix_spawn wants writable char pointers. They point into this copy, which therefore has to
  // outlive the call.
  std::vector<std::string> args = argv_in;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Returns the error number instead of setting errno, and does not search PATH.
  const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // With the child's ends closed in this process, read can report end of file once the shell is
  // gone.
  to_shell_ = in[1];
  from_shell_ = out[0];
  // A constructor that throws gets no destructor call, so the remaining ends are closed by hand.
  if (rc != 0) {
    ::close(to_shell_);
    ::close(from_shell_);
    throw std::runtime_error("posix_spawn " + args[0] + ": " + std::string(std::strerror(rc)));
  }
}

SqlShell::~SqlShell() {
  ::close(to_shell_);
  // Closing its input makes the shell see end of file and finish. waitpid also reaps it, so no
  // zombie is left.
  int status = 0;
  // Bounded: 300 polls of 10 ms, then the shell is killed.
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ::close(from_shell_);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  ::close(from_shell_);
}

void SqlShell::Send(const std::string& text) {
  // With .print, a first Send of SELECT 1; writes that line, then .print --wctest-done-1--. In the
  // sqlite3 shell the text must end its statement: an open one takes the echo line as more SQL,
  // and the marker never appears.
  const std::string data = text + "\n" + echo_ + " " + Marker(++markers_sent_) + "\n";
  size_t done = 0;
  // A pipe may accept only part of the data, so writing resumes at the first unsent byte.
  while (done < data.size()) {
    const ssize_t n = ::write(to_shell_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw std::runtime_error(std::string("write to the shell: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
}

std::string SqlShell::Wait() {
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitBoundMs);
  while (markers_seen_ < markers_sent_) {
    // Requiring the newline means the marker line has arrived whole and is removed whole. With
    // pending_ holding 3, the marker and x on separate lines, the 3 goes to the output and x
    // stays.
    const std::string marker = Marker(markers_seen_ + 1) + "\n";
    // The buffer is searched before reading, since one read can bring several markers; polling
    // first could wait for output that is already here.
    const size_t at = pending_.find(marker);
    if (at != std::string::npos) {
      output += pending_.substr(0, at);
      pending_.erase(0, at + marker.size());
      ++markers_seen_;
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the shell did not finish: " + pending_);
    pollfd p{from_shell_, POLLIN, 0};
    // A time-out or an interrupting signal only goes round again; the deadline check above decides
    // when to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(from_shell_, buf, sizeof buf);
    // End of file means no process holds the shell's output open any longer, so the missing marker
    // cannot come.
    if (n == 0) throw std::runtime_error("the shell ended: " + pending_);
    if (n > 0) pending_.append(buf, static_cast<size_t>(n));
  }
  return output;
}

// ---- SqliteShell ----------------------------------------------------------------------

bool SqliteShell::Available() { return !FindProgram("sqlite3").empty(); }

namespace {

std::vector<std::string> SqliteArgs(const std::string& db_path) {
  const std::string program = FindProgram("sqlite3");
  if (program.empty()) throw std::runtime_error("sqlite3 shell not installed");
  // -init /dev/null: a ~/.sqliterc must not change what the tests see.
  return {program, "-batch", "-init", "/dev/null", db_path};
}

}  // namespace

SqliteShell::SqliteShell(const std::string& db_path) : SqlShell(SqliteArgs(db_path), ".print") {}

}  // namespace wctest
