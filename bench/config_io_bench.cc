// The configuration as a file, at 10,000 devices (100 groups of 100, each with an ICMP
// port and two TCP ports, one of which mails): the export to YAML, the plan of importing
// that file over the same configuration (nothing to change), and the import of it into an
// empty database, each on SQLite and on PostgreSQL (engine numbers of bench_database.h).
// The memory a run holds at most shows as the process's peak (max_rss_kib).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "bench/bench_database.h"
#include "web/config_io/config_import.h"
#include "web/store/database.h"

namespace {

using wcbench::BenchDatabase;

// Seed makes a fixed 100 groups and puts 100 devices in each, so a larger number here needs more
// groups there.
constexpr int kDevices = 10000;

// The same SQL runs on both engines and relies on integer division. Device 10,000 falls in group
// 9999 / 100 + 1 = 100. Port rows count from 0, three to a device: i = 0, 1 and 2 give device 1
// its ICMP port, TCP 22 and TCP 443, and only the last has the mail flag and template 1.
void Seed(const BenchDatabase& db) {
  const std::string n = std::to_string(kDevices);
  db.db->Exec(
      "BEGIN;"
      "INSERT INTO tblPortEmailTemplate (Email_Template_ID, Email_From, Email_Address, "
      "Email_Subject, Email_Failure, Email_Recovery) VALUES (1, 'monitor@example.com', "
      "'ops@example.com', '<DEVICE> down', 'Failed: <REASON>\n', 'Back up\n');"
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 100) "
      "INSERT INTO tblGroup (Group_ID, Group_Label) SELECT i, 'Group ' || i FROM k;"
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
      n +
      ") INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias) SELECT i, "
      "(i - 1) / 100 + 1, 'host' || i || '.example.com', 'Host ' || i FROM k;"
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 3 * " +
      n +
      " - 1) INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, "
      "Port_Email_Notify, Email_Template_ID) SELECT i + 1, i / 3 + 1, CASE WHEN i % 3 = 0 THEN "
      "'ICMP' ELSE 'TCP' END, CASE i % 3 WHEN 0 THEN 0 WHEN 1 THEN 22 ELSE 443 END, CASE WHEN "
      "i % 3 = 2 THEN -1 ELSE 0 END, CASE WHEN i % 3 = 2 THEN 1 END FROM k;"
      "INSERT INTO tblPortStatus (Port_ID, Device_ID) SELECT Port_ID, Device_ID FROM "
      "tblPortMain;"
      "COMMIT;");
  // Gives PostgreSQL's planner statistics on the rows just loaded, so that the timed queries are
  // not planned on guesses about new tables.
  if (db.pg()) db.db->Exec("ANALYZE");
}

// ru_maxrss is the high-water mark of the whole process and never falls. It includes the seeding
// and whatever benchmarks ran earlier in the same process, so run one benchmark alone to get its
// own peak.
void Report(benchmark::State& state) {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  state.counters["max_rss_kib"] = static_cast<double>(u.ru_maxrss);
  state.counters["devices"] = kDevices;
}

// Seeding, opening the store and taking the connection happen before the loop and are not timed.
// The size kept from the last round becomes the bytes counter.
void BM_Export(benchmark::State& state) {
  BenchDatabase db;
  if (!wcbench::MakeDatabase(state, static_cast<int>(state.range(0)), &db)) return;
  Seed(db);
  web::store::Database store({db.source});
  auto lease = store.Acquire();
  size_t bytes = 0;
  for (auto _ : state) bytes = web::config_io::ExportConfigYaml(lease.conn()).size();
  state.counters["bytes"] = static_cast<double>(bytes);
  Report(state);
}
BENCHMARK(BM_Export)
    ->Arg(wcbench::kSqlite)
    ->Arg(wcbench::kPostgresSynced)
    ->Unit(benchmark::kMillisecond);

// The file is exported from the very database it is then planned against, so any change in the
// plan is a mismatch between export and import, and the run is marked as an error.
void BM_PlanUnchanged(benchmark::State& state) {
  BenchDatabase db;
  if (!wcbench::MakeDatabase(state, static_cast<int>(state.range(0)), &db)) return;
  Seed(db);
  web::store::Database store({db.source});
  auto lease = store.Acquire();
  const std::string yaml = web::config_io::ExportConfigYaml(lease.conn());
  for (auto _ : state) {
    const auto plan = web::config_io::PlanImport(lease.conn(), yaml, /*prune=*/true);
    if (!plan.ok() || !plan.changes.empty()) state.SkipWithError("the plan is not empty");
  }
  Report(state);
}
BENCHMARK(BM_PlanUnchanged)
    ->Arg(wcbench::kSqlite)
    ->Arg(wcbench::kPostgresSynced)
    ->Unit(benchmark::kMillisecond);

void BM_ImportIntoEmpty(benchmark::State& state) {
  BenchDatabase source;
  if (!wcbench::MakeDatabase(state, static_cast<int>(state.range(0)), &source)) return;
  Seed(source);
  std::string yaml;
  {
    // The lease is declared after the store and so is given back first. Both are gone before the
    // timed loop, which needs only the text.
    web::store::Database store({source.source});
    auto lease = store.Acquire();
    yaml = web::config_io::ExportConfigYaml(lease.conn());
  }
  for (auto _ : state) {
    // Each round needs a new database, since a second import into the same one would find its rows
    // already there. Creating and opening it stays outside the timing.
    state.PauseTiming();
    BenchDatabase empty;
    wcbench::MakeDatabase(state, static_cast<int>(state.range(0)), &empty);
    web::store::Database store({empty.source});
    auto lease = store.Acquire();
    state.ResumeTiming();
    const auto plan = web::config_io::PlanImport(lease.conn(), yaml, false);
    // The plan is applied only if it is valid, and an empty result from ApplyPlan counts as
    // success. Planning and applying are timed together.
    if (!plan.ok() || !web::config_io::ApplyPlan(lease.conn(), plan).empty()) {
      state.SkipWithError("the import failed");
    }
  }
  Report(state);
}
// The fixed count of 2 stops the library from choosing the rounds by timed work alone, which would
// leave out the cost of making a database for each.
BENCHMARK(BM_ImportIntoEmpty)
    ->Arg(wcbench::kSqlite)
    ->Arg(wcbench::kPostgresSynced)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
