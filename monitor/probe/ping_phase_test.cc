// The ICMP phase over a scripted ping component: how the two events turn an echo job into
// one result row, the settings each job gets, and events that belong to no job.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitor/probe/sweep_test_fixture.h"

namespace monitor {
namespace {

using fake::Message;
using fake::NoReply;
using fake::PingStep;
using fake::Reply;
using ::testing::ElementsAre;

// With Ping_Count n the first n - 1 messages about a lost request only count down; the
// n-th, any other message and a no-reply status end the job as failed; a reply ends it
// as connected whatever is left of the count.
TEST_F(SweepTest, EachJobEndsInOneRow) {
  struct Case {
    const char* name;
    int count;
    std::vector<PingStep> steps;
    ResultRow row;       // Port_ID "7"
    size_t undelivered;  // script steps the stop suppressed
  } cases[] = {
      {"count 1: the first lost request ends the job, line breaks removed",
       1,
       {Message("Request timed out.\r\n"), NoReply()},
       {"7", "Failed", "-1", "Request timed out."},
       1},
      {"count 3: two lost requests, then a reply",
       3,
       {Message("Request timed out."), Message("Request timed out."), Reply(42)},
       {"7", "Connected", "42", ""},
       0},
      {"count 3: every request lost; the last message is the reason",
       3,
       {Message("Request timed out."), Message("Request timed out."),
        Message("Request failed: No route to host"), NoReply()},
       {"7", "Failed", "-1", "Request failed: No route to host"},
       1},
      {"\"Request\" and \"pinging\" with attempts left only counts down",
       2,
       {Message("Request timed out while pinging."), Reply(9)},
       {"7", "Connected", "9", ""},
       0},
      {"\"pinging\" on the last attempt reads as a time-out",
       1,
       {Message("Request timed out while Pinging.")},
       {"7", "Failed", "-1", "request timed out."},
       0},
      {"\"pinging\" without \"request\" ends the job at once",
       3,
       {Message("Error pinging host"), Reply(5)},
       {"7", "Failed", "-1", "request timed out."},
       1},
      {"any other message ends the job at once, case as received",
       3,
       {Message("Host not found"), Reply(5)},
       {"7", "Failed", "-1", "Host not found"},
       1},
      {"every carriage return and line feed pair is removed, lone ones kept",
       1,
       {Message("Name server\r\nnot\nresponding\r\n")},
       {"7", "Failed", "-1", "Name servernot\nresponding"},
       0},
      {"the pairs are removed in one pass: one that forms only then stays",
       1,
       {Message("Host\r\r\n\nnot found")},
       {"7", "Failed", "-1", "Host\r\nnot found"},
       0},
      {"a no-reply status fails even with attempts left",
       3,
       {NoReply(), Reply(5)},
       {"7", "Failed", "-1", "request timed out."},
       1},
      {"the first reply ends the job",
       4,
       {Reply(0), Reply(2), Reply(3)},
       {"7", "Connected", "0", ""},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSweep f;
    f.h.ctx.props.Ping_Count = c.count;
    f.world.ping_scripts["host"] = c.steps;

    SweepTestPeer::PingPhase(f.sweep, {{"host", "7"}});

    ASSERT_EQ(SweepTestPeer::PingResultCount(f.sweep), 1);
    const ResultRow& row = SweepTestPeer::PingResults(f.sweep)[0];
    EXPECT_EQ(row, c.row);
    EXPECT_EQ(f.world.ping->Undelivered(), c.undelivered);
    EXPECT_EQ(f.world.ping->Busy(), 0);
    EXPECT_TRUE(f.h.ReportedErrors().empty());
    // The drain leaves only the last Port_ID in the slot.
    EXPECT_THAT(SweepTestPeer::PingSlot(f.sweep), ElementsAre("", "", "7"));
  }
}

// One job at a time, each given the control's settings in the order timeout, size,
// count, each start at least the start pause after the one before.
TEST_F(SweepTest, JobsRunOneAfterAnotherWithTheSettings) {
  h_.ctx.props.Ping_Timeout = 750;
  h_.ctx.props.Ping_Packet_Size = 100;
  h_.ctx.props.Ping_Count = 2;
  world_.ping_scripts["a"] = {Reply(1, 400)};
  world_.ping_scripts["b"] = {Reply(1, 20)};
  std::vector<int64_t> started_at;
  world_.on_start = [&](const std::string&) { started_at.push_back(clock_.NowMs()); };
  const int64_t begin = clock_.NowMs();

  SweepTestPeer::PingPhase(sweep_, {{"a", "1"}, {"b", "2"}, {"c", "3"}});

  EXPECT_THAT(world_.calls,
              ElementsAre("timeout 750", "size 100", "count 2", "ping a", "timeout 750", "size 100",
                          "count 2", "ping b", "timeout 750", "size 100", "count 2", "ping c"));
  ASSERT_EQ(started_at.size(), 3u);
  EXPECT_EQ(started_at[0] - begin, 100);
  EXPECT_EQ(started_at[1] - started_at[0], 400) << "b waits for a's reply";
  EXPECT_EQ(started_at[2] - started_at[1], 100) << "b's reply, due during the pause, is taken "
                                                   "right after it";
  ASSERT_EQ(SweepTestPeer::PingResultCount(sweep_), 3);
  EXPECT_EQ(SweepTestPeer::PingResults(sweep_)[1].outcome, "Connected");
}

// Events that name another instance, or a lost request when no job holds the slot, are
// run-time errors of the handler: reported, and no row is added.
TEST_F(SweepTest, EventsOutsideTheJobAreReported) {
  PingStep foreign_reply = Reply(5);
  foreign_reply.index = 3;
  PingStep foreign_message = Message("Request timed out.");
  foreign_message.index = 1;
  PingStep foreign_error = Message("Host not found");
  foreign_error.index = 1;
  struct Case {
    const char* name;
    std::vector<PingStep> steps;
    std::string error;
  } cases[] = {
      {"reply for instance 3",
       {foreign_reply, Reply(6)},
       SweepHarness::ErrorText(340, "Control array element does not exist", "DPingCtl1_OnPing")},
      {"message for instance 1",
       {foreign_message, Reply(6)},
       SweepHarness::ErrorText(9, "Subscript out of range", "DPingCtl1_OnPingError")},
      {"other message for instance 1",
       {foreign_error, Reply(6)},
       SweepHarness::ErrorText(340, "Control array element does not exist",
                               "DPingCtl1_OnPingError")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSweep f;
    f.h.ctx.props.Ping_Count = 1;
    f.world.ping_scripts["host"] = c.steps;

    SweepTestPeer::PingPhase(f.sweep, {{"host", "7"}});

    EXPECT_THAT(f.h.ReportedErrors(), ElementsAre(c.error));
    ASSERT_EQ(SweepTestPeer::PingResultCount(f.sweep), 1) << "only the job's own reply counts";
    EXPECT_EQ(SweepTestPeer::PingResults(f.sweep)[0].rtt, "6");
  }
}

TEST_F(SweepTest, LostRequestAfterThePhaseIsReported) {
  SweepTestPeer::PingPhase(sweep_, {{"host", "7"}});
  ASSERT_EQ(SweepTestPeer::PingResultCount(sweep_), 1);

  world_.ping->DeliverStray(Message("Request timed out."));
  h_.loop.DoEvents();

  EXPECT_THAT(h_.ReportedErrors(),
              ElementsAre(SweepHarness::ErrorText(13, "Type mismatch", "DPingCtl1_OnPingError")));
  EXPECT_EQ(SweepTestPeer::PingResultCount(sweep_), 1);
}

// A setting the component cannot take ends the phase early; the sweep goes on.
TEST_F(SweepTest, UnusableSettingEndsTheIcmpPhase) {
  struct Case {
    const char* name;
    int32_t Ping_Count;
    int32_t Ping_Timeout;
    std::string error;
  } cases[] = {
      {"count beyond 16 bits", 40000, 1000, SweepHarness::ErrorText(6, "Overflow", "Check_Ping")},
      {"time-out refused by the component", 1, 0,
       SweepHarness::ErrorText(380, "Invalid property value", "Check_Ping")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSweep f;
    f.h.AddDevice(1, "alpha");
    f.h.AddIcmpPort(10, 1);
    f.h.AddTcpPort(11, 1, 80);
    f.h.ctx.props.Ping_Count = c.Ping_Count;
    f.h.ctx.props.Ping_Timeout = c.Ping_Timeout;

    f.h.RunSweep(f.sweep);

    ASSERT_GE(f.h.ReportedErrors().size(), 1u);
    EXPECT_EQ(f.h.ReportedErrors()[0], c.error);
    EXPECT_THAT(f.world.starts, ElementsAre("connect alpha:80"));
    EXPECT_EQ(f.h.PortStatus(11), "Connected");
    EXPECT_EQ(f.h.EventCount("CheckComplete"), 1);
  }
}

}  // namespace
}  // namespace monitor
