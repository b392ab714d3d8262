// What the tests of the programs share: wchost started on the files of a test folder and
// driven through wcctl; for the whole-system tests, a TCP port on loopback that the test
// opens and closes, one wchost with both controls, a fixture with a real SMTP server that
// runs each test on an SQLite file and on a PostgreSQL database, the event table read back
// in order and cut into checks, and saved property sets read back as maps.
//
// Every wait is bounded and polls; nothing here measures how long something took.
//
// Thread safety: one test thread, except that SwitchableListener serves its connections
// on a thread of its own.
#ifndef TESTS_SYSTEM_FIXTURE_H_
#define TESTS_SYSTEM_FIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/scoped_fd.h"
#include "platform/database/database_test_util.h"
#include "tests/child_process.h"
#include "tests/support/smtp_server.h"
#include "tests/support/test_db.h"

namespace wctest {

// The programs under test.
inline const std::string kWchost = WCHOST_PATH;
inline const std::string kWcctl = WCCTL_PATH;

// Bound of a wait for the host where the test names none.
constexpr int kDefaultWaitMs = 20000;

// Polls `done` every 10 ms for at most `timeout_ms`; returns whether it came true.
bool WaitFor(const std::function<bool()>& done, int timeout_ms = kDefaultWaitMs);

// A TCP port on 127.0.0.1. While open it accepts every connection and reads it to its end,
// as a service that takes the probe's "quit" would; while closed, connection attempts are
// refused. The port number stays the same across Close and Open.
class SwitchableListener {
 public:
  // Opens on a free port. Raises std::runtime_error when it cannot.
  SwitchableListener();
  ~SwitchableListener();
  SwitchableListener(const SwitchableListener&) = delete;
  SwitchableListener& operator=(const SwitchableListener&) = delete;

  int port() const { return port_; }
  // Listens again on the same port. False with *error when the port cannot be bound.
  bool Open(std::string* error);
  // Stops listening and drops the connections it holds.
  void Close();
  // Connections accepted since construction.
  int accepted() const { return accepted_; }

 private:
  void Serve(int listen_fd, int stop_fd);

  int port_ = 0;
  platform::ScopedFd held_;  // while closed: the port, bound without listening
  int stop_fd_ = -1;         // eventfd that ends the serving thread
  std::thread server_;
  std::atomic<int> accepted_{0};
};

// Why this process cannot send ICMP echo requests (neither a ping socket nor a raw socket
// can be opened); empty when it can.
std::string IcmpUnavailableReason();

// The files of one wchost in the test folder `dir`, which is also its --folder.
struct HostFiles {
  explicit HostFiles(const std::string& dir);
  std::string dir, monitor_props, mail_props, socket, app_log, out, err;
};

// wchost's command line on `files`: the program, `controls` (--monitor and / or --mail with
// their files), then its control socket, application log, folder and --tick-ms `tick_ms`.
std::vector<std::string> WchostCommand(const HostFiles& files,
                                       const std::vector<std::string>& controls, int tick_ms);

// Waits until `host` answers `control`'s Get_Version on the control socket `socket`. False
// when it exits first or does not answer within `timeout_ms`.
bool WaitUntilServing(ChildProcess& host, const std::string& socket, const std::string& control,
                      int timeout_ms = kDefaultWaitMs);

// The port wcweb (a child whose standard output goes to the file `out`) reports on its
// first line of output, once it serves on 127.0.0.1; 0 when it does not within the bound.
int WcwebServingPort(ChildProcess& web, const std::string& out);

// wcctl on the control socket `socket`: a property read or a call (no value), or a property
// set.
RunResult Wcctl(const std::string& socket, const std::string& control, const std::string& member,
                std::optional<std::string> value = std::nullopt);

// One wchost hosting the monitor control and the mail control.
class SystemHost {
 public:
  SystemHost(const std::string& dir, int tick_ms);
  ~SystemHost();  // kills a wchost that still runs

  const HostFiles& files() const { return files_; }

  // Starts wchost and waits until its control socket answers. False with *error (its
  // standard error) when it exits or does not answer in time. A restart appends to the
  // same output files, so counts of event lines go on across restarts.
  bool Start(std::string* error);
  // Options added to wchost's command line at the next Start() ("--check-ca", FILE).
  void SetExtraOptions(std::vector<std::string> options) { extra_ = std::move(options); }
  // SIGTERM, then the exit status (-1000 when it did not end within 60 s).
  int Stop();
  // SIGKILL, reaped.
  void Kill();
  bool Running();

  // Standard output of every run so far, and the number of lines exactly `line` in it.
  std::string Out() const;
  int CountLines(const std::string& line) const;
  int Checks() const { return CountLines("cPelorinWC CheckComplete"); }
  int CheckBegins() const { return CountLines("cPelorinWC CheckBegin"); }
  // True while a check of the current run has begun and not completed.
  bool InCheck() const;
  // Waits until at least `n` checks have completed, over all runs.
  bool WaitForChecks(int n, int timeout_ms);
  std::string AppLog() const;
  std::string Err() const;
  // Err() without the start-up warnings about saved values outside their range, which the
  // tests' fast schedules (Min_Between_Checks=0) bring.
  std::string ErrBesideRangeWarnings() const;

  // Wcctl on this host's control socket.
  RunResult Ctl(const std::string& control, const std::string& member,
                std::optional<std::string> value = std::nullopt) const;

 private:
  HostFiles files_;
  const int tick_ms_;
  std::unique_ptr<ChildProcess> process_;
  int run_ = 0;
  std::vector<std::string> extra_;
};

// wchost's standard error without the start-up warnings about saved values outside their
// range, which the tests' fast schedules (Min_Between_Checks=0) bring.
std::string WithoutRangeWarnings(const std::string& err);

// The fixture of the whole-system tests: a database made from the schema on the test's
// engine (its parameter), a real SMTP server on loopback and one wchost with both controls
// on files in a folder of their own. Each test body runs once per engine:
//
//   class MyTest : public SystemTest { ... };
//   WC_ON_BOTH_ENGINES(MyTest);
//   TEST_P(MyTest, ...) { ... }
//
// SetUp skips the test where its engine, the SMTP server or ICMP echo is not available. A
// derived SetUp calls it first and returns when IsSkipped() or HasFatalFailure().
class SystemTest : public ::testing::TestWithParam<platform::Engine> {
 protected:
  explicit SystemTest(int tick_ms);
  void SetUp() override;

  bool pg() const { return db_.IsPostgres(); }
  // Writes the saved property sets both controls start from: the values of `monitor` and of
  // `mail`, each set followed by DB_Filename, the test database.
  void WritePropertySets(const std::vector<std::pair<std::string, std::string>>& monitor,
                         const std::vector<std::pair<std::string, std::string>>& mail) const;
  // The front end's own session on the database: the engine's shell (sqlite3, psql), with
  // the same 5 s wait for a lock as the controls have. Nullptr, with *why_not, when the shell
  // is not installed.
  std::unique_ptr<SqlShell> FrontEnd(std::string* why_not) const;

  std::string skip_;  // why the engine cannot run here; empty when it can
  std::unique_ptr<TestDatabase> database_;
  TestDatabase& db_;
  TempDir dir_;  // the host's files
  std::unique_ptr<SmtpServer> smtp_;
  SystemHost host_;
};

// The number of rows tblMailQueue was ever given: the last Queue_ID handed out, 0 when none.
int64_t EverQueued(const TestDatabase& db);
// Empty when the database is sound after a kill of a program that had it open: an SQLite
// file passes its integrity check; on PostgreSQL the server has ended the sessions of the
// killed program (waiting for that, bounded), so none of its locks is left. Else what is
// wrong.
std::string SoundAfterKill(const TestDatabase& db);

// One row of tblEventLog. `check` is the number of "Monitor begin." debug events written
// up to and including this row (0 before the first check), which tells in which check a
// row was written when the monitor control runs with Debugging 2 or more.
struct EventRow {
  int64_t id = 0;
  std::string type;
  std::string text;
  int64_t group = 0, device = 0, port = 0;
  int check = 0;
};

// Every row of tblEventLog in Event_ID order, Debug rows included.
std::vector<EventRow> ReadEvents(const TestDatabase& db);
// The rows of `events` with this type whose text is exactly `text`.
std::vector<EventRow> Find(const std::vector<EventRow>& events, const std::string& type,
                           const std::string& text);

// The rows of "SELECT columns... rest", each a list of its columns as text (a Null reads
// as ""); `rest` is the FROM clause and what follows it.
std::vector<std::vector<std::string>> QueryRows(const TestDatabase& db,
                                                const std::vector<std::string>& columns,
                                                const std::string& rest);

// A saved property set read back: Key to Value. Nullopt when a non-blank line that is not
// a note has no "=", or a key is given twice.
std::optional<std::map<std::string, std::string>> ReadPropertySet(const std::string& path);

// The settings of a systemd unit's [Service] section; a key given twice keeps its last
// value.
std::map<std::string, std::string> ServiceSettings(const std::string& unit);

// "Key=Value" lines.
std::string PropertyLines(const std::vector<std::pair<std::string, std::string>>& values);

// A group id that no group of this machine has, so that no user but a test's own processes
// (given it with setpriv) is in it.
unsigned UnusedGroupId();

}  // namespace wctest

#endif  // TESTS_SYSTEM_FIXTURE_H_
