// The TCP phase over scripted sockets: the three ways an attempt ends, the eleven
// instances, the tick counter's wrap, and port numbers that are no port numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "monitor/probe/sweep_test_fixture.h"

namespace monitor {
namespace {

using fake::Accept;
using fake::Attempt;
using fake::Refuse;
using fake::Silent;
using ::testing::ElementsAre;

// Whichever of connect, error and time-out comes first records the one row, closes the
// socket, stops the timer and frees the slot.
TEST_F(SweepTest, EachAttemptEndsInOneRow) {
  struct Case {
    const char* name;
    Attempt attempt;
    ResultRow row;
    std::vector<std::string> sent;
    int64_t lasted_ms;  // from the start to the end of the phase
  } cases[] = {
      {"accepted", Accept(30), {"7", "Connected", "30", ""}, {"host:80 quit\r\n\r\n"}, 30},
      {"refused",
       Refuse("Connection refused", 5),
       {"7", "Failed", "-1", "Connection refused"},
       {},
       5},
      {"no answer",
       Silent(),
       {"7", "Failed", "-1", "Connection exceeded custom time-out value"},
       {},
       40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSweep f;
    f.h.ctx.props.Port_Timeout = 40000;
    f.world.attempts["host:80"] = c.attempt;
    int64_t started = 0;
    f.world.on_start = [&](const std::string&) { started = f.clock.NowMs(); };

    SweepTestPeer::PortPhase(f.sweep, {{"host", "80", "7"}});

    ASSERT_EQ(SweepTestPeer::PortResultCount(f.sweep), 1);
    const ResultRow& row = SweepTestPeer::PortResults(f.sweep)[0];
    EXPECT_EQ(row, c.row);
    EXPECT_EQ(f.world.sent, c.sent);
    EXPECT_EQ(f.clock.NowMs() - started, c.lasted_ms);
    EXPECT_EQ(f.world.attempting, 0) << "socket closed";
    EXPECT_EQ(SweepTestPeer::PortSlot(f.sweep, 0)[1], "") << "slot free";
    EXPECT_EQ(SweepTestPeer::PortStartTick(f.sweep, 0), 0);
    // The timer is off: nothing more happens, however long the loop runs.
    f.h.RunFor(10 * 60000);
    EXPECT_EQ(SweepTestPeer::PortResultCount(f.sweep), 1);
    EXPECT_TRUE(f.h.ReportedErrors().empty());
  }
}

// With Port_Samples, a check is that many attempts in a row on one instance, and its one
// row is the median of those that connected; a time-out ends the series at once.
TEST_F(SweepTest, SampledPortsMakeTheirAttemptsInARow) {
  struct Case {
    const char* name;
    Attempt attempt;
    ResultRow row;
    int starts;
    std::vector<int32_t> rtts;
    int64_t lasted_ms;
  } cases[] = {
      {"accepted", Accept(30), {"7", "Connected", "30", ""}, 3, {30, 30, 30}, 90},
      {"refused",
       Refuse("Connection refused", 5),
       {"7", "Failed", "-1", "Connection refused"},
       3,
       {-1, -1, -1},
       15},
      {"no answer",
       Silent(),
       {"7", "Failed", "-1", "Connection exceeded custom time-out value"},
       1,
       {-1, -1, -1},
       40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSweep f;
    f.h.ctx.props.Port_Timeout = 40000;
    f.h.ctx.props.Port_Samples = 3;
    f.world.attempts["host:80"] = c.attempt;
    int starts = 0;
    int64_t started = -1;
    f.world.on_start = [&](const std::string&) {
      ++starts;
      if (started < 0) started = f.clock.NowMs();
    };

    SweepTestPeer::PortPhase(f.sweep, {{"host", "80", "7"}});

    ASSERT_EQ(SweepTestPeer::PortResultCount(f.sweep), 1);
    EXPECT_EQ(SweepTestPeer::PortResults(f.sweep)[0], c.row);
    EXPECT_EQ(starts, c.starts);
    ASSERT_EQ(SweepTestPeer::PortSamples(f.sweep).size(), 1u);
    EXPECT_EQ(SweepTestPeer::PortSamples(f.sweep)[0].port_id, 7);
    EXPECT_EQ(SweepTestPeer::PortSamples(f.sweep)[0].rtts, c.rtts);
    EXPECT_EQ(f.clock.NowMs() - started, c.lasted_ms);
    EXPECT_EQ(SweepTestPeer::PortSlot(f.sweep, 0)[1], "") << "slot free";
    f.h.RunFor(10 * 60000);
    EXPECT_EQ(SweepTestPeer::PortResultCount(f.sweep), 1);
    EXPECT_TRUE(f.h.ReportedErrors().empty());
  }
}

// Eleven attempts at most: the twelfth starts only once one of the first eleven has ended
// and its socket is closed again, on the instance that became free.
TEST_F(SweepTest, TwelvePortsNeverHaveMoreThanElevenAttempts) {
  std::vector<SweepTestPeer::PortItem> items;
  for (int p = 1; p <= 12; ++p) {
    items.push_back({"host", std::to_string(p), std::to_string(100 + p)});
    world_.attempts["host:" + std::to_string(p)] = Accept(5000 - 200 * p);
  }
  SweepTestPeer::LoadControls(sweep_);

  SweepTestPeer::PortPhase(sweep_, items);

  EXPECT_THAT(world_.attempting_before_connect, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10));
  EXPECT_EQ(world_.max_attempting, 11);
  // Port 11, started last of the eleven, is accepted first; its instance takes the twelfth.
  EXPECT_EQ(world_.calls.back(), "connect host:12 #10");
  EXPECT_EQ(SweepTestPeer::PortResultCount(sweep_), 12);
  EXPECT_EQ(world_.attempting, 0);
}

// The elapsed time is taken modulo 2^32, so a start just before the signed or the unsigned
// wrap of the 32-bit tick counter still gives the true time.
TEST_F(SweepTest, ElapsedTimeSurvivesTheTickCounterWrap) {
  struct Case {
    const char* name;
    int64_t start_ms;  // the clock when the phase begins; the attempt starts 100 ms later
  } cases[] = {
      {"signed wrap", (int64_t{1} << 31) - 150},
      {"unsigned wrap", (int64_t{1} << 32) - 150},
      {"second unsigned wrap", 2 * (int64_t{1} << 32) - 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSweep f(c.start_ms);
    f.world.attempts["host:80"] = Accept(250);

    SweepTestPeer::PortPhase(f.sweep, {{"host", "80", "7"}});

    ASSERT_EQ(SweepTestPeer::PortResultCount(f.sweep), 1);
    EXPECT_EQ(SweepTestPeer::PortResults(f.sweep)[0].rtt, "250");
  }
}

// A Port_Num that is a number but no port number fails Check_Ports after its slot and
// timer are armed: the phase ends there and the sweep goes on. The slot is not lost: its
// time-out frees it while the sweep runs, and the end of the sweep frees it otherwise, so
// the next sweep has all eleven instances again. (One that is no number at all never gets
// this far: the sweep leaves it out when it reads the ports.)
TEST_F(SweepTest, UnusablePortNumberEndsThePhase) {
  struct Case {
    const char* port_num;
    std::string error;
  } cases[] = {
      {"70000", SweepHarness::ErrorText(380, "Invalid property value", "Check_Ports")},
      {"-1", SweepHarness::ErrorText(380, "Invalid property value", "Check_Ports")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port_num);
    FakeSweep f;
    f.h.AddDevice(1, "alpha");
    f.h.AddTcpPort(10, 1, 1);
    f.h.AddPort(11, 1, "TCP", c.port_num);
    f.h.AddTcpPort(12, 1, 3);
    f.world.attempts["alpha:1"] = Silent();  // holds instance 0, so port 11 takes instance 1

    f.h.RunSweep(f.sweep);

    EXPECT_THAT(f.h.ReportedErrors(), ElementsAre(c.error));
    EXPECT_THAT(f.world.starts, ElementsAre("connect alpha:1"));
    EXPECT_EQ(f.h.LastError(10), "connection exceeded custom time-out value");
    EXPECT_EQ(f.h.PortStatus(11), "Not checked");
    EXPECT_EQ(f.h.PortStatus(12), "Not checked");
    EXPECT_EQ(f.h.EventCount("CheckComplete"), 1);

    f.h.db.Exec("UPDATE tblPortMain SET Port_Num = 2 WHERE Port_ID = 11");
    for (int p = 4; p <= 11; ++p) f.h.AddTcpPort(10 + p, 1, p);
    for (int p = 1; p <= 11; ++p) f.world.attempts["alpha:" + std::to_string(p)] = Silent();
    f.world.attempting_before_connect.clear();
    f.h.site.log().Clear();

    f.h.RunSweep(f.sweep);

    EXPECT_TRUE(f.h.ReportedErrors().empty());
    ASSERT_EQ(f.world.attempting_before_connect.size(), 11u);
    EXPECT_EQ(f.world.attempting_before_connect.back(), 10) << "all eleven at once";
    EXPECT_EQ(f.h.LastError(11), "connection exceeded custom time-out value");
  }
}

// On instance 0, which outlives the sweep, the armed timer itself frees the slot later.
TEST_F(SweepTest, UnusablePortNumberOnInstanceZeroIsFreedByItsTimeOut) {
  SweepTestPeer::PortPhase(sweep_, {{"host", "abc", "7"}});
  EXPECT_EQ(SweepTestPeer::PortSlot(sweep_, 0)[1], "0");

  EXPECT_TRUE(h_.loop.WaitForEvent(h_.ctx.props.Port_Timeout));

  EXPECT_EQ(SweepTestPeer::PortSlot(sweep_, 0)[1], "");
  ASSERT_EQ(SweepTestPeer::PortResultCount(sweep_), 1);
  EXPECT_EQ(SweepTestPeer::PortResults(sweep_)[0].error,
            "Connection exceeded custom time-out value");
}

}  // namespace
}  // namespace monitor
