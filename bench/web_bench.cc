// The web front end's server time per page, through the site's request handler (session,
// database reads, templates; no network): the overview of 1,000 devices with 10,000 ports,
// a device page, and event pages of a table of 1,000,000 rows, first and deep, filtered by
// type, device, date and text, each on SQLite and on PostgreSQL (the last argument: the engine of
// bench_database.h); a Prometheus scrape of /metrics and the JSON of /api/status at 1,000
// and 10,000 ports on both engines, the scrape also over HTTP with and without gzip.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "bench/bench_database.h"
#include "platform/base/clock.h"
#include "tests/support/test_db.h"
#include "web/http/http_test_util.h"
#include "web/http/server.h"
#include "web/http/url.h"
#include "web/site/site.h"

namespace {

using wcbench::BenchDatabase;

// A date-time literal as the engine takes it into a date column of an INSERT ... SELECT.
std::string Date(const BenchDatabase& db, const std::string& text) {
  return (db.pg() ? "timestamp '" : "'") + text + "'";
}

// `devices` / 10 groups of 10 devices, each with an ICMP port and nine TCP ports. `down_every`
// ports: one failed; one in 200 back up after a failure.
void SeedPorts(const BenchDatabase& db, int down_every, int devices = 1000) {
  const std::string d = std::to_string(down_every);
  const std::string groups = std::to_string(devices / 10), n_devices = std::to_string(devices),
                    last_port = std::to_string(devices * 10 - 1);
  db.db->Exec(
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      groups +
      ") "
      "INSERT INTO tblGroup (Group_ID, Group_Label, Group_Icon) SELECT i, 'Group ' || i, 14 FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      n_devices +
      ") "
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias, Device_Icon, "
      "Device_Status) SELECT i, (i - 1) % " +
      groups +
      " + 1, 'host' || i || '.example.com', "
      "'Host ' || i, 2, 'No Problems Detected' FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      last_port +
      ") "
      "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, Port_Email_Notify, "
      "Email_Template_ID) SELECT i + 1, i / 10 + 1, CASE WHEN i % 10 = 0 THEN 'ICMP' ELSE 'TCP' "
      "END, CASE WHEN i % 10 = 0 THEN 0 ELSE 8000 + i % 10 END, -1, 1 FROM n;"
      "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, Port_Icon_Flag, "
      "Port_Status, Port_Last_Error, Port_Success, Port_Failure, Port_Cur, Port_Min, Port_Max, "
      "Port_Avg, Port_Fail_Date, Port_Rec_Date) SELECT Port_ID, Device_ID, "
      "CASE WHEN Port_ID % " +
      d +
      " = 0 THEN -1 WHEN Port_ID % 200 = 7 THEN 2 ELSE 0 END, "
      "CASE WHEN Port_ID % " +
      d +
      " = 0 THEN 7 WHEN Port_ID % 200 = 7 THEN 6 ELSE 5 END, "
      "CASE WHEN Port_ID % " +
      d +
      " = 0 THEN -3 WHEN Port_ID % 200 = 7 THEN 2 ELSE 0 END, "
      "CASE WHEN Port_ID % " +
      d +
      " = 0 THEN 'Failed' ELSE 'Connected' END, "
      "CASE WHEN Port_ID % " +
      d +
      " = 0 THEN 'connection refused' ELSE '' END, "
      "1000, 3, 4, 1, 40, 5.5, " +
      Date(db, "2026-01-05 08:00:00") + ", CASE WHEN Port_ID % 200 = 7 THEN " +
      Date(db, "2026-01-05 08:30:00") +
      " END FROM tblPortMain;"
      "UPDATE tblDevices SET Device_Icon = 4, Device_Status = 'Problems Detected' WHERE "
      "Device_ID IN (SELECT Device_ID FROM tblPortStatus WHERE Port_Mode = -1);"
      "UPDATE tblGroup SET Group_Icon = 16 WHERE Group_ID IN (SELECT Group_ID FROM tblDevices "
      "WHERE Device_Icon = 4);"
      "COMMIT;");
  if (db.pg()) db.db->Exec("ANALYZE");
}

// `n` events over 30 days: Debug, Failure, Recovered, Email, Information in the ratio
// 4:2:2:1:1, on devices 1 to 1,000.
void SeedEvents(const BenchDatabase& db, int n) {
  const std::string count = std::to_string(n);
  const std::string date = db.pg() ? "timestamp '2026-01-01 00:00:00' + (i::bigint * 2592000 / " +
                                         count + ") * interval '1 second'"
                                   : "datetime('2026-01-01 00:00:00', '+' || (i * 2592000 / " +
                                         count + ") || ' seconds')";
  db.db->Exec(
      "BEGIN;"
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < " +
      std::to_string(n - 1) +
      ") INSERT INTO tblEventLog (Group_ID, Device_ID, Port_ID, Event_Icon, Event_Date, "
      "Event_Type, Event) SELECT i % 100 + 1, i % 1000 + 1, i % 10000 + 1, 1, " +
      date +
      ", CASE i % 10 WHEN 0 THEN 'Failure' WHEN 1 THEN 'Failure' WHEN 2 THEN 'Recovered' WHEN 3 "
      "THEN 'Recovered' WHEN 4 THEN 'Email' WHEN 5 THEN 'Information' ELSE 'Debug' END, "
      "'Group ' || (i % 100 + 1) || ' - Host ' || (i % 1000 + 1) || ' port 8001 because "
      "connection refused.' FROM k;"
      "COMMIT;");
  if (db.pg()) db.db->Exec("ANALYZE");
}

// A site on `db` and a visitor with a session.
class Visitor {
 public:
  explicit Visitor(const BenchDatabase& db) : site_(Options(db), *platform::SystemClock::Get()) {
    const web::http::Response first = Get("/");
    if (const std::string* c = first.FindHeader("Set-Cookie")) cookie_ = c->substr(0, c->find(';'));
  }
  // The overview is built for every request: its build is what is measured.
  static web::site::SiteOptions Options(const BenchDatabase& db) {
    web::site::SiteOptions o;
    o.db_path = db.source;
    o.overview_cache_ms = 0;
    return o;
  }
  web::http::Response Get(const std::string& target) {
    web::http::Request r;
    r.method = "GET";
    web::http::Target t;
    web::http::ParseTarget(target, &t);
    r.path = t.path;
    r.segments = t.segments;
    r.query = t.query;
    if (!cookie_.empty()) r.headers.push_back({"Cookie", cookie_});
    r.remote_address = "127.0.0.1";
    return site_.Handle(r);
  }

 private:
  web::site::Site site_;
  std::string cookie_;
};

void RunPage(benchmark::State& state, Visitor& visitor, const std::string& target) {
  size_t bytes = 0;
  int status = 0;
  for (auto _ : state) {
    const web::http::Response r = visitor.Get(target);
    bytes = r.shared_body ? r.shared_body->size() : r.body.size();
    status = r.status;
  }
  if (status != 200) state.SkipWithError(("status " + std::to_string(status)).c_str());
  state.counters["page_kB"] = static_cast<double>(bytes) / 1024.0;
}

std::string EngineName(int64_t engine) {
  return engine == wcbench::kSqlite ? "SQLite" : "PostgreSQL";
}

void BM_Overview(benchmark::State& state) {
  BenchDatabase db;
  if (!wcbench::MakeDatabase(state, static_cast<int>(state.range(1)), &db)) return;
  SeedPorts(db, static_cast<int>(state.range(0)));
  Visitor visitor(db);
  RunPage(state, visitor, "/");
  state.SetLabel(EngineName(state.range(1)) + ", 10,000 ports, 1 in " +
                 std::to_string(state.range(0)) + " down");
}
BENCHMARK(BM_Overview)
    ->ArgsProduct({{100, 10}, {wcbench::kSqlite, wcbench::kPostgresSynced}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

void BM_DevicePage(benchmark::State& state) {
  BenchDatabase db;
  if (!wcbench::MakeDatabase(state, static_cast<int>(state.range(0)), &db)) return;
  SeedPorts(db, 100);
  SeedEvents(db, 100000);
  Visitor visitor(db);
  RunPage(state, visitor, "/device/10");
  state.SetLabel(EngineName(state.range(0)));
}
BENCHMARK(BM_DevicePage)
    ->Arg(wcbench::kSqlite)
    ->Arg(wcbench::kPostgresSynced)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

// One table of a million events per engine for every events benchmark, and a visitor of it;
// nullptr when the engine cannot run here.
Visitor* MillionEvents(benchmark::State& state, int engine) {
  struct Kept {
    BenchDatabase db;
    std::unique_ptr<Visitor> visitor;
  };
  static std::map<int, Kept>* kept = new std::map<int, Kept>();
  auto found = kept->find(engine);
  if (found == kept->end()) {
    Kept k;
    if (!wcbench::MakeDatabase(state, engine, &k.db)) return nullptr;
    SeedPorts(k.db, 100);
    SeedEvents(k.db, 1000000);
    k.visitor = std::make_unique<Visitor>(k.db);
    found = kept->emplace(engine, std::move(k)).first;
  }
  return found->second.visitor.get();
}

void BM_EventsPage(benchmark::State& state, const char* target) {
  Visitor* visitor = MillionEvents(state, static_cast<int>(state.range(0)));
  if (visitor == nullptr) return;
  RunPage(state, *visitor, target);
  state.SetLabel(EngineName(state.range(0)));
}
#define WC_EVENTS_PAGE(name, target)             \
  BENCHMARK_CAPTURE(BM_EventsPage, name, target) \
      ->Arg(wcbench::kSqlite)                    \
      ->Arg(wcbench::kPostgresSynced)            \
      ->Unit(benchmark::kMillisecond)
WC_EVENTS_PAGE(newest, "/events");
WC_EVENTS_PAGE(deep_page, "/events?before=500000");
WC_EVENTS_PAGE(failures, "/events?Event_Type=Failure");
WC_EVENTS_PAGE(device, "/events?Device_ID=500");
WC_EVENTS_PAGE(device_and_type, "/events?Event_Type=Failure&Device_ID=501&before=900000");
WC_EVENTS_PAGE(one_day, "/events?from=2026-01-15&to=2026-01-15");
WC_EVENTS_PAGE(device_and_type_not_there, "/events?Event_Type=Email&Device_ID=500");
WC_EVENTS_PAGE(type_not_there, "/events?Event_Type=Message");
// The text search reads one window of the newest events a page: a common text fills the
// page early, a missing one reads the whole window, also behind a filter of few rows.
WC_EVENTS_PAGE(text_common, "/events?q=host+500+port");
WC_EVENTS_PAGE(text_device_name, "/events?q=host500.example");
WC_EVENTS_PAGE(text_not_there, "/events?q=no+such+text");
WC_EVENTS_PAGE(text_not_there_deep, "/events?q=no+such+text&before=500000");
WC_EVENTS_PAGE(text_and_type_not_there, "/events?q=no+such+text&Event_Type=Failure");

// A scrape of /metrics and the status API's JSON: `ports` ports, 1 in 100 down, 100,000
// events (the counter of events reads only what was written since the last scrape).
void BM_Metrics(benchmark::State& state, const char* target) {
  BenchDatabase db;
  if (!wcbench::MakeDatabase(state, static_cast<int>(state.range(1)), &db)) return;
  SeedPorts(db, 100, static_cast<int>(state.range(0)) / 10);
  SeedEvents(db, 100000);
  Visitor visitor(db);
  RunPage(state, visitor, target);
  state.SetLabel(EngineName(state.range(1)) + ", " + std::to_string(state.range(0)) + " ports");
}
BENCHMARK_CAPTURE(BM_Metrics, metrics, "/metrics")
    ->ArgsProduct({{1000, 10000}, {wcbench::kSqlite, wcbench::kPostgresSynced}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK_CAPTURE(BM_Metrics, api_status, "/api/status")
    ->ArgsProduct({{1000, 10000}, {wcbench::kSqlite, wcbench::kPostgresSynced}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

// /metrics at 10,000 ports with `events` rows written since the first scrape, all within the
// time for which the event counter reads them again at each scrape (a storm of failures
// just now): the cost of that second look.
void BM_MetricsRecentEvents(benchmark::State& state) {
  BenchDatabase db;
  if (!wcbench::MakeDatabase(state, static_cast<int>(state.range(1)), &db)) return;
  SeedPorts(db, 100);
  SeedEvents(db, 100000);
  Visitor visitor(db);
  visitor.Get("/metrics");  // where the count starts
  SeedEvents(db, static_cast<int>(state.range(0)));
  RunPage(state, visitor, "/metrics");
  state.SetLabel(EngineName(state.range(1)) + ", " + std::to_string(state.range(0)) +
                 " recent events");
}
BENCHMARK(BM_MetricsRecentEvents)
    ->ArgsProduct({{1000, 10000}, {wcbench::kSqlite, wcbench::kPostgresSynced}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

// The same scrape through the HTTP server on loopback, as Prometheus makes it: with
// "Accept-Encoding: gzip" (range 1) and without (0), 10,000 ports.
void BM_MetricsOverHttp(benchmark::State& state) {
  BenchDatabase db;
  if (!wcbench::MakeDatabase(state, wcbench::kSqlite, &db)) return;
  SeedPorts(db, 100);
  SeedEvents(db, 100000);
  web::site::Site site(Visitor::Options(db), *platform::SystemClock::Get());
  web::http::ServerOptions o;
  web::http::ParseListenAddress("127.0.0.1:0", &o.listen);
  o.threads = 2;
  std::string error;
  auto server = web::http::Server::Start(
      o, [&site](const web::http::Request& r) { return site.Handle(r); }, &error);
  if (!server) {
    state.SkipWithError(error.c_str());
    return;
  }
  const bool gzip = state.range(0) == 1;
  size_t bytes = 0;
  for (auto _ : state) {
    const auto r = web::httptest::Get(
        server->port(), "/metrics",
        gzip ? std::vector<std::string>{"Accept-Encoding: gzip"} : std::vector<std::string>{});
    if (r.status != 200) {
      state.SkipWithError(("status " + std::to_string(r.status)).c_str());
      return;
    }
    bytes = r.body.size();
  }
  state.counters["body_kB"] = static_cast<double>(bytes) / 1024.0;
  state.SetLabel(gzip ? "10,000 ports, gzip" : "10,000 ports, plain");
}
BENCHMARK(BM_MetricsOverHttp)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

// `web_bench --make-db PATH` writes the database of the overview benchmark (10,000 ports,
// 1 in 100 down, 100,000 events) to PATH and exits, for bench/web_load.py; anything else
// runs the benchmarks.
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--make-db") {
    const std::string path = argv[2];
    if (path.find('\'') != std::string::npos) return 2;
    auto file = std::make_unique<wctest::TempDatabase>();
    BenchDatabase db;
    db.source = file->path();
    db.db = std::move(file);
    SeedPorts(db, 100);
    SeedEvents(db, 100000);
    db.db->Exec("VACUUM INTO '" + path + "'");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
