// The pages for people who are not operators, server time per page through the site's
// request handler (no network): the availability report of a month of 10,000 ports over
// 1,000,000 Failure and Recovered events (HTML and CSV, on SQLite and on PostgreSQL), a
// status page of 100 devices, and the map's layout by Graphviz at 1,000 devices, without
// links and as a tree of links.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "bench/bench_database.h"
#include "platform/base/clock.h"
#include "web/http/url.h"
#include "web/pages/map_page/map_page.h"
#include "web/site/site.h"

namespace {

using wcbench::BenchDatabase;

// 100 groups of 10 devices, each with an ICMP port and nine TCP ports; group 1 on a status
// page. `events` Failure and Recovered events over January 2026, in turn per port (port p
// fails, recovers, fails...), on every port alike.
void Seed(const BenchDatabase& db, int events) {
  const std::string n = std::to_string(events);
  const std::string date =
      db.pg() ? "timestamp '2026-01-01 00:00:00' + (i::bigint * 2592000 / " + n +
                    ") * interval '1 second'"
              : "datetime('2026-01-01 00:00:00', '+' || (i * 2592000 / " + n + ") || ' seconds')";
  db.db->Exec(
      "BEGIN;"
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 100) "
      "INSERT INTO tblGroup (Group_ID, Group_Label, Group_Icon) SELECT i, 'Group ' || i, 14 FROM k;"
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 1000) "
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias, Device_Icon, "
      "Device_Status) SELECT i, (i - 1) / 10 + 1, 'host' || i || '.example.com', 'Host ' || i, "
      "2, 'No Problems Detected' FROM k;"
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 9999) "
      "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) SELECT i + 1, i / 10 + 1, "
      "CASE WHEN i % 10 = 0 THEN 'ICMP' ELSE 'TCP' END, 8000 + i % 10 FROM k;"
      "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Status, Port_Cur) SELECT Port_ID, "
      "Device_ID, 'Connected', 4 FROM tblPortMain;"
      "INSERT INTO tblEventLog (Event_Date, Event_Type, Group_ID, Device_ID, Port_ID, Event) "
      "VALUES (" +
      std::string(db.pg() ? "timestamp " : "") +
      "'2025-12-01 00:00:00', 'Information', 0, 0, 0, 'Database opened');"
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < " +
      std::to_string(events - 1) +
      ") INSERT INTO tblEventLog (Group_ID, Device_ID, Port_ID, Event_Icon, Event_Date, "
      "Event_Type, Event) SELECT (i % 10000) / 100 + 1, (i % 10000) / 10 + 1, i % 10000 + 1, 1, " +
      date +
      ", CASE (i / 10000) % 2 WHEN 0 THEN 'Failure' ELSE 'Recovered' END, 'Group - Host port "
      "8001 because connection refused.' FROM k;"
      "INSERT INTO tblStatusPage (Page_Slug, Page_Title, Page_Groups) VALUES ('bench', "
      "'Bench', '1,2,3,4,5,6,7,8,9,10');"
      "COMMIT;");
  if (db.pg()) db.db->Exec("ANALYZE");
}

// A visitor whose clock moves on 30 s before each request, so that a status page, which the
// site keeps for 30 s, is drawn for every one.
class Visitor {
 public:
  explicit Visitor(const BenchDatabase& db) : site_(Options(db), clock_) {
    clock_.SetLocal(platform::DateTime::FromParts(2026, 2, 1, 12, 0, 0));
    const web::http::Response first = Get("/config");
    if (const std::string* c = first.FindHeader("Set-Cookie")) cookie_ = c->substr(0, c->find(';'));
  }
  static web::site::SiteOptions Options(const BenchDatabase& db) {
    web::site::SiteOptions o;
    o.db_path = db.source;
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
    clock_.Advance(30'000);
    return site_.Handle(r);
  }

 private:
  platform::ManualClock clock_;
  web::site::Site site_;
  std::string cookie_;
};

// One database of a million events per engine for every benchmark of it.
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
    Seed(k.db, 1'000'000);
    k.visitor = std::make_unique<Visitor>(k.db);
    found = kept->emplace(engine, std::move(k)).first;
  }
  return found->second.visitor.get();
}

void RunPage(benchmark::State& state, Visitor& visitor, const std::string& target) {
  size_t bytes = 0;
  int status = 0;
  for (auto _ : state) {
    const web::http::Response r = visitor.Get(target);
    bytes = r.body.size();
    status = r.status;
  }
  if (status != 200) state.SkipWithError(("status " + std::to_string(status)).c_str());
  state.counters["page_kB"] = static_cast<double>(bytes) / 1024.0;
}

std::string EngineName(int64_t engine) {
  return engine == wcbench::kSqlite ? "SQLite" : "PostgreSQL";
}

void BM_Report(benchmark::State& state, const char* target) {
  Visitor* v = MillionEvents(state, static_cast<int>(state.range(0)));
  if (v == nullptr) return;
  RunPage(state, *v, target);
  state.SetLabel(EngineName(state.range(0)) + ", 10,000 ports, 1,000,000 events in the month");
}
BENCHMARK_CAPTURE(BM_Report, html, "/report?from=2026-01-01&to=2026-01-31")
    ->Arg(wcbench::kSqlite)
    ->Arg(wcbench::kPostgresSynced)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK_CAPTURE(BM_Report, csv, "/report?from=2026-01-01&to=2026-01-31&format=csv")
    ->Arg(wcbench::kSqlite)
    ->Arg(wcbench::kPostgresSynced)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

void BM_StatusPage(benchmark::State& state) {
  Visitor* v = MillionEvents(state, static_cast<int>(state.range(0)));
  if (v == nullptr) return;
  RunPage(state, *v, "/status/bench");
  state.SetLabel(EngineName(state.range(0)) + ", 100 devices of 1,000 ports, 90 days");
}
BENCHMARK(BM_StatusPage)
    ->Arg(wcbench::kSqlite)
    ->Arg(wcbench::kPostgresSynced)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

// The map's layout and drawing data at `devices` devices in groups of 10; with links, a
// tree: device i depends on device i / 3.
void BM_MapLayout(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  const bool tree = state.range(1) != 0;
  web::pages::MapInput in;
  for (int g = 0; g < devices / 10; ++g) {
    web::pages::GroupRow group;
    group.id = g + 1;
    group.label = "Group " + std::to_string(g + 1);
    for (int d = 0; d < 10; ++d) {
      web::pages::DeviceRow dev;
      dev.id = g * 10 + d + 1;
      dev.name = "host" + std::to_string(dev.id) + ".example.com";
      dev.icon = dev.id % 50 == 0 ? 4 : 2;
      dev.status = "ok";
      group.devices.push_back(dev);
    }
    in.groups.push_back(group);
  }
  if (tree) {
    for (int i = 2; i <= devices; ++i) in.links.emplace_back(i / 3 + 1, i);
  }
  for (auto _ : state) benchmark::DoNotOptimize(web::pages::BuildMap(in));
  state.SetLabel(std::to_string(devices) + " devices in " + std::to_string(devices / 10) +
                 " groups" + (tree ? ", a tree of links" : ", no links"));
}
BENCHMARK(BM_MapLayout)
    ->ArgsProduct({{100, 1000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);

}  // namespace

BENCHMARK_MAIN();
