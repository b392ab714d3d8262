// How fast the mail control delivers webhook messages: 1,000 messages queued for one hook in
// a database made from the schema, delivered in one dispatcher pass to a real receiver on
// loopback (the test suite's, Python's http.server), each read, posted, deleted and logged.
// The counters give the messages per second and the connections the receiver saw, which
// should be one per hook: the poster keeps its connection between messages. The argument
// chooses plain HTTP (0) or HTTPS with a certificate made for the run (1).
#include <benchmark/benchmark.h>

#include <set>
#include <string>

#include "mail/cpelorinwcsmtp.h"
#include "mail/hook_dispatcher.h"
#include "platform/loop/message_loop.h"
#include "tests/support/fakes.h"
#include "tests/support/hook_receiver.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_db.h"

namespace {

constexpr int kMessages = 1000;

void QueueMessages(const wctest::TempDatabase& db) {
  std::string sql = "BEGIN;";
  for (int i = 0; i < kMessages; ++i) {
    sql +=
        "INSERT INTO tblHookQueue (Hook_ID, Hook_Type, Hook_Group, Hook_Device, Hook_Body, "
        "Hook_Date, Hook_Attempts, Hook_Next_Try, Hook_Last_Error) VALUES (1, 'Failed', 'Lab', "
        "'web1 port 80', '{\"type\":\"Failed\",\"n\":" +
        std::to_string(i) +
        "}', datetime('now', 'localtime'), 0, datetime('now', 'localtime'), '');";
  }
  db.Exec(sql + "COMMIT;");
}

void BM_HookDelivery(benchmark::State& state) {
  const bool tls = state.range(0) == 1;
  if (auto why = wctest::HookReceiver::Unavailable(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::string error;
  const wctest::TestCertificates* certs = nullptr;
  wctest::HookReceiver::Options options{.secret = "bench"};
  if (tls) {
    certs = wctest::TestCertificates::Shared(&error);
    if (certs == nullptr) {
      state.SkipWithError(error.c_str());
      return;
    }
    options.cert_file = certs->good.cert;
    options.key_file = certs->good.key;
  }
  auto receiver = wctest::HookReceiver::Start(options, &error);
  if (!receiver) {
    state.SkipWithError(error.c_str());
    return;
  }
  wctest::TempDatabase db;
  db.Exec(
      "INSERT INTO tblWebhooks (Hook_ID, Hook_Label, Hook_URL, Hook_Kind, Hook_Secret, "
      "Hook_Timeout, Hook_Status) VALUES (1, 'Bench', '" +
      receiver->Url("/bench") + "', 'json', 'bench', 10000, -1)");
  platform::MessageLoop loop;
  wctest::FakeSite site(loop, db.dir());
  mail::ControlOptions control_options;
  if (tls) control_options.hook_ca_file = certs->ca_file();
  mail::cPelorinWCSMTP control(site, std::move(control_options));
  control.DB_Filename(db.path());
  if (!control.DB_Initialize()) {
    state.SkipWithError("open failed");
    return;
  }
  control.runtime().SMTPCheckingState = 1;
  int64_t messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    QueueMessages(db);
    state.ResumeTiming();
    control.hooks().ProcessHookQue();
    state.PauseTiming();
    if (db.QueryInt("SELECT COUNT(*) FROM tblHookQueue") != 0) {
      state.SkipWithError("messages were left in the queue");
      return;
    }
    messages += kMessages;
    state.ResumeTiming();
  }
  std::set<int> connections;
  int bad_signatures = 0;
  for (const wctest::HookRequest& r : receiver->Received()) {
    connections.insert(r.peer_port);
    bad_signatures += r.sig != "ok";
  }
  if (bad_signatures > 0) state.SkipWithError("the receiver found bad signatures");
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  state.counters["connections"] = static_cast<double>(connections.size());
  control.runtime().SMTPCheckingState = 0;
  control.UserControl_Terminate();
}
BENCHMARK(BM_HookDelivery)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
