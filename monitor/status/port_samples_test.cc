// The samples' rows and the degraded state on both engines: a port over its loss or latency
// bound for Failure_Count checks in a row is degraded, a check without any answer breaks
// the run, and Recovered_Icon_Reset checks within both bounds make it normal again, each
// change recorded as owed in its row; a bound that is no number of 0 or more is left out,
// with a Warning event at every check.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "monitor/shell/control_context.h"
#include "monitor/status/status_accounting.h"
#include "platform/base/clock.h"
#include "platform/database/database_test_util.h"
#include "platform/loop/message_loop.h"
#include "shared/runtime.h"
#include "tests/support/fakes.h"

namespace monitor {
namespace {

class PortSamplesTest : public platform::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    rt_.SetAppLog(&app_log_);
    rt_.SetClock(&clock_);
    rt_.DBFilename = db().DataSource();
    ASSERT_TRUE(rt_.InitializeDB());
    ctx_.props.Failure_Count = 2;
    ctx_.props.Recovered_Icon_Reset = 2;
    db().Exec(
        "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Lab');"
        "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (1, 1, 'sw1');"
        "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, Port_Warn_RTT, "
        "Port_Warn_Loss) VALUES (1, 1, 'TCP', 443, 100, 30), (2, 1, 'ICMP', 0, -5, NULL);"
        "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (1, 1), (2, 1);");
  }
  void TearDown() override { rt_.ReleaseConnection(); }

  void Write(int port_id, std::vector<int32_t> rtts) {
    SampleTable t{{port_id, std::move(rtts)}};
    status_.WritePortSamples(t);
    EXPECT_TRUE(t.empty());
  }
  std::string Degraded(int port_id) {
    return db().QueryText(
        "SELECT Degraded_State || ' ' || Degraded_Count || ' ' || "
        "Degraded_Announce FROM tblPortDegraded WHERE Port_ID = " +
        std::to_string(port_id));
  }

  platform::ManualClock clock_;
  platform::MessageLoop loop_{&clock_};
  wctest::CapturingAppLog app_log_;
  shared::Runtime rt_{shared::Deliverable::kMonitor};
  wctest::FakeSite site_{loop_};
  ControlContext ctx_{site_, rt_};
  StatusAccounting status_{ctx_};
};
WC_ON_BOTH_ENGINES(PortSamplesTest);

TEST_P(PortSamplesTest, DegradedAfterFailureCountAndNormalAfterRecoveredIconReset) {
  const std::vector<int32_t> lossy = {20, -1, 20, -1, 20, -1, 20, -1, 20, 20};  // 40 %
  const std::vector<int32_t> good = {20, 22, 18, 20};
  const std::vector<int32_t> slow = {150, 160, 140};
  const std::vector<int32_t> silent = {-1, -1, -1};
  const struct {
    const char* name;
    std::vector<int32_t> rtts;
    const char* state;  // Degraded_State, Degraded_Count, Degraded_Announce
  } steps[] = {
      {"loss over its bound once", lossy, "0 1 0"},
      {"twice: degraded, owed", lossy, "-1 0 1"},
      {"no answer breaks no run of its own", silent, "-1 0 1"},
      {"within both", good, "-1 1 1"},
      {"over the latency bound again", slow, "-1 0 1"},
      {"within", good, "-1 1 1"},
  };
  for (const auto& s : steps) {
    Write(1, s.rtts);
    EXPECT_EQ(Degraded(1), s.state) << s.name;
  }
  EXPECT_EQ(db().QueryText("SELECT Degraded_Reason FROM tblPortDegraded WHERE Port_ID = 1"),
            "loss 40 %, median 20 ms");
  // Announced (the mail queueing clears the mark); then normal again, owed in its turn.
  db().Exec("UPDATE tblPortDegraded SET Degraded_Announce = 0");
  Write(1, good);
  EXPECT_EQ(Degraded(1), "0 0 2");
  EXPECT_EQ(db().QueryText("SELECT Degraded_Reason FROM tblPortDegraded WHERE Port_ID = 1"),
            "loss 0 %, median 20 ms");
  // Degraded again and normal before it was announced: neither is owed.
  Write(1, slow);
  Write(1, slow);
  Write(1, good);
  Write(1, good);
  EXPECT_EQ(Degraded(1), "0 0 0");

  // Every check its row, the up/down state untouched; the last loss and jitter kept.
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblPortSamples WHERE Port_ID = 1"), 11);
  EXPECT_EQ(db().QueryText("SELECT Sample_Values FROM tblPortSamples WHERE Port_ID = 1 AND "
                           "Sample_Loss = 40 ORDER BY Sample_ID LIMIT 1"),
            "20 20 20 20 20 20");
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblPortSamples WHERE Port_ID = 1 AND "
                          "Sample_Loss = 100 AND Sample_Median IS NULL AND Sample_Values = ''"),
            1);
  // |22-20| + |18-22| + |20-18| = 8 over 3.
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblPortStatus WHERE Port_ID = 1 AND "
                          "Port_Loss = 0 AND Port_Jitter > 2.66 AND Port_Jitter < 2.67"),
            1);
  EXPECT_EQ(db().QueryText("SELECT Port_Mode || ' ' || Port_Icon || ' ' || Port_Status FROM "
                           "tblPortStatus WHERE Port_ID = 1"),
            "0 5 Not checked");
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblEventLog WHERE Port_ID = 1"), 0)
      << "the state's events are the mail queueing's";
}

TEST_P(PortSamplesTest, ABoundThatIsNoNumberIsLeftOutWithAWarningAtEveryCheck) {
  for (int check = 0; check < 3; ++check) Write(2, {5, 6});
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblEventLog WHERE Event_Type = 'Warning' AND "
                          "Port_ID = 2 AND Device_ID = 1 AND Group_ID = 1 AND Event = 'Lab - sw1 "
                          "ICMP Ping: Port_Warn_RTT is not valid (-5); the port is checked "
                          "without it.'"),
            3);
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblPortDegraded"), 0);
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblPortSamples WHERE Port_ID = 2"), 3);
}

// A database made before the samples gets their tables and columns, and the samples are
// then stored in it.
TEST_P(PortSamplesTest, AnOlderDatabaseGetsTheTablesAndColumns) {
  db().Exec(
      "DROP TABLE tblPortSamples; DROP TABLE tblPortDegraded;"
      "ALTER TABLE tblPortStatus DROP COLUMN Port_Loss;"
      "ALTER TABLE tblPortStatus DROP COLUMN Port_Jitter;"
      "ALTER TABLE tblPortMain DROP COLUMN Port_Warn_RTT;"
      "ALTER TABLE tblPortMain DROP COLUMN Port_Warn_Loss;");
  platform::Connection& conn = rt_.Db();
  Write(1, {3, 4});  // nothing to store it in: dropped without an error
  for (const wctest::LogEntry& e : app_log_.entries()) {
    EXPECT_NE(e.type, platform::kLogError) << e.text;
  }
  EnsureSampleTables(conn);
  for (const auto& [table, column] :
       {std::pair{"tblPortSamples", "Sample_Values"},
        std::pair{"tblPortDegraded", "Degraded_Announce"},
        std::pair{"tblPortStatus", "Port_Jitter"}, std::pair{"tblPortMain", "Port_Warn_Loss"}}) {
    EXPECT_TRUE(conn.HasColumn(table, column)) << table << "." << column;
  }
  Write(1, {3, 4});
  EXPECT_EQ(db().QueryText("SELECT Sample_Values FROM tblPortSamples"), "3 4");
  EnsureSampleTables(conn);  // again: nothing changes
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblPortSamples"), 1);
}

}  // namespace
}  // namespace monitor
