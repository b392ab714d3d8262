// The sweep as a whole, over scripted fake probes: which ports are probed and in what
// order, the phases and the status texts, monitoring switched off, and sweeps that end
// early.
#include "monitor/probe/sweep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitor/probe/sweep_test_fixture.h"

namespace monitor {
namespace {

using fake::Accept;
using fake::Silent;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Devices are visited by name, whatever their ids; ports of a device in database order;
// the port type decides the probe; a device with icon 12 is not monitored.
TEST_F(SweepTest, ProbesFollowDeviceNamesAndPortTypes) {
  h_.AddDevice(1, "zulu");
  h_.AddDevice(2, "Alpha");
  h_.AddDevice(3, "mike");
  h_.AddDevice(4, "bravo", 12);
  h_.AddPort(10, 1, "ICMP");
  h_.AddPort(11, 1, "TCP", "8080");
  h_.AddPort(20, 2, "icmp");
  h_.AddPort(21, 2, std::nullopt, "80");
  h_.AddPort(22, 2, "Icmp");
  h_.AddPort(30, 3, "ICMP ", "22");
  h_.AddPort(31, 3, "", "443");
  h_.AddPort(32, 3, "iCmP");
  h_.AddPort(40, 4, "ICMP");
  h_.AddPort(41, 4, "TCP", "1");

  h_.RunSweep(sweep_);

  EXPECT_THAT(world_.starts,
              ElementsAre("ping Alpha", "ping Alpha", "ping mike", "ping zulu", "connect Alpha:80",
                          "connect mike:22", "connect mike:443", "connect zulu:8080"));
  for (int port : {10, 11, 20, 21, 22, 30, 31, 32}) {
    EXPECT_EQ(h_.PortStatus(port), "Connected") << "port " << port;
  }
  EXPECT_EQ(h_.PortStatus(40), "Not checked");
  EXPECT_EQ(h_.PortStatus(41), "Not checked");
  EXPECT_TRUE(h_.ReportedErrors().empty()) << h_.ReportedErrors()[0];
}

TEST_F(SweepTest, StatusTextsTellTheHostEachStepInOrder) {
  h_.AddDevice(1, "alpha");
  h_.AddDevice(2, "bravo");
  h_.AddIcmpPort(10, 1);
  h_.AddTcpPort(11, 1, 25);
  h_.AddIcmpPort(20, 2);
  h_.AddTcpPort(21, 2, 80);

  h_.RunSweep(sweep_);

  EXPECT_THAT(
      h_.StatusTexts(),
      ElementsAre("Check in progress.  Pinging...(alpha)", "Check in progress.  Pinging...(bravo)",
                  "Check in progress...(Closing Ping Sockets)", "Check in progress... (alpha)",
                  "Check in progress... (bravo)", "Check in progress...(Closing Port Sockets)",
                  ""));
  ASSERT_EQ(h_.EventCount("CheckComplete"), 1);
  EXPECT_EQ(h_.site.events[h_.site.events.size() - 2].name, "CheckComplete");
  EXPECT_FALSE(h_.ctx.CheckInProgress);
}

TEST_F(SweepTest, IcmpResultsAreWrittenBeforeTheFirstConnection) {
  h_.AddDevice(1, "alpha");
  h_.AddDevice(2, "bravo");
  h_.AddTcpPort(10, 1, 80);
  h_.AddIcmpPort(11, 1);
  h_.AddIcmpPort(20, 2);
  std::vector<std::string> seen_at_first_connect;
  world_.on_start = [&](const std::string& start) {
    if (start.rfind("connect", 0) != 0 || !seen_at_first_connect.empty()) return;
    seen_at_first_connect = {h_.PortStatus(10), h_.PortStatus(11), h_.PortStatus(20)};
  };

  h_.RunSweep(sweep_);

  EXPECT_THAT(seen_at_first_connect, ElementsAre("Not checked", "Connected", "Connected"));
  EXPECT_EQ(h_.PortStatus(10), "Connected");
}

// Nothing to probe: no probe starts, nothing is written, and the check still closes and
// releases its instances. One phase alone skips the other entirely.
TEST_F(SweepTest, PhasesRunOnlyForTheirPorts) {
  struct Case {
    const char* name;
    std::vector<const char*> types;  // ports of device "alpha"; empty: no device at all
    int icon;
    int starts;
    std::vector<std::string> texts;
  } cases[] = {
      {"no devices", {}, 2, 0, {""}},
      {"device without ports", {nullptr}, 2, 0, {""}},
      {"only a device with icon 12", {"ICMP", "TCP"}, 12, 0, {""}},
      {"only ICMP",
       {"ICMP"},
       2,
       1,
       {"Check in progress.  Pinging...(alpha)", "Check in progress...(Closing Ping Sockets)", ""}},
      {"only TCP",
       {"TCP"},
       2,
       1,
       {"Check in progress... (alpha)", "Check in progress...(Closing Port Sockets)", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSweep f;
    if (!c.types.empty()) f.h.AddDevice(1, "alpha", c.icon);
    int port = 10;
    for (const char* type : c.types) {
      if (type != nullptr) f.h.AddPort(port++, 1, type, "80");
    }

    f.h.RunSweep(f.sweep);

    EXPECT_THAT(f.h.StatusTexts(), ElementsAreArray(c.texts));
    EXPECT_EQ(static_cast<int>(f.world.starts.size()), c.starts);
    EXPECT_EQ(f.h.EventCount("CheckComplete"), 1);
    EXPECT_FALSE(f.h.ctx.CheckInProgress);
    EXPECT_THAT(SweepTestPeer::LoadedSockets(f.sweep), ElementsAre(0));
    EXPECT_THAT(SweepTestPeer::LoadedTimers(f.sweep), ElementsAre(0));
    EXPECT_TRUE(f.h.ReportedErrors().empty());
  }
}

// Monitoring switched off while a phase looks for a free instance (the ICMP phase: while
// the instance is still busy with the job before): the item whose turn it is still starts, no later
// one does, every started probe still ends with its row, and nothing is written from then on; the
// check still closes.
TEST_F(SweepTest, MonitoringSwitchedOffDuringAPhase) {
  struct Case {
    const char* name;
    const char* switch_at;    // the start after which the host switches monitoring off
    int64_t switch_after_ms;  // 0: at the next yield
    std::vector<std::string> starts;
    int ping_rows;  // rows the phases gathered
    int port_rows;
    std::vector<std::string> written;  // Port_Status of ports 10, 20, 30, 11, 21, 31
  } cases[] = {
      {"ICMP phase",
       "ping alpha",
       250,
       {"ping alpha", "ping bravo"},
       2,
       0,
       {"Not checked", "Not checked", "Not checked", "Not checked", "Not checked", "Not checked"}},
      {"TCP phase",
       "connect alpha:80",
       0,
       {"ping alpha", "ping bravo", "ping charlie", "connect alpha:80", "connect bravo:80"},
       0,
       2,
       {"Connected", "Connected", "Connected", "Not checked", "Not checked", "Not checked"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSweep f;
    const char* names[] = {"alpha", "bravo", "charlie"};
    for (int d = 0; d < 3; ++d) {
      f.h.AddDevice(d + 1, names[d]);
      f.h.AddIcmpPort(10 * (d + 1), d + 1);
      f.h.AddTcpPort(10 * (d + 1) + 1, d + 1, 80);
      // The first probe of each phase ends late, so that the host's call comes while the
      // phase waits for the instance.
      f.world.ping_scripts[names[d]] = {fake::Reply(5, d == 0 ? 500 : 1)};
      f.world.attempts[std::string(names[d]) + ":80"] = Accept(d == 0 ? 500 : 1);
    }
    f.world.on_start = [&](const std::string& start) {
      if (start != c.switch_at) return;
      if (c.switch_after_ms == 0) {
        f.h.loop.Post([&] { f.h.rt.MonitoringState = 0; });
      } else {
        f.h.loop.StartTimer(c.switch_after_ms, false, [&] { f.h.rt.MonitoringState = 0; });
      }
    };

    f.h.RunSweep(f.sweep);

    EXPECT_THAT(f.world.starts, ElementsAreArray(c.starts));
    EXPECT_EQ(SweepTestPeer::PingResults(f.sweep).size(), static_cast<size_t>(c.ping_rows));
    EXPECT_EQ(SweepTestPeer::PortResults(f.sweep).size(), static_cast<size_t>(c.port_rows));
    std::vector<std::string> written;
    for (int port : {10, 20, 30, 11, 21, 31}) written.push_back(f.h.PortStatus(port));
    EXPECT_THAT(written, ElementsAreArray(c.written));
    EXPECT_EQ(f.world.attempting, 0);
    EXPECT_EQ(f.h.EventCount("CheckComplete"), 1);
    EXPECT_FALSE(f.h.ctx.CheckInProgress);
    EXPECT_THAT(SweepTestPeer::LoadedSockets(f.sweep), ElementsAre(0));
  }
}

// The rows of a phase whose results were not written stay in the table until the next
// phase's first row; a phase that adds none must not write them as its own.
TEST_F(SweepTest, RowsOfAnUnwrittenPhaseAreNeverWrittenLater) {
  h_.AddDevice(1, "alpha");
  h_.AddIcmpPort(10, 1);
  world_.on_start = [&](const std::string&) { h_.loop.Post([&] { h_.rt.MonitoringState = 0; }); };
  h_.RunSweep(sweep_);
  ASSERT_EQ(SweepTestPeer::PingResults(sweep_).size(), 1u);
  ASSERT_EQ(SweepTestPeer::PingResultCount(sweep_), 0);

  world_.on_start = nullptr;
  h_.rt.MonitoringState = 1;
  h_.ctx.props.Ping_Count = 40000;  // the next phase fails before its first job
  h_.RunSweep(sweep_);

  EXPECT_EQ(world_.CountStarts("ping"), 1);
  EXPECT_EQ(h_.PortStatus(10), "Not checked");
}

// A row the sweep cannot probe (a device without a name, a port without a number or with
// one that is not a number) is left out of the check with a warning that says which and
// why, at every check; every other port is checked and the check completes.
TEST_F(SweepTest, UnusableRowsAreSkippedWithAWarningAtEveryCheck) {
  h_.AddDevice(1, "alpha");
  h_.AddIcmpPort(10, 1);
  h_.AddTcpPort(11, 1, 80);
  h_.AddDevice(2, std::nullopt);
  h_.AddIcmpPort(20, 2);
  h_.AddTcpPort(21, 2, 80);
  h_.AddDevice(3, "charlie");
  h_.AddPort(30, 3, "TCP", "NULL");
  h_.AddPort(31, 3, "TCP", "'abc'");
  h_.AddPort(32, 3, "ICMP", "NULL");
  h_.AddTcpPort(33, 3, 25);
  // Devices in name order: the one without a name comes first.
  const std::vector<std::string> warnings = {
      "Device 2 not checked: its Device_Name is Null.",
      "Port 30 of charlie not checked: its Port_Num is Null.",
      "Port 31 of charlie not checked: its Port_Num (abc) is not a number.",
      "Port 32 of charlie not checked: its Port_Num is Null.",
  };
  const std::string where = " FROM tblEventLog WHERE Event_Type = 'Warning'";

  for (int check = 1; check <= 2; ++check) {
    SCOPED_TRACE("check " + std::to_string(check));
    world_.starts.clear();
    h_.db.Exec("DELETE FROM tblEventLog");

    h_.RunSweep(sweep_);

    EXPECT_THAT(world_.starts, ElementsAre("ping alpha", "connect alpha:80", "connect charlie:25"));
    EXPECT_TRUE(h_.ReportedErrors().empty()) << h_.ReportedErrors()[0];
    EXPECT_EQ(h_.EventCount("CheckComplete"), check);
    EXPECT_FALSE(h_.ctx.CheckInProgress);
    EXPECT_THAT(SweepTestPeer::LoadedSockets(sweep_), ElementsAre(0));
    for (int port : {10, 11, 33}) EXPECT_EQ(h_.PortStatus(port), "Connected") << port;
    for (int port : {20, 21, 30, 31, 32}) EXPECT_EQ(h_.PortStatus(port), "Not checked") << port;
    std::vector<std::string> written;
    for (int64_t i = 0; i < h_.db.QueryInt("SELECT count(*)" + where); ++i) {
      written.push_back(h_.db.QueryText("SELECT Event" + where + " ORDER BY Event_ID LIMIT 1 " +
                                        "OFFSET " + std::to_string(i)));
    }
    EXPECT_THAT(written, ElementsAreArray(warnings));
    EXPECT_EQ(h_.db.QueryText("SELECT group_concat(Device_ID || '/' || Port_ID, ' ')" + where),
              "2/0 3/30 3/31 3/32");
  }
}

// A sweep that fails ends where it fails: the check stays open and the instances loaded.
// The next sweep's LoadControls reports the loaded instance and the sweep goes on with the
// eleven instances there are.
TEST_F(SweepTest, SecondSweepAfterAnErrorReportsTheLoadedInstances) {
  h_.AddDevice(1, "bravo");
  h_.AddPort(10, 1, "TCP", "80");
  h_.AddDevice(2, "alpha");
  h_.AddIcmpPort(20, 2);
  h_.db.Exec("ALTER TABLE tblPortMain RENAME TO tblPortMainAway");

  h_.RunSweep(sweep_);

  const std::vector<std::string> errors = h_.ReportedErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("no such table: tblPortMain  Error Source: Monitor_Devices"),
            std::string::npos)
      << errors[0];
  EXPECT_TRUE(world_.starts.empty());
  EXPECT_TRUE(h_.ctx.CheckInProgress);
  EXPECT_EQ(h_.EventCount("CheckComplete"), 0);
  EXPECT_EQ(SweepTestPeer::LoadedSockets(sweep_).size(), 11u);
  EXPECT_EQ(SweepTestPeer::LoadedTimers(sweep_).size(), 11u);

  h_.db.Exec("ALTER TABLE tblPortMainAway RENAME TO tblPortMain");
  for (int p = 0; p < 11; ++p) h_.AddTcpPort(30 + p, 1, 1000 + p);
  for (int p = 0; p <= 11; ++p)
    world_.attempts["bravo:" + std::to_string(p == 0 ? 80 : 999 + p)] = Silent();
  h_.site.log().Clear();

  h_.RunSweep(sweep_);

  EXPECT_THAT(h_.ReportedErrors(),
              ElementsAre(SweepHarness::ErrorText(360, "Object already loaded", "LoadControls")));
  EXPECT_EQ(world_.CountStarts("connect bravo:"), 12);
  EXPECT_EQ(world_.max_attempting, 11);
  EXPECT_EQ(h_.PortStatus(20), "Connected");
  EXPECT_EQ(h_.PortStatus(10), "Failed");
  EXPECT_EQ(h_.EventCount("CheckComplete"), 1);
  EXPECT_FALSE(h_.ctx.CheckInProgress);
  EXPECT_THAT(SweepTestPeer::LoadedSockets(sweep_), ElementsAre(0));
  EXPECT_THAT(SweepTestPeer::LoadedTimers(sweep_), ElementsAre(0));
  EXPECT_EQ(world_.live_sockets, 1);
}

// What ends a sweep while it reads its work lists: it stops there, before any probe.
TEST_F(SweepTest, ReadingErrorsEndTheSweep) {
  struct Case {
    const char* name;
    std::string seed;   // statements after device 1 "alpha"
    std::string error;  // the text reported, from its description on
  } cases[] = {
      {"a device id beyond 32 bits",
       "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (3000000000, 1, 'big')",
       "Overflow  Error Source: Monitor_Devices"},
      {"a database error", "DROP TABLE tblPortMain",
       "no such table: tblPortMain  Error Source: Monitor_Devices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSweep f;
    f.h.AddDevice(1, "alpha");
    f.h.db.Exec(c.seed);

    f.h.RunSweep(f.sweep);

    const std::vector<std::string> errors = f.h.ReportedErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
    EXPECT_TRUE(f.world.starts.empty());
    EXPECT_TRUE(f.h.ctx.CheckInProgress);
    EXPECT_EQ(SweepTestPeer::LoadedSockets(f.sweep).size(), 11u);
  }
}

// Which procedures announce themselves at which debug level, in the order they run.
TEST_F(SweepTest, TracesFollowTheDebugLevel) {
  const std::vector<std::string> level5 = {
      "Entered Monitor_Devices Sub.", "Entered LoadControls Sub.",  "Entered Check_Ping Sub.",
      "Entered WaitPingSockets Sub.", "Entered Check_Ports Sub.",   "Entered WaitPortSockets Sub.",
      "Entered PortTimer_Timer Sub.", "Entered UnloadControls Sub."};
  const std::vector<std::string> level7 = {"Entered Monitor_Devices Sub.",
                                           "Entered LoadControls Sub.",
                                           "Entered Check_Ping Sub.",
                                           "Entered WaitPingSockets Sub.",
                                           "Entered DPingCtl1_OnPingError Sub.",
                                           "Entered DPingCtl1_OnPing Sub.",
                                           "Entered Check_Ports Sub.",
                                           "Entered Winsock1_Connect Sub.",
                                           "Entered Winsock1_Error Sub.",
                                           "Entered WaitPortSockets Sub.",
                                           "Entered PortTimer_Timer Sub.",
                                           "Entered UnloadControls Sub."};
  struct Case {
    int level;
    std::vector<std::string> traces;
  } cases[] = {{2, {}}, {3, {"Entered PortTimer_Timer Sub."}}, {5, level5}, {7, level7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    FakeSweep f;
    f.h.AddDevice(1, "alpha");
    f.h.AddIcmpPort(10, 1);
    f.h.AddTcpPort(11, 1, 80);
    f.h.AddTcpPort(12, 1, 81);
    f.h.AddTcpPort(13, 1, 82);
    f.h.ctx.props.Ping_Count = 2;
    f.world.ping_scripts["alpha"] = {fake::Message("Request timed out."), fake::Reply(3)};
    f.world.attempts["alpha:81"] = fake::Refuse();
    f.world.attempts["alpha:82"] = Silent();
    f.h.rt.DebugLevel = c.level;

    f.h.RunSweep(f.sweep);

    // Only this sweep's own procedures; the status accounting traces its own.
    const std::vector<std::string> own = [&] {
      std::vector<std::string> all = f.h.Traces(), out;
      for (const std::string& t : all) {
        if (std::find(level7.begin(), level7.end(), t) != level7.end()) out.push_back(t);
      }
      return out;
    }();
    EXPECT_THAT(own, ElementsAreArray(c.traces));
  }
}

}  // namespace
}  // namespace monitor
