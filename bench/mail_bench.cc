// How many mails per second go out to a real SMTP server on loopback (Debian's aiosmtpd):
// through the SMTP sender alone, one message after the other as the mail control loads
// them, and through the whole mail control, one dispatcher run over a queue of 200 rows in
// a database made from the schema (read, send, delete, log each).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "mail/cpelorinwcsmtp.h"
#include "platform/loop/message_loop.h"
#include "platform/smtp/smtp_sender.h"
#include "tests/support/fakes.h"
#include "tests/support/smtp_server.h"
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
};

bool StartServer(benchmark::State& state, Server* server) {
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

void BM_SenderMailsToLocalServer(benchmark::State& state) {
  Server server;
  if (!StartServer(state, &server)) return;
  platform::MessageLoop loop;
  platform::cTessikSMTP sender(loop);
  int sent = 0;
  int failed = 0;
  sender.SetEvents(
      {[&](const std::string&) { ++sent; }, [&](const std::string&) { ++failed; }, nullptr});
  for (auto _ : state) {
    sender.Reset();
    sender.SetTimeout(10000);
    sender.SetServerName(server.host);
    sender.SetPort(server.port);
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
BENCHMARK(BM_SenderMailsToLocalServer)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_MailControlRun(benchmark::State& state) {
  Server server;
  if (!StartServer(state, &server)) return;
  wctest::TempDatabase db;
  db.Exec(
      "INSERT INTO tblSMTPServers (SMTP_ID, SMTPServer_Name, SMTPServer_Timeout, SMTPServer_Port, "
      "SMTP_Status) VALUES (1, '" +
      server.host + "', 10000, " + std::to_string(server.port) + ", -1);");
  platform::MessageLoop loop;
  wctest::FakeSite site(loop, db.dir());
  mail::cPelorinWCSMTP control(site);
  control.DB_Filename(db.path());
  if (!control.DB_Initialize()) {
    state.SkipWithError("open failed");
    return;
  }
  int64_t mails = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string sql = "BEGIN;";
    for (int i = 0; i < kQueuedMails; ++i) {
      sql +=
          "INSERT INTO tblMailQueue (Queue_Date, Queue_Icon, Queue_Type, Device_Name, "
          "Device_Port, Mail_From, Mail_To, Mail_Subject, Mail_Body) VALUES ("
          "'2026-01-05 10:00:00', 2, 'Failed', 'web1', 80, 'noc@example.com', "
          "'ops@example.com', 'Servers: web1 port 80 - connection refused', "
          "'web1 in Servers: port 80 failed (connection refused).\r\n');";
    }
    db.Exec(sql + "COMMIT;");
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
BENCHMARK(BM_MailControlRun)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
