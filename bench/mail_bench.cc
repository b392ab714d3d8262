// How many mails per second go out to a real SMTP server on loopback (Debian's aiosmtpd):
// through the SMTP sender alone, one message after the other as the mail control loads
// them, and through the whole mail control, one dispatcher run over a queue of 200 rows in
// a database made from the schema (read, send, delete, log each). Each in three modes, the
// benchmark's first argument: 0 plain SMTP, 1 STARTTLS and a login, 2 implicit TLS and a
// login (a new connection, TLS handshake and login per mail, as the sender makes them).
// The second argument 1 makes the trusted CA file as large as the system's trust store
// (its certificates and the test's authority), which is what the sender loads for every
// mail when no private authority is given.
// Another runs one or two mail controls, each on a thread of its own as wchost runs it, over
// one queue on SQLite or PostgreSQL (bench_database.h): mails per second through two mail
// hosts sharing a PostgreSQL queue next to one host on either engine.
// A last benchmark gives the peak memory of a run over a large queue that no server takes.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_database.h"
#include "mail/cpelorinwcsmtp.h"
#include "platform/loop/message_loop.h"
#include "platform/smtp/smtp_sender.h"
#include "tests/support/fakes.h"
#include "tests/support/net_test_util.h"
#include "tests/support/smtp_server.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_db.h"

namespace {

constexpr int kQueuedMails = 200;
constexpr int64_t kOutcomeBoundMs = 20000;  // beyond the sender's own 10 s time-out

// The server the mails go to: the test suite's SmtpServer, or, when WC_BENCH_SMTP names
// one as HOST:PORT, a server started outside (bench/run starts Debian's stock aiosmtpd,
// whose sockets have TCP_NODELAY set, to show what the suite's server adds).
struct Server {
  std::unique_ptr<wctest::SmtpServer> owned;
  std::string host;
  int port = 0;
  int32_t security = platform::kSmtpPlain;
  platform::SmtpSenderSettings settings;  // the CA and the login for a secured server
  std::string credentials_folder;

  ~Server() {
    if (!credentials_folder.empty()) {
      std::remove((credentials_folder + "/store.pem").c_str());
      std::remove(settings.credentials_file.c_str());
      ::rmdir(credentials_folder.c_str());
    }
  }
};

// A STARTTLS or implicit TLS server of the test suite that requires a login, and the
// settings that trust its certificate and log in.
bool StartSecuredServer(benchmark::State& state, int32_t security, Server* server) {
  std::string error;
  const wctest::TestCertificates* certs = nullptr;
  if (std::string why = wctest::TestCertificates::Unavailable(); !why.empty()) {
    error = why;
  } else {
    certs = wctest::TestCertificates::Shared(&error);
  }
  if (certs == nullptr) {
    state.SkipWithError(error.c_str());
    return false;
  }
  wctest::SmtpServer::Options options;
  options.tls = security == platform::kSmtpStartTls ? wctest::SmtpServer::Tls::kStartTls
                                                    : wctest::SmtpServer::Tls::kImplicit;
  options.cert_file = certs->good.cert;
  options.key_file = certs->good.key;
  options.login = "bench:bench-password";
  server->owned = wctest::SmtpServer::Start(options, &error);
  if (!server->owned) {
    state.SkipWithError(error.c_str());
    return false;
  }
  std::string folder = certs->folder() + "/bench-XXXXXX";
  if (!mkdtemp(folder.data())) {
    state.SkipWithError("cannot make a folder for the credentials file");
    return false;
  }
  server->credentials_folder = folder;
  server->settings.ca_file = certs->ca_file();
  if (state.range(1) != 0) {
    const std::string store = "/etc/ssl/certs/ca-certificates.crt";
    if (::access(store.c_str(), R_OK) != 0) {
      state.SkipWithError("no system trust store at /etc/ssl/certs/ca-certificates.crt");
      return false;
    }
    server->settings.ca_file = folder + "/store.pem";
    std::ofstream(server->settings.ca_file)
        << std::ifstream(store).rdbuf() << std::ifstream(certs->ca_file()).rdbuf();
  }
  server->settings.credentials_file = folder + "/netrc";
  std::ofstream(server->settings.credentials_file)
      << "machine 127.0.0.1 login bench password bench-password\n";
  ::chmod(server->settings.credentials_file.c_str(), 0600);
  server->host = "127.0.0.1";
  server->port = server->owned->port();
  server->security = security;
  return true;
}

bool StartServer(benchmark::State& state, int32_t security, Server* server) {
  if (security != platform::kSmtpPlain) {
    if (std::getenv("WC_BENCH_SMTP")) {
      state.SkipWithError("secured modes run against the test suite's server only");
      return false;
    }
    if (const std::string why = wctest::SmtpServer::Unavailable(); !why.empty()) {
      state.SkipWithError(why.c_str());
      return false;
    }
    return StartSecuredServer(state, security, server);
  }
  if (const char* given = std::getenv("WC_BENCH_SMTP"); given && *given) {
    const std::string text = given;
    const size_t colon = text.rfind(':');
    server->host = text.substr(0, colon);
    server->port = colon == std::string::npos ? 0 : std::atoi(text.c_str() + colon + 1);
    if (server->port <= 0) state.SkipWithError("WC_BENCH_SMTP is not HOST:PORT");
    return server->port > 0;
  }
  if (const std::string why = wctest::SmtpServer::Unavailable(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return false;
  }
  std::string error;
  server->owned = wctest::SmtpServer::Start({}, &error);
  if (!server->owned) {
    state.SkipWithError(error.c_str());
    return false;
  }
  server->host = server->owned->host();
  server->port = server->owned->port();
  return true;
}

// Fills the queue with kQueuedMails rows as the monitor control's queue writer stores them.
void QueueMails(const wctest::TestDatabase& db) {
  wctest::QueueMails(db, kQueuedMails, [](int) {
    return wctest::TestMail{.subject = "Servers: web1 port 80 - connection refused",
                            .body = "web1 in Servers: port 80 failed (connection refused).\r\n",
                            .device = "web1",
                            .port = 80};
  });
}

// The arguments (security, system_store) each benchmark runs with.
void SecurityModes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"security", "system_store"})->Args({0, 0})->Args({1, 0})->Args({2, 0})->Args({1, 1});
}

void BM_SenderMailsToLocalServer(benchmark::State& state) {
  Server server;
  if (!StartServer(state, static_cast<int32_t>(state.range(0)), &server)) return;
  platform::MessageLoop loop;
  platform::cTessikSMTP sender(loop, server.settings);
  int sent = 0;
  int failed = 0;
  sender.SetEvents(
      {[&](const std::string&) { ++sent; }, [&](const std::string&) { ++failed; }, nullptr});
  for (auto _ : state) {
    sender.Reset();
    sender.SetTimeout(10000);
    sender.SetServerName(server.host);
    sender.SetPort(server.port);
    sender.SetSecurity(server.security);
    sender.SetToAddress("ops@example.com");
    sender.SetFromAddress("noc@example.com");
    sender.SetSubject("Servers: web1 port 80 - connection refused");
    sender.SetBody(
        "web1 in Servers: port 80 failed at 1/5/2026 10:00:00 AM (connection refused).\r\n");
    sender.Send();
    const int64_t end = loop.clock().NowMs() + kOutcomeBoundMs;
    while (sender.Busy() && loop.clock().NowMs() < end)
      loop.WaitForEvent(end - loop.clock().NowMs());
    if (sender.Busy()) {
      state.SkipWithError("no outcome");
      return;
    }
  }
  if (failed > 0) state.SkipWithError("a mail was not sent");
  state.counters["mails/s"] =
      benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SenderMailsToLocalServer)
    ->Apply(SecurityModes)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();

void BM_MailControlRun(benchmark::State& state) {
  Server server;
  if (!StartServer(state, static_cast<int32_t>(state.range(0)), &server)) return;
  wctest::TempDatabase db;
  db.Exec(
      "INSERT INTO tblSMTPServers (SMTP_ID, SMTPServer_Name, SMTPServer_Timeout, SMTPServer_Port, "
      "SMTP_Status, SMTPServer_Security) VALUES (1, '" +
      server.host + "', 10000, " + std::to_string(server.port) + ", -1, " +
      std::to_string(server.security) + ");");
  platform::MessageLoop loop;
  wctest::FakeSite site(loop, db.dir());
  mail::ControlOptions options;
  options.smtp = server.settings;
  mail::cPelorinWCSMTP control(site, std::move(options));
  control.DB_Filename(db.path());
  if (!control.DB_Initialize()) {
    state.SkipWithError("open failed");
    return;
  }
  int64_t mails = 0;
  for (auto _ : state) {
    state.PauseTiming();
    QueueMails(db);
    state.ResumeTiming();
    control.ProcessMailQue();
    state.PauseTiming();
    if (db.QueryInt("SELECT COUNT(*) FROM tblMailQueue") != 0) {
      state.SkipWithError("mails were left in the queue");
      return;
    }
    mails += kQueuedMails;
    state.ResumeTiming();
  }
  if (site.log().Count("Un unexpected error") > 0) state.SkipWithError("errors were reported");
  state.counters["mails/s"] =
      benchmark::Counter(static_cast<double>(mails), benchmark::Counter::kIsRate);
  control.UserControl_Terminate();
}
BENCHMARK(BM_MailControlRun)
    ->Apply(SecurityModes)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// A site that counts the mails its control logged as sent.
class CountingSite : public wctest::FakeSite {
 public:
  using FakeSite::FakeSite;
  void EventWritten(const std::string& event_type, const std::string& /*text*/) override {
    sent += event_type == "SMTP";
  }
  int64_t sent = 0;
};

// One mail host of BM_MailHostsShareAQueue: a mail control on a thread of its own with its
// own loop, site and runtime, as wchost runs it. Each round it waits for `round` to reach
// the next number, runs the dispatcher once and counts itself done.
class MailHost {
 public:
  MailHost(const std::string& source, const std::string& folder, std::atomic<int>& round,
           std::atomic<int>& done)
      : round_(round),
        thread_([this, source, folder, &round, &done] { Run(source, folder, round, done); }) {}
  ~MailHost() { Join(); }
  MailHost(const MailHost&) = delete;
  MailHost& operator=(const MailHost&) = delete;

  // False when the control could not open the database or reported an error.
  bool ok() const { return ok_; }
  int64_t sent() const { return sent_; }
  bool ready() const { return ready_; }
  // Asks the host to end at its next wait; Join() waits for it.
  void Quit() { quit_ = true; }
  // Ends the host after its present round; ok() and sent() are final afterwards.
  void Join() {
    quit_ = true;
    ++round_;
    round_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run(const std::string& source, const std::string& folder, std::atomic<int>& round,
           std::atomic<int>& done) {
    platform::MessageLoop loop;
    CountingSite site(loop, folder);
    mail::cPelorinWCSMTP control(site);
    control.DB_Filename(source);
    ok_ = control.DB_Initialize();
    ready_ = true;
    for (int seen = 0; ok_;) {
      round.wait(seen);  // Join() moves the round on too, to end the wait
      if (quit_) break;
      seen = round.load();
      control.ProcessMailQue();
      ++done;
      done.notify_all();
    }
    ok_ = ok_ && site.log().Count("Un unexpected error") == 0;
    sent_ = site.sent;
    control.UserControl_Terminate();
  }

  std::atomic<bool> ok_{false}, ready_{false}, quit_{false};
  std::atomic<int64_t> sent_{0};
  std::atomic<int>& round_;
  std::thread thread_;
};

// Mails per second through `hosts` mail controls (the second argument) on one queue of
// kQueuedMails rows on engine `engine` (the first, bench_database.h), to one SMTP server:
// from the moment every host starts its run until the last run has ended and the queue is
// empty. Two hosts share a PostgreSQL queue by claiming each row while it is sent.
void BM_MailHostsShareAQueue(benchmark::State& state) {
  const int engine = static_cast<int>(state.range(0));
  const int hosts = static_cast<int>(state.range(1));
  Server server;
  if (!StartServer(state, platform::kSmtpPlain, &server)) return;
  wcbench::BenchDatabase db;
  if (!wcbench::MakeDatabase(state, engine, &db)) return;
  db.db->Exec(
      "INSERT INTO tblSMTPServers (SMTP_ID, SMTPServer_Name, SMTPServer_Timeout, SMTPServer_Port, "
      "SMTP_Status) VALUES (1, '" +
      server.host + "', 10000, " + std::to_string(server.port) + ", -1);");
  const wctest::TempDir folder;
  std::atomic<int> round{0};
  std::atomic<int> done{0};
  std::vector<std::unique_ptr<MailHost>> running;
  for (int i = 0; i < hosts; ++i) {
    running.push_back(std::make_unique<MailHost>(db.source, folder.path(), round, done));
  }
  for (const auto& h : running) {
    while (!h->ready()) std::this_thread::yield();
    if (!h->ok()) {
      state.SkipWithError("a mail host could not open the database");
      return;
    }
  }
  int64_t mails = 0;
  for (auto _ : state) {
    state.PauseTiming();
    QueueMails(*db.db);
    done = 0;
    state.ResumeTiming();
    ++round;
    round.notify_all();
    for (int d = done.load(); d < hosts; d = done.load()) done.wait(d);
    state.PauseTiming();
    if (db.db->QueryInt("SELECT COUNT(*) FROM tblMailQueue") != 0) {
      state.SkipWithError("mails were left in the queue");
      break;
    }
    mails += kQueuedMails;
    state.ResumeTiming();
  }
  int64_t least = mails;
  for (const auto& h : running) h->Quit();
  for (const auto& h : running) {
    h->Join();
    if (!h->ok()) state.SkipWithError("a mail host failed to open or reported an error");
    least = std::min(least, h->sent());
  }
  // The smallest share of the mails one host sent: near 1/hosts when they share the work.
  state.counters["least_share"] = mails > 0 ? static_cast<double>(least) / mails : 0;
  state.counters["mails/s"] =
      benchmark::Counter(static_cast<double>(mails), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_MailHostsShareAQueue)
    ->ArgNames({"engine", "hosts"})
    ->Args({wcbench::kSqlite, 1})
    ->Args({wcbench::kPostgresSynced, 1})
    ->Args({wcbench::kPostgresSynced, 2})
    ->Args({wcbench::kPostgresAsync, 1})
    ->Args({wcbench::kPostgresAsync, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// Peak resident memory in kB since the last reset (VmHWM of /proc/self/status).
int64_t PeakKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

// Starts a new peak at the present resident size (proc(5), /proc/PID/clear_refs).
bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

// What one run over a large queue that no server takes costs in memory: every mail is
// refused at once (a port on which nothing listens), so each stays queued and the run
// reads the whole queue. The figure is the rise of the peak resident size during the run,
// for queues of 1,000 and 10,000 mails of 8 kB each; memory that grows by the row, not by
// the queue, stays flat between the two.
void BM_MailRunPeakMemoryOverAnUndeliverableQueue(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  platform::nettest::ClosedPort closed;
  wctest::TempDatabase db;
  db.Exec(
      "INSERT INTO tblSMTPServers (SMTP_ID, SMTPServer_Name, SMTPServer_Timeout, "
      "SMTPServer_Port, SMTP_Status) VALUES (1, '127.0.0.1', 10000, " +
      std::to_string(closed.port()) + ", -1);");
  db.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(rows) +
          ") INSERT INTO tblMailQueue (Queue_Date, Queue_Icon, Queue_Type, Device_Name, "
          "Device_Port, Mail_From, Mail_To, Mail_Subject, Mail_Body) SELECT "
          "'2026-01-05 10:00:00', 2, 'Failed', 'web' || i, 80, 'noc@example.com', "
          "'ops@example.com', 'down', printf('%.8192c', 'x') FROM n");
  platform::MessageLoop loop;
  wctest::FakeSite site(loop, db.dir());
  mail::cPelorinWCSMTP control(site);
  control.DB_Filename(db.path());
  if (!control.DB_Initialize()) {
    state.SkipWithError("open failed");
    return;
  }
  int64_t growth_kb = 0;
  for (auto _ : state) {
    if (!ResetPeak()) {
      state.SkipWithError("cannot reset the peak (/proc/self/clear_refs)");
      return;
    }
    const int64_t before = PeakKb();
    control.ProcessMailQue();
    growth_kb = std::max(growth_kb, PeakKb() - before);
  }
  if (db.QueryInt("SELECT COUNT(*) FROM tblMailQueue") != rows) {
    state.SkipWithError("a mail left the queue");
  }
  state.counters["queue_MB"] = static_cast<double>(rows) * 8192 / (1024 * 1024);
  state.counters["peak_growth_MB"] = static_cast<double>(growth_kb) / 1024;
  control.UserControl_Terminate();
}
BENCHMARK(BM_MailRunPeakMemoryOverAnUndeliverableQueue)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
