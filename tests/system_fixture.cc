/*
 * Supports tests that run the wchost program as a real process and watch it from outside, through
 * its output, its control program and its database. SystemTest prepares the database and the SMTP
 * server, or skips the test when something needed is absent; WritePropertySets fills the files
 * whose paths SystemHost::Start passes to the program. Each start gets numbered output files,
 * which SystemHost joins again so that counts span restarts. Waiting is polling through WaitFor,
 * and the functions at the end turn database rows and settings files into values a test can
 * compare.
 */
#include "tests/system_fixture.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "tests/support/net_test_util.h"
#include "tests/support/pg_server.h"

namespace wctest {
namespace {

// A database on `engine`; an SQLite file, with *why_not saying why, when PostgreSQL cannot
// run here (the test is then skipped).
std::unique_ptr<TestDatabase> MakeSystemDatabase(platform::Engine engine, std::string* why_not) {
  std::string reason;
  if (auto db = platform::MakeDatabase(engine, &reason)) return db;
  *why_not = "needs PostgreSQL: " + reason;
  // The fixture binds a reference to this database in its constructor, before SetUp can skip the
  // test, so there must be an object even when PostgreSQL is unavailable.
  return std::make_unique<TempDatabase>();
}

}  // namespace

// Checks every 10 ms and once more after the deadline, so a condition met during the last sleep
// still counts and a time-out of 0 still checks once. A slow `done` is not interrupted, so the
// wait can last longer than timeout_ms.
bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// ---- SwitchableListener -------------------------------------------------------------------

SwitchableListener::SwitchableListener() {
  std::string error;
  if (!Open(&error)) throw std::runtime_error(error);
}

SwitchableListener::~SwitchableListener() { Close(); }

bool SwitchableListener::Open(std::string* error) {
  // A joinable thread is the mark of an open listener. Open and Close both test it, so repeating
  // either does nothing.
  if (server_.joinable()) return true;
  // While closed the port was held by a socket that does not listen: nothing else (another
  // test's outgoing connection, say) could take the number meanwhile.
  platform::ScopedFd bound = std::move(held_);
  // Nothing is held at the first opening, or when Close could not bind again; port_ is then passed
  // as the number to ask for.
  if (!bound.valid()) {
    bound =
        platform::nettest::BoundTcpSocket("127.0.0.1", &port_, error, port_, /*reopenable=*/true);
  }
  if (!bound.valid()) return false;
  if (::listen(bound.get(), 64) != 0) {
    *error = std::string("listen: ") + std::strerror(errno);
    return false;
  }
  // The thread takes over the descriptor, and Serve closes it when it ends. Both descriptors are
  // passed by value, so the thread does not read stop_fd_ while Close changes it.
  const int fd = bound.Release();
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  server_ = std::thread([this, fd, stop = stop_fd_] { Serve(fd, stop); });
  return true;
}

void SwitchableListener::Close() {
  if (!server_.joinable()) return;
  // An eventfd takes exactly eight bytes, and a count other than zero makes it readable, which
  // wakes the poll in Serve.
  const uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  // Joining comes before closing stop_fd_, since the thread may still be polling it. It also means
  // the listening socket is closed before the same port is bound again.
  server_.join();
  ::close(stop_fd_);
  stop_fd_ = -1;
  // Bound but not listening: connection attempts are refused, and the port stays ours.
  std::string error;
  // A failure is not reported here; held_ is then invalid, and the next Open tries to bind again.
  held_ = platform::nettest::BoundTcpSocket("127.0.0.1", &port_, &error, port_,
                                            /*reopenable=*/true);
}

void SwitchableListener::Serve(int listen_fd, int stop_fd) {
  std::vector<int> clients;
  for (;;) {
    // The stop and listening descriptors keep places 0 and 1, so the clients start at index 2.
    std::vector<pollfd> fds = {{stop_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
    for (int c : clients) fds.push_back({c, POLLIN, 0});
    // A signal that interrupts poll does not end the server; any other error does.
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      for (int c;
           (c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
        clients.push_back(c);
        ++accepted_;
      }
    }
    std::vector<int> open;
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) {
        open.push_back(fds[i].fd);
        continue;
      }
      char buf[512];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0 || (n < 0 && errno == EAGAIN)) {
        open.push_back(fds[i].fd);
      } else {
        ::close(fds[i].fd);
      }
    }
    clients = std::move(open);
  }
  for (int c : clients) ::close(c);
  ::close(listen_fd);
}

// Opens a socket only to see whether the kernel allows it. The datagram kind is governed by
// ping_group_range and the raw kind by CAP_NET_RAW, so one success is enough, and the text names
// both because both were refused.
std::string IcmpUnavailableReason() {
  for (int type : {SOCK_DGRAM, SOCK_RAW}) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
      ::close(fd);
      return {};
    }
  }
  return "ICMP echo needs CAP_NET_RAW or a group in net.ipv4.ping_group_range";
}

// ---- wchost and wcctl ---------------------------------------------------------------------

HostFiles::HostFiles(const std::string& dir)
    : dir(dir),
      monitor_props(dir + "/monitor.props"),
      mail_props(dir + "/mail.props"),
      socket(dir + "/wchost.sock"),
      app_log(dir + "/app.log"),
      out(dir + "/wchost.out"),
      err(dir + "/wchost.err") {}

std::vector<std::string> WchostCommand(const HostFiles& files,
                                       const std::vector<std::string>& controls, int tick_ms) {
  std::vector<std::string> argv = {kWchost};
  argv.insert(argv.end(), controls.begin(), controls.end());
  argv.insert(argv.end(), {"--socket", files.socket, "--app-log", files.app_log, "--folder",
                           files.dir, "--tick-ms", std::to_string(tick_ms)});
  return argv;
}

int WcwebServingPort(ChildProcess& web, const std::string& out) {
  int port = 0;
  WaitFor([&] {
    std::smatch m;
    const std::string text = ReadFileText(out);
    static const std::regex serving(R"(serving http://127\.0\.0\.1:(\d+)/)");
    if (std::regex_search(text, m, serving)) port = std::stoi(m[1]);
    // A program that has ended stops the wait early, and without a match the result is 0.
    return port != 0 || !web.Running();
  });
  return port;
}

bool WaitUntilServing(ChildProcess& host, const std::string& socket, const std::string& control,
                      int timeout_ms) {
  const bool ready =
      WaitFor([&] { return !host.Running() || Wcctl(socket, control, "Get_Version").status == 0; },
              timeout_ms);
  // The wait also ends when the host has exited, so `ready` alone does not mean that it serves.
  return ready && host.Running();
}

RunResult Wcctl(const std::string& socket, const std::string& control, const std::string& member,
                std::optional<std::string> value) {
  std::vector<std::string> argv = {kWcctl, "--socket", socket, control, member};
  // The equals sign and the value are separate arguments, so a value may itself contain spaces or
  // "=". An empty string is still sent as a value; only nullopt leaves both out.
  if (value) {
    argv.push_back("=");
    argv.push_back(*value);
  }
  return RunProgram(argv, 30000);
}

// ---- SystemHost ---------------------------------------------------------------------------

SystemHost::SystemHost(const std::string& dir, int tick_ms) : files_(dir), tick_ms_(tick_ms) {}

SystemHost::~SystemHost() = default;

bool SystemHost::Start(std::string* error) {
  // The old process object goes before a new one is made, since both runs use the same socket
  // path.
  process_.reset();
  // Counted before the start, so a run that fails to come up still has files of its own, and Out
  // and Err include them. The third start writes wchost.out.3.
  ++run_;
  const std::string n = "." + std::to_string(run_);
  std::vector<std::string> argv = WchostCommand(
      files_, {"--monitor", files_.monitor_props, "--mail", files_.mail_props}, tick_ms_);
  argv.insert(argv.end(), extra_.begin(), extra_.end());
  process_ = std::make_unique<ChildProcess>(argv, files_.out + n, files_.err + n);
  if (WaitUntilServing(*process_, files_.socket, "monitor")) return true;
  *error = "wchost did not come up: " + ReadFileText(files_.err + n);
  return false;
}

int SystemHost::Stop() {
  // Exit statuses lie between 0 and 255, so -1000 cannot be mistaken for one.
  if (!process_) return -1000;
  return process_->SignalAndWait(SIGTERM, 60000);
}

void SystemHost::Kill() {
  if (!process_) return;
  // SIGKILL cannot be caught, so the host gets no chance to finish or tidy up. process_ stays set,
  // and Running can still ask it.
  process_->Signal(SIGKILL);
  process_->Wait(10000);
}

bool SystemHost::Running() { return process_ && process_->Running(); }

std::string SystemHost::Out() const {
  std::string all;
  for (int i = 1; i <= run_; ++i) all += ReadFileText(files_.out + "." + std::to_string(i));
  return all;
}

std::string SystemHost::Err() const {
  std::string all;
  for (int i = 1; i <= run_; ++i) all += ReadFileText(files_.err + "." + std::to_string(i));
  return all;
}

std::string SystemHost::ErrBesideRangeWarnings() const { return WithoutRangeWarnings(Err()); }

std::string WithoutRangeWarnings(const std::string& err) {
  std::istringstream in(err);
  std::string rest;
  for (std::string line; std::getline(in, line);) {
    // Both parts must match, so any other warning stays in the text and can fail a test that
    // expects none.
    if (line.starts_with("wchost: warning: ") && line.find(" is outside ") != std::string::npos) {
      continue;
    }
    rest += line + "\n";
  }
  return rest;
}

// Each event line reaches the file in one write with its LF, so a line still being written
// never equals a whole one.
int SystemHost::CountLines(const std::string& line) const {
  // The qualifier is needed because this member hides the free function of the same name.
  return wctest::CountLines(Out(), line);
}

bool SystemHost::InCheck() const {
  // Looks at the latest run only: a run killed during a check leaves a CheckBegin without its
  // CheckComplete, and over all runs that would look like a check in progress for good.
  const std::string text = ReadFileText(files_.out + "." + std::to_string(run_));
  return wctest::CountLines(text, "cPelorinWC CheckBegin") >
         wctest::CountLines(text, "cPelorinWC CheckComplete");
}

bool SystemHost::WaitForChecks(int n, int timeout_ms) {
  // Asks for at least `n`, because more than one check may finish between two polls.
  return WaitFor([&] { return Checks() >= n; }, timeout_ms);
}

std::string SystemHost::AppLog() const { return ReadFileText(files_.app_log); }

RunResult SystemHost::Ctl(const std::string& control, const std::string& member,
                          std::optional<std::string> value) const {
  return Wcctl(files_.socket, control, member, std::move(value));
}

// ---- SystemTest ---------------------------------------------------------------------------

SystemTest::SystemTest(int tick_ms)
    : database_(MakeSystemDatabase(GetParam(), &skip_)),
      db_(*database_),
      host_(dir_.path(), tick_ms) {}

void SystemTest::SetUp() {
  // skip_ was filled while the constructor chose the database. Each GTEST_SKIP returns from SetUp,
  // so no SMTP server is started for a test that will not run.
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  if (const std::string why = SmtpServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (const std::string why = IcmpUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  smtp_ = SmtpServer::Start({}, &error);
  ASSERT_TRUE(smtp_) << error;
}

void SystemTest::WritePropertySets(
    const std::vector<std::pair<std::string, std::string>>& monitor,
    const std::vector<std::pair<std::string, std::string>>& mail) const {
  // Both sets get the same database line at their end. A DB_Filename among the caller's values
  // would make the key appear twice, which ReadPropertySet rejects.
  const std::string database = PropertyLines({{"DB_Filename", db_.DataSource()}});
  WriteFileText(host_.files().monitor_props, PropertyLines(monitor) + database);
  WriteFileText(host_.files().mail_props, PropertyLines(mail) + database);
}

std::unique_ptr<SqlShell> SystemTest::FrontEnd(std::string* why_not) const {
  if (pg()) {
    if (PgServer::FindPrograms(why_not).empty()) return nullptr;
    // Relies on pg() being true only for a TempPgDatabase; for any other type this cast throws
    // std::bad_cast.
    auto shell = std::make_unique<PsqlShell>(dynamic_cast<const TempPgDatabase&>(db_));
    // In milliseconds: a statement blocked by a lock fails with an error after 5 s, well inside
    // the 30 s that SqlShell waits.
    shell->Run("SET lock_timeout = 5000;");
    return shell;
  }
  if (!SqliteShell::Available()) {
    *why_not = "the sqlite3 shell (Debian package sqlite3) is missing";
    return nullptr;
  }
  auto shell = std::make_unique<SqliteShell>(db_.DataSource());
  // Without a time-out the sqlite3 shell reports a locked database at once; 5000 ms gives it the
  // same patience as psql above.
  shell->Run(".timeout 5000");
  return shell;
}

// ---- Database and files -------------------------------------------------------------------

int64_t EverQueued(const TestDatabase& db) {
  // Reads the counter behind the queue's ids instead of counting rows, so mails already deleted
  // still count. On PostgreSQL an insert that was rolled back uses up a number too. The sequence
  // has no last value before its first use, hence the coalesce.
  if (db.IsPostgres()) {
    return db.QueryInt(
        "SELECT coalesce(pg_sequence_last_value(pg_get_serial_sequence('tblmailqueue', "
        "'queue_id')), 0)");
  }
  // SQLite adds a table's row to sqlite_sequence at the first insert, so a queue never used has
  // none and reads as 0.
  return db.QueryInt(
      "SELECT ifnull((SELECT seq FROM sqlite_sequence WHERE name = 'tblMailQueue'), 0)");
}

std::string SoundAfterKill(const TestDatabase& db) {
  // An empty result means sound. For SQLite that is the state of the file itself; for PostgreSQL
  // it is that the killed program's sessions are gone.
  if (!db.IsPostgres()) {
    const std::string check = db.QueryText("PRAGMA integrity_check");
    return check == "ok" ? "" : "integrity check: " + check;
  }
  const std::string others =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
      "pg_backend_pid()";
  // The server may notice a lost client only after a moment, so the count is polled. The query
  // leaves out its own session, which would otherwise keep it above 0.
  if (WaitFor([&] { return db.QueryInt(others) == 0; })) return "";
  return std::to_string(db.QueryInt(others)) + " sessions outlived the kill";
}

std::vector<std::vector<std::string>> QueryRows(const TestDatabase& db,
                                                const std::vector<std::string>& columns,
                                                const std::string& rest) {
  // Columns "a" and "b" with the rest "FROM t" give "SELECT a, b FROM t". Nothing is quoted, and
  // at least one column is needed. Their order sets the indexes in each row.
  std::string sql = "SELECT ";
  for (size_t i = 0; i < columns.size(); ++i) sql += (i == 0 ? "" : ", ") + columns[i];
  return db.QueryRows(sql + " " + rest);
}

std::vector<EventRow> ReadEvents(const TestDatabase& db) {
  std::vector<EventRow> events;
  int check = 0;
  // The order by Event_ID matters, because `check` counts the "Monitor begin." rows met so far.
  // Such a row belongs to the check it opens: begin, other, begin are numbered 1, 1, 2, and
  // anything before the first is 0.
  for (const auto& f :
       QueryRows(db, {"Event_ID", "Event_Type", "Event", "Group_ID", "Device_ID", "Port_ID"},
                 "FROM tblEventLog ORDER BY Event_ID")) {
    EventRow e;
    e.id = std::stoll(f[0]);
    e.type = f[1];
    e.text = f[2];
    // A Null arrives as "", on which std::stoll would throw, so it is stored as 0.
    e.group = f[3].empty() ? 0 : std::stoll(f[3]);
    e.device = f[4].empty() ? 0 : std::stoll(f[4]);
    e.port = f[5].empty() ? 0 : std::stoll(f[5]);
    if (e.type == "Debug" && e.text == "Monitor begin.") ++check;
    e.check = check;
    events.push_back(std::move(e));
  }
  return events;
}

std::vector<EventRow> Find(const std::vector<EventRow>& events, const std::string& type,
                           const std::string& text) {
  std::vector<EventRow> found;
  for (const EventRow& e : events) {
    if (e.type == type && e.text == text) found.push_back(e);
  }
  return found;
}

std::optional<std::map<std::string, std::string>> ReadPropertySet(const std::string& path) {
  std::istringstream in(ReadFileText(path));
  std::map<std::string, std::string> values;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first equals sign, so "a=b=c" is key "a" with value "b=c".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return std::nullopt;
    // emplace does not replace an existing key, so a repeated one makes the whole file invalid
    // instead of letting the last value win.
    if (!values.emplace(line.substr(0, eq), line.substr(eq + 1)).second) return std::nullopt;
  }
  return values;
}

std::string PropertyLines(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string text;
  // Nothing is escaped: ReadPropertySet gets the same pairs back only if no key contains "=" or
  // starts with "#", and no key or value contains a line break.
  for (const auto& [key, value] : values) text += key + "=" + value + "\n";
  return text;
}

std::map<std::string, std::string> ServiceSettings(const std::string& unit) {
  std::map<std::string, std::string> settings;
  std::istringstream in(unit);
  bool in_service = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Any other section header switches collecting off again, so a key of the same name under
      // [Unit] does not get in.
      in_service = line == "[Service]";
      continue;
    }
    const size_t eq = line.find('=');
    // A repeated key keeps its last value here, unlike in ReadPropertySet.
    if (in_service && eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return settings;
}

unsigned UnusedGroupId() {
  for (unsigned g = 64000; g < 65000; ++g) {
    // A null result means that no group entry was found for the number.
    if (::getgrgid(static_cast<gid_t>(g)) == nullptr) return g;
  }
  return 64999;
}

}  // namespace wctest
