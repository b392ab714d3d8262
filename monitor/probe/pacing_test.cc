// The pacing of the sweep over scripted fake probes: the pause before each start, the
// instances at once, the cut to the open-file limit, silent hosts held by their time-outs
// only, a work list beyond 32,767 items, and a fast sweep that writes what the classic one
// writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "monitor/notify/mail_queueing.h"
#include "monitor/probe/sweep_test_fixture.h"

namespace monitor {
namespace {

using fake::Accept;
using fake::Message;
using fake::NoReply;
using fake::Refuse;
using fake::Reply;
using fake::Silent;
using ::testing::ElementsAre;

struct Pacing {
  int32_t pause;
  int32_t ping_parallel;
  int32_t port_parallel;
};

void SetPacing(ControlContext& ctx, const Pacing& p) {
  ctx.props.Probe_Pause = p.pause;
  ctx.props.Ping_Parallel = p.ping_parallel;
  ctx.props.Port_Parallel = p.port_parallel;
}

// Gaps between consecutive starts of the given kind ("ping " or "connect ").
std::vector<int64_t> StartGaps(const fake::ProbeWorld& w, const std::string& kind) {
  std::vector<int64_t> at;
  for (size_t i = 0; i < w.starts.size(); ++i) {
    if (w.starts[i].rfind(kind, 0) == 0) at.push_back(w.start_times[i]);
  }
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < at.size(); ++i) gaps.push_back(at[i] - at[i - 1]);
  return gaps;
}

// Probe_Pause is the pause before each start; Ping_Parallel and Port_Parallel are the jobs
// and attempts out at once. Every probe lasts long enough that the instances fill up.
TEST(PacingTest, PauseAndParallelismAreThePropertiesOwn) {
  struct Case {
    const char* name;
    Pacing pacing;
    int64_t gap;  // between two starts that find an instance free
    int max_pinging;
    int max_attempting;
    std::vector<int16_t> loaded_during;  // DPingCtl1 instances while the sweep runs
  } cases[] = {
      {"classic", {100, 1, 11}, 100, 1, 11, {0}},
      {"no pause, four hosts and twenty attempts at once", {0, 4, 20}, 0, 4, 20, {0, 1, 2, 3}},
      {"a long pause", {1000, 2, 11}, 1000, 2, 11, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSweep f;
    SetPacing(f.h.ctx, c.pacing);
    for (int d = 1; d <= 30; ++d) {
      const std::string host = "h" + std::to_string(d);
      f.h.AddDevice(d, host);
      f.h.AddIcmpPort(100 + d, d);
      f.h.AddTcpPort(200 + d, d, 80);
      // Long enough that every instance is busy before the first probe ends.
      f.world.ping_scripts[host] = {Reply(3, 50000)};
      f.world.attempts[host + ":80"] = Accept(50000);
    }
    std::vector<int16_t> loaded;
    f.world.on_start = [&](const std::string&) {
      if (loaded.empty()) loaded = SweepTestPeer::LoadedPings(f.sweep);
    };

    f.h.RunSweep(f.sweep);

    EXPECT_EQ(loaded, c.loaded_during);
    EXPECT_EQ(f.world.max_pinging, c.max_pinging);
    EXPECT_EQ(f.world.max_attempting, c.max_attempting);
    const std::vector<int64_t> ping_gaps = StartGaps(f.world, "ping ");
    const std::vector<int64_t> port_gaps = StartGaps(f.world, "connect ");
    // The starts that found an instance free at once are one pause apart.
    for (int i = 0; i + 1 < c.max_pinging; ++i) EXPECT_EQ(ping_gaps[i], c.gap) << i;
    for (int i = 0; i + 1 < c.max_attempting; ++i) EXPECT_EQ(port_gaps[i], c.gap) << i;
    EXPECT_TRUE(
        std::all_of(ping_gaps.begin(), ping_gaps.end(), [&](int64_t g) { return g >= c.gap; }));
    for (int d = 1; d <= 30; ++d) {
      EXPECT_EQ(f.h.PortStatus(100 + d), "Connected") << d;
      EXPECT_EQ(f.h.PortStatus(200 + d), "Connected") << d;
    }
    EXPECT_TRUE(f.h.ReportedErrors().empty());
    EXPECT_THAT(SweepTestPeer::LoadedPings(f.sweep), ElementsAre(0)) << "unloaded at the end";
    EXPECT_THAT(SweepTestPeer::LoadedSockets(f.sweep), ElementsAre(0));
  }
}

// A thousand silent hosts and three hundred silent ports, 256 at a time: each phase lasts
// its time-outs once per round of 256, not once per host.
TEST(PacingTest, SilentHostsHoldAFastSweepOnlyForTheirTimeOuts) {
  FakeSweep f;
  SetPacing(f.h.ctx, {0, 256, 256});
  f.h.ctx.props.Ping_Timeout = 500;
  f.h.ctx.props.Port_Timeout = 40000;
  for (int d = 1; d <= 1000; ++d) {
    const std::string host = "silent" + std::to_string(d);
    f.h.AddDevice(d, host);
    f.h.AddIcmpPort(10000 + d, d);
    if (d <= 300) f.h.AddTcpPort(20000 + d, d, 22);
    f.world.ping_scripts[host] = {Message("Request timed out.", 500)};
    f.world.attempts[host + ":22"] = Silent();
  }
  int64_t ping_start = -1, ping_end = -1, port_start = -1, port_end = -1;
  f.world.on_start = [&](const std::string& start) {
    if (start.rfind("ping ", 0) == 0 && ping_start < 0) ping_start = f.clock.NowMs();
    if (start.rfind("connect ", 0) == 0 && port_start < 0) port_start = f.clock.NowMs();
  };

  f.h.RunSweep(f.sweep);
  ping_end = port_start;  // the TCP phase starts once the ICMP one is written
  port_end = f.clock.NowMs();

  // Four rounds of 256 hosts for the ICMP phase, two rounds of 256 ports for the TCP one.
  EXPECT_LE(ping_end - ping_start, 4 * 500 + 100);
  EXPECT_GE(ping_end - ping_start, 3 * 500);
  EXPECT_LE(port_end - port_start, 2 * 40000 + 100);
  EXPECT_GE(port_end - port_start, 2 * 40000 - 100);
  EXPECT_EQ(f.h.db.QueryInt("SELECT COUNT(*) FROM tblPortStatus WHERE Port_Status = 'Failed'"),
            1300);
  EXPECT_EQ(f.h.db.QueryInt("SELECT COUNT(*) FROM tblPortStatus WHERE Port_Last_Error = "
                            "'connection exceeded custom time-out value'"),
            300);
}

// Ping_Hold: an unanswered job holds its place of Ping_Parallel only that long and then
// waits out its time-out aside, so silent hosts no longer come in rounds of Ping_Parallel;
// the jobs out at once stay within eight per place, and every host still ends once, with
// its own time-out. Without a hold the rounds stay as they are.
TEST(PacingTest, AHoldLetsSilentHostsWaitAsideWithinTheirBound) {
  struct Case {
    const char* name;
    int32_t parallel;
    int32_t hold;
    int hosts;
    int max_pinging;
    int64_t phase_min;
    int64_t phase_max;
  } cases[] = {
      // Four rounds of 256, each one time-out long.
      {"no hold", 256, 0, 1000, 256, 3 * 500, 4 * 500 + 100},
      // 256 start every 20 ms until all 1,000 are out; then one time-out.
      {"a hold of 20 ms", 256, 20, 1000, 1000, 3 * 20 + 500, 3 * 20 + 500 + 50},
      // Sixteen out at most (two places): a hundred hosts take at least six rounds of the
      // time-out, and one more for the starts that wait for a place.
      {"a hold bounded by the jobs per place", 2, 20, 100, 16, 6 * 500, 7 * 500 + 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSweep f;
    SetPacing(f.h.ctx, {0, c.parallel, 11});
    f.h.ctx.props.Ping_Timeout = 500;
    f.h.ctx.props.Ping_Hold = c.hold;
    for (int d = 1; d <= c.hosts; ++d) {
      const std::string host = "silent" + std::to_string(d);
      f.h.AddDevice(d, host);
      f.h.AddIcmpPort(10000 + d, d);
      f.world.ping_scripts[host] = {Message("Request timed out.", 500)};
    }
    std::vector<int64_t> starts;
    f.world.on_start = [&](const std::string& start) {
      if (start.rfind("ping ", 0) == 0) starts.push_back(f.clock.NowMs());
    };
    const int64_t begin = f.clock.NowMs();

    f.h.RunSweep(f.sweep);

    ASSERT_EQ(starts.size(), static_cast<size_t>(c.hosts));
    const int64_t phase = f.clock.NowMs() - starts.front();
    EXPECT_EQ(f.world.max_pinging, c.max_pinging);
    EXPECT_GE(phase, c.phase_min);
    EXPECT_LE(phase, c.phase_max);
    EXPECT_GE(starts.front(), begin);
    EXPECT_EQ(f.h.db.QueryInt("SELECT COUNT(*) FROM tblPortStatus WHERE Port_Last_Error = "
                              "'request timed out.' AND Port_Status = 'Failed'"),
              c.hosts);
    EXPECT_TRUE(f.h.ReportedErrors().empty());
  }
}

// An answering host behind many silent ones with a hold: it is not kept waiting for
// their time-outs, and its reply and time are the ones it gives.
TEST(PacingTest, AHoldLetsAnsweringHostsPassSilentOnes) {
  FakeSweep f;
  SetPacing(f.h.ctx, {0, 8, 11});
  f.h.ctx.props.Ping_Timeout = 1000;
  f.h.ctx.props.Ping_Hold = 30;
  for (int d = 1; d <= 24; ++d) {
    const std::string host = "silent" + std::to_string(d);
    f.h.AddDevice(d, host);
    f.h.AddIcmpPort(100 + d, d);
    f.world.ping_scripts[host] = {Message("Request timed out.", 1000)};
  }
  f.h.AddDevice(99, "up");
  f.h.AddIcmpPort(199, 99);
  f.world.ping_scripts["up"] = {Reply(7, 5)};
  int64_t up_started = -1;
  f.world.on_start = [&](const std::string& start) {
    if (start == "ping up") up_started = f.clock.NowMs();
  };
  const int64_t begin = f.clock.NowMs();

  f.h.RunSweep(f.sweep);

  // Three holds of eight silent hosts, then the answering one.
  EXPECT_GE(up_started - begin, 3 * 30);
  EXPECT_LT(up_started - begin, 1000);
  EXPECT_EQ(f.h.PortStatus(199), "Connected");
  EXPECT_EQ(f.h.db.QueryInt("SELECT Port_Cur FROM tblPortStatus WHERE Port_ID = 199"), 7);
  EXPECT_EQ(f.h.db.QueryInt("SELECT COUNT(*) FROM tblPortStatus WHERE Port_Last_Error = "
                            "'request timed out.'"),
            24);
}

// Datagrams the kernel dropped on the ICMP sockets during a check's ICMP phase are said in
// the application log, once per check that had any, with the count of that check alone.
TEST(PacingTest, DatagramsDroppedInTheIcmpPhaseAreSaidOncePerCheck) {
  FakeSweep f;
  f.h.AddDevice(1, "h1");
  f.h.AddIcmpPort(101, 1);
  f.world.ping_scripts["h1"] = {Reply(3, 10000)};
  // Read before and after each phase: 0 then 0, 0 then 7, 7 then 7.
  f.world.icmp_drops = {0, 0, 0, 7, 7, 7};
  for (int check = 0; check < 3; ++check) f.h.RunSweep(f.sweep);
  std::vector<std::string> warnings;
  for (const wctest::LogEntry& e : f.h.site.log().entries()) {
    if (e.type == platform::kLogWarning) warnings.push_back(e.text);
  }
  EXPECT_THAT(warnings,
              ElementsAre("The ICMP socket's receive buffer ran full in this check: the kernel "
                          "dropped 7 datagrams, among them possibly echo replies, whose requests "
                          "then timed out although the hosts answered (net.core.rmem_max limits "
                          "the buffer)."));
}

// More at once than the open-file limit leaves room for: the sweep uses what fits and says
// so in the application log once, until the figures change.
TEST(PacingTest, ParallelismBeyondTheOpenFileLimitIsCutWithOneNotice) {
  FakeSweep f;
  SetPacing(f.h.ctx, {0, 1024, 1024});
  for (int d = 1; d <= 40; ++d) {
    const std::string host = "h" + std::to_string(d);
    f.h.AddDevice(d, host);
    f.h.AddIcmpPort(100 + d, d);
    f.h.AddTcpPort(200 + d, d, 80);
    f.world.ping_scripts[host] = {Reply(3, 10000)};
    f.world.attempts[host + ":80"] = Accept(10000);
  }
  auto notices = [&] {
    std::vector<std::string> out;
    for (const wctest::LogEntry& e : f.h.site.log().entries()) {
      if (e.type == platform::kLogWarning) out.push_back(e.text);
    }
    return out;
  };
  // Room for 66 descriptors after the reserve of 64 and the two ICMP sockets: 66 ping jobs
  // (one each) or 33 connection attempts (two each).
  f.world.free_descriptors = 64 + 2 + 66;

  f.h.RunSweep(f.sweep);
  f.h.RunSweep(f.sweep);

  EXPECT_EQ(f.world.max_pinging, 40) << "forty hosts, all at once";
  EXPECT_EQ(f.world.max_attempting, 33);
  EXPECT_THAT(notices(),
              ElementsAre("Ping_Parallel is 1024, but the process's open-file limit leaves room "
                          "for 66 ICMP hosts at once; the checks use 66 until the limit (ulimit "
                          "-n, LimitNOFILE=) is raised.",
                          "Port_Parallel is 1024, but the process's open-file limit leaves room "
                          "for 33 connection attempts at once; the checks use 33 until the limit "
                          "(ulimit -n, LimitNOFILE=) is raised."));
  for (int d = 1; d <= 40; ++d) EXPECT_EQ(f.h.PortStatus(200 + d), "Connected") << d;

  // No room at all: one of each still goes.
  f.h.site.log().Clear();
  f.world.max_attempting = 0;
  f.world.free_descriptors = 10;
  f.h.RunSweep(f.sweep);
  EXPECT_EQ(f.world.max_attempting, 1);
  EXPECT_EQ(notices().size(), 2u) << "new figures, new notices";

  // Room enough again: no notice, and the next cut is news again.
  f.h.site.log().Clear();
  f.world.free_descriptors = int64_t{1} << 30;
  f.h.RunSweep(f.sweep);
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(f.world.max_attempting, 40);
  EXPECT_TRUE(f.h.ReportedErrors().empty());
}

// A work list of more items than a 16-bit counter holds is probed and written whole, and
// the close of the check lists every port that failed in it.
TEST(PacingTest, AWorkListBeyond32767ItemsIsCheckedCompletely) {
  constexpr int kPorts = 32800;
  FakeSweep f;
  SetPacing(f.h.ctx, {0, 64, 64});
  f.h.db.Exec(
      "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'G');"
      "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (1, 1, 'host');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kPorts) +
      ") INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) "
      "SELECT i, 1, 'ICMP', 0 FROM n;"
      "INSERT INTO tblPortStatus (Port_ID, Device_ID) SELECT Port_ID, 1 FROM tblPortMain");
  f.world.ping_scripts["host"] = {Message("Request timed out.", 1)};

  f.h.RunSweep(f.sweep);

  EXPECT_TRUE(f.h.ReportedErrors().empty()) << f.h.ReportedErrors()[0];
  EXPECT_EQ(f.world.CountStarts("ping "), kPorts);
  EXPECT_EQ(f.h.db.QueryInt("SELECT COUNT(*) FROM tblPortStatus WHERE Port_Status = 'Failed'"),
            kPorts);
  EXPECT_EQ(f.h.db.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = 'Failure'"),
            kPorts);
  EXPECT_EQ(f.h.EventCount("CheckComplete"), 1);
}

// ---- The fast sweep writes what the classic one writes --------------------------------

// One database with its control and probes, run check after check.
struct CheckRun {
  explicit CheckRun(const Pacing& pacing) {
    SetPacing(f.h.ctx, pacing);
    f.h.ctx.props.Failure_Count = 2;
    f.h.ctx.props.Recovered_Icon_Reset = 1;
    f.h.ctx.props.SendOnActivity = 1;
    f.h.db.Exec(
        "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Core'), (2, 'Edge');"
        "INSERT INTO tblPortEmailTemplate (Email_Template_ID, Email_From, Email_Address, "
        "Email_Subject, Email_Failure, Email_Recovery) VALUES (1, 'mon@example.com', "
        "'ops@example.com', '<DEVICE> <PORT>', '<GROUP>/<DEVICE> <PORT>: <REASON>', "
        "'<DEVICE> <PORT> back');");
    for (int d = 1; d <= 24; ++d) {
      const std::string host = "dev" + std::to_string(d);
      f.h.db.Exec(
          "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias) "
          "VALUES (" +
          std::to_string(d) + ", " + std::to_string(1 + d % 2) + ", '" + host + "', " +
          (d % 3 == 0 ? "'alias" + std::to_string(d) + "'" : "NULL") + ")");
      for (int k = 0; k < 3; ++k) {
        const int port = 100 * d + k;
        f.h.db.Exec(
            "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num, "
            "Port_Email_Notify, Email_Template_ID) VALUES (" +
            std::to_string(port) + ", " + std::to_string(d) + ", " +
            (k == 0 ? "'ICMP', 0" : "'TCP', " + std::to_string(20 + k)) + ", " +
            (d % 4 == 0 ? "0" : "-1") +
            ", 1);"
            "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (" +
            std::to_string(port) + ", " + std::to_string(d) + ")");
      }
    }
  }

  // Check `n` of the script: which hosts and ports fail, and how, changes from check to
  // check, so that failures, mails after two checks, recoveries and returns to up all
  // happen. The probes' times differ, so RTTs are the same whatever the pacing.
  void Script(int n) {
    for (int d = 1; d <= 24; ++d) {
      const std::string host = "dev" + std::to_string(d);
      const bool down = (d + n) % 5 == 0 || (d % 7 == 0 && n < 3);
      std::vector<fake::PingStep> ping;
      if (!down) {
        ping = {Reply(d % 9, 1 + d % 4)};
      } else if (d % 2 == 0) {
        ping = {NoReply(700)};
      } else {
        ping = {Message("Destination host unreachable", 3)};
      }
      f.world.ping_scripts[host] = ping;
      f.world.attempts[host + ":21"] = down ? Refuse("Connection refused", 2) : Accept(1 + d % 3);
      f.world.attempts[host + ":22"] =
          (d + n) % 4 == 0 ? Silent() : (d % 5 == 0 ? Refuse("No route to host", 4) : Accept(2));
    }
  }

  void Check(int n) {
    Script(n);
    f.clock.Advance(60000);
    f.h.RunSweep(f.sweep);
    mail.QueueMail();
  }

  // Every row of a table, every column but the ones named, in key order, as one text each.
  std::vector<std::string> Rows(const std::string& table, const std::string& columns,
                                const std::string& order) const {
    std::vector<std::string> out;
    const int64_t n = f.h.db.QueryInt("SELECT COUNT(*) FROM " + table);
    for (int64_t i = 0; i < n; ++i) {
      out.push_back(f.h.db.QueryText("SELECT " + columns + " FROM " + table + " ORDER BY " + order +
                                     " LIMIT 1 OFFSET " + std::to_string(i)));
    }
    return out;
  }

  FakeSweep f;
  MailQueueing mail{f.h.ctx, f.h.status};
};

// Check for check, the fast sweep leaves the same port status (dates aside, which follow
// the clock), the same events in the same order and the same mails as the classic one.
TEST(PacingTest, AFastSweepWritesTheSameRowsEventsAndMailsAsTheClassicOne) {
  CheckRun classic({100, 1, 11});
  CheckRun fast({0, 16, 32});
  const std::string status_columns =
      "Port_ID || '|' || Device_ID || '|' || Port_Mode || '|' || Port_Icon || '|' || "
      "Port_Icon_Flag || '|' || Port_Status || '|' || Port_Last_Error || '|' || Port_Success "
      "|| '|' || Port_Failure || '|' || Port_Cur || '|' || Port_Min || '|' || Port_Max || '|' "
      "|| Port_Avg || '|' || (Port_Fail_Date IS NULL) || '|' || (Port_Rec_Date IS NULL)";
  const std::string event_columns =
      "Event_Type || '|' || Group_ID || '|' || Device_ID || '|' || Port_ID || '|' || Event";
  const std::string device_columns = "Device_ID || '|' || Device_Icon || '|' || Device_Status";
  const std::string mail_columns =
      "Queue_Type || '|' || Device_Name || '|' || Device_Port || '|' || Mail_From || '|' || "
      "Mail_To || '|' || Mail_Subject || '|' || Mail_Body";
  for (int n = 0; n < 6; ++n) {
    SCOPED_TRACE("check " + std::to_string(n));
    classic.Check(n);
    fast.Check(n);
    EXPECT_EQ(fast.Rows("tblPortStatus", status_columns, "Port_ID"),
              classic.Rows("tblPortStatus", status_columns, "Port_ID"));
    EXPECT_EQ(fast.Rows("tblEventLog WHERE Event_Type <> 'Debug'", event_columns, "Event_ID"),
              classic.Rows("tblEventLog WHERE Event_Type <> 'Debug'", event_columns, "Event_ID"));
    EXPECT_EQ(fast.Rows("tblDevices", device_columns, "Device_ID"),
              classic.Rows("tblDevices", device_columns, "Device_ID"));
    EXPECT_EQ(fast.Rows("tblGroup", "Group_ID || '|' || Group_Icon", "Group_ID"),
              classic.Rows("tblGroup", "Group_ID || '|' || Group_Icon", "Group_ID"));
    EXPECT_EQ(fast.Rows("tblMailQueue", mail_columns, "Queue_ID"),
              classic.Rows("tblMailQueue", mail_columns, "Queue_ID"));
    EXPECT_TRUE(classic.f.h.ReportedErrors().empty());
    EXPECT_TRUE(fast.f.h.ReportedErrors().empty());
  }
  // The fixture is meant to exercise every transition: it does.
  EXPECT_GT(classic.f.h.db.QueryInt("SELECT COUNT(*) FROM tblMailQueue WHERE Queue_Type = "
                                    "'Failed'"),
            0);
  EXPECT_GT(classic.f.h.db.QueryInt("SELECT COUNT(*) FROM tblMailQueue WHERE Queue_Type = "
                                    "'Recovered'"),
            0);
  EXPECT_GT(classic.f.h.db.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = "
                                    "'Recovered'"),
            0);
  EXPECT_GT(classic.f.h.db.QueryInt("SELECT COUNT(*) FROM tblDevices WHERE Device_Icon = 3"), 0);
}

}  // namespace
}  // namespace monitor
