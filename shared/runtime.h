// The runtime both controls share: the one database connection of a deliverable, the event
// table writer, the error sink, the debug level and the switches the connection functions
// read. Each deliverable (the monitor control, the mail control) has one `Runtime` per
// thread, shared by all of its control instances on that thread and never by another
// deliverable, so both controls can live in one process and keep separate state.
//
// Error-handling convention: a procedure runs its body inside `Guard(rt, "Name", ...)`,
// which hands any run-time error's number and description, with the procedure's name, to
// `ReportError` and returns; the statements after the failing one are skipped. After a
// database statement, `CheckDbErrors()` turns a non-empty errors collection into the same
// run-time error.
//
// Thread safety: a Runtime is used only on its own thread (ForThread hands out the calling
// thread's instance).
#ifndef SHARED_RUNTIME_H_
#define SHARED_RUNTIME_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/app_log.h"
#include "platform/base/clock.h"
#include "platform/base/variant.h"
#include "platform/database/database.h"

namespace shared {

enum class Deliverable { kMonitor, kMail };

// Event types of the event table, in the order their icons are looked up.
inline constexpr const char* kEventEmail = "Email";
inline constexpr const char* kEventSmtp = "SMTP";
inline constexpr const char* kEventSmtpError = "SMTP Error";
inline constexpr const char* kEventDebug = "Debug";
inline constexpr const char* kEventWarning = "Warning";
inline constexpr const char* kEventInformation = "Information";
inline constexpr const char* kEventFailure = "Failure";
inline constexpr const char* kEventRecovered = "Recovered";
inline constexpr const char* kEventMessage = "Message";

// The icon stored with an event type; the comparison is exact and case-sensitive.
int32_t EventIcon(const std::string& event_type);

class Runtime {
 public:
  // The calling thread's runtime of the deliverable.
  static Runtime& ForThread(Deliverable d);

  // A runtime not tied to a thread slot, for tests that want several side by side.
  explicit Runtime(Deliverable d);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Deliverable deliverable() const { return deliverable_; }
  // "cPelorinWC" or "cPelorinWCSMTP".
  const std::string& AppTitle() const { return title_; }

  // Host services. The defaults are the system log, the system clock and the folder of
  // the executable. REQUIRES: what is passed outlives this runtime or is replaced first.
  void SetAppLog(platform::AppLog* log) { app_log_ = log; }
  void SetClock(platform::Clock* clock) { clock_ = clock; }
  void SetFolder(std::string folder) { folder_ = std::move(folder); }
  // Told of every row DBRecordEvent has stored (type and text); none by default.
  void SetEventObserver(std::function<void(const std::string&, const std::string&)> observer) {
    event_observer_ = std::move(observer);
  }
  platform::Clock& clock() const { return *clock_; }
  const std::string& folder() const { return folder_; }

  // Shared state, named as the controls name it.
  int32_t DebugLevel = 0;
  bool DBLoaded = false;
  std::string DBFilename;
  int32_t DBOpenExclusive = 0;
  int32_t MonitoringState = 0;
  int32_t SMTPCheckingState = 0;
  std::unique_ptr<platform::Connection> DBConnection;
  std::string OpenedDBFilename;

  // The connection; raises "Object required" when none was ever created.
  platform::Connection& Db();

  // Connection functions. Each traps its own errors and reports them under its name.
  bool InitializeDB();
  bool CloseDB();
  // Monitor control only: the mail control has no compaction, and its runtime returns
  // False without touching anything.
  bool CompactDB();
  // The connection string the next open uses.
  std::string ConnectionString() const;
  // Teardown: closes and releases the connection without touching DBLoaded.
  void ReleaseConnection();
  // At each scheduler tick: while the database is open, checks that the file it was opened
  // under still has that name. When the file was deleted or replaced, gives an error notice
  // naming it (application log only: the event table is in that very file), closes the
  // connection without writing into the file now at the name, and leaves the database
  // closed until DB_Initialize. Returns false then. Traps its own errors.
  bool CheckDatabaseFile();

  // Event writer and error sink. WriteLog and DBRecordEvent return whether the row was
  // stored: a caller that must not lose an event (a failure's) keeps what it owes when not.
  bool WriteLog(const std::string& message, const std::string& event_type, int32_t group_id,
                int32_t device_id, int32_t port_id);
  bool DBRecordEvent(platform::DateTime event_date, const std::string& event_type,
                     const std::string& message, int32_t group_id, int32_t device_id,
                     int32_t port_id, int32_t icon);
  // WriteLog for many events in one statement, stored in the order given (so their ids
  // rise in that order) or, when the statement fails, none of them (reported under
  // WriteLog). Returns whether they were stored.
  struct LoggedEvent {
    std::string message;
    std::string event_type;
    int32_t group_id = 0;
    int32_t device_id = 0;
    int32_t port_id = 0;
  };
  bool WriteLogs(const std::vector<LoggedEvent>& events);
  void ReportError(int32_t number, const std::string& description, const std::string& source);

  // Between these two calls (a check), an error report that repeats one already given in
  // the period (the same number, description and source: a statement failing for every row
  // while the disk is full) is counted instead of written again; the end says, once per
  // such report, how often it came. Outside a period every report is written.
  void BeginReportPeriod();
  void EndReportPeriod();

  // The host's application event log, under this deliverable's title.
  void LogEvent(const std::string& text, int32_t type);
  // An operator notice: the application event log with `log_type`, then a "Message",
  // "Warning" or "Information" event with ids 0.
  void Notice(const std::string& text, int32_t log_type, const std::string& event_type);
  // A "Debug" event when DebugLevel has reached `threshold`. Traces run on every probe
  // and every row, so nothing is built while the level is below: pass a literal, or a
  // callable that makes the text, which runs only when the event is written.
  bool Tracing(int32_t threshold) const { return DebugLevel >= threshold; }
  void Trace(int32_t threshold, std::string_view text);
  template <typename MakeText>
  requires std::is_invocable_r_v<std::string, MakeText&>
  void Trace(int32_t threshold, MakeText&& make_text) {
    if (Tracing(threshold)) WriteLog(make_text(), kEventDebug, 0, 0, 0);
  }

  // Raises the pending database error when the errors collection is not empty.
  void CheckDbErrors();

 private:
  Deliverable deliverable_;
  std::string title_;
  platform::AppLog* app_log_;
  platform::Clock* clock_;
  std::string folder_;
  std::function<void(const std::string&, const std::string&)> event_observer_;
  // The reports of the current period, in the order first given, with their repeats; none
  // outside a period.
  struct RepeatedReport {
    std::string key;
    std::string text;
    int64_t repeats = 0;
  };
  std::optional<std::vector<RepeatedReport>> reports_;
};

// Runs `body`; a run-time error ends it and goes to `ReportError` with `source`. Any other
// exception is reported the same way, with the number of an application-defined error.
template <typename F>
void Guard(Runtime& rt, const char* source, F&& body) {
  try {
    body();
  } catch (const platform::RunTimeError& e) {
    rt.ReportError(e.number(), e.description(), source);
  } catch (const std::exception& e) {
    rt.ReportError(platform::kErrInvalidProcedureCall, e.what(), source);
  }
}

// Runs one step of a procedure that skips failing steps instead of stopping.
template <typename F>
void SkipOnError(F&& step) {
  try {
    step();
  } catch (const std::exception&) {
  }
}

// A dynamic array that may not have been given bounds yet.
template <typename T>
using DynamicArray = std::optional<std::vector<T>>;

// True once the array has been given bounds.
template <typename T>
bool IsArrayValid(const DynamicArray<T>& a) {
  return a.has_value();
}

}  // namespace shared

#endif  // SHARED_RUNTIME_H_
