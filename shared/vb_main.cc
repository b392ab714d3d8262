// Error reporting, the event-type table and the per-thread runtime slots.
#include <array>

#include "platform/base/file_system.h"
#include "shared/runtime.h"

namespace shared {

int32_t EventIcon(const std::string& event_type) {
  static const std::array<std::pair<const char*, int32_t>, 9> kIcons = {{
      {kEventEmail, 10},
      {kEventSmtp, 9},
      {kEventSmtpError, 8},
      {kEventDebug, 7},
      {kEventWarning, 6},
      {kEventInformation, 5},
      {kEventFailure, 4},
      {kEventRecovered, 3},
      {kEventMessage, 2},
  }};
  for (const auto& [type, icon] : kIcons) {
    if (event_type == type) return icon;
  }
  return 1;
}

// Both runtimes are built on a thread's first call, whichever one it asks for. They die with the
// thread, so the reference must not be kept beyond it.
Runtime& Runtime::ForThread(Deliverable d) {
  thread_local Runtime monitor(Deliverable::kMonitor);
  thread_local Runtime mail(Deliverable::kMail);
  return d == Deliverable::kMonitor ? monitor : mail;
}

Runtime::Runtime(Deliverable d)
    : deliverable_(d),
      title_(d == Deliverable::kMonitor ? "cPelorinWC" : "cPelorinWCSMTP"),
      app_log_(platform::SystemAppLog::Get()),
      clock_(platform::SystemClock::Get()),
      folder_(platform::ExecutableFolder()) {}

Runtime::~Runtime() = default;

void Runtime::LogEvent(const std::string& text, int32_t type) {
  app_log_->LogEvent(title_, text, type);
}

// WriteLog stores nothing while DBLoaded is false, so a notice given before the database opens
// reaches only the application log.
void Runtime::Notice(const std::string& text, int32_t log_type, const std::string& event_type) {
  LogEvent(text, log_type);
  WriteLog(text, event_type, 0, 0, 0);
}

void Runtime::Trace(int32_t threshold, std::string_view text) {
  if (Tracing(threshold)) WriteLog(std::string(text), kEventDebug, 0, 0, 0);
}

void Runtime::ReportError(int32_t number, const std::string& description,
                          const std::string& source) {
  std::string text;
  SkipOnError([&] {
    text = "Un unexpected error occured in " + title_ + "!" + "  Error Number: " +
           platform::Str(number) + "  Error Description: " + description +
           "  Error Source: " + source;
  });
  // Within a report period, an error equal in number, description and source is only counted; a
  // difference in one of them makes a new entry, written at once.
  if (reports_) {
    bool repeated = false;
    SkipOnError([&] {
      const std::string key = platform::Str(number) + "\n" + description + "\n" + source;
      for (RepeatedReport& r : *reports_) {
        if (r.key != key) continue;
        ++r.repeats;
        repeated = true;
        return;
      }
      reports_->push_back({key, text, 0});
    });
    if (repeated) return;
  }
  SkipOnError([&] { LogEvent(text, platform::kLogError); });
  // The event writer's own failures stop here, or a failing writer would call itself.
  if (source != "WriteLog" && source != "DBRecordEvent") {
    SkipOnError([&] { WriteLog(text, kEventWarning, 0, 0, 0); });
  }
}

// Ending a period still open writes its counts, which emplace would otherwise discard.
void Runtime::BeginReportPeriod() {
  EndReportPeriod();
  reports_.emplace();
}

void Runtime::EndReportPeriod() {
  if (!reports_) return;
  // Detached before the loop, so an error reported while the summaries are written cannot alter
  // the list being walked.
  std::vector<RepeatedReport> reports = std::move(*reports_);
  reports_.reset();
  for (const RepeatedReport& r : reports) {
    // The first report went out in full and is not in repeats: three equal errors leave it at 2
    // and read "given 3 times".
    if (r.repeats == 0) continue;
    SkipOnError([&] {
      LogEvent(r.text + "  (given " + std::to_string(r.repeats + 1) +
                   " times in this check; the repeats were not written)",
               platform::kLogError);
    });
  }
}

// Call it after Execute: errors the connection has collected become an exception here, carrying
// the last one, Item(2) of three.
void Runtime::CheckDbErrors() {
  if (DBConnection == nullptr) return;
  platform::DbErrors& errors = DBConnection->Errors();
  if (errors.Count() > 0) {
    const platform::DbError& e = errors.Item(errors.Count() - 1);
    throw platform::RunTimeError(e.number, e.description);
  }
}

// Tests only that the object exists: CloseDB leaves it in place, closed, so the event writers
// check DBLoaded first.
platform::Connection& Runtime::Db() {
  if (DBConnection == nullptr) platform::RaiseError(platform::kErrObjectRequired);
  return *DBConnection;
}

}  // namespace shared
