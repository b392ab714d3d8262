// /metrics over a database that holds a port in each state the monitor writes, read back
// sample by sample.
#include "web/metrics/metrics_page.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/database/database_test_util.h"
#include "tests/support/pg_server.h"
#include "tests/support/scoped_time_zone.h"
#include "tests/support/test_db.h"
#include "web/metrics/exposition.h"
#include "web/store/store_test_util.h"

namespace web::metrics {
namespace {

// Group 1 "Lab": device 1 with a port in each state, device 2 taken out of monitoring;
// group 2 "Edge": device 3, whose only port failed; a device of a group that does not
// exist. Dates are local time, in the zone the test sets (CET in January).
constexpr char kFixture[] =
    "INSERT INTO tblGroup (Group_ID, Group_Label, Group_Icon) VALUES (1, 'Lab', 16), "
    "(2, 'Edge', 16), (3, 'Spare', 14);"
    "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias, "
    "MSAgent_Referr_Device, Device_Icon, Device_Status) VALUES "
    "(1, 1, '10.0.0.1', 'web1', 0, 4, 'Problems Detected'),"
    "(2, 3, '10.0.0.2', '', 0, 12, 'No Problems Detected'),"
    "(3, 2, '10.0.0.3', 'gw', 0, 4, 'Problems Detected'),"
    "(4, 99, 'lost', '', 0, 2, 'No Problems Detected');"
    "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES "
    "(1, 1, 'TCP', 80), (2, 1, 'TCP', 443), (3, 1, 'ICMP', 0), (4, 1, 'TCP', 22), "
    "(5, 1, 'TCP', 25), (6, 1, 'TCP', 21), (7, 2, 'icmp', 0), (8, 3, NULL, 8080), "
    "(9, 4, 'TCP', 1);"
    "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, Port_Icon_Flag, "
    "Port_Status, Port_Last_Error, Port_Success, Port_Failure, Port_Cur, Port_Min, Port_Max, "
    "Port_Avg, Port_Fail_Date, Port_Rec_Date) VALUES "
    "(1, 1, 0, 5, 9, 'Connected', '', 10, 2, 3, 1, 9, 4.5, '2026-01-05 08:00:00', "
    "'2026-01-05 08:10:00'),"
    "(2, 1, -1, 7, -3, 'Failed', 'connection refused', 5, 3, 7, 2, 8, 5, "
    "'2026-01-05 08:50:00', NULL),"
    "(3, 1, 2, 6, 2, 'Connected', '', 4, 6, 0, 0, 12, 6.25, '2026-01-05 08:20:00', "
    "'2026-01-05 08:55:00'),"
    "(4, 1, 0, 5, 0, 'Not checked', '', 0, 0, 0, 0, 0, 0, NULL, NULL),"
    "(5, 1, -1, 13, -1, 'Failed', 'x', 1, 1, 5, 5, 5, 5, '2026-01-05 07:00:00', NULL),"
    "(7, 2, 0, 5, 0, 'Connected', '', 3, 0, 1, 1, 1, 1, NULL, NULL),"
    "(8, 3, -1, 7, -1, 'Failed', 'timed out', 0, 1, 0, 0, 0, 0, '2026-01-05 08:59:00', NULL),"
    "(9, 4, 0, 5, 0, 'Connected', '', 1, 0, 2, 2, 2, 2, NULL, NULL);"
    "INSERT INTO tblMailQueue (Queue_Date, Queue_Type) VALUES "
    "('2026-01-05 08:55:00', 'Failed'), ('2026-01-05 08:58:00', 'Recovered');";

// The samples of an exposition: "name{labels}" -> value; HELP and TYPE by name.
struct Parsed {
  std::map<std::string, std::string> samples;
  std::map<std::string, std::string> types;
  std::map<std::string, int> helps;

  std::optional<std::string> Get(const std::string& key) const {
    const auto it = samples.find(key);
    return it == samples.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

Parsed Parse(const std::string& body) {
  Parsed p;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# TYPE ", 0) == 0) {
      const std::string rest = line.substr(7);
      p.types[rest.substr(0, rest.find(' '))] = rest.substr(rest.find(' ') + 1);
    } else if (line.rfind("# HELP ", 0) == 0) {
      const std::string rest = line.substr(7);
      ++p.helps[rest.substr(0, rest.find(' '))];
    } else {
      const size_t sp = line.rfind(' ');
      EXPECT_TRUE(p.samples.emplace(line.substr(0, sp), line.substr(sp + 1)).second)
          << "a series twice: " << line;
    }
  }
  return p;
}

// Scrapes `store` as a request for /metrics at the clock's time, with `state` kept between
// scrapes as the site keeps it.
http::Response ScrapeOf(store::Database& store, const platform::Clock& clock, MetricsState& state) {
  http::Request r;
  r.method = "GET";
  r.path = "/metrics";
  pages::PageContext ctx(r, store, nullptr, clock);
  http::Response answer = MetricsPage(ctx, state);
  if (answer.shared_body) answer.body = *answer.shared_body;
  return answer;
}

// The fixture on each engine, with a fresh database each time.
class MetricsPageTest : public platform::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    storetest::Seed(db(), kFixture);
    store_ = MakeStore();
  }

  std::unique_ptr<store::Database> MakeStore() const {
    return std::make_unique<store::Database>(store::Database::Options{db().DataSource()});
  }
  http::Response Scrape() { return ScrapeOf(*store_); }
  http::Response ScrapeOf(store::Database& store) {
    return metrics::ScrapeOf(store, clock_, state_);
  }
  Parsed ScrapeParsed() {
    const http::Response r = Scrape();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.content_type, kExpositionContentType);
    return Parse(r.body);
  }
  // What a scrape says of the Failure events.
  std::string FailuresCounted() {
    return ScrapeParsed().Get("devicemonitor_events_total{type=\"Failure\"}").value_or("");
  }
  // A Failure event with an id of its own, as a writer that committed late leaves it.
  void WriteFailure(int id) {
    db().Exec("INSERT INTO tblEventLog (Event_ID, Event_Date, Event_Type, Event) VALUES (" +
              std::to_string(id) + ", '2026-01-05 09:00:00', 'Failure', 'e" + std::to_string(id) +
              "')");
  }

  // Another program's session on the database: the engine's shell.
  std::unique_ptr<wctest::SqlShell> OtherProgram() const {
    if (pg()) {
      return std::make_unique<wctest::PsqlShell>(dynamic_cast<const wctest::TempPgDatabase&>(db()));
    }
    return std::make_unique<wctest::SqliteShell>(db().DataSource());
  }
  // Why OtherProgram cannot run here; empty when it can.
  std::string NoOtherProgram() const {
    std::string why;
    if (pg()) return wctest::PgServer::FindPrograms(&why).empty() ? why : "";
    return wctest::SqliteShell::Available() ? "" : "the sqlite3 program is not installed";
  }

  const wctest::ScopedTimeZone tz_{"CET-1CEST,M3.5.0,M10.5.0/3"};
  std::unique_ptr<store::Database> store_;
  platform::ManualClock clock_;  // 2026-01-05 09:00:00 local
  MetricsState state_;
};
WC_ON_BOTH_ENGINES(MetricsPageTest);

std::string Port(const std::string& name, const std::string& group, const std::string& device,
                 const std::string& port, const std::string& type, int id) {
  return name + "{group=\"" + group + "\",device=\"" + device + "\",port=\"" + port + "\",type=\"" +
         type + "\",port_id=\"" + std::to_string(id) + "\"}";
}

TEST_P(MetricsPageTest, EachPortSaysWhatItsStatusRowHolds) {
  const Parsed m = ScrapeParsed();
  const std::string up = "devicemonitor_port_up", failed = "devicemonitor_port_failed_checks",
                    rtt = "devicemonitor_port_rtt_seconds",
                    rmin = "devicemonitor_port_rtt_min_seconds",
                    rmax = "devicemonitor_port_rtt_max_seconds",
                    ravg = "devicemonitor_port_rtt_avg_seconds",
                    ok = "devicemonitor_port_successes_total",
                    bad = "devicemonitor_port_failures_total",
                    fail = "devicemonitor_port_last_failure_timestamp_seconds",
                    rec = "devicemonitor_port_last_recovery_timestamp_seconds";
  const struct {
    std::string key;
    const char* value;  // nullptr: absent
  } cases[] = {
      // Up, with history.
      {Port(up, "Lab", "web1", "80", "tcp", 1), "1"},
      {Port(failed, "Lab", "web1", "80", "tcp", 1), "0"},
      {Port(rtt, "Lab", "web1", "80", "tcp", 1), "0.003"},
      {Port(rmin, "Lab", "web1", "80", "tcp", 1), "0.001"},
      {Port(rmax, "Lab", "web1", "80", "tcp", 1), "0.009"},
      {Port(ravg, "Lab", "web1", "80", "tcp", 1), "0.0045"},
      {Port(ok, "Lab", "web1", "80", "tcp", 1), "10"},
      {Port(bad, "Lab", "web1", "80", "tcp", 1), "2"},
      {Port(fail, "Lab", "web1", "80", "tcp", 1), "1767596400"},
      {Port(rec, "Lab", "web1", "80", "tcp", 1), "1767597000"},
      // Failed for three checks: no current round-trip time, no recovery yet.
      {Port(up, "Lab", "web1", "443", "tcp", 2), "0"},
      {Port(failed, "Lab", "web1", "443", "tcp", 2), "3"},
      {Port(rtt, "Lab", "web1", "443", "tcp", 2), nullptr},
      {Port(rmin, "Lab", "web1", "443", "tcp", 2), "0.002"},
      {Port(fail, "Lab", "web1", "443", "tcp", 2), "1767599400"},
      {Port(rec, "Lab", "web1", "443", "tcp", 2), nullptr},
      // Back up (ICMP): a 0 ms round trip after successful checks is a real 0.
      {Port(up, "Lab", "web1", "icmp", "icmp", 3), "1"},
      {Port(rtt, "Lab", "web1", "icmp", "icmp", 3), "0"},
      {Port(ravg, "Lab", "web1", "icmp", "icmp", 3), "0.00625"},
      {Port(rec, "Lab", "web1", "icmp", "icmp", 3), "1767599700"},
      // Not checked since its counters were reset: counters only.
      {Port(up, "Lab", "web1", "22", "tcp", 4), nullptr},
      {Port(failed, "Lab", "web1", "22", "tcp", 4), nullptr},
      {Port(rmin, "Lab", "web1", "22", "tcp", 4), nullptr},
      {Port(ok, "Lab", "web1", "22", "tcp", 4), "0"},
      // Left alone by the monitor (icon 13).
      {Port(up, "Lab", "web1", "25", "tcp", 5), nullptr},
      {Port(rmin, "Lab", "web1", "25", "tcp", 5), nullptr},
      {Port(bad, "Lab", "web1", "25", "tcp", 5), "1"},
      // No status row: nothing but that it is configured is known.
      {Port(up, "Lab", "web1", "21", "tcp", 6), nullptr},
      {Port(ok, "Lab", "web1", "21", "tcp", 6), nullptr},
      // Its device is not monitored (the device's name shows, its alias being empty).
      {Port(up, "Spare", "10.0.0.2", "icmp", "icmp", 7), nullptr},
      {Port(rmin, "Spare", "10.0.0.2", "icmp", "icmp", 7), nullptr},
      {Port(ok, "Spare", "10.0.0.2", "icmp", "icmp", 7), "3"},
      // A Null Port_Type is a TCP port; failed at its first check: no round-trip time yet.
      {Port(up, "Edge", "gw", "8080", "tcp", 8), "0"},
      {Port(rmin, "Edge", "gw", "8080", "tcp", 8), nullptr},
      {Port(up, "Devices without a group", "lost", "1", "tcp", 9), "1"},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> got = m.Get(c.key);
    if (c.value == nullptr) {
      EXPECT_FALSE(got) << c.key << " = " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("<absent>"), c.value) << c.key;
    }
  }
  EXPECT_EQ(m.types.at(up), "gauge");
  EXPECT_EQ(m.types.at(ok), "counter");
  for (const auto& [name, type] : m.types) {
    EXPECT_EQ(m.helps.count(name), 1u) << name;
    EXPECT_EQ(name.rfind("devicemonitor_", 0), 0u) << name;
    EXPECT_EQ(type == "counter", name.ends_with("_total")) << name;
  }
}

TEST_P(MetricsPageTest, ScrapesAtOnceShareOneExpositionAndALaterOneIsFresh) {
  MetricsState sharing(kMetricsShareMs);  // as wcweb has it
  http::Request request;
  request.method = "GET";
  request.path = "/metrics";
  request.headers.push_back({"Accept-Encoding", "gzip"});
  pages::PageContext ctx(request, *store_, nullptr, clock_);
  // Scrapes that come while the first is being built wait for it and take it.
  std::vector<http::Response> at_once(8);
  std::vector<std::thread> scrapers;
  for (http::Response& r : at_once) {
    scrapers.emplace_back([&] { r = MetricsPage(ctx, sharing); });
  }
  for (std::thread& t : scrapers) t.join();
  std::set<const std::string*> bodies, gzips;
  for (const http::Response& r : at_once) {
    ASSERT_EQ(r.status, 200);
    ASSERT_TRUE(r.shared_body);
    ASSERT_TRUE(r.shared_gzip) << "and its gzip form, for a scraper that takes it";
    bodies.insert(r.shared_body.get());
    gzips.insert(r.shared_gzip.get());
  }
  EXPECT_LE(bodies.size(), 2u) << "no build per scrape";
  EXPECT_EQ(gzips.size(), bodies.size()) << "one compression per build";
  {
    // While an answer is still on its way, a scrape within the moment takes the same one...
    const http::Response in_flight = at_once.back();
    const http::Response shared = MetricsPage(ctx, sharing);
    EXPECT_EQ(shared.shared_body.get(), in_flight.shared_body.get());
    // ... but not after it.
    clock_.Advance(kMetricsShareMs);
    storetest::Seed(db(), "UPDATE tblGroup SET Group_Label = 'Renamed' WHERE Group_ID = 1");
    const http::Response later = MetricsPage(ctx, sharing);
    EXPECT_NE(later.shared_body.get(), in_flight.shared_body.get());
    EXPECT_NE(later.shared_body->find("Renamed"), std::string::npos);
  }
  // With every answer sent, the next scrape reads the database again at once.
  at_once.clear();
  storetest::Seed(db(), "UPDATE tblGroup SET Group_Label = 'Again' WHERE Group_ID = 1");
  {
    const http::Response sent = MetricsPage(ctx, sharing);
    EXPECT_NE(sent.shared_body->find("Again"), std::string::npos);
  }
  storetest::Seed(db(), "UPDATE tblGroup SET Group_Label = 'Once more' WHERE Group_ID = 1");
  EXPECT_NE(Scrape().body.find("Once more"), std::string::npos);
}

// The three families of what the monitor holds back appear only once some port is held,
// each with every port then: an open window over device 3, an acknowledgement of port 2,
// port 1 flapping. A window that is not open holds nothing.
TEST_P(MetricsPageTest, HeldPortsShowInTheirFamiliesOnlyOnceSomePortIsHeld) {
  const char* const families[] = {"devicemonitor_port_in_maintenance",
                                  "devicemonitor_port_acknowledged",
                                  "devicemonitor_port_flapping"};
  db().Exec("INSERT INTO tblMaintenance (Maint_ID, Maint_Label, Group_ID, Maint_Start, "
            "Maint_Open) VALUES (7, 'closed', 1, '2026-01-01 00:00:00', 0)");
  {
    const Parsed m = ScrapeParsed();
    for (const char* f : families) EXPECT_EQ(m.types.count(f), 0u) << f;
  }
  db().Exec("INSERT INTO tblMaintenance (Maint_ID, Maint_Label, Device_ID, Maint_Start, "
            "Maint_Open) VALUES (8, 'Patch', 3, '2026-01-01 00:00:00', -1);"
            "INSERT INTO tblPortAck (Port_ID, Ack_User, Ack_Text, Ack_Date) VALUES (2, 'ana', "
            "'on it', '2026-01-05 08:55:00');"
            "INSERT INTO tblPortFlap (Port_ID, Flap_Results, Flap_State) VALUES (1, '1010', -1),"
            " (3, '1111', 0)");
  const Parsed m = ScrapeParsed();
  const struct {
    const char* family;
    int port_id;
    std::string port, device, group, type;
    const char* value;
  } cases[] = {
      {families[0], 8, "8080", "gw", "Edge", "tcp", "1"},
      {families[0], 1, "80", "web1", "Lab", "tcp", "0"},
      {families[1], 2, "443", "web1", "Lab", "tcp", "1"},
      {families[1], 8, "8080", "gw", "Edge", "tcp", "0"},
      {families[2], 1, "80", "web1", "Lab", "tcp", "1"},
      {families[2], 3, "icmp", "web1", "Lab", "icmp", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.Get(Port(c.family, c.group, c.device, c.port, c.type, c.port_id)), c.value)
        << c.family << " " << c.port_id;
  }
  for (const char* f : families) EXPECT_EQ(m.types.at(f), "gauge") << f;
}

// The latency and loss families appear once some port is sampled, with a sample for each
// sampled port only; a degraded port reads 1.
TEST_P(MetricsPageTest, SampledPortsGiveLossMedianJitterAndDegraded) {
  const char* const families[] = {"devicemonitor_port_loss_ratio",
                                  "devicemonitor_port_rtt_median_seconds",
                                  "devicemonitor_port_jitter_seconds",
                                  "devicemonitor_port_degraded"};
  {
    const Parsed m = ScrapeParsed();
    for (const char* f : families) EXPECT_EQ(m.types.count(f), 0u) << f;
  }
  db().Exec("UPDATE tblPortStatus SET Port_Loss = 40, Port_Jitter = 2.5, Port_Cur = 212 "
            "WHERE Port_ID = 3;"
            "UPDATE tblPortStatus SET Port_Loss = 0, Port_Jitter = NULL WHERE Port_ID = 1;"
            "INSERT INTO tblPortDegraded (Port_ID, Degraded_State, Degraded_Reason) VALUES "
            "(3, -1, 'loss 40 %, median 212 ms')");
  const Parsed m = ScrapeParsed();
  const struct {
    const char* family;
    int port_id;
    std::string port, type;
    std::optional<std::string> value;
  } cases[] = {
      {families[0], 3, "icmp", "icmp", "0.4"},   {families[1], 3, "icmp", "icmp", "0.212"},
      {families[2], 3, "icmp", "icmp", "0.0025"}, {families[3], 3, "icmp", "icmp", "1"},
      {families[0], 1, "80", "tcp", "0"},         {families[1], 1, "80", "tcp", "0.003"},
      {families[2], 1, "80", "tcp", std::nullopt}, {families[3], 1, "80", "tcp", "0"},
      {families[0], 2, "443", "tcp", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.Get(Port(c.family, "Lab", "web1", c.port, c.type, c.port_id)), c.value)
        << c.family << " " << c.port_id;
  }
  for (const char* f : families) EXPECT_EQ(m.types.at(f), "gauge") << f;
}

TEST_P(MetricsPageTest, DevicesAndGroupsShowOneStateOfFour) {
  const Parsed m = ScrapeParsed();
  const struct {
    std::string labels;  // without the state
    const char* state;   // the one at 1
  } cases[] = {
      // A port failed, others up: problems. Every port failed: down.
      {"devicemonitor_device_state{group=\"Lab\",device=\"web1\",device_id=\"1\"", "problems"},
      {"devicemonitor_device_state{group=\"Spare\",device=\"10.0.0.2\",device_id=\"2\"",
       "not_monitored"},
      {"devicemonitor_device_state{group=\"Edge\",device=\"gw\",device_id=\"3\"", "down"},
      {"devicemonitor_device_state{group=\"Devices without a group\",device=\"lost\","
       "device_id=\"4\"",
       "ok"},
      {"devicemonitor_group_state{group=\"Lab\",group_id=\"1\"", "problems"},
      {"devicemonitor_group_state{group=\"Edge\",group_id=\"2\"", "down"},
      // Icon 14, but its one device is not monitored.
      {"devicemonitor_group_state{group=\"Spare\",group_id=\"3\"", "not_monitored"},
  };
  for (const auto& c : cases) {
    for (const char* s : {"ok", "problems", "down", "not_monitored"}) {
      const std::string key = c.labels + ",state=\"" + s + "\"}";
      EXPECT_EQ(m.Get(key).value_or("<absent>"), std::string(s) == c.state ? "1" : "0") << key;
    }
  }
  EXPECT_FALSE(
      m.Get("devicemonitor_group_state{group=\"Devices without a group\",group_id=\"0\","
            "state=\"ok\"}"))
      << "no group state for a group that does not exist";
}

TEST_P(MetricsPageTest, QueueAndEventCountersFollowTheTables) {
  Parsed m = ScrapeParsed();
  EXPECT_EQ(m.Get("devicemonitor_mail_queue_length"), "2");
  EXPECT_EQ(m.Get("devicemonitor_mail_queue_oldest_age_seconds"), "300");
  for (const char* type : {"Failure", "Recovered", "Email", "Debug"}) {
    EXPECT_EQ(m.Get(std::string("devicemonitor_events_total{type=\"") + type + "\"}"), "0")
        << type << ": counted from wcweb's start";
  }
  EXPECT_FALSE(m.Get("devicemonitor_control_up")) << "no control socket, no control metrics";

  db().Exec(
      "INSERT INTO tblEventLog (Event_Date, Event_Type, Event) VALUES "
      "('2026-01-05 09:00:00', 'Failure', 'a'), ('2026-01-05 09:00:00', 'Failure', 'b'), "
      "('2026-01-05 09:00:00', 'Email', 'c'), ('2026-01-05 09:00:00', 'Odd type', 'd');"
      "DELETE FROM tblMailQueue;");
  m = ScrapeParsed();
  EXPECT_EQ(m.Get("devicemonitor_events_total{type=\"Failure\"}"), "2");
  EXPECT_EQ(m.Get("devicemonitor_events_total{type=\"Email\"}"), "1");
  EXPECT_EQ(m.Get("devicemonitor_events_total{type=\"Odd type\"}"), "1");
  EXPECT_EQ(m.Get("devicemonitor_mail_queue_length"), "0");
  EXPECT_EQ(m.Get("devicemonitor_mail_queue_oldest_age_seconds"), "0");

  // The table emptied (SQLite starts the ids again at 1, PostgreSQL goes on) and one event
  // written: the counters go on.
  db().Exec(
      "DELETE FROM tblEventLog;"
      "INSERT INTO tblEventLog (Event_Date, Event_Type, Event) VALUES "
      "('2026-01-05 09:01:00', 'Recovered', 'e');");
  m = ScrapeParsed();
  EXPECT_EQ(m.Get("devicemonitor_events_total{type=\"Failure\"}"), "2");
  EXPECT_EQ(m.Get("devicemonitor_events_total{type=\"Recovered\"}"), "1");
  // Pruning the oldest rows changes nothing counted.
  db().Exec(
      "INSERT INTO tblEventLog (Event_Date, Event_Type, Event) VALUES "
      "('2026-01-05 09:02:00', 'Failure', 'f');"
      "DELETE FROM tblEventLog WHERE Event = 'e';");
  m = ScrapeParsed();
  EXPECT_EQ(m.Get("devicemonitor_events_total{type=\"Failure\"}"), "3");
  EXPECT_EQ(m.Get("devicemonitor_events_total{type=\"Recovered\"}"), "1");
}

// A row that appears below ids already counted (on PostgreSQL: its writer committed later
// than another's; here written with an id of its own) is counted at the next scrape, once;
// after EventCounter::kSettleMs a missing id is given up.
TEST_P(MetricsPageTest, AnEventThatAppearsBelowCountedIdsIsCountedOnceWithinTheWait) {
  EXPECT_EQ(FailuresCounted(), "0");
  WriteFailure(100);
  EXPECT_EQ(FailuresCounted(), "1");
  WriteFailure(50);
  EXPECT_EQ(FailuresCounted(), "2") << "below the largest counted, within the wait";
  EXPECT_EQ(FailuresCounted(), "2") << "counted once";
  clock_.Advance(EventCounter::kSettleMs - 1000);
  WriteFailure(60);
  EXPECT_EQ(FailuresCounted(), "3");
  clock_.Advance(2000);  // what the scrape that saw 100 saw is settled now
  EXPECT_EQ(FailuresCounted(), "3");
  WriteFailure(70);
  WriteFailure(101);
  EXPECT_EQ(FailuresCounted(), "4") << "70 came after the wait for ids below 100: given up";
  WriteFailure(102);
  EXPECT_EQ(FailuresCounted(), "5");
}

// Scrapes further apart than the wait: a row that appeared below a counted id just after one
// scrape is counted by the next, which is the first to see it.
TEST_P(MetricsPageTest, AnEventBelowCountedIdsIsCountedWhenTheNextScrapeComesAfterTheWait) {
  EXPECT_EQ(FailuresCounted(), "0");
  WriteFailure(100);
  EXPECT_EQ(FailuresCounted(), "1");
  WriteFailure(50);
  clock_.Advance(EventCounter::kSettleMs + 5 * 60 * 1000);
  EXPECT_EQ(FailuresCounted(), "2") << "never seen by a scrape before, so not given up";
  WriteFailure(60);
  EXPECT_EQ(FailuresCounted(), "2") << "missing at a scrape after the wait: given up";
  WriteFailure(101);
  EXPECT_EQ(FailuresCounted(), "3");
}

// Another program is in the middle of a change, as a check is while it updates status rows:
// the scrape reads the state before the change, whole.
TEST_P(MetricsPageTest, AScrapeDuringAWriteSeesTheStateBeforeIt) {
  if (const std::string why = NoOtherProgram(); !why.empty()) GTEST_SKIP() << why;
  const std::string key = Port("devicemonitor_port_up", "Lab", "web1", "80", "tcp", 1);
  const size_t before = ScrapeParsed().samples.size();
  const std::unique_ptr<wctest::SqlShell> check = OtherProgram();
  const std::string out =
      check->Run(std::string(pg() ? "BEGIN;" : "BEGIN IMMEDIATE;") +
                 "UPDATE tblPortStatus SET Port_Mode = -1, Port_Icon = 7, Port_Icon_Flag = -1 "
                 "WHERE Port_ID = 1;"
                 "DELETE FROM tblPortStatus WHERE Port_ID = 2;");
  ASSERT_EQ(out.find("rror"), std::string::npos) << out;
  const Parsed during = ScrapeParsed();
  EXPECT_EQ(during.Get(key), "1");
  EXPECT_EQ(during.samples.size(), before);
  check->Run("COMMIT;");
  const Parsed after = ScrapeParsed();
  EXPECT_EQ(after.Get(key), "0");
  EXPECT_LT(after.samples.size(), before);
}

// A monitor that opened the database exclusively (Mode 12) keeps even readers out: the
// scrape waits up to the busy time-out. Let go within it, the scrape answers in full; held
// past it, with 503 alone. (Each part has a store of its own, because the exclusive open
// waits for every other connection to the database to close, the store's idle one too.)
TEST_P(MetricsPageTest, AScrapeOfALockedDatabaseWaitsThenAnswersWholeOr503) {
  size_t whole = 0;
  {
    const std::unique_ptr<store::Database> store = MakeStore();
    whole = Parse(ScrapeOf(*store).body).samples.size();
  }
  ASSERT_GT(whole, 50u);
  platform::Connection monitor;
  {
    const std::unique_ptr<store::Database> store = MakeStore();
    monitor.Open(db().ConnectionString(12));
    http::Response waited;
    std::thread scrape([&] { waited = ScrapeOf(*store); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    monitor.Close();
    scrape.join();
    EXPECT_EQ(waited.status, 200) << waited.body;
    EXPECT_EQ(Parse(waited.body).samples.size(), whole);
  }
  const std::unique_ptr<store::Database> store = MakeStore();
  monitor.Open(db().ConnectionString(12));
  testing::internal::CaptureStderr();
  const http::Response refused = ScrapeOf(*store);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body.find("devicemonitor_"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("locked"), std::string::npos) << refused.body;
  monitor.Close();
  EXPECT_EQ(Parse(ScrapeOf(*store).body).samples.size(), whole) << "whole again once it is free";
}

// On PostgreSQL (SQLite locks the whole file, as above) a table can be locked whole by another
// session (VACUUM FULL, a change of the schema): the scrape has read the ports already when it
// meets the status table, waits the lock time-out (5 s) and then answers 503 alone, never the part
// it had read.
using MetricsPagePgTest = MetricsPageTest;
INSTANTIATE_TEST_SUITE_P(Engines, MetricsPagePgTest, ::testing::Values(platform::Engine::kPostgres),
                         platform::EngineName);

TEST_P(MetricsPagePgTest, ATableLockedPartWayGives503AndNoPartOfTheScrape) {
  if (const std::string why = NoOtherProgram(); !why.empty()) GTEST_SKIP() << why;
  const size_t whole = ScrapeParsed().samples.size();
  const std::unique_ptr<wctest::SqlShell> other = OtherProgram();
  const std::string out = other->Run("BEGIN; LOCK TABLE tblPortStatus IN ACCESS EXCLUSIVE MODE;");
  ASSERT_EQ(out.find("rror"), std::string::npos) << out;
  testing::internal::CaptureStderr();
  const http::Response refused = Scrape();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body.find("devicemonitor_"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("lock"), std::string::npos) << refused.body;
  other->Run("COMMIT;");
  EXPECT_EQ(ScrapeParsed().samples.size(), whole) << "whole again once it is free";
}

TEST_P(MetricsPageTest, ADatabaseThatCannotBeReadGives503AndNoMetrics) {
  store::Database missing(store::Database::Options{storetest::MissingDataSource(db())});
  testing::internal::CaptureStderr();
  const http::Response resp = ScrapeOf(missing);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(resp.body.find("# HELP"), std::string::npos) << resp.body;
  EXPECT_NE(resp.body.find(pg() ? "_missing" : "missing.db"), std::string::npos) << resp.body;
}

// The same rows on both engines give the same exposition, byte for byte, through a series
// of changes: what the counters, gauges and the event counter read must not depend on the
// engine (its types, its dates, the order it returns rows in, its key sequences).
// Two programs writing events at once on PostgreSQL: the one that took the lower id commits
// after a scrape counted the higher. Its row is counted by the next scrape, not lost.
TEST_P(MetricsPagePgTest, AnEventCommittedAfterAHigherOneWasCountedIsStillCounted) {
  if (const std::string why = NoOtherProgram(); !why.empty()) GTEST_SKIP() << why;
  const auto count = [this](const char* type) {
    return ScrapeParsed()
        .Get(std::string("devicemonitor_events_total{type=\"") + type + "\"}")
        .value_or("");
  };
  EXPECT_EQ(count("Failure"), "0");
  const std::unique_ptr<wctest::SqlShell> slow = OtherProgram();
  const std::string out = slow->Run(
      "BEGIN; INSERT INTO tblEventLog (Event_Date, Event_Type, Event) VALUES "
      "('2026-01-05 09:00:00', 'Failure', 'taken first, committed last');");
  ASSERT_EQ(out.find("rror"), std::string::npos) << out;
  db().Exec(
      "INSERT INTO tblEventLog (Event_Date, Event_Type, Event) VALUES "
      "('2026-01-05 09:00:01', 'Recovered', 'committed first');");
  EXPECT_EQ(db().QueryInt("SELECT count(*) FROM tblEventLog"), 1);
  EXPECT_EQ(count("Recovered"), "1");
  EXPECT_EQ(count("Failure"), "0") << "not committed yet";
  slow->Run("COMMIT;");
  EXPECT_EQ(db().QueryInt("SELECT max(Event_ID) - min(Event_ID) FROM tblEventLog"), 1)
      << "the late row has the lower id";
  EXPECT_EQ(count("Failure"), "1");
  EXPECT_EQ(count("Recovered"), "1");
  EXPECT_EQ(count("Failure"), "1") << "counted once";
}

TEST(MetricsOnBothEngines, TheSameRowsGiveTheSameSamples) {
  WC_REQUIRE_POSTGRES(server);
  const wctest::ScopedTimeZone tz{"CET-1CEST,M3.5.0,M10.5.0/3"};
  std::array<storetest::SeededStore, 2> engines = storetest::SeededOnBothEngines(*server, kFixture);
  MetricsState states[2];
  platform::ManualClock clock;
  const struct {
    const char* name;
    const char* sql;  // run on both before the scrape
  } steps[] = {
      {"as seeded (the first scrape notes where the events stand)", ""},
      {"events written and the queue emptied",
       "INSERT INTO tblEventLog (Event_Date, Event_Type, Event) VALUES "
       "('2026-01-05 09:00:00', 'Failure', 'a'), ('2026-01-05 09:00:00', 'Failure', 'b'), "
       "('2026-01-05 09:00:00', 'Email', 'c'), ('2026-01-05 09:00:00', 'Odd type', 'd');"
       "DELETE FROM tblMailQueue;"},
      {"a check: a port fails, one comes back, one is reset, each row updated",
       "UPDATE tblPortStatus SET Port_Mode = -1, Port_Icon = 7, Port_Icon_Flag = -1, "
       "Port_Status = 'Failed', Port_Failure = Port_Failure + 1, "
       "Port_Fail_Date = '2026-01-05 09:05:00' WHERE Port_ID = 1;"
       "UPDATE tblPortStatus SET Port_Mode = 2, Port_Icon = 6, Port_Icon_Flag = 1, "
       "Port_Status = 'Connected', Port_Success = Port_Success + 1, Port_Cur = 12, "
       "Port_Avg = 8.75, Port_Rec_Date = '2026-01-05 09:05:00' WHERE Port_ID = 2;"
       "UPDATE tblPortStatus SET Port_Success = 0, Port_Failure = 0, Port_Min = 0, "
       "Port_Max = 0, Port_Avg = 0 WHERE Port_ID = 7;"
       "UPDATE tblDevices SET Device_Icon = 4 WHERE Device_ID = 4;"
       "INSERT INTO tblMailQueue (Queue_Date, Queue_Type) VALUES "
       "('2026-01-05 08:30:00', 'Failed');"
       "INSERT INTO tblEventLog (Event_Date, Event_Type, Event) VALUES "
       "('2026-01-05 09:05:00', 'Failure', 'e'), ('2026-01-05 09:05:00', 'Recovered', 'f');"},
      {"the events emptied, one written",
       "DELETE FROM tblEventLog;"
       "INSERT INTO tblEventLog (Event_Date, Event_Type, Event) VALUES "
       "('2026-01-05 09:06:00', 'Recovered', 'g');"},
      {"the oldest pruned after one more",
       "INSERT INTO tblEventLog (Event_Date, Event_Type, Event) VALUES "
       "('2026-01-05 09:07:00', 'Failure', 'h');"
       "DELETE FROM tblEventLog WHERE Event = 'g';"},
      {"nothing written since", ""},
  };
  for (const auto& step : steps) {
    std::string bodies[2];
    for (int i = 0; i < 2; ++i) {
      if (*step.sql != '\0') engines[i].db->Exec(step.sql);
      const http::Response r = ScrapeOf(*engines[i].store, clock, states[i]);
      ASSERT_EQ(r.status, 200) << step.name << ": " << r.body;
      bodies[i] = r.body;
    }
    const Parsed sqlite = Parse(bodies[0]), pg = Parse(bodies[1]);
    ASSERT_GT(sqlite.samples.size(), 50u) << step.name;
    for (const auto& [key, value] : sqlite.samples) {
      EXPECT_EQ(pg.Get(key).value_or("<absent>"), value) << step.name << ": " << key;
    }
    for (const auto& [key, value] : pg.samples) {
      EXPECT_TRUE(sqlite.Get(key)) << step.name << ": only on PostgreSQL: " << key << " " << value;
    }
    EXPECT_EQ(sqlite.types, pg.types) << step.name;
    EXPECT_EQ(bodies[0], bodies[1]) << step.name << ": the same series in the same order";
  }
  // The steps did move the values the comparison covers.
  const Parsed last = Parse(ScrapeOf(*engines[1].store, clock, states[1]).body);
  EXPECT_EQ(last.Get("devicemonitor_events_total{type=\"Failure\"}"), "4");
  EXPECT_EQ(last.Get("devicemonitor_events_total{type=\"Recovered\"}"), "2");
  EXPECT_EQ(last.Get("devicemonitor_mail_queue_oldest_age_seconds"), "1800");
  EXPECT_EQ(last.Get(Port("devicemonitor_port_up", "Lab", "web1", "443", "tcp", 2)), "1");
}

TEST_P(MetricsPageTest, HookQueueByStateAndItsOldestMessageStillToGo) {
  db().Exec(
      "INSERT INTO tblHookQueue (Hook_ID, Hook_Type, Hook_Body, Hook_Date, Hook_Attempts, "
      "Hook_Next_Try) VALUES "
      "(1, 'Failed', '{}', '2026-01-05 08:55:00', 0, '2026-01-05 08:55:00'),"
      "(1, 'Failed', '{}', '2026-01-05 08:58:00', 0, '2026-01-05 08:58:00'),"
      "(2, 'Failed', '{}', '2026-01-05 08:59:00', 3, '2026-01-05 09:10:00'),"
      "(3, 'Recovered', '{}', '2026-01-04 09:00:00', 30, NULL)");
  Parsed m = ScrapeParsed();
  EXPECT_EQ(m.Get("devicemonitor_hook_queue_messages{state=\"pending\"}"), "2");
  EXPECT_EQ(m.Get("devicemonitor_hook_queue_messages{state=\"retrying\"}"), "1");
  EXPECT_EQ(m.Get("devicemonitor_hook_queue_messages{state=\"dead\"}"), "1");
  // The dead message of yesterday is not waiting: the oldest one still to go is 5 min old.
  EXPECT_EQ(m.Get("devicemonitor_hook_oldest_seconds"), "300");
  EXPECT_EQ(m.types["devicemonitor_hook_queue_messages"], "gauge");

  db().Exec("DELETE FROM tblHookQueue");
  m = ScrapeParsed();
  EXPECT_EQ(m.Get("devicemonitor_hook_queue_messages{state=\"pending\"}"), "0");
  EXPECT_EQ(m.Get("devicemonitor_hook_oldest_seconds"), "0");

  // A database without the webhook tables has no such series.
  db().Exec("DROP TABLE tblHookQueue");
  m = ScrapeParsed();
  EXPECT_FALSE(m.Get("devicemonitor_hook_oldest_seconds"));
  EXPECT_TRUE(m.Get("devicemonitor_mail_queue_length"));
}

}  // namespace
}  // namespace web::metrics
