// The status accounting end to end: wchost checks a device on loopback with one port that
// listens and one that refuses connections, twice, and the test reads back what each check
// left: the port status rows, the device and group roll-up, the Failure and Recovered events
// and the result history.
//
// Between the checks the test switches monitoring off through wcctl, so each check's rows
// are read while nothing writes them. Waits are bounded polls; nothing here asserts on how
// long something took.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <ctime>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/support/net_test_util.h"
#include "tests/support/test_db.h"
#include "tests/system_fixture.h"

namespace {

using wctest::CountLines;
using wctest::ReadFileText;
using wctest::RunResult;
using wctest::WaitFor;
using wctest::WriteFileText;

constexpr int kWaitMs = 30000;
// With Min_Between_Checks 1 the next check begins two ticks after one has ended: at one
// tick a second, the test has two seconds to switch monitoring off before it begins.
constexpr int kTickMs = 1000;
constexpr int kChecks = 2;

constexpr int kGroupId = 1;
constexpr int kDeviceId = 1;
constexpr int kOpenPortId = 1;
constexpr int kClosedPortId = 2;

// The local date and time to the second, in the form the database holds dates.
std::string LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// A date column written between `from` and `to` (both LocalNow() values).
::testing::AssertionResult WrittenBetween(const std::string& date, const std::string& from,
                                          const std::string& to) {
  static const std::regex kForm("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
  if (!std::regex_match(date, kForm)) {
    return ::testing::AssertionFailure() << "'" << date << "' is not a local date and time";
  }
  if (date < from || date > to) {
    return ::testing::AssertionFailure() << date << " is not in [" << from << ", " << to << "]";
  }
  return ::testing::AssertionSuccess();
}

// One tblPortStatus row; a Null date reads as nullopt.
struct PortStatusRow {
  std::string status;
  int64_t mode = 0, icon = 0, flag = 0, success = 0, failure = 0;
  std::string last_error;
  int64_t cur = 0, min = 0, max = 0;
  double avg = 0;
  std::optional<std::string> fail_date, rec_date;
};

PortStatusRow ReadPortStatus(const wctest::TempDatabase& db, int port_id) {
  const std::string where = " FROM tblPortStatus WHERE Port_ID = " + std::to_string(port_id);
  const auto text = [&](const char* column) {
    return db.QueryText(std::string("SELECT ") + column + where);
  };
  const auto number = [&](const char* column) {
    return db.QueryInt(std::string("SELECT ") + column + where);
  };
  const auto date = [&](const char* column) -> std::optional<std::string> {
    if (number((std::string(column) + " IS NULL").c_str()) != 0) return std::nullopt;
    return text(column);
  };
  PortStatusRow row;
  row.status = text("Port_Status");
  row.mode = number("Port_Mode");
  row.icon = number("Port_Icon");
  row.flag = number("Port_Icon_Flag");
  row.success = number("Port_Success");
  row.failure = number("Port_Failure");
  row.last_error = text("Port_Last_Error");
  row.cur = number("Port_Cur");
  row.min = number("Port_Min");
  row.max = number("Port_Max");
  row.avg = std::stod(text("Port_Avg"));
  row.fail_date = date("Port_Fail_Date");
  row.rec_date = date("Port_Rec_Date");
  return row;
}

// The tblPortResults rows of one port in the order they were written.
struct ResultRow {
  std::string date;
  int64_t rtt = 0;
};

std::vector<ResultRow> ReadResults(const wctest::TempDatabase& db, int port_id) {
  std::vector<ResultRow> rows;
  const std::string where = " FROM tblPortResults WHERE Port_ID = " + std::to_string(port_id);
  const int64_t n = db.QueryInt("SELECT COUNT(*)" + where);
  for (int64_t i = 0; i < n; ++i) {
    const std::string nth = where + " ORDER BY Port_Result_ID LIMIT 1 OFFSET " + std::to_string(i);
    rows.push_back({db.QueryText("SELECT Port_Date" + nth), db.QueryInt("SELECT Port_RTT" + nth)});
  }
  return rows;
}

// The RTT statistics after successes with these response times, where 0 stands for no
// value yet.
struct RttStats {
  int64_t cur = 0, min = 0, max = 0;
  double avg = 0;
};

RttStats StatsAfter(const std::vector<ResultRow>& successes) {
  RttStats s;
  for (const ResultRow& r : successes) {
    if (s.min == 0 || r.rtt < s.min) s.min = r.rtt;
    s.avg = s.avg == 0 ? static_cast<double>(r.rtt) : (s.avg + static_cast<double>(r.rtt)) / 2;
    if (s.max == 0 || r.rtt > s.max) s.max = r.rtt;
    s.cur = r.rtt;
  }
  return s;
}

class StatusE2ETest : public ::testing::Test {
 protected:
  // Group "Lab" with the device 127.0.0.1 (no alias), and a TCP port row with its status
  // row for each of the two loopback ports.
  void MakeDevice() {
    db_.Exec(
        "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Lab');"
        "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (1, 1, '127.0.0.1');");
    for (const auto& [id, port] :
         {std::pair{kOpenPortId, open_.port()}, std::pair{kClosedPortId, closed_.port()}}) {
      db_.Exec("INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES (" +
               std::to_string(id) + ", 1, 'TCP', " + std::to_string(port) +
               ");"
               "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (" +
               std::to_string(id) + ", 1);");
    }
  }

  // Starts wchost on a saved set with monitoring on, and waits until its socket answers.
  void StartHost() {
    WriteFileText(files_.monitor_props,
                  "DB_Filename=" + db_.path() +
                      "\nFailure_Count=2\nMin_Between_Checks=1\nMonitoring=1\n"
                      "Enable_Results_History=1\n");
    host_ = std::make_unique<wctest::ChildProcess>(
        wctest::WchostCommand(files_, {"--monitor", files_.monitor_props}, kTickMs), files_.out,
        files_.err);
    ASSERT_TRUE(wctest::WaitUntilServing(*host_, files_.socket, "monitor", kWaitMs))
        << ReadFileText(files_.err);
  }

  RunResult Ctl(const std::string& member, std::optional<std::string> value = std::nullopt) {
    return wctest::Wcctl(files_.socket, "monitor", member, std::move(value));
  }

  int Lines(const std::string& event) const {
    return CountLines(ReadFileText(files_.out), "cPelorinWC " + event);
  }

  // Waits until the `n`-th check has completed and switches monitoring off, so its rows stay
  // as it left them. Fails if the next check began before the switch took effect.
  void WaitForCheckAndPause(int n) {
    ASSERT_TRUE(WaitFor([&] { return Lines("CheckComplete") >= n; }, kWaitMs))
        << ReadFileText(files_.out) << ReadFileText(files_.err);
    ASSERT_EQ(Ctl("Monitoring", "0").status, 0);
    ASSERT_EQ(Lines("CheckBegin"), n) << "check " << n + 1 << " began before monitoring was "
                                      << "switched off; the host was held up for two ticks";
    EXPECT_EQ(Ctl("Get_Checking_State").out, "0\n") << "CheckInProgress is cleared";
  }

  int64_t Events(const std::string& type) const {
    return db_.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = '" + type + "'");
  }

  wctest::TempDatabase db_;
  // While the listener listens, connection attempts succeed (the kernel completes them;
  // nothing accepts); the closed port refuses them.
  const platform::nettest::SilentListener open_;
  const platform::nettest::ClosedPort closed_;
  const wctest::HostFiles files_{db_.dir()};
  std::unique_ptr<wctest::ChildProcess> host_;
};

TEST_F(StatusE2ETest, TwoChecksOfAListeningAndARefusingPort) {
  MakeDevice();
  const struct {
    int port_id;
    const char* status;
    int mode, icon, flag;
    int success, failure;
    const char* last_error;
  } expected[kChecks][2] = {
      {{kOpenPortId, "Connected", 0, 5, 0, 1, 0, ""},
       {kClosedPortId, "Failed", -1, 7, -1, 0, 1, "connection refused"}},
      {{kOpenPortId, "Connected", 0, 5, 0, 2, 0, ""},
       {kClosedPortId, "Failed", -1, 7, -2, 0, 2, "connection refused"}},
  };
  const std::string failure_text =
      "Lab - 127.0.0.1 port " + std::to_string(closed_.port()) + " because connection refused.";

  std::string from = LocalNow();
  ASSERT_NO_FATAL_FAILURE(StartHost());
  std::string first_fail_date;
  int64_t failure_event_id = 0;
  for (int check = 1; check <= kChecks; ++check) {
    SCOPED_TRACE("after check " + std::to_string(check));
    if (check > 1) {
      from = LocalNow();
      ASSERT_EQ(Ctl("Monitoring", "1").status, 0);
    }
    ASSERT_NO_FATAL_FAILURE(WaitForCheckAndPause(check));
    const std::string to = LocalNow();

    for (const auto& want : expected[check - 1]) {
      SCOPED_TRACE("port " + std::to_string(want.port_id));
      const PortStatusRow row = ReadPortStatus(db_, want.port_id);
      EXPECT_EQ(row.status, want.status);
      EXPECT_EQ(row.mode, want.mode);
      EXPECT_EQ(row.icon, want.icon);
      EXPECT_EQ(row.flag, want.flag);
      EXPECT_EQ(row.success, want.success);
      EXPECT_EQ(row.failure, want.failure);
      EXPECT_EQ(row.last_error, want.last_error);
      EXPECT_FALSE(row.rec_date) << "never recovered";

      // One history row per check, written in that check.
      const std::vector<ResultRow> results = ReadResults(db_, want.port_id);
      ASSERT_EQ(results.size(), static_cast<size_t>(check));
      EXPECT_TRUE(WrittenBetween(results.back().date, from, to));

      if (want.port_id == kOpenPortId) {
        EXPECT_FALSE(row.fail_date) << "never failed";
        for (const ResultRow& r : results) EXPECT_GE(r.rtt, 0);
        const RttStats stats = StatsAfter(results);
        EXPECT_EQ(row.cur, stats.cur);
        EXPECT_EQ(row.min, stats.min);
        EXPECT_EQ(row.max, stats.max);
        EXPECT_DOUBLE_EQ(row.avg, stats.avg);
      } else {
        for (const ResultRow& r : results) EXPECT_EQ(r.rtt, -1);
        EXPECT_EQ(row.cur + row.min + row.max, 0) << "a failure has no response time";
        EXPECT_EQ(row.avg, 0);
        // The date of the first failed check of this failure, kept while it lasts.
        ASSERT_TRUE(row.fail_date);
        if (check == 1) {
          EXPECT_TRUE(WrittenBetween(*row.fail_date, from, to));
          first_fail_date = *row.fail_date;
        } else {
          EXPECT_EQ(*row.fail_date, first_fail_date);
        }
      }
    }

    EXPECT_EQ(db_.QueryInt("SELECT Device_Icon FROM tblDevices WHERE Device_ID = 1"), 4);
    EXPECT_EQ(db_.QueryText("SELECT Device_Status FROM tblDevices WHERE Device_ID = 1"),
              "Problems Detected");
    EXPECT_EQ(db_.QueryInt("SELECT Group_Icon FROM tblGroup WHERE Group_ID = 1"), 16);

    // The failure is reported in the check that found it, and only then.
    ASSERT_EQ(Events("Failure"), 1);
    const std::string failure = " FROM tblEventLog WHERE Event_Type = 'Failure'";
    EXPECT_EQ(db_.QueryText("SELECT Event" + failure), failure_text);
    EXPECT_EQ(db_.QueryInt("SELECT Event_Icon" + failure), 4);
    EXPECT_EQ(db_.QueryInt("SELECT Group_ID" + failure), kGroupId);
    EXPECT_EQ(db_.QueryInt("SELECT Device_ID" + failure), kDeviceId);
    EXPECT_EQ(db_.QueryInt("SELECT Port_ID" + failure), kClosedPortId);
    const int64_t id = db_.QueryInt("SELECT Event_ID" + failure);
    if (check == 1) {
      EXPECT_TRUE(WrittenBetween(db_.QueryText("SELECT Event_Date" + failure), from, to));
      failure_event_id = id;
    } else {
      EXPECT_EQ(id, failure_event_id);
    }
    EXPECT_EQ(Events("Recovered"), 0);
    EXPECT_EQ(Events("Warning"), 0) << "no error was reported";
  }

  host_->Signal(SIGTERM);
  EXPECT_EQ(host_->Wait(60000), std::optional<int>(0)) << ReadFileText(files_.err);
  EXPECT_EQ(ReadFileText(files_.app_log).find("\t1\tcPelorinWC\t"), std::string::npos)
      << "no error in the application log:\n"
      << ReadFileText(files_.app_log);
}

}  // namespace
