/*
 * Checks which ports get a Failure or Recovered event when a check closes, how the texts read, and
 * in what order and how often they are written. The event tests put group, device, port and status
 * rows into the fixture's database, set CheckInProgress, call Monitor_Finish and read the event
 * log back through CheckEvents. The close ends the check and clears CheckInProgress, so the flag
 * is set again before every close. The last test calls GetDeviceAlias directly, without a close.
 */
#include <optional>
#include <string>
#include <vector>

#include "monitor/status/status_test_fixture.h"

namespace monitor {
namespace {

// One port with its own group and device, and the event its close should write. The table fills
// the fields by position, so moving a field here silently shifts values of the same type.
struct EventCase {
  const char* name;
  std::optional<std::string> label;
  std::optional<std::string> device_name;
  std::optional<std::string> alias;
  bool refer_by_name;
  int port_num;
  int mode, flag, port_icon;
  std::optional<std::string> last_error;
  const char* type;  // "" when no event is expected
  const char* text;
};

// A device taken out of monitoring keeps its ports' last flags, since nothing probes them any
// more; they must not be reported again at every check.
TEST_F(StatusTest, DevicesOutOfMonitoringRaiseNoEvents) {
  AddGroup(1, "Servers");
  AddDevice(1, 1, "retired", std::nullopt, false, /*icon=*/12);
  AddPort(1, 1, 80);
  // Port 1 holds a fresh failure (mode -1, flag -1) and port 2 a fresh recovery (mode 1, flag 1).
  // Each would be listed if its device did not have icon 12, so an empty log shows that the device
  // condition covers both lists.
  AddStatus(1, 1, -1, 7, -1, "connection refused");
  AddPort(2, 1, 0);
  AddStatus(2, 1, 1, 6, 1);
  ctx_.CheckInProgress = true;
  status_.Monitor_Finish();
  EXPECT_TRUE(CheckEvents().empty());
}

// A check cut short after its status rows committed: the close never came, and the next
// update moved the flags on. The marks the first update left make the next close write
// those events, once; a port that is no longer announced (its device out of monitoring,
// the port left alone) loses its marks without an event.
TEST_F(StatusTest, EventsOwedByACheckCutShortAreWrittenByTheNextClose) {
  AddGroup(1, "Servers");
  AddDevice(1, 1, "web1");
  AddDevice(2, 1, "retired", std::nullopt, false, /*icon=*/12);
  AddPort(1, 1, 80);
  AddStatus(1, 1);
  AddPort(2, 1, 443);
  AddStatus(2, 1, -1, 7, -1);  // failed before
  AddPort(3, 2, 22);
  AddStatus(3, 2);
  AddPort(4, 1, 25);
  AddStatus(4, 1, 0, /*icon=*/13, 0);
  // Bit 1 is the owed failure. It is set by hand because ports 3 and 4 get no Apply here, and it
  // would bring both into the failure list but for their device icon 12 and port icon 13.
  db_.Exec("UPDATE tblPortStatus SET Port_Announce = 1 WHERE Port_ID IN (3, 4)");

  Apply(1, "Failed", -1, "connection refused");  // owed: its Failure
  Apply(2, "Connected", 3);                      // owed: its Recovered
  // The check ends here; the next one moves both on before its close.
  Apply(1, "Failed", -1, "connection refused");
  Apply(2, "Connected", 3);
  // At -2 and 2 the flags no longer match the -1 and 1 that the event lists look for, so the two
  // events below can come from the marks alone.
  EXPECT_EQ(StatusInt(1, "Port_Icon_Flag"), -2);
  EXPECT_EQ(StatusInt(2, "Port_Icon_Flag"), 2);
  ctx_.CheckInProgress = true;
  status_.Monitor_Finish();

  const std::vector<LoggedEvent> events = CheckEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "Failure");
  EXPECT_EQ(events[0].text, "Servers - web1 port 80 because connection refused.");
  EXPECT_EQ(events[1].type, "Recovered");
  EXPECT_EQ(events[1].text, "Servers - web1 port 443.");
  // The mask 3 covers both owed bits, 1 for a failure and 2 for a recovery. Ports 1 and 2 lose
  // theirs as their events are stored, ports 3 and 4 in ForgetUnannounceable.
  for (int port : {1, 2, 3, 4}) EXPECT_EQ(StatusInt(port, "Port_Announce") & 3, 0) << port;

  // Nothing is applied between the two closes and the log is not emptied, so a count still at two
  // means the second close added nothing.
  ctx_.CheckInProgress = true;
  status_.Monitor_Finish();
  EXPECT_EQ(CheckEvents().size(), 2u) << "written again";
}

// A device whose group row is gone (or that names no group) is still reported, with an
// empty group label, as a missing Group_Label reads; its events keep the group id it names.
TEST_F(StatusTest, DevicesWithoutAGroupRowAreReportedWithAnEmptyLabel) {
  // Group 7 gets no row, so the joined id is Null and the group id falls back to the one the
  // device names: COALESCE(Null, 7, 0) gives 7.
  AddDevice(1, /*group=*/7, "orphan");
  AddPort(1, 1, 80);
  AddStatus(1, 1, -1, 7, -1, "connection refused");
  AddPort(2, 1, 0);
  // Mode 2 with flag 1 is still a fresh recovery: the list takes any mode from 1 up.
  AddStatus(2, 1, 2, 6, 1);
  // With no group named either, COALESCE(Null, Null, 0) gives 0, which is the group id expected
  // for port 3.
  db_.Exec("INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (2, NULL, 'loose')");
  AddPort(3, 2, 25);
  AddStatus(3, 2, -1, 7, -1, "refused");
  ctx_.CheckInProgress = true;
  status_.Monitor_Finish();

  const std::vector<LoggedEvent> events = CheckEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, "Failure");
  EXPECT_EQ(events[1].type, "Failure");
  for (const LoggedEvent& e : events) {
    SCOPED_TRACE(e.text);
    if (e.port_id == 1) {
      // The separator is added even after an empty label, hence the leading blank.
      EXPECT_EQ(e.text, " - orphan port 80 because connection refused.");
      EXPECT_EQ(e.group_id, 7);
    } else if (e.port_id == 3) {
      EXPECT_EQ(e.text, " - loose port 25 because refused.");
      EXPECT_EQ(e.group_id, 0);
    } else {
      EXPECT_EQ(e.type, "Recovered");
      EXPECT_EQ(e.text, " - orphan ICMP Ping.");
      EXPECT_EQ(e.group_id, 7);
    }
  }
  EXPECT_TRUE(ReportedErrors().empty());
}

TEST_F(StatusTest, FailureAndRecoveryEventTexts) {
  // The ICMP failure text keeps two oddities of FailureText: two blanks before "because", and a
  // double full stop when the reason already ends in one. Five of the twelve cases expect no
  // event, each missing a single condition of the event lists: the flag has moved on to -2 or 2,
  // the port icon is 13, or the mode is 0.
  const EventCase cases[] = {
      {"TCP failure", "Servers", "web1", std::nullopt, false, 80, -1, -1, 7,
       "connection refused", "Failure", "Servers - web1 port 80 because connection refused."},
      {"TCP recovery", "Servers", "web1", std::nullopt, false, 80, 1, 1, 6, "connection refused",
       "Recovered", "Servers - web1 port 80."},
      {"ICMP failure shown by alias", "Core", "10.0.0.1", "Router A", false, 0, -1, -1, 7,
       "request timed out.", "Failure", "Core - Router A ICMP Ping  because request timed out.."},
      {"ICMP recovery after a long failure", "Core", "10.0.0.1", "Router A", false, 0, 2, 1, 6,
       "", "Recovered", "Core - Router A ICMP Ping."},
      {"refer by name wins over the alias", "Servers", "db1", "Database", true, 5432, -1, -1, 7,
       "refused", "Failure", "Servers - db1 port 5432 because refused."},
      {"an empty alias shows the name", "Servers", "web2", "", false, 443, 1, 1, 6, "",
       "Recovered", "Servers - web2 port 443."},
      {"a missing group label reads as empty", std::nullopt, "mail", std::nullopt, false, 25, -1,
       -1, 7, "it's down", "Failure", " - mail port 25 because it's down."},
      {"a failure already reported", "Servers", "web3", std::nullopt, false, 80, -1, -2, 7, "x",
       "", ""},
      {"a recovery already reported", "Servers", "web4", std::nullopt, false, 80, 1, 2, 6, "", "",
       ""},
      {"a failed port with icon 13", "Servers", "web5", std::nullopt, false, 80, -1, -1, 13, "x",
       "", ""},
      {"a back-up port with icon 13", "Servers", "web6", std::nullopt, false, 80, 1, 1, 13, "",
       "", ""},
      {"flag 1 on a healthy port", "Servers", "web7", std::nullopt, false, 80, 0, 1, 5, "", "",
       ""},
  };
  // One number serves as group, device and port id of a case, so the event's port id leads back to
  // the case and its group and device ids can be compared with the same number. All cases share
  // one close.
  int id = 0;
  for (const EventCase& c : cases) {
    ++id;
    AddGroup(id, c.label);
    AddDevice(id, id, c.device_name, c.alias, c.refer_by_name);
    AddPort(id, id, c.port_num);
    // AddStatus takes the icon before the flag, while EventCase lists the flag first.
    AddStatus(id, id, c.mode, c.port_icon, c.flag, c.last_error);
  }
  ctx_.CheckInProgress = true;
  status_.Monitor_Finish();

  const std::vector<LoggedEvent> events = CheckEvents();
  id = 0;
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    std::vector<LoggedEvent> mine;
    for (const LoggedEvent& e : events) {
      if (e.port_id == id) mine.push_back(e);
    }
    if (std::string(c.type).empty()) {
      EXPECT_TRUE(mine.empty());
      continue;
    }
    // Stops the test here when the event is missing, as mine[0] would not exist.
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].type, c.type);
    EXPECT_EQ(mine[0].text, c.text);
    EXPECT_EQ(mine[0].group_id, id);
    EXPECT_EQ(mine[0].device_id, id);
  }
  // All failures of a check are written before its recoveries.
  bool seen_recovery = false;
  for (const LoggedEvent& e : events) {
    if (e.type == "Recovered") seen_recovery = true;
    EXPECT_FALSE(seen_recovery && e.type == "Failure") << e.text;
  }
  // Four failure and three recovery cases expect an event; a case added to the table that expects
  // one changes these totals.
  EXPECT_EQ(db_.QueryInt("SELECT count(*) FROM tblEventLog WHERE Event_Type = 'Failure' AND "
                         "Event_Icon = 4"),
            4);
  EXPECT_EQ(db_.QueryInt("SELECT count(*) FROM tblEventLog WHERE Event_Type = 'Recovered' AND "
                         "Event_Icon = 3"),
            3);
  EXPECT_TRUE(ReportedErrors().empty());
}

// Two failed ports on one device and one recovered port on another; each case blanks one
// required value.
TEST_F(StatusTest, ANullInARequiredColumnEmptiesOnlyItsList) {
  // Here blank is the SQL that removes one value, and error_source is the method whose list then
  // fails, empty when no error is expected. A list is handed over only when complete: with port
  // 11's reason gone, port 10 has already been read, yet the failures drop to 0 rather than 1,
  // while the recovery list is read separately and keeps its event.
  const struct {
    const char* name;
    const char* blank;
    size_t failures, recoveries;
    const char* error_source;
  } cases[] = {
      {"nothing missing", "", 2, 1, ""},
      {"a failed port's reason", "UPDATE tblPortStatus SET Port_Last_Error = NULL WHERE Port_ID = 11",
       0, 1, "GetFailedDevices"},
      {"a failed port's number", "UPDATE tblPortMain SET Port_Num = NULL WHERE Port_ID = 10", 0, 1,
       "GetFailedDevices"},
      {"the recovered device's name", "UPDATE tblDevices SET Device_Name = NULL WHERE Device_ID = 2",
       2, 0, "GetRecoveredDevices"},
      {"a recovered port's reason is not read", "UPDATE tblPortStatus SET Port_Last_Error = NULL "
       "WHERE Port_ID = 20", 2, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same ids, so the rows and events of the one before have to go first.
    db_.Exec("DELETE FROM tblGroup; DELETE FROM tblDevices; DELETE FROM tblPortMain; "
             "DELETE FROM tblPortStatus; DELETE FROM tblEventLog;");
    AddGroup(1, "G");
    AddDevice(1, 1, "down", std::nullopt, false, 2);
    AddPort(10, 1, 80);
    AddPort(11, 1, 22);
    AddStatus(10, 1, -1, 7, -1, "refused");
    AddStatus(11, 1, -1, 7, -1, "refused");
    AddDevice(2, 1, "back", std::nullopt, false, 4);
    AddPort(20, 2, 443);
    AddStatus(20, 2, 1, 6, 1, "refused");
    if (*c.blank != '\0') db_.Exec(c.blank);
    // Cleared so that the errors counted below belong to this case's close.
    app_log_.Clear();

    ctx_.CheckInProgress = true;
    status_.Monitor_Finish();

    size_t failures = 0, recoveries = 0;
    for (const LoggedEvent& e : CheckEvents()) (e.type == "Failure" ? failures : recoveries)++;
    EXPECT_EQ(failures, c.failures);
    EXPECT_EQ(recoveries, c.recoveries);
    const std::vector<std::string> errors = ReportedErrors();
    if (*c.error_source == '\0') {
      EXPECT_TRUE(errors.empty());
    } else {
      // A single error is expected because the first Null ends the reading of that list.
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find("Error Number: 94  Error Description: Invalid use of Null  "
                               "Error Source: " + std::string(c.error_source)),
                std::string::npos)
          << errors[0];
    }
    // The roll-up goes on regardless.
    EXPECT_EQ(db_.QueryInt("SELECT Device_Icon FROM tblDevices WHERE Device_ID = 1"), 4);
    // The devices start with icons 2 and 4 and must end with 4 and 3, so a roll-up that did not
    // run would show.
    EXPECT_EQ(db_.QueryInt("SELECT Device_Icon FROM tblDevices WHERE Device_ID = 2"), 3);
    EXPECT_EQ(db_.QueryInt("SELECT Group_Icon FROM tblGroup"), 16);
    EXPECT_FALSE(ctx_.CheckInProgress);
  }
}

TEST_F(StatusTest, GetDeviceAlias) {
  const struct {
    const char* name;
    const char* alias;
    bool refer_by_name;
    const char* shown;
  } cases[] = {
      {"web1", "Web server", false, "Web server"},
      {"web1", "Web server", true, "web1"},
      {"web1", "", false, "web1"},
      {"web1", "", true, "web1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.alias) + (c.refer_by_name ? " by name" : ""));
    EXPECT_EQ(status_.GetDeviceAlias(c.name, c.alias, c.refer_by_name), c.shown);
  }
  // The trace has level 10: it is absent at debug level 9 and written once at 10.
  const struct {
    int level;
    int64_t traces;
  } levels[] = {{9, 0}, {10, 1}};
  for (const auto& l : levels) {
    // Emptied for each level so that the count covers the one call below.
    db_.Exec("DELETE FROM tblEventLog");
    rt_.DebugLevel = l.level;
    status_.GetDeviceAlias("a", "b", false);
    EXPECT_EQ(db_.QueryInt("SELECT count(*) FROM tblEventLog WHERE Event_Type = 'Debug' AND "
                           "Event = 'Entered GetDeviceAlias Sub.'"),
              l.traces)
        << "level " << l.level;
  }
}

}  // namespace
}  // namespace monitor
