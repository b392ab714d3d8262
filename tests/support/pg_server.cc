/*
 * Runs a throwaway PostgreSQL cluster for tests and gives them databases and a psql command line
 * on it. The constructor makes a private folder, forks a watchdog, runs initdb there, writes the
 * login rules, starts the server and creates the second role; that order matters, since each step
 * needs what the one before it left on disk. PostgreSQL's programs run in forked children with a
 * time limit, and their logs go into the exception text when one fails. SQL goes through
 * short-lived libpq sessions, one per call, so no session state carries over between calls.
 */
#include "tests/support/pg_server.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

namespace wctest {
namespace {

namespace fs = std::filesystem;

// Longer than the 60 s that pg_ctl is given with -t, so pg_ctl gives up first and its own message
// reaches the exception.
constexpr int kProgramBoundMs = 90000;

// A file that cannot be opened reads as "", the same as an empty one; callers that care must test
// for it.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps the end, where a log has its last error: of 2500 bytes, those from offset 500 on.
std::string Tail(const std::string& text, size_t n = 2000) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

// Waits for `pid` up to `bound_ms`, then kills it. Returns its wait status, or -1 when it
// had to be killed.
int WaitBounded(pid_t pid, int bound_ms) {
  int status = 0;
  // Counts the sleeps, not the clock, so the real wait can run somewhat past the bound; 90000 ms
  // makes 9000 polls.
  for (int waited = 0; waited < bound_ms; waited += 10) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // The blocking waitpid above has reaped the killed child, so no zombie stays behind. RunProgram
  // tests for -1 before it applies the WIFEXITED macros.
  return -1;
}

// In a child after fork: becomes the server's user, when the test runs as root.
void BecomeServerUser(uid_t uid, gid_t gid) {
  if (::geteuid() != 0) return;
  // The groups go first: once setuid has given up root, the process may no longer change them.
  // _exit skips the exit handlers and stdio buffers copied from the test program.
  if (::setgid(gid) != 0 || ::setgroups(0, nullptr) != 0 || ::setuid(uid) != 0) ::_exit(126);
}

// PQfinish is due for a failed connection too, so ConnectRaw wraps the handle before it looks at
// the status.
struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClear {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;
using Result = std::unique_ptr<PGresult, ResultClear>;

// A session of the test's own. Its waits for a lock are bounded, so that a lock the code
// under test keeps by mistake fails the test instead of stalling it.
Conn ConnectRaw(const std::string& uri) {
  // With expand_dbname set, libpq parses the dbname value as a whole URI. The lock timeout travels
  // as a startup option, in milliseconds, and so holds from the session's first statement.
  const char* keys[] = {"dbname", "options", nullptr};
  const char* values[] = {uri.c_str(), "-c lock_timeout=60000", nullptr};
  Conn c(PQconnectdbParams(keys, values, /*expand_dbname=*/1));
  if (!c || PQstatus(c.get()) != CONNECTION_OK) {
    throw std::runtime_error("connect " + uri + ": " +
                             (c ? PQerrorMessage(c.get()) : std::string("out of memory")));
  }
  return c;
}

// PQexec takes several statements in one string, runs them as one transaction unless the text has
// its own BEGIN or COMMIT, stops at the first error and returns the last result. A statement
// barred from transactions, such as CREATE DATABASE, therefore needs a call to itself.
Result ExecRaw(PGconn* c, const std::string& sql) {
  Result r(PQexec(c, sql.c_str()));
  // PQexec can return null, for example when out of memory; that counts as a fatal error. An empty
  // statement has a status of its own and raises as well.
  const ExecStatusType s = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
    throw std::runtime_error("\"" + sql + "\": " + PQerrorMessage(c));
  }
  return r;
}

}  // namespace

std::string PgServer::FindPrograms(std::string* why_not) {
  // A folder named by the environment wins and is returned unchecked; a wrong one shows up when a
  // program in it is run.
  if (const char* dir = std::getenv("WC_PG_BINDIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  std::string best;
  int best_version = -1;
  std::error_code ec;
  // With the error_code, a missing folder gives an empty loop instead of an exception, and the
  // result is then "".
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string bin = entry.path().string() + "/bin";
    if (::access((bin + "/initdb").c_str(), X_OK) != 0 ||
        ::access((bin + "/pg_ctl").c_str(), X_OK) != 0) {
      continue;
    }
    // Compared as numbers, so "15" beats "9", which string order would reverse. A name without
    // leading digits counts as 0 and can still win over the initial -1.
    const int version = std::atoi(entry.path().filename().c_str());
    if (version > best_version) {
      best_version = version;
      best = bin;
    }
  }
  if (best.empty() && why_not != nullptr) {
    *why_not = "no initdb and pg_ctl under /usr/lib/postgresql/*/bin (Debian package postgresql)";
  }
  return best;
}

// The static slots live until the program exits, when their unique_ptrs run ~PgServer. The pointer
// returned is borrowed; callers must not delete it.
PgServer* PgServer::Shared(std::string* why_not, Options options) {
  struct Slot {
    bool tried = false;
    std::string reason;
    std::unique_ptr<PgServer> server;
  };
  static Slot slots[2];
  Slot& slot = slots[options.durable ? 1 : 0];
  if (!slot.tried) {
    // Set before the attempt, so a failed start is not repeated: later calls get nullptr and the
    // stored reason at once.
    slot.tried = true;
    try {
      slot.server = std::make_unique<PgServer>(options);
    } catch (const std::exception& e) {
      slot.reason = e.what();
    }
  }
  if (!slot.server && why_not != nullptr) *why_not = slot.reason;
  return slot.server.get();
}

PgServer::PgServer(Options options) : options_(options) {
  std::string why_not;
  bin_ = FindPrograms(&why_not);
  if (bin_.empty()) throw std::runtime_error(why_not);
  // These ids take effect only when the effective user is root, since BecomeServerUser and the
  // chown calls do nothing otherwise.
  uid_ = ::getuid();
  gid_ = ::getgid();
  if (::geteuid() == 0) {
    // PostgreSQL refuses to run as root.
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) pw = ::getpwnam("nobody");
    if (pw == nullptr) throw std::runtime_error("running as root, and no user postgres or nobody");
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  // The socket's path must stay within 107 bytes, so a long $TMPDIR is not used.
  const char* tmp = std::getenv("TMPDIR");
  // At most 59 bytes here, plus 12 for "/wcpg-XXXXXX" and 14 for "/.s.PGSQL.5432", make 85.
  const std::string base = tmp != nullptr && *tmp != '\0' && std::strlen(tmp) < 60 ? tmp : "/tmp";
  std::string templ = base + "/wcpg-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + templ + ": " + std::strerror(errno));
  }
  dir_ = templ;
  // mkdtemp makes the folder with mode 0700, so without the change of owner the server's user
  // could not enter it.
  if (::geteuid() == 0 && ::chown(dir_.c_str(), uid_, gid_) != 0) {
    throw std::runtime_error("chown " + dir_ + ": " + std::strerror(errno));
  }

  // The watchdog: a shell that waits for the end of this process (its end of the pipe
  // closing, whichever way this process ends) and then stops the server and removes the
  // folder. Close-on-exec keeps the pipe out of every other child.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2: " + std::string(std::strerror(errno)));
  const std::string pg_ctl = bin_ + "/pg_ctl";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[0], 0);
    // dup2 leaves close-on-exec off on the copy, so the pipe's read end survives as the shell's
    // standard input. The write end inherited by this child must go, or cat would wait for an end
    // of file that it holds back itself.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close_range(3, ~0U, 0);
    ::setsid();
    ::signal(SIGINT, SIG_IGN);
    // The new session and the ignored SIGINT, which stays ignored across exec, keep a Ctrl-C at
    // the terminal from ending the watchdog before it has cleaned up.
    BecomeServerUser(uid_, gid_);
    // cat blocks until the pipe closes. pg_ctl's path arrives as $0 and the folder as $1, so
    // neither needs quoting inside the script. The semicolons let rm run even when pg_ctl finds no
    // server to stop.
    const char* script =
        "cat >/dev/null; \"$0\" -D \"$1/data\" -m immediate -s stop >/dev/null 2>&1; rm -rf \"$1\"";
    ::execl("/bin/sh", "sh", "-c", script, pg_ctl.c_str(), dir_.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  }
  // If a later step throws, the destructor does not run; the pipe then stays open and the watchdog
  // cleans up when the process ends.
  watchdog_ = pid;
  watchdog_pipe_ = fds[1];

  RunProgram({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "wctest", "-A", "trust", "-E", "UTF8",
              "--locale=C", "--no-sync", "--no-instructions"});
  // The superuser logs in as it is; every other role needs its password.
  const std::string hba = dir_ + "/data/pg_hba.conf";
  // The first matching line decides, so the wctest line must stand before the one for all roles.
  // The temporary stream closes at the end of the statement, which puts the text in the file
  // before the server reads it.
  std::ofstream(hba, std::ios::trunc) << "local all wctest trust\nlocal all all scram-sha-256\n";
  if (::geteuid() == 0 && ::chown(hba.c_str(), uid_, gid_) != 0) {
    throw std::runtime_error("chown " + hba + ": " + std::strerror(errno));
  }
  Start();
  Exec("postgres", std::string("CREATE ROLE wcsecret LOGIN PASSWORD '") + kSecretPassword + "'");
}

PgServer::~PgServer() {
  try {
    if (running_) Stop();
  } catch (const std::exception&) {
    // The watchdog stops it at once when the pipe closes.
  }
  // Must come before the wait: the closing pipe is what sets the watchdog to work, and waiting
  // first would use up the 30 s and end in a kill.
  if (watchdog_pipe_ >= 0) ::close(watchdog_pipe_);
  if (watchdog_ > 0) WaitBounded(watchdog_, 30000);
  std::error_code ignored;
  // Usually the watchdog has removed the folder already; this covers one that was killed or
  // failed. The error_code overload keeps a failure from throwing out of the destructor.
  fs::remove_all(dir_, ignored);
}

void PgServer::RunProgram(const std::vector<std::string>& args) const {
  // Truncated by each run, so it holds the output of the latest program alone.
  const std::string log = dir_ + "/program.log";
  const pid_t pid = ::fork();
  if (pid == 0) {
    BecomeServerUser(uid_, gid_);
    // The test's working directory may be closed to the server's user, and the programs want one
    // they can enter.
    if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) ::_exit(126);
    ::dup2(out, 1);
    ::dup2(out, 2);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::close_range(3, ~0U, 0);
    // The pointers refer to the strings in args, which outlive the exec. execv needs the closing
    // null and searches no PATH, so args[0] must be a full path.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  const int status = WaitBounded(pid, kProgramBoundMs);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    for (const std::string& a : args) command += (command.empty() ? "" : " ") + a;
    // A server that fails to start writes its reason to server.log, not to pg_ctl's output, hence
    // both tails. During initdb that file does not exist yet and adds nothing.
    throw std::runtime_error(command + " failed: " + Tail(ReadText(log)) +
                             Tail(ReadText(dir_ + "/server.log")));
  }
}

std::string PgServer::Uri(const std::string& database, const std::string& user,
                          const std::string& password) const {
  std::string uri = "postgresql://" + user;
  if (!password.empty()) uri += ":" + password;
  return uri + "@/" + database + "?host=" + dir_;
}

void PgServer::Start() {
  // pg_ctl passes this string through a shell, which the quotes are for. Without TCP the port
  // merely names the socket file, so clusters in different folders can share 5432.
  std::string settings = "-c listen_addresses='' -c unix_socket_directories='" + dir_ +
                         "' -c port=5432 -c shared_buffers=32MB -c max_connections=40";
  if (!options_.durable)
    settings += " -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
  RunProgram({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "60",
              "-s", "-o", settings, "start"});
  running_ = true;
}

void PgServer::Stop() {
  // Cleared first, so that after a failed stop the destructor does not try again but leaves the
  // server to the watchdog.
  running_ = false;
  RunProgram(
      {bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "-t", "60", "-s", "stop"});
}

void PgServer::Exec(const std::string& database, const std::string& sql) const {
  const Conn c = ConnectRaw(Uri(database));
  ExecRaw(c.get(), sql);
}

std::string PgServer::QueryText(const std::string& database, const std::string& sql) const {
  const Conn c = ConnectRaw(Uri(database));
  const Result r = ExecRaw(c.get(), sql);
  // No row is an error, whereas a Null in the row reads as "", just like an empty string.
  if (PQntuples(r.get()) == 0) throw std::runtime_error("\"" + sql + "\": no row");
  return PQgetvalue(r.get(), 0, 0);
}

std::vector<std::string> PgServer::QueryColumn(const std::string& database,
                                               const std::string& sql) const {
  const Conn c = ConnectRaw(Uri(database));
  const Result r = ExecRaw(c.get(), sql);
  std::vector<std::string> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) out.emplace_back(PQgetvalue(r.get(), i, 0));
  return out;
}

std::vector<std::vector<std::string>> PgServer::QueryRows(const std::string& database,
                                                          const std::string& sql) const {
  const Conn c = ConnectRaw(Uri(database));
  const Result r = ExecRaw(c.get(), sql);
  std::vector<std::vector<std::string>> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    std::vector<std::string> row;
    for (int j = 0; j < PQnfields(r.get()); ++j) row.emplace_back(PQgetvalue(r.get(), i, j));
    out.push_back(std::move(row));
  }
  return out;
}

// ---- TempPgDatabase ------------------------------------------------------------------

TempPgDatabase::TempPgDatabase(PgServer& server, bool with_schema) : server_(server) {
  // Shared by all servers of the process: with pid 4321 the first name is "wct_4321_1". Lower-case
  // letters, digits and underscores need no quoting in SQL.
  static std::atomic<int> counter{0};
  name_ = "wct_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  // template0 accepts an encoding of its own and has none of the objects someone may have added to
  // template1.
  server_.Exec("postgres", "CREATE DATABASE " + name_ + " TEMPLATE template0 ENCODING 'UTF8'");
  if (with_schema) {
    const std::string schema = ReadText(WC_PG_SCHEMA_FILE);
    // ReadText does not report failure, so an empty schema counts as unreadable.
    if (schema.empty()) throw std::runtime_error("cannot read " WC_PG_SCHEMA_FILE);
    server_.Exec(name_, schema);
  }
}

TempPgDatabase::~TempPgDatabase() {
  if (!server_.running()) return;
  try {
    // Sent to "postgres" because a session cannot drop the database it is connected to. FORCE ends
    // sessions a test left open, which would otherwise make the drop fail.
    server_.Exec("postgres", "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception&) {
    // The cluster goes with the server's folder.
  }
}

std::string TempPgDatabase::ConnectionString(int mode) const {
  return "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + Uri() + ";Mode=" + std::to_string(mode);
}

// ---- PsqlShell -----------------------------------------------------------------------

namespace {

// Runs while the arguments of PsqlShell's base are evaluated, so a missing installation throws
// before SqlShell is constructed.
std::vector<std::string> PsqlArgs(const TempPgDatabase& db) {
  std::string why_not;
  const std::string bin = PgServer::FindPrograms(&why_not);
  if (bin.empty()) throw std::runtime_error(why_not);
  // -X: a ~/.psqlrc must not change what the tests see.
  return {bin + "/psql", "-X", "-q", "-A", "-t", "-d", db.Uri()};
}

}  // namespace

PsqlShell::PsqlShell(const TempPgDatabase& db) : SqlShell(PsqlArgs(db), "\\echo") {}

}  // namespace wctest
