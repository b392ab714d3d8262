// What the tests of the database layer share: running a test on both engines, and catching
// the run-time error a call raises.
#ifndef PLATFORM_DATABASE_DATABASE_TEST_UTIL_H_
#define PLATFORM_DATABASE_DATABASE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/variant.h"
#include "platform/database/database.h"
#include "tests/support/pg_server.h"
#include "tests/support/test_db.h"

namespace platform {

enum class Engine { kSqlite, kPostgres };

inline std::optional<RunTimeError> ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const RunTimeError& e) {
    return e;
  }
  return std::nullopt;
}

// The status update's pattern on one status row: its Port_Success read and written back
// one higher under the row's lock.
inline void IncrementHeldRow(Connection& conn, int32_t port) {
  Recordset rs;
  rs.Open("SELECT * FROM tblPortStatus WHERE Port_ID = ? AND Port_Icon <> 13", conn,
          CursorType::kStatic, LockType::kPessimistic, {Variant(port)});
  rs.SetField("Port_Success", Variant(rs.Field("Port_Success").ToLong() + 1));
  rs.Update();
  rs.Close();
}

// `rounds` passes over the status rows of ports 1 to `ports`, each row incremented under its
// lock, in transactions of `batch_rows` rows.
inline void IncrementInBatches(Connection& conn, int32_t ports, int rounds, int32_t batch_rows) {
  TransactionBatch batch(conn, batch_rows);
  for (int round = 0; round < rounds; ++round) {
    for (int32_t port = 1; port <= ports; ++port) {
      batch.Row();
      IncrementHeldRow(conn, port);
    }
  }
  batch.Commit();
}

// A fresh database made from the schema on `engine`; nullptr, with *why_not, when the
// engine cannot run here.
inline std::unique_ptr<wctest::TestDatabase> MakeDatabase(Engine engine, std::string* why_not) {
  if (engine == Engine::kSqlite) return std::make_unique<wctest::TempDatabase>();
  wctest::PgServer* server = wctest::PgServer::Shared(why_not);
  if (server == nullptr) return nullptr;
  return std::make_unique<wctest::TempPgDatabase>(*server);
}

// A test that runs once on each engine, with a fresh database each time. A subclass's
// SetUp calls EngineTest::SetUp() first and returns when IsSkipped().
class EngineTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    std::string why_not;
    db_ = MakeDatabase(GetParam(), &why_not);
    if (!db_) GTEST_SKIP() << "needs PostgreSQL: " << why_not;
  }
  wctest::TestDatabase& db() const { return *db_; }
  bool pg() const { return GetParam() == Engine::kPostgres; }
  // What a description names: "<operation> <data source>: <reason>".
  std::string Described(const std::string& operation, const std::string& reason) const {
    return operation + " " + db_->DataSource() + ": " + reason;
  }

 private:
  std::unique_ptr<wctest::TestDatabase> db_;
};

inline std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::kSqlite ? "SQLite" : "PostgreSQL";
}

#define WC_ON_BOTH_ENGINES(suite)                                                    \
  INSTANTIATE_TEST_SUITE_P(                                                          \
      Engines, suite,                                                                \
      ::testing::Values(::platform::Engine::kSqlite, ::platform::Engine::kPostgres), \
      ::platform::EngineName)

}  // namespace platform

#endif  // PLATFORM_DATABASE_DATABASE_TEST_UTIL_H_
