// wcweb's /metrics and /api/status as Prometheus and a status widget read them: a real
// wchost checks two ports (one listening, one refusing), a real wcweb serves the result over
// HTTP, and Prometheus's reference parser reads the exposition. Every value is then checked
// against the row it comes from; a device named with quotes, backslashes, a line break and
// non-ASCII text comes back exactly. Also: the metrics token file at start. On both engines:
// an SQLite file, or a PostgreSQL server the test starts itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/database/database_test_util.h"
#include "tests/child_process.h"
#include "tests/support/pg_server.h"
#include "tests/support/test_db.h"
#include "tests/system_fixture.h"
#include "web/http/http_test_util.h"

namespace wctest {
namespace {

using nlohmann::json;

const std::string kWcweb = WCWEB_PATH;
constexpr char kPython[] = "/usr/bin/python3";
const std::string kGroup = "Ops – Zürich";
const std::string kDevice = "say \"hi\" C:\\dir\\ two\nlines – 東京";

std::string Parser() {
  const char* src = getenv("WC_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/tests/web/parse_exposition.py";
}

// The samples the reference parser read: one per series, by name and labels.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// A local date as the database holds it ("2026-01-05 08:50:00"), as Unix time, converted by
// date(1) in the zone the programs run in.
double UnixTimeOfLocalDate(const std::string& date) {
  const RunResult r = RunProgram({"/bin/date", "-d", date, "+%s"});
  EXPECT_EQ(r.status, 0) << date << ": " << r.err;
  return r.status == 0 ? std::stod(r.out) : NAN;
}

class WcwebMetricsTest : public ::testing::TestWithParam<platform::Engine> {
 protected:
  WcwebMetricsTest() : database_(platform::MakeDatabase(GetParam(), &why_not_)) {}

  void SetUp() override {
    if (!database_) GTEST_SKIP() << "needs PostgreSQL: " << why_not_;
    const RunResult probe = RunProgram({kPython, "-c", "import prometheus_client.parser"});
    if (probe.status != 0) {
      GTEST_SKIP() << "needs Prometheus's reference parser (Debian package "
                      "python3-prometheus-client) for /usr/bin/python3";
    }
    closed_.Close();
    std::string why;
    db().Exec("INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, '" + kGroup + "');");
    const std::string line_break = db().IsPostgres() ? "chr(10)" : "char(10)";
    db().Exec(
        "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias) VALUES "
        "(1, 1, '127.0.0.1', 'say \"hi\" C:\\dir\\ two' || " +
        line_break +
        " || 'lines – 東京');"
        "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES "
        "(1, 1, 'TCP', " +
        std::to_string(open_.port()) + "), (2, 1, 'TCP', " + std::to_string(closed_.port()) +
        ");"
        "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, "
        "Port_Icon_Flag, Port_Status, Port_Last_Error, Port_Success, Port_Failure, "
        "Port_Cur, Port_Min, Port_Max, Port_Avg) SELECT Port_ID, 1, 0, 5, 0, 'Not checked', "
        "'', 0, 0, 0, 0, 0, 0 FROM tblPortMain;");
    WriteFileText(host_.files().monitor_props,
                  PropertyLines({{"DB_Filename", db().DataSource()}, {"Min_Between_Checks", "0"}}));
    WriteFileText(host_.files().mail_props, PropertyLines({{"DB_Filename", db().DataSource()}}));
    ASSERT_TRUE(host_.Start(&why)) << why;
  }
  void TearDown() override {
    if (web_) {
      EXPECT_EQ(web_->SignalAndWait(SIGTERM, 30000), 0);
    }
    if (host_.Running()) {
      EXPECT_EQ(host_.Stop(), 0);
    }
  }

  // Lets the monitor run one whole check, then switches it off and waits until a check
  // that began meanwhile has ended too: from then on the rows stay as they are.
  void RunOneCheck() {
    const int before = host_.Checks();
    ASSERT_EQ(host_.Ctl("monitor", "Monitoring", "1").status, 0);
    ASSERT_TRUE(host_.WaitForChecks(before + 1, 30000)) << host_.Out();
    ASSERT_EQ(host_.Ctl("monitor", "Monitoring", "0").status, 0);
    ASSERT_TRUE(WaitFor([&] { return !host_.InCheck(); }, 30000)) << host_.Out();
  }

  // Starts wcweb on the test database and wchost's socket, with `extra` options.
  void StartWeb(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {
        kWcweb,     "--db",       db().DataSource(), "--socket", host_.files().socket,
        "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    web_out_ = dir_.path() + "/wcweb.out";
    web_err_ = dir_.path() + "/wcweb.err";
    web_ = std::make_unique<ChildProcess>(argv, web_out_, web_err_);
    port_ = static_cast<uint16_t>(WcwebServingPort(*web_, web_out_));
    ASSERT_NE(port_, 0) << ReadFileText(web_err_);
  }

  // GET /metrics through the reference parser.
  std::vector<Sample> Scrape(std::map<std::string, std::string>* types = nullptr) {
    const web::httptest::RawResponse r = web::httptest::Get(port_, "/metrics");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    const std::string file = dir_.path() + "/scrape.txt";
    WriteFileText(file, r.body);
    const RunResult parsed = RunProgram({kPython, Parser(), file});
    EXPECT_EQ(parsed.status, 0) << parsed.err;
    std::vector<Sample> out;
    if (parsed.status != 0) return out;
    const json doc = json::parse(parsed.out);
    for (const json& family : doc["families"]) {
      if (types != nullptr) (*types)[family["name"]] = family["type"];
      for (const json& s : family["samples"]) {
        Sample x;
        x.name = s["name"];
        x.labels = s["labels"].get<std::map<std::string, std::string>>();
        x.value = s["value"].is_number() ? s["value"].get<double>() : NAN;
        out.push_back(std::move(x));
      }
    }
    return out;
  }

  // The value of the series `name` whose labels include `labels`; NaN when there is none,
  // and a failure when there are several.
  static double Value(const std::vector<Sample>& samples, const std::string& name,
                      const std::map<std::string, std::string>& labels = {}) {
    double found = NAN;
    int n = 0;
    for (const Sample& s : samples) {
      if (s.name != name) continue;
      bool match = true;
      for (const auto& [k, v] : labels) {
        const auto it = s.labels.find(k);
        match = match && it != s.labels.end() && it->second == v;
      }
      if (match) {
        found = s.value;
        ++n;
      }
    }
    EXPECT_LE(n, 1) << name;
    return found;
  }

  std::string ColumnText(const std::string& column, int port_id) {
    return db().QueryText("SELECT " + column +
                          " FROM tblPortStatus WHERE Port_ID = " + std::to_string(port_id));
  }
  double Column(const std::string& column, int port_id) {
    return std::stod(ColumnText(column, port_id));
  }
  TestDatabase& db() const { return *database_; }

  std::string why_not_;
  std::unique_ptr<TestDatabase> database_;
  TempDir dir_;
  SystemHost host_{dir_.path(), 200};
  SwitchableListener open_, closed_;
  std::unique_ptr<ChildProcess> web_;
  std::string web_out_, web_err_;
  uint16_t port_ = 0;
};

WC_ON_BOTH_ENGINES(WcwebMetricsTest);

TEST_P(WcwebMetricsTest, AfterARealCheckEveryValueIsTheDatabases) {
  StartWeb();
  const int64_t first_event = db().QueryInt("SELECT coalesce(max(Event_ID), 0) FROM tblEventLog");
  std::vector<Sample> m = Scrape();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(Value(m, "devicemonitor_monitoring_enabled"), 0);
  EXPECT_TRUE(std::isnan(Value(m, "devicemonitor_port_up", {{"port_id", "1"}})))
      << "not checked yet";

  RunOneCheck();
  if (HasFatalFailure()) return;

  std::map<std::string, std::string> types;
  m = Scrape(&types);
  const std::map<std::string, std::string> up_port = {{"group", kGroup},
                                                      {"device", kDevice},
                                                      {"port", std::to_string(open_.port())},
                                                      {"type", "tcp"},
                                                      {"port_id", "1"}};
  const std::map<std::string, std::string> down_port = {{"device", kDevice}, {"port_id", "2"}};
  const struct {
    const char* name;
    const std::map<std::string, std::string>& labels;
    double expected;
  } cases[] = {
      {"devicemonitor_port_up", up_port, 1},
      {"devicemonitor_port_failed_checks", up_port, 0},
      {"devicemonitor_port_successes_total", up_port, Column("Port_Success", 1)},
      {"devicemonitor_port_failures_total", up_port, Column("Port_Failure", 1)},
      {"devicemonitor_port_rtt_seconds", up_port, Column("Port_Cur", 1) / 1000},
      {"devicemonitor_port_rtt_min_seconds", up_port, Column("Port_Min", 1) / 1000},
      {"devicemonitor_port_rtt_max_seconds", up_port, Column("Port_Max", 1) / 1000},
      {"devicemonitor_port_rtt_avg_seconds", up_port, Column("Port_Avg", 1) / 1000},
      {"devicemonitor_port_up", down_port, 0},
      {"devicemonitor_port_failed_checks", down_port, -Column("Port_Icon_Flag", 2)},
      {"devicemonitor_port_failures_total", down_port, Column("Port_Failure", 2)},
      {"devicemonitor_port_successes_total", down_port, 0},
      // The local date of the failure, turned into Unix time by date(1).
      {"devicemonitor_port_last_failure_timestamp_seconds", down_port,
       UnixTimeOfLocalDate(ColumnText("Port_Fail_Date", 2))},
      {"devicemonitor_device_state", {{"device", kDevice}, {"state", "problems"}}, 1},
      {"devicemonitor_device_state", {{"device", kDevice}, {"state", "ok"}}, 0},
      {"devicemonitor_group_state", {{"group", kGroup}, {"state", "problems"}}, 1},
      {"devicemonitor_control_up", {}, 1},
      {"devicemonitor_monitoring_enabled", {}, 0},
      {"devicemonitor_mail_sending_enabled", {}, 0},
      {"devicemonitor_monitor_failure_count", {}, 5},
      {"devicemonitor_mail_queue_length", {}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value(m, c.name, c.labels), c.expected) << c.name;
  }
  EXPECT_GE(Column("Port_Success", 1), 1);
  EXPECT_GE(Column("Port_Failure", 2), 1);
  EXPECT_TRUE(std::isnan(Value(m, "devicemonitor_port_rtt_seconds", down_port)));
  EXPECT_TRUE(std::isnan(Value(m, "devicemonitor_next_check_seconds")))
      << "monitoring is off: no check is planned";

  // Every event written since the first scrape, by type, and nothing else.
  const auto rows = QueryRows(
      db(), {"Event_Type", "count(*)"},
      "FROM tblEventLog WHERE Event_ID > " + std::to_string(first_event) + " GROUP BY Event_Type");
  ASSERT_FALSE(rows.empty());
  double counted = 0;
  for (const Sample& s : m) {
    if (s.name == "devicemonitor_events_total") counted += s.value;
  }
  double written = 0;
  for (const auto& row : rows) {
    EXPECT_EQ(Value(m, "devicemonitor_events_total", {{"type", row[0]}}), std::stod(row[1]))
        << row[0];
    written += std::stod(row[1]);
  }
  EXPECT_EQ(counted, written);
  EXPECT_GE(Value(m, "devicemonitor_events_total", {{"type", "Failure"}}), 1);

  EXPECT_EQ(types["devicemonitor_port_successes"], "counter");
  EXPECT_EQ(types["devicemonitor_port_up"], "gauge");
}

TEST_P(WcwebMetricsTest, TheStatusApiGivesTheSameCheck) {
  StartWeb();
  RunOneCheck();
  if (HasFatalFailure()) return;
  const web::httptest::RawResponse r = web::httptest::Get(port_, "/api/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  const json s = json::parse(r.body);
  EXPECT_EQ(s["control"]["reached"], true);
  EXPECT_EQ(s["control"]["monitoring"], false);
  const json& d = s["groups"][0]["devices"][0];
  EXPECT_EQ(d["display_name"], kDevice);
  EXPECT_EQ(d["state"], "problems");
  EXPECT_EQ(d["ports"][0]["state"], "up");
  EXPECT_EQ(d["ports"][0]["successes"], Column("Port_Success", 1));
  EXPECT_EQ(d["ports"][1]["state"], "down");
  EXPECT_EQ(d["ports"][1]["last_error"], ColumnText("Port_Last_Error", 2));
  // The stored local date, with "T" and the offset.
  const std::string date = ColumnText("Port_Fail_Date", 2);
  const std::string iso = d["ports"][1]["last_failure"];
  EXPECT_EQ(iso.substr(0, 19), date.substr(0, 10) + "T" + date.substr(11)) << iso;
  EXPECT_EQ(iso.size(), 25u) << iso;

  // The events after the newest one the status named: none yet, then the next one.
  const int64_t last = s["last_event_id"];
  const auto events = [&] {
    return json::parse(web::httptest::Get(port_, "/api/events?since=" + std::to_string(last)).body);
  };
  EXPECT_EQ(events()["events"].size(), 0u);
  ASSERT_EQ(host_.Ctl("monitor", "Monitoring", "1").status, 0);
  const json after = events();
  ASSERT_GE(after["events"].size(), 1u);
  EXPECT_EQ(after["events"][0]["text"], "Monitoring is ON.");
}

TEST_P(WcwebMetricsTest, TheTokenFileIsCheckedAtStartAndTheTokenAtEveryScrape) {
  const std::string token_file = dir_.path() + "/metrics.token";
  WriteFileText(token_file, "t0ken-for-prometheus\n");
  ASSERT_EQ(::chmod(token_file.c_str(), 0644), 0);
  const RunResult refused =
      RunProgram({kWcweb, "--db", db().DataSource(), "--metrics-token-file", token_file});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("metrics token file " + token_file +
                             " can be read by others than its owner (mode 0644)"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("t0ken"), std::string::npos);

  ASSERT_EQ(::chmod(token_file.c_str(), 0600), 0);
  StartWeb({"--metrics-token-file", token_file});
  EXPECT_EQ(web::httptest::Get(port_, "/metrics").status, 401);
  EXPECT_EQ(web::httptest::Get(port_, "/metrics", {"Authorization: Bearer wrong"}).status, 401);
  // The wrong token held the address back for a second.
  ASSERT_TRUE(WaitFor(
      [&] {
        return web::httptest::Get(port_, "/metrics", {"Authorization: Bearer t0ken-for-prometheus"})
                   .status == 200;
      },
      5000));
  EXPECT_EQ(web::httptest::Get(port_, "/api/status").status, 200) << "the API has no token";
  EXPECT_EQ(ReadFileText(web_err_).find("t0ken"), std::string::npos) << ReadFileText(web_err_);
}

}  // namespace
}  // namespace wctest
