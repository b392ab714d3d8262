// The connection functions and the event writer.
#include <iterator>

#include "platform/base/file_system.h"
#include "shared/runtime.h"

namespace shared {
namespace {

constexpr const char* kProvider = "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=";
constexpr const char* kCompactTarget = "Temp.mdb";
// The tables the controls write, which a compaction on PostgreSQL vacuums and analyzes; the
// others only the front end changes.
constexpr const char* kTablesWritten[] = {"tblGroup",       "tblDevices",  "tblPortStatus",
                                          "tblPortResults", "tblEventLog", "tblMailQueue",
                                          "tblSMTPServers"};

}  // namespace

std::string Runtime::ConnectionString() const {
  const int32_t mode = (deliverable_ == Deliverable::kMonitor && DBOpenExclusive != 0) ? 12 : 3;
  return kProvider + DBFilename + ";Mode=" + platform::Str(mode);
}

bool Runtime::InitializeDB() {
  bool result = false;
  const bool monitor = deliverable_ == Deliverable::kMonitor;
  Guard(*this, "InitializeDB", [&] {
    Trace(5, monitor ? "Entered InitializeDB Function." : "Entered SMTP InitializeDB Function.");
    if (DBFilename.empty()) {
      Notice("You can not initialize a new database with an emtpy DB_Filename value.",
             platform::kLogWarning, kEventWarning);
      return;
    }
    if (DBLoaded) {
      Notice("You can not initialize a new database until the database is closed.",
             platform::kLogWarning, kEventWarning);
      return;
    }
    // One connection object for the runtime's life, opened and closed again as often as the
    // host likes: a check that holds it across a yield (its batch of rows, say) still holds
    // the same object after a host call closed and opened the database meanwhile.
    if (DBConnection == nullptr) DBConnection = std::make_unique<platform::Connection>();
    DBConnection->Close();
    DBConnection->Open(ConnectionString(), "", "");
    OpenedDBFilename = DBFilename;
    DBLoaded = true;
    Notice(title_ + " successfully started.", platform::kLogInformation, kEventMessage);
    result = true;
  });
  return result;
}

bool Runtime::CloseDB() {
  bool result = false;
  const bool monitor = deliverable_ == Deliverable::kMonitor;
  Guard(*this, "CloseDB", [&] {
    Trace(5, monitor ? "Entered CloseDB Function." : "Entered SMTP CloseDB Function.");
    if (monitor ? MonitoringState == 1 : SMTPCheckingState == 1) {
      Notice(monitor ? "Can not close database when monitoring is on."
                     : "Can not close database when SMTP checking is on.",
             platform::kLogWarning, kEventWarning);
      return;
    }
    if (DBLoaded) {
      DBConnection->Close();
      DBLoaded = false;
      Notice("Database connection successfully closed.", platform::kLogInformation, kEventMessage);
      result = true;
      return;
    }
    Notice("Can not closed database because a connection is not open.", platform::kLogWarning,
           kEventWarning);
    // The monitor control lets a compaction go on after a close the host made itself.
    result = monitor;
  });
  return result;
}

bool Runtime::CompactDB() {
  if (deliverable_ != Deliverable::kMonitor) return false;
  bool result = false;
  Guard(*this, "CompactDB", [&] {
    Trace(5, "Entered CompactDB Function.");
    if (MonitoringState == 1) {
      Notice("Can not compact database when monitoring is on.", platform::kLogWarning,
             kEventWarning);
      return;
    }
    if (OpenedDBFilename.empty()) {
      Notice("Can not compact datbase because the database was never initialized.",
             platform::kLogWarning, kEventWarning);
      return;
    }
    if (platform::IsServerDatabase(OpenedDBFilename)) {
      // A PostgreSQL database is compacted where it stands, with no file to replace: other
      // connections (the mail control, the front end, other monitor hosts) may stay. The
      // close and the open around it give the same notices as for a file.
      if (!CloseDB()) {
        Notice("Unable to compact database because the database is still loaded.",
               platform::kLogWarning, kEventWarning);
        return;
      }
      platform::VacuumTables(OpenedDBFilename,
                             {std::begin(kTablesWritten), std::end(kTablesWritten)});
      InitializeDB();
      Notice("The database has been compacted successfully.", platform::kLogInformation,
             kEventMessage);
      result = true;
      return;
    }
    const std::string temp = platform::JoinPath(folder_, kCompactTarget);
    if (platform::FileExists(temp)) platform::DeleteFile(temp);
    // Replacing a file that another connection has open would leave it writing into a file
    // that no longer has a name; refuse instead and leave the file as it is. Asked before
    // the close, so that a refusal leaves the database open and in use.
    const auto refuse_in_use = [&] {
      platform::RaiseError(
          platform::kErrPermissionDenied,
          "compact " + OpenedDBFilename + ": the file is open in another connection");
    };
    if (DBLoaded && DBConnection != nullptr && DBConnection->IsOpen() &&
        DBConnection->FileOpenElsewhere()) {
      refuse_in_use();
    }
    if (!CloseDB()) {
      Notice("Unable to compact database because the database is still loaded.",
             platform::kLogWarning, kEventWarning);
      return;
    }
    // The database the host closed itself, or a connection opened since the question above.
    if (platform::DatabaseInUse(OpenedDBFilename)) refuse_in_use();
    platform::CompactDatabase(OpenedDBFilename, temp);
    // The copy is made with the engine's default mode; it takes the original's, so that a
    // front end sharing the file through its group can still write to it afterwards (the
    // journal files the engine makes beside it follow the file's mode).
    platform::CopyPermissions(OpenedDBFilename, temp);
    // One atomic rename puts the copy in place: the original is never deleted first, so a
    // failure at any point leaves a whole database under the name.
    platform::ReplaceFile(temp, OpenedDBFilename);
    InitializeDB();
    Notice("The database has been compacted successfully.", platform::kLogInformation,
           kEventMessage);
    result = true;
  });
  return result;
}

void Runtime::ReleaseConnection() {
  SkipOnError([&] {
    if (DBConnection != nullptr) DBConnection->Close();
  });
  DBConnection.reset();
}

bool Runtime::CheckDatabaseFile() {
  if (!DBLoaded || DBConnection == nullptr || !DBConnection->FileMoved()) return true;
  SkipOnError([&] {
    LogEvent("The database file " + DBConnection->path() +
                 " was deleted or replaced while it was open; the database has been closed "
                 "and stays closed until DB_Initialize opens it again.",
             platform::kLogError);
  });
  DBConnection->CloseMovedFile();
  DBLoaded = false;
  return false;
}

bool Runtime::WriteLog(const std::string& message, const std::string& event_type, int32_t group_id,
                       int32_t device_id, int32_t port_id) {
  bool stored = false;
  Guard(*this, "WriteLog", [&] {
    const platform::DateTime now = clock_->LocalNow();
    stored = DBRecordEvent(now, event_type, message, group_id, device_id, port_id,
                           EventIcon(event_type));
  });
  return stored;
}

bool Runtime::WriteLogs(const std::vector<LoggedEvent>& events) {
  if (events.empty()) return true;
  bool stored = false;
  Guard(*this, "WriteLog", [&] {
    if (!DBLoaded) return;
    const platform::DateTime now = clock_->LocalNow();
    std::string sql =
        "INSERT INTO tblEventLog (Group_ID, Device_ID, Port_ID, Event_Icon, Event_Date, "
        "Event_Type, Event) VALUES ";
    std::vector<platform::Variant> params;
    params.reserve(events.size() * 7);
    for (size_t i = 0; i < events.size(); ++i) {
      const LoggedEvent& e = events[i];
      sql += i == 0 ? "(?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?)";
      params.insert(params.end(), {e.group_id, e.device_id, e.port_id, EventIcon(e.event_type), now,
                                   e.event_type, e.message});
    }
    Db().Execute(sql, params);
    CheckDbErrors();
    stored = true;
    if (event_observer_) {
      for (const LoggedEvent& e : events) event_observer_(e.event_type, e.message);
    }
  });
  return stored;
}

bool Runtime::DBRecordEvent(platform::DateTime event_date, const std::string& event_type,
                            const std::string& message, int32_t group_id, int32_t device_id,
                            int32_t port_id, int32_t icon) {
  if (!DBLoaded) return false;
  try {
    Db().Execute(
        "INSERT INTO tblEventLog (Group_ID, Device_ID, Port_ID, Event_Icon, Event_Date, "
        "Event_Type, Event) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {group_id, device_id, port_id, icon, event_date, event_type, message});
    CheckDbErrors();
    if (event_observer_) event_observer_(event_type, message);
    return true;
  } catch (const platform::RunTimeError& e) {
    ReportError(e.number(), e.description(), "DBRecordEvent");
    return false;
  }
}

}  // namespace shared
