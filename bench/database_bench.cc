// What the database layer costs the controls, on SQLite (WAL, synchronous=NORMAL) and on
// PostgreSQL side by side on this machine: one probe result (the held-row update of its
// status row with the history insert under the lock), a phase of 10,000 one-row status
// updates and a roll-up-like pass over 1,000 devices, each with and without a bounded
// transaction, and reading a list.
// The first argument is the engine (bench_database.h); without PostgreSQL its runs are
// skipped.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/bench_database.h"
#include "platform/database/database.h"

namespace {

using platform::Connection;
using platform::CursorType;
using platform::LockType;
using platform::Recordset;
using platform::TransactionBatch;
using platform::Variant;

using wcbench::BenchDatabase;
using wcbench::kPostgresAsync;
using wcbench::kPostgresSynced;
using wcbench::kSqlite;

bool Make(benchmark::State& state, int engine, BenchDatabase* out) {
  return wcbench::MakeDatabase(state, engine, out);
}

// `ports` status rows, Port_ID 1..ports, ten to a device, a hundred devices to a group.
void SeedPorts(const BenchDatabase& b, int ports) {
  const std::string n = std::to_string(ports);
  b.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
          ") INSERT INTO tblPortStatus (Port_ID, Device_ID) SELECT i, i / 10 FROM n",
      "INSERT INTO tblPortStatus (Port_ID, Device_ID) SELECT i, i / 10 FROM generate_series(1, " +
          n + ") AS i");
}

void ReportRate(benchmark::State& state, int64_t rows_per_iteration) {
  state.counters["rows/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * rows_per_iteration), benchmark::Counter::kIsRate);
  state.counters["us/row"] = benchmark::Counter(
      static_cast<double>(state.iterations() * rows_per_iteration),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

// The held-row update alone, on one row.
void BM_PessimisticRowUpdate(benchmark::State& state) {
  BenchDatabase b;
  if (!Make(state, static_cast<int>(state.range(0)), &b)) return;
  SeedPorts(b, 1);
  Connection conn;
  conn.Open(b.ConnectionString());
  for (auto _ : state) {
    Recordset rs;
    rs.Open("SELECT * FROM tblPortStatus WHERE Port_ID = 1 AND Port_Icon <> 13", conn,
            CursorType::kStatic, LockType::kPessimistic);
    rs.SetField("Port_Success", Variant(rs.Field("Port_Success").ToLong() + 1));
    rs.SetField("Port_Status", Variant("Connected"));
    rs.Update();
    rs.Close();
  }
  ReportRate(state, 1);
}
BENCHMARK(BM_PessimisticRowUpdate)
    ->ArgName("engine")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0)
    ->UseRealTime();

// The history insert alone, a commit each.
void BM_HistoryInsert(benchmark::State& state) {
  BenchDatabase b;
  if (!Make(state, static_cast<int>(state.range(0)), &b)) return;
  Connection conn;
  conn.Open(b.ConnectionString());
  const platform::DateTime now = platform::DateTime::FromParts(2024, 5, 1, 8, 30, 0);
  for (auto _ : state) {
    conn.Execute("INSERT INTO tblPortResults (Port_ID, Port_Date, Port_RTT) VALUES (?, ?, ?)",
                 {Variant(int32_t{1}), Variant(now), Variant(int32_t{12})});
  }
  ReportRate(state, 1);
}
BENCHMARK(BM_HistoryInsert)
    ->ArgName("engine")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0)
    ->UseRealTime();

// The status update of one probe result: its row read and written under the lock, the
// history row inserted meanwhile.
void ApplyResult(Connection& conn, int32_t port, const platform::DateTime& now) {
  Recordset rs;
  rs.Open("SELECT * FROM tblPortStatus WHERE Port_ID = ? AND Port_Icon <> 13", conn,
          CursorType::kStatic, LockType::kPessimistic, {Variant(port)});
  conn.Execute("INSERT INTO tblPortResults (Port_ID, Port_Date, Port_RTT) VALUES (?, ?, ?)",
               {Variant(port), Variant(now), Variant(int32_t{12})});
  rs.SetField("Port_Status", Variant("Connected"));
  rs.SetField("Port_Success", Variant(rs.Field("Port_Success").ToLong() + 1));
  rs.SetField("Port_Cur", Variant(int32_t{12}));
  rs.SetField("Port_Avg", Variant(12.5));
  rs.Update();
  rs.Close();
}

// One probe result at a time, each in its own transaction, over 1,000 ports in turn.
void BM_ProbeResult(benchmark::State& state) {
  BenchDatabase b;
  if (!Make(state, static_cast<int>(state.range(0)), &b)) return;
  SeedPorts(b, 1000);
  Connection conn;
  conn.Open(b.ConnectionString());
  const platform::DateTime now = platform::DateTime::FromParts(2024, 5, 1, 8, 30, 0);
  int32_t port = 0;
  for (auto _ : state) {
    port = port % 1000 + 1;
    ApplyResult(conn, port, now);
  }
  ReportRate(state, 1);
}
BENCHMARK(BM_ProbeResult)
    ->ArgName("engine")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0)
    ->UseRealTime();

// A phase of 10,000 one-row status updates (the held-row pattern, no history), every port
// once; batch 1 is a transaction per row as today, otherwise TransactionBatch of that size.
void BM_StatusUpdates(benchmark::State& state) {
  constexpr int kPorts = 10000;
  BenchDatabase b;
  if (!Make(state, static_cast<int>(state.range(0)), &b)) return;
  const int32_t batch_rows = static_cast<int32_t>(state.range(1));
  SeedPorts(b, kPorts);
  Connection conn;
  conn.Open(b.ConnectionString());
  for (auto _ : state) {
    std::unique_ptr<TransactionBatch> batch;
    if (batch_rows > 1) batch = std::make_unique<TransactionBatch>(conn, batch_rows);
    for (int32_t port = 1; port <= kPorts; ++port) {
      if (batch) batch->Row();
      Recordset rs;
      rs.Open("SELECT * FROM tblPortStatus WHERE Port_ID = ? AND Port_Icon <> 13", conn,
              CursorType::kStatic, LockType::kPessimistic, {Variant(port)});
      rs.SetField("Port_Status", Variant(port % 5 == 0 ? "Failed" : "Connected"));
      rs.SetField("Port_Success", Variant(rs.Field("Port_Success").ToLong() + 1));
      rs.SetField("Port_Cur", Variant(int32_t{1 + port % 90}));
      rs.Update();
      rs.Close();
    }
    if (batch) batch->Commit();
  }
  if (conn.Errors().Count() > 0) state.SkipWithError("errors were reported");
  ReportRate(state, kPorts);
}
BENCHMARK(BM_StatusUpdates)
    ->ArgNames({"engine", "batch"})
    ->ArgsProduct({{kSqlite, kPostgresSynced, kPostgresAsync}, {1, 20, 200}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The roll-up's pattern over 1,000 devices with three status rows each in 100 groups: the
// device ids read, three conditional updates per device, the group ids read, three per
// group. Batched: TransactionBatch of 50 devices or groups.
void BM_RollUpPattern(benchmark::State& state) {
  constexpr int kDevices = 1000;
  constexpr int kGroups = 100;
  BenchDatabase b;
  if (!Make(state, static_cast<int>(state.range(0)), &b)) return;
  const bool batched = state.range(1) != 0;
  b.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99) "
      "INSERT INTO tblGroup (Group_ID) SELECT i FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) SELECT i, i % 100, 'h' || i "
      "FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999) "
      "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode) SELECT i, i / 3, "
      "CASE WHEN i % 7 = 0 THEN -1 WHEN i % 11 = 0 THEN 1 ELSE 0 END FROM n",
      "INSERT INTO tblGroup (Group_ID) SELECT i FROM generate_series(0, 99) AS i;"
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) SELECT i, i % 100, 'h' || i "
      "FROM generate_series(0, 999) AS i;"
      "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode) SELECT i, i / 3, "
      "CASE WHEN i % 7 = 0 THEN -1 WHEN i % 11 = 0 THEN 1 ELSE 0 END "
      "FROM generate_series(0, 2999) AS i");
  Connection conn;
  conn.Open(b.ConnectionString());
  struct Rule {
    int32_t icon;
    const char* status;
    const char* condition;
    int32_t group_icon;
  } rules[] = {{2, "No Problems Detected", "tblPortStatus.Port_Mode = 0", 14},
               {3, "Recovered", "tblPortStatus.Port_Mode >= 1", 15},
               {4, "Problems Detected", "tblPortStatus.Port_Mode = -1", 16}};
  auto ids = [&](const char* sql, const char* field) {
    std::vector<int32_t> out;
    Recordset rs;
    rs.Open(sql, conn);
    for (; !rs.Eof(); rs.MoveNext()) out.push_back(rs.Field(field).ToLong());
    return out;
  };
  for (auto _ : state) {
    std::unique_ptr<TransactionBatch> batch;
    if (batched) batch = std::make_unique<TransactionBatch>(conn, 50);
    for (int32_t id : ids("SELECT tblDevices.Device_ID FROM tblDevices ORDER BY "
                          "tblDevices.Group_ID",
                          "Device_ID")) {
      if (batch) batch->Row();
      for (const Rule& r : rules) {
        conn.Execute(std::string("UPDATE tblDevices SET Device_Icon = ?, Device_Status = ? "
                                 "WHERE tblDevices.Device_ID = ? AND tblDevices.Device_Icon <> "
                                 "12 AND EXISTS (SELECT 1 FROM tblPortStatus WHERE "
                                 "tblPortStatus.Device_ID = tblDevices.Device_ID AND ") +
                         r.condition + ")",
                     {Variant(r.icon), Variant(r.status), Variant(id)});
      }
    }
    for (int32_t id :
         ids("SELECT tblGroup.Group_ID FROM tblGroup ORDER BY tblGroup.Group_ID", "Group_ID")) {
      if (batch) batch->Row();
      for (const Rule& r : rules) {
        conn.Execute(
            "UPDATE tblGroup SET Group_Icon = ? WHERE tblGroup.Group_ID = ? AND EXISTS (SELECT 1 "
            "FROM tblDevices WHERE tblDevices.Group_ID = ? AND tblDevices.Device_Icon = ?)",
            {Variant(r.group_icon), Variant(id), Variant(id), Variant(r.icon)});
      }
    }
    if (batch) batch->Commit();
  }
  ReportRate(state, (kDevices + kGroups) * 3);
}
BENCHMARK(BM_RollUpPattern)
    ->ArgNames({"engine", "batched"})
    ->ArgsProduct({{kSqlite, kPostgresSynced, kPostgresAsync}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_ReadList(benchmark::State& state) {
  BenchDatabase b;
  if (!Make(state, static_cast<int>(state.range(0)), &b)) return;
  b.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) "
      "SELECT i, i % 10, 'device' || i FROM n",
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) "
      "SELECT i, i % 10, 'device' || i FROM generate_series(1, 1000) AS i");
  Connection conn;
  conn.Open(b.ConnectionString());
  for (auto _ : state) {
    Recordset rs;
    rs.Open("SELECT Device_ID, Device_Name FROM tblDevices ORDER BY Device_Name", conn);
    int64_t n = 0;
    for (; !rs.Eof(); rs.MoveNext()) n += rs.Field("Device_ID").ToLong();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ReadList)->ArgName("engine")->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
