// The fixture of the maintenance tests: a monitor control's context on a manual clock, its
// runtime connected to a database made from the schema, and helpers that seed and read the
// log tables.
#ifndef MONITOR_MAINTENANCE_MAINTENANCE_TEST_UTIL_H_
#define MONITOR_MAINTENANCE_MAINTENANCE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>

#include "monitor/maintenance/maintenance.h"
#include "monitor/shell/control_context.h"
#include "platform/base/clock.h"
#include "platform/base/variant.h"
#include "platform/loop/message_loop.h"
#include "shared/runtime.h"
#include "tests/support/fakes.h"
#include "tests/support/test_db.h"

namespace monitor {

inline platform::DateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return platform::DateTime::FromParts(y, mo, d, h, mi, s);
}

class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.SetAppLog(&app_log);
    rt.SetClock(&clock);
    rt.DBFilename = db.path();
    ASSERT_TRUE(rt.InitializeDB());
    // Start every test from an empty event table and application log, without the open
    // notice.
    db.Exec("DELETE FROM tblEventLog");
    app_log.Clear();
  }
  void TearDown() override { rt.ReleaseConnection(); }

  void AddEvent(platform::DateTime when, const std::string& text = "seeded") {
    db.Exec(
        "INSERT INTO tblEventLog (Group_ID, Device_ID, Port_ID, Event_Icon, Event_Date, "
        "Event_Type, Event) VALUES (0, 0, 0, 2, '" +
        when.ToDbText() + "', 'Message', '" + text + "')");
  }
  void AddResult(platform::DateTime when, int port_id = 1) {
    db.Exec("INSERT INTO tblPortResults (Port_ID, Port_Date, Port_RTT) VALUES (" +
            std::to_string(port_id) + ", '" + when.ToDbText() + "', 12)");
  }
  int Events() { return db.QueryInt("SELECT COUNT(*) FROM tblEventLog"); }
  int Results() { return db.QueryInt("SELECT COUNT(*) FROM tblPortResults"); }
  // Events of a type whose text is exactly `text`, with ids 0.
  int EventsWith(const std::string& type, const std::string& text) {
    return db.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = '" + type +
                       "' AND Event = '" + text +
                       "' AND Group_ID = 0 AND Device_ID = 0 AND Port_ID = 0");
  }
  // Application-log errors reported under `source`.
  int ErrorsFrom(const std::string& source) {
    int n = 0;
    for (const wctest::LogEntry& e : app_log.entries()) {
      const std::string tail = "  Error Source: " + source;
      if (e.type == platform::kLogError && e.text.size() >= tail.size() &&
          e.text.compare(e.text.size() - tail.size(), tail.size(), tail) == 0) {
        ++n;
      }
    }
    return n;
  }

  wctest::TempDatabase db;
  platform::ManualClock clock{1'000'000, At(2026, 1, 5, 10, 0, 0)};
  platform::MessageLoop loop{&clock};
  wctest::FakeSite site{loop};
  wctest::CapturingAppLog app_log;
  shared::Runtime rt{shared::Deliverable::kMonitor};
  ControlContext ctx{site, rt};
  Maintenance maintenance{ctx};
};

}  // namespace monitor

#endif  // MONITOR_MAINTENANCE_MAINTENANCE_TEST_UTIL_H_
