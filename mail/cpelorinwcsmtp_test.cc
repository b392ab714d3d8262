// The mail control's interface, properties, persistence, timer schedule and lifecycle, on a
// manual clock with a scripted sender and a database made from the schema.
#include "mail/cpelorinwcsmtp.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mail/mail_test_fixture.h"
#include "tests/support/member_ranges.h"

namespace mail::testing {
namespace {

using platform::Variant;
using Strings = std::vector<std::string>;

class MailControlTest : public MailTest {
 protected:
  // This must equal the interval of Timer1, which InitialValuesAndThinFunctions checks; otherwise
  // RunTicks would cover a different number of ticks than asked for.
  static constexpr int64_t kTickMs = 60000;

  // Runs the loop for `ticks` intervals of Timer1 on the manual clock, which every wait
  // moves straight to the next tick; returns the dispatcher runs in that time, counted by
  // the trace each run writes from debug level 2.
  int RunTicks(int ticks) {
    // Only the difference before and after is returned, so older traces don't disturb it. Below
    // debug level 2, or with no database open for the events, the result is 0 even if runs took
    // place.
    const int64_t runs = Count("SMTP check begin.");
    platform::Clock& clock = loop_.clock();
    const int64_t end = clock.NowMs() + ticks * kTickMs;
    while (clock.NowMs() < end) loop_.WaitForEvent(end - clock.NowMs());
    return static_cast<int>(Count("SMTP check begin.") - runs);
  }
  // Traces are stored with the event type Debug, so the same words in a notice or a warning would
  // not be counted.
  int64_t Count(const std::string& debug_text) const { return CountEvents("Debug", debug_text); }
};

// ---- Interface ------------------------------------------------------------------------

TEST_F(MailControlTest, MembersAreInSlotOrder) {
  const Strings expected = {"SMTP_Checking", "Min_Between_Checks", "DB_Filename", "DB_Initialize",
                            "DB_Close",      "Debugging",          "Get_Version", "DB_State"};
  Strings names;
  for (const MemberEntry& m : cPelorinWCSMTP::Members()) {
    names.push_back(m.name);
    // Only properties can be assigned. A function such as DB_Close has a getter entry, which calls
    // it, and no setter entry.
    EXPECT_EQ(m.let != nullptr, m.kind == MemberEntry::Kind::kProperty) << m.name;
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(cPelorinWCSMTP::FindMember("smtp_checking"), nullptr) << "names are exact";
}

TEST_F(MailControlTest, PublishedRangesAreTheSettersRanges) {
  cPelorinWCSMTP& c = Create();
  c.InitProperties();
  // InitProperties has run first, so the ranges in the member table are tried on a control in its
  // normal state. The helper compares them with what the setters accept, so changing one without
  // the other fails here.
  wctest::ExpectPublishedRangesAreTheSetters(c, cPelorinWCSMTP::Members());
}

TEST_F(MailControlTest, InitialValuesAndThinFunctions) {
  cPelorinWCSMTP& c = Create();
  c.InitProperties();
  // The functions Get_Version and DB_State are read through the same table entry as the
  // properties. A DB_State of 0 means closed; an open database gives -1.
  const struct {
    const char* member;
    Variant value;
  } cases[] = {
      {"SMTP_Checking", int32_t{0}},  {"Min_Between_Checks", int32_t{5}},
      {"DB_Filename", std::string()}, {"Debugging", int32_t{0}},
      {"Get_Version", "2.0.0"},       {"DB_State", int32_t{0}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(cPelorinWCSMTP::FindMember(tc.member)->get(c), tc.value) << tc.member;
  }
  EXPECT_TRUE(site_.changed.empty()) << "initialising as new is not a change";
  EXPECT_EQ(c.timer1().Interval(), 60000);
  EXPECT_TRUE(c.timer1().Enabled()) << "the timer ticks from creation on";
}

TEST_F(MailControlTest, DatabaseFunctionsForwardToTheConnection) {
  cPelorinWCSMTP& c = Create();
  c.InitProperties();
  // The calls below build on one another: no name, then a name, open, refused while open, refused
  // while checking, and closed at last.
  EXPECT_FALSE(c.DB_Initialize()) << "no file name yet";
  EXPECT_FALSE(c.DB_Close()) << "nothing open";
  c.DB_Filename(db_.DataSource());
  EXPECT_TRUE(c.DB_Initialize());
  EXPECT_EQ(c.DB_State(), -1);
  EXPECT_FALSE(c.DB_Initialize()) << "already open";
  // While checking is on, DB_Close returns false and the connection stays open, as the unchanged
  // state of -1 shows. Checking has to be switched off first.
  c.SMTP_Checking(1);
  EXPECT_FALSE(c.DB_Close());
  EXPECT_EQ(CountEvents("Warning", "Can not close database when SMTP checking is on."), 1);
  EXPECT_EQ(c.DB_State(), -1);
  c.SMTP_Checking(0);
  EXPECT_TRUE(c.DB_Close());
  EXPECT_EQ(c.DB_State(), 0);
  // DB_Initialize was called three times, but only the one that opened the database may write this
  // event.
  EXPECT_EQ(CountEvents("Message", "cPelorinWCSMTP successfully started."), 1);
  EXPECT_EQ(LogCount("Database connection successfully closed.", platform::kLogInformation), 1);
  // This comes from the DB_Close at the top. No database was open then to take an event, so the
  // application log is where it can be found.
  EXPECT_EQ(
      LogCount("Can not closed database because a connection is not open.", platform::kLogWarning),
      1);
}

// ---- Setters --------------------------------------------------------------------------

TEST_F(MailControlTest, RefusedValuesKeepTheStoredValueAndWarn) {
  // Each refused value lies just outside its range, for instance 0 and 61 for a range of 1 to 60,
  // so a limit that is off by one shows up.
  const struct {
    const char* property;
    int32_t refused;
    const char* warning;
  } cases[] = {
      {"SMTP_Checking", 2,
       "SMTP_Checking value is not valid, using default.  Must be between 0 (off) and 1 (on)."},
      {"SMTP_Checking", -1,
       "SMTP_Checking value is not valid, using default.  Must be between 0 (off) and 1 (on)."},
      {"Min_Between_Checks", 0,
       "Min_Between_Checks is not valid, using default.  Must be between 1 and 60."},
      {"Min_Between_Checks", 61,
       "Min_Between_Checks is not valid, using default.  Must be between 1 and 60."},
      {"Debugging", 11, "Debugging is not valid, using default.  Must be between 0 and 10."},
      {"Debugging", -1, "Debugging is not valid, using default.  Must be between 0 and 10."},
  };
  cPelorinWCSMTP& c = CreateSending();
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.property) + " = " + std::to_string(tc.refused));
    const MemberEntry* m = cPelorinWCSMTP::FindMember(tc.property);
    // CreateSending has switched SMTP_Checking on, so the stored 1 differs from the initial 0, and
    // falling back to the initial value would be noticed.
    const Variant before = m->get(c);
    // Events, log and change reports are emptied for each case, because the checks below expect
    // exactly one warning and no change.
    db_.Exec("DELETE FROM tblEventLog");
    site_.log().Clear();
    site_.changed.clear();
    m->let(c, Variant(tc.refused));
    EXPECT_EQ(m->get(c), before);
    EXPECT_TRUE(site_.changed.empty());
    EXPECT_EQ(Events(), Strings{std::string("Warning: ") + tc.warning});
    // The same text is a Warning among the events but has the level of an error in the application
    // log.
    EXPECT_EQ(LogCount(tc.warning, platform::kLogError), 1);
  }
}

TEST_F(MailControlTest, AcceptedValuesAtTheEndsAreStoredAndReported) {
  // These are the values at the very ends of the ranges, which belong to them. The empty file name
  // is accepted like any other text.
  const struct {
    const char* property;
    Variant value;
  } cases[] = {
      {"Min_Between_Checks", int32_t{1}}, {"Min_Between_Checks", int32_t{60}},
      {"Debugging", int32_t{10}},         {"Debugging", int32_t{0}},
      {"DB_Filename", "other.db"},        {"DB_Filename", ""},
  };
  // No database is opened here, so a warning or notice could only go to the application log, which
  // is checked after the loop.
  cPelorinWCSMTP& c = Create();
  c.InitProperties();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.property);
    const MemberEntry* m = cPelorinWCSMTP::FindMember(tc.property);
    // Cleared in each pass so that the report must come from this assignment; the log is left
    // alone and collects over all cases.
    site_.changed.clear();
    m->let(c, tc.value);
    EXPECT_EQ(m->get(c), tc.value);
    EXPECT_EQ(site_.changed, Strings{tc.property});
  }
  EXPECT_EQ(site_.log().entries().size(), 0u) << "no warning, no notice";
}

TEST_F(MailControlTest, EverySwitchGivesItsNoticeAlsoWithoutChange) {
  cPelorinWCSMTP& c = CreateSending();
  c.SMTP_Checking(1);
  // The value is already 1, yet the notice and the change report are both due again. The setter
  // must not return early when nothing changes.
  c.SMTP_Checking(1);
  c.SMTP_Checking(0);
  c.SMTP_Checking(0);
  EXPECT_EQ(Events(),
            (Strings{"Information: SMTP checking is ON.", "Information: SMTP checking is ON.",
                     "Information: SMTP checking is OFF.", "Information: SMTP checking is OFF."}));
  EXPECT_EQ(LogCount("SMTP checking is ON.", platform::kLogInformation), 2);
  EXPECT_EQ(LogCount("SMTP checking is OFF.", platform::kLogInformation), 2);
  // The round brackets make a list of four equal entries, one for each of the four assignments.
  EXPECT_EQ(site_.changed, Strings(4, "SMTP_Checking"));
  EXPECT_TRUE(c.timer1().Enabled()) << "the switch leaves the timer alone";
}

TEST_F(MailControlTest, AccessorTracesAtTheirLevels) {
  cPelorinWCSMTP& c = CreateSending();
  // At level 4 the getter of Debugging writes its trace, while the getter of SMTP_Checking stays
  // silent until level 5.
  c.Debugging(4);
  c.Debugging();
  c.SMTP_Checking();
  EXPECT_EQ(DebugEvents(), Strings{"Debug: Entered SMTP Debugging Property Get Sub."});
  c.Debugging(5);
  // Drops the lines written so far, including anything the change of level wrote, so that the list
  // below starts with the next call.
  db_.Exec("DELETE FROM tblEventLog");
  c.SMTP_Checking();
  // One assignment gives two lines, because the setter has its value checked by IsValid, which
  // writes a trace of its own.
  c.Min_Between_Checks(7);
  c.DB_Filename();
  // The database is already open, so this call fails, but both the member and the function it
  // forwards to have been entered and leave their traces.
  c.DB_Initialize();
  EXPECT_EQ(DebugEvents(), (Strings{"Debug: Entered SMTP SMTP_Checking Property Get Sub.",
                                    "Debug: Entered SMTP Min_Between_Checks Property Let Sub.",
                                    "Debug: Entered SMTP IsValid Sub.",
                                    "Debug: Entered SMTP DB_Filename Property Get Sub.",
                                    "Debug: Entered SMTP DB_Initialize Sub.",
                                    "Debug: Entered SMTP InitializeDB Function."}));
  // Get_Version and DB_State write nothing even at the level where the other accessors do.
  db_.Exec("DELETE FROM tblEventLog");
  c.Get_Version();
  c.DB_State();
  EXPECT_EQ(DebugEvents(), Strings{});
}

TEST_F(MailControlTest, SharedAndPerInstanceValues) {
  cPelorinWCSMTP& first = Create();
  first.InitProperties();
  ControlOptions options;
  options.sender = std::make_unique<FakeSender>(loop_);
  // Create hands out the fixture's own control, so the second one is built directly and both live
  // at the same time. It needs its own sender, since the options are moved into it.
  cPelorinWCSMTP second(site_, std::move(options));
  first.Debugging(7);
  first.Min_Between_Checks(9);
  first.SMTP_Checking(1);
  first.DB_Filename("shared.db");
  // Only the first control was assigned to, so these three values can reach the second one only
  // through the runtime they share. Min_Between_Checks belongs to each control and keeps its
  // initial 5.
  EXPECT_EQ(second.Debugging(), 7);
  EXPECT_EQ(second.SMTP_Checking(), 1);
  EXPECT_EQ(second.DB_Filename(), "shared.db");
  EXPECT_EQ(second.Min_Between_Checks(), 5);
  EXPECT_EQ(shared::Runtime::ForThread(shared::Deliverable::kMonitor).DebugLevel, 0)
      << "the monitor control's runtime is another";
}

// ---- Persistence ------------------------------------------------------------------------

TEST_F(MailControlTest, SavedSetIsRestoredAsStored) {
  cPelorinWCSMTP& c = Create();
  platform::PropertyBag bag;
  // Both 99 and the 0 below lie outside what the setters accept. Restoring goes round the setters,
  // so the values are neither corrected nor reported.
  bag.Set("Debugging", "99");
  bag.Set("Min_Between_Checks", "0");
  bag.Set("SMTP_Checking", "1");
  c.ReadProperties(bag);
  EXPECT_EQ(c.Debugging(), 99);
  EXPECT_EQ(c.Min_Between_Checks(), 0);
  EXPECT_EQ(c.SMTP_Checking(), 1) << "sending is switched on silently";
  EXPECT_EQ(c.DB_Filename(), "") << "a missing key gives the initial value";
  EXPECT_EQ(site_.log().entries().size(), 0u) << "no warning and no notice";
  EXPECT_TRUE(site_.changed.empty());

  platform::PropertyBag saved;
  // Assigned only after the check for change reports, because a setter does report. The restored
  // 99 must be written back as it came.
  c.Min_Between_Checks(12);
  c.WriteProperties(saved);
  const std::map<std::string, std::string> expected = {{"Debugging", "99"},
                                                       {"SMTP_Checking", "1"},
                                                       {"Min_Between_Checks", "12"},
                                                       {"DB_Filename", ""}};
  // A map compares without regard to the order of writing, so the order of the keys is checked
  // separately from the table below.
  EXPECT_EQ(saved.values(), expected);

  std::vector<std::string> keys;
  for (const PersistedProperty& p : cPelorinWCSMTP::PersistedProperties()) keys.push_back(p.key);
  EXPECT_EQ(keys, (Strings{"Debugging", "SMTP_Checking", "Min_Between_Checks", "DB_Filename"}));

  platform::PropertyBag bad;
  bad.Set("Min_Between_Checks", "many");
  // A missing key is replaced by the initial value, but text that is not a number is an error and
  // must reach the caller.
  EXPECT_THROW(c.ReadProperties(bad), platform::RunTimeError);
}

// ---- Timer1 ---------------------------------------------------------------------------

TEST_F(MailControlTest, FirstTickRunsThenEveryMinBetweenChecksPlusOne) {
  // The count starts at 0, so the first tick runs and loads the count with the setting. With 5,
  // the ticks 2 to 6 count down to 0 and tick 7 runs again; with 1, the runs come at ticks 1, 3, 5
  // and 7.
  const struct {
    int32_t min_between_checks;
    std::vector<int> runs_per_tick;  // runs seen at each tick
  } cases[] = {
      {1, {1, 0, 1, 0, 1, 0, 1}},
      {5, {1, 0, 0, 0, 0, 0, 1, 0}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.min_between_checks);
    cPelorinWCSMTP& c = CreateSending();
    AddServer(1, "mx");
    c.Min_Between_Checks(tc.min_between_checks);
    // RunTicks counts a trace that is written from level 2 on, so without this line all the
    // results would be 0.
    c.Debugging(2);
    db_.Exec("DELETE FROM tblEventLog");
    std::vector<int> runs;
    // The loop moves one tick at a time, so the list shows at which tick a run took place and not
    // just how many there were.
    for (size_t i = 0; i < tc.runs_per_tick.size(); ++i) runs.push_back(RunTicks(1));
    EXPECT_EQ(runs, tc.runs_per_tick);
    db_.Exec("DELETE FROM tblSMTPServers");
  }
}

TEST_F(MailControlTest, TimerIsOffForTheWholeRunAndBackOnAfter) {
  cPelorinWCSMTP& c = CreateSending();
  AddServer(1, "mx");
  Queue();
  Queue();
  c.Debugging(2);
  std::vector<bool> enabled_during;
  // The hook is called in the middle of a run, the one moment when the timer can be seen switched
  // off. Two queued mails show that it also stays off between them.
  fake_->on_send = [&](const SentMail&) { enabled_during.push_back(c.timer1().Enabled()); };
  EXPECT_EQ(RunTicks(1), 1);
  EXPECT_EQ(enabled_during, (std::vector<bool>{false, false}));
  EXPECT_TRUE(c.timer1().Enabled());
  // The count is loaded again after the run, from the initial Min_Between_Checks of 5.
  EXPECT_EQ(c.CheckCountdown(), 5);
  EXPECT_EQ(QueueCount(), 0);
}

TEST_F(MailControlTest, CountdownHoldsWhileClosedOrOffAndResumes) {
  cPelorinWCSMTP& c = CreateSending();
  AddServer(1, "mx");
  c.Debugging(2);
  EXPECT_EQ(RunTicks(1), 1);
  EXPECT_EQ(RunTicks(2), 0);
  // The run loaded 5 and two ticks have passed, which leaves 3.
  EXPECT_EQ(c.CheckCountdown(), 3);
  c.SMTP_Checking(0);
  // Four ticks are more than the 3 still to go, so a count that went on would have led to a run.
  EXPECT_EQ(RunTicks(4), 0);
  EXPECT_EQ(c.CheckCountdown(), 3) << "switched off, the count stands";
  c.SMTP_Checking(1);
  // Refused because checking is on, hence the switch to 0 before the second attempt and back to 1
  // after it.
  EXPECT_FALSE(c.DB_Close());
  c.SMTP_Checking(0);
  ASSERT_TRUE(c.DB_Close());
  c.SMTP_Checking(1);
  EXPECT_EQ(RunTicks(4), 0);
  // A run can't leave its trace in a closed database, so the unchanged count is the firmer proof
  // that the ticks did nothing.
  EXPECT_EQ(c.CheckCountdown(), 3) << "with the database closed, the count stands too";
  ASSERT_TRUE(c.DB_Initialize());
  // The 3 that were left are used up without a run, and the fourth tick finds 0 and runs.
  EXPECT_EQ(RunTicks(3), 0);
  EXPECT_EQ(RunTicks(1), 1) << "resumed where it stopped";
}

TEST_F(MailControlTest, TickTracesAndOtherElements) {
  cPelorinWCSMTP& c = CreateSending();
  AddServer(1, "mx");
  c.Debugging(2);
  db_.Exec("DELETE FROM tblEventLog");
  // Only index 0 is the timer of this control. The line that shows the call was entered needs
  // level 3, so at level 2 nothing is written.
  c.Timer1_Timer(1);
  EXPECT_EQ(DebugEvents(), Strings{}) << "another element ends before any work";
  c.Debugging(3);
  db_.Exec("DELETE FROM tblEventLog");
  c.Timer1_Timer(1);
  EXPECT_EQ(DebugEvents(), Strings{"Debug: Entered SMTP Timer1_Timer Sub."});
  // The call for index 1 neither ran nor loaded the count, so the next call for index 0 still
  // finds 0.
  EXPECT_EQ(c.CheckCountdown(), 0);
  db_.Exec("DELETE FROM tblEventLog");
  // The first call finds 0 and runs; the second finds the 5 loaded by that run and only counts
  // down. The trace shows the value before it is lowered, hence 5 and not 4.
  c.Timer1_Timer(0);
  c.Timer1_Timer(0);
  EXPECT_EQ(DebugEvents(),
            (Strings{"Debug: Entered SMTP Timer1_Timer Sub.",
                     "Debug: Entering Timer1(0), SMTP Checking is 1, Timer value is 0, DBLoaded "
                     "isTrue",
                     "Debug: SMTP check begin.", "Debug: SMTP check finish.",
                     "Debug: Entered SMTP Timer1_Timer Sub.",
                     "Debug: Entering Timer1(0), SMTP Checking is 1, Timer value is 5, DBLoaded "
                     "isTrue"}));
}

TEST_F(MailControlTest, FailedRunStillReloadsTheCountdown) {
  cPelorinWCSMTP& c = CreateSending();
  // Without the table, reading the servers fails inside the run.
  db_.Exec("DROP TABLE tblSMTPServers");
  c.Timer1_Timer(0);
  EXPECT_EQ(ErrorsFrom("ProcessMailQue"), 1);
  // ProcessMailQue deals with its own error and does not pass it on, so the tick goes on to load
  // the count. Otherwise the count would stay 0 and each tick would repeat the failing run.
  EXPECT_EQ(ErrorsFrom("Timer1_Timer"), 0);
  EXPECT_TRUE(c.timer1().Enabled());
  EXPECT_EQ(c.CheckCountdown(), 5);
}

TEST_F(MailControlTest, RestoredCountBeyondTheCounterIsReportedByTheTick) {
  cPelorinWCSMTP& c = CreateSending();
  AddServer(1, "mx");
  platform::PropertyBag bag;
  // The setter would refuse anything above 60, but restoring does not check, so a value too large
  // for the countdown can get this far.
  bag.Set("Min_Between_Checks", "40000");
  bag.Set("SMTP_Checking", "1");
  // ReadProperties sets the initial value for a missing key, so leaving this out would empty the
  // file name.
  bag.Set("DB_Filename", db_.DataSource());
  c.ReadProperties(bag);
  c.Timer1_Timer(0);
  EXPECT_EQ(ErrorsFrom("Timer1_Timer"), 1);
  EXPECT_TRUE(c.timer1().Enabled()) << "the run itself ended normally";
}

// ---- Lifecycle ------------------------------------------------------------------------

TEST_F(MailControlTest, ResizeKeepsTheFixedSize) {
  cPelorinWCSMTP& c = Create();
  c.Resize(5000, 12);
  EXPECT_EQ(c.Width(), 360);
  EXPECT_EQ(c.Height(), 360);
}

TEST_F(MailControlTest, TeardownNotices) {
  // All four combinations are listed because the two conditions are independent: checking alone
  // selects the text, and the open database alone decides whether an event is written too.
  const struct {
    bool open;
    int32_t checking;
    const char* notice;
  } cases[] = {
      {true, 1, "cPelorinWCSMTP:  Force Shutdown Detected.  Program Stopped."},
      {true, 0, "cPelorinWCSMTP Stopped."},
      {false, 1, "cPelorinWCSMTP:  Force Shutdown Detected.  Program Stopped."},
      {false, 0, "cPelorinWCSMTP Stopped."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.notice + std::string(tc.open ? " open" : " never opened"));
    db_.Exec("DELETE FROM tblEventLog");
    cPelorinWCSMTP& c = Create();
    c.InitProperties();
    if (tc.open) {
      c.DB_Filename(db_.DataSource());
      ASSERT_TRUE(c.DB_Initialize());
    }
    c.SMTP_Checking(tc.checking);
    // Switching checking has just written its own notice, so the log is emptied to leave only what
    // the teardown writes.
    site_.log().Clear();
    // Destroying the control is what writes the notice. The event must be stored before the
    // connection is released.
    control_.reset();
    EXPECT_EQ(LogCount(tc.notice, platform::kLogInformation), 1);
    EXPECT_EQ(CountEvents("Information", tc.notice), tc.open ? 1 : 0);
    // The runtime is shared and outlives the control, so a connection left in it would be found by
    // the next control.
    EXPECT_EQ(MailRuntime().DBConnection, nullptr) << "the connection is released";
    EXPECT_FALSE(MailRuntime().DBLoaded);
  }
}

TEST_F(MailControlTest, CreationTraceAtLevelFive) {
  // The trace is written while the control is being created, so log, level and open database must
  // already be in the shared runtime before Create is called.
  MailRuntime().SetAppLog(&site_.log());
  MailRuntime().DebugLevel = 5;
  MailRuntime().DBFilename = db_.DataSource();
  ASSERT_TRUE(MailRuntime().InitializeDB());
  Create();
  EXPECT_EQ(CountEvents("Debug", "Entered SMTP UserControl_Initialize Sub."), 1);
  control_.reset();
  // Checking was never switched on here, so the notice is the one for an ordinary stop.
  EXPECT_EQ(LogCount("cPelorinWCSMTP Stopped.", platform::kLogInformation), 1);
}

}  // namespace
}  // namespace mail::testing
