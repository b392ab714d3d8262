// The fixture of the status accounting tests: a database made from the schema, a runtime
// with the database open on a manual clock, a fake site with its message loop, and the
// status accounting under test. Rows are seeded and read back through the test database's
// own connection, never through the layer under test.
#ifndef MONITOR_STATUS_STATUS_TEST_FIXTURE_H_
#define MONITOR_STATUS_STATUS_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "monitor/shell/control_context.h"
#include "monitor/status/status_accounting.h"
#include "platform/base/clock.h"
#include "platform/loop/message_loop.h"
#include "shared/runtime.h"
#include "tests/support/fakes.h"
#include "tests/support/test_db.h"

namespace monitor {

// An SQL literal of a test's own text; nullopt is NULL.
inline std::string Sql(const std::optional<std::string>& text) {
  if (!text) return "NULL";
  std::string q = "'";
  for (char c : *text) {
    q += c;
    if (c == '\'') q += '\'';
  }
  return q + "'";
}

struct LoggedEvent {
  std::string type;
  std::string text;
  int64_t group_id;
  int64_t device_id;
  int64_t port_id;
};

class StatusTest : public ::testing::Test {
 protected:
  StatusTest() {
    rt_.SetAppLog(&app_log_);
    rt_.SetClock(&clock_);
    rt_.DBFilename = db_.path();
    EXPECT_TRUE(rt_.InitializeDB());
    app_log_.Clear();
  }
  ~StatusTest() override { rt_.ReleaseConnection(); }

  void AddGroup(int id, const std::optional<std::string>& label, int icon = 14) {
    db_.Exec("INSERT INTO tblGroup (Group_ID, Group_Label, Group_Icon) VALUES (" +
             std::to_string(id) + ", " + Sql(label) + ", " + std::to_string(icon) + ")");
  }
  void AddDevice(int id, int group, const std::optional<std::string>& name,
                 const std::optional<std::string>& alias = std::nullopt, bool refer = false,
                 int icon = 2, const std::string& status = "Not checked") {
    db_.Exec("INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias, "
             "MSAgent_Referr_Device, Device_Icon, Device_Status) VALUES (" +
             std::to_string(id) + ", " + std::to_string(group) + ", " + Sql(name) + ", " +
             Sql(alias) + ", " + (refer ? "-1" : "0") + ", " + std::to_string(icon) + ", " +
             Sql(status) + ")");
  }
  void AddPort(int port_id, int device_id, int port_num) {
    db_.Exec("INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Num, Port_Type) VALUES (" +
             std::to_string(port_id) + ", " + std::to_string(device_id) + ", " +
             std::to_string(port_num) + ", " + (port_num == 0 ? "'ICMP'" : "'TCP'") + ")");
  }
  // A status row in the given state; the other columns keep the schema's defaults.
  void AddStatus(int port_id, int device_id, int mode = 0, int icon = 5, int flag = 0,
                 const std::optional<std::string>& last_error = "") {
    db_.Exec("INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, "
             "Port_Icon_Flag, Port_Last_Error) VALUES (" +
             std::to_string(port_id) + ", " + std::to_string(device_id) + ", " +
             std::to_string(mode) + ", " + std::to_string(icon) + ", " + std::to_string(flag) +
             ", " + Sql(last_error) + ")");
  }

  // A column of a port's (first) status row, read through the fixture's own connection.
  std::string StatusText(int port_id, const std::string& column) {
    return db_.QueryText("SELECT " + column + " FROM tblPortStatus WHERE Port_ID = " +
                         std::to_string(port_id) + " ORDER BY rowid LIMIT 1");
  }
  int64_t StatusInt(int port_id, const std::string& column) {
    return db_.QueryInt("SELECT " + column + " FROM tblPortStatus WHERE Port_ID = " +
                        std::to_string(port_id) + " ORDER BY rowid LIMIT 1");
  }

  // Applies one result through the TCP write step.
  void Apply(int port_id, const std::string& outcome, int rtt = -1, const std::string& error = "") {
    ResultTable results{{std::to_string(port_id), outcome, std::to_string(rtt), error}};
    status_.WritePortResults(results);
  }

  // The Failure and Recovered events, in the order they were written.
  std::vector<LoggedEvent> CheckEvents() {
    std::vector<LoggedEvent> out;
    const std::string where = " FROM tblEventLog WHERE Event_Type IN ('Failure', 'Recovered')";
    const int64_t n = db_.QueryInt("SELECT count(*)" + where);
    for (int64_t i = 0; i < n; ++i) {
      const std::string row = where + " ORDER BY Event_ID LIMIT 1 OFFSET " + std::to_string(i);
      out.push_back({db_.QueryText("SELECT Event_Type" + row), db_.QueryText("SELECT Event" + row),
                     db_.QueryInt("SELECT Group_ID" + row), db_.QueryInt("SELECT Device_ID" + row),
                     db_.QueryInt("SELECT Port_ID" + row)});
    }
    return out;
  }

  // Entries of the application event log with type 1 (errors reported).
  std::vector<std::string> ReportedErrors() const {
    std::vector<std::string> out;
    for (const wctest::LogEntry& e : app_log_.entries()) {
      if (e.type == platform::kLogError) out.push_back(e.text);
    }
    return out;
  }

  wctest::TempDatabase db_;
  platform::ManualClock clock_;
  platform::MessageLoop loop_{&clock_};
  wctest::CapturingAppLog app_log_;
  shared::Runtime rt_{shared::Deliverable::kMonitor};
  wctest::FakeSite site_{loop_};
  ControlContext ctx_{site_, rt_};
  StatusAccounting status_{ctx_};
};

}  // namespace monitor

#endif  // MONITOR_STATUS_STATUS_TEST_FIXTURE_H_
