// What one probe result costs the database layer on a shared (WAL, synchronous=NORMAL)
// connection: the held-row update of the status row, the history insert, both together as
// the status update applies one result, and reading a list.
#include <benchmark/benchmark.h>

#include "platform/database/database.h"
#include "tests/support/test_db.h"

namespace {

using platform::Connection;
using platform::CursorType;
using platform::LockType;
using platform::Recordset;
using platform::Variant;

void BM_PessimisticRowUpdate(benchmark::State& state) {
  wctest::TempDatabase db;
  db.Exec("INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (1, 1)");
  Connection conn;
  conn.Open(db.ConnectionString());
  for (auto _ : state) {
    Recordset rs;
    rs.Open("SELECT * FROM tblPortStatus WHERE Port_ID = 1 AND Port_Icon <> 13", conn,
            CursorType::kStatic, LockType::kPessimistic);
    rs.SetField("Port_Success", Variant(rs.Field("Port_Success").ToLong() + 1));
    rs.SetField("Port_Status", Variant("Connected"));
    rs.Update();
    rs.Close();
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PessimisticRowUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HistoryInsert(benchmark::State& state) {
  wctest::TempDatabase db;
  Connection conn;
  conn.Open(db.ConnectionString());
  const platform::DateTime now = platform::DateTime::FromParts(2024, 5, 1, 8, 30, 0);
  for (auto _ : state) {
    conn.Execute("INSERT INTO tblPortResults (Port_ID, Port_Date, Port_RTT) VALUES (?, ?, ?)",
                 {Variant(int32_t{1}), Variant(now), Variant(int32_t{12})});
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HistoryInsert)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One probe result as the status update applies it: the status row read and written under
// its lock, the history row inserted meanwhile; 1,000 ports in turn, every value bound.
void BM_ProbeResult(benchmark::State& state) {
  constexpr int kPorts = 1000;
  wctest::TempDatabase db;
  db.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO tblPortStatus (Port_ID, Device_ID) SELECT i, i / 10 FROM n");
  Connection conn;
  conn.Open(db.ConnectionString());
  const platform::DateTime now = platform::DateTime::FromParts(2024, 5, 1, 8, 30, 0);
  int32_t port = 0;
  for (auto _ : state) {
    port = port % kPorts + 1;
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
  state.counters["results/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProbeResult)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReadList(benchmark::State& state) {
  wctest::TempDatabase db;
  db.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) "
      "SELECT i, i % 10, 'device' || i FROM n");
  Connection conn;
  conn.Open(db.ConnectionString());
  for (auto _ : state) {
    Recordset rs;
    rs.Open("SELECT Device_ID, Device_Name FROM tblDevices ORDER BY Device_Name", conn);
    int64_t n = 0;
    for (; !rs.Eof(); rs.MoveNext()) n += rs.Field("Device_ID").ToLong();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ReadList)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
