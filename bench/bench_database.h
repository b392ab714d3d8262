// The databases the benchmarks run on: a fresh database of the schema on SQLite or on
// PostgreSQL, chosen by an engine number, so that a benchmark can show both side by side.
//
// Engines: 0 SQLite (WAL, synchronous=NORMAL); 1 PostgreSQL as a production server runs,
// fsync and synchronous_commit on, so each commit waits for its WAL flush; 2 the same server
// with synchronous_commit off for the session, the counterpart of SQLite's NORMAL (a crash
// of the server machine can give back the last commits, never corrupt them). The server is
// a cluster of the benchmark's own on a Unix socket (tests/support/pg_server.h).
#ifndef BENCH_BENCH_DATABASE_H_
#define BENCH_BENCH_DATABASE_H_

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "tests/support/pg_server.h"
#include "tests/support/test_db.h"

namespace wcbench {

constexpr int kSqlite = 0;
constexpr int kPostgresSynced = 1;
constexpr int kPostgresAsync = 2;

struct BenchDatabase {
  std::unique_ptr<wctest::TestDatabase> db;
  std::string source;  // the Data Source: a path or a URI

  bool pg() const { return db->IsPostgres(); }
  std::string ConnectionString() const {
    return "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + source + ";Mode=3";
  }
  // `sqlite` or `postgres`, whichever the engine speaks.
  void Exec(const std::string& sqlite, const std::string& postgres) const {
    db->Exec(pg() ? postgres : sqlite);
  }
};

// A fresh database on `engine`; false, with the benchmark skipped, when the engine cannot
// run here.
inline bool MakeDatabase(benchmark::State& state, int engine, BenchDatabase* out) {
  if (engine == kSqlite) {
    auto db = std::make_unique<wctest::TempDatabase>();
    out->source = db->path();
    out->db = std::move(db);
    return true;
  }
  std::string why_not;
  wctest::PgServer* server =
      wctest::PgServer::Shared(&why_not, wctest::PgServer::Options{.durable = true});
  if (server == nullptr) {
    state.SkipWithError(("needs PostgreSQL: " + why_not).c_str());
    return false;
  }
  auto db = std::make_unique<wctest::TempPgDatabase>(*server);
  out->source = db->Uri();
  if (engine == kPostgresAsync) out->source += "&options=-c%20synchronous_commit%3Doff";
  out->db = std::move(db);
  return true;
}

}  // namespace wcbench

#endif  // BENCH_BENCH_DATABASE_H_
