// The host's application event log: where errors and operator notices go besides the
// event table. Entries are typed 1 (error), 2 (warning) and 4 (information).
//
// The system log (syslog(3), identified by the application title, priority err / warning
// / info) always receives them; a file sink may be added, one entry per line: local date
// and time, a tab, the type, a tab, the title, a tab, the text. Line breaks and tabs inside
// a text are written as "\n", "\r" and "\t" so that a text can never forge a second entry.
//
// Thread safety: LogEvent may be called from any thread.
#ifndef PLATFORM_BASE_APP_LOG_H_
#define PLATFORM_BASE_APP_LOG_H_

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/base/clock.h"

namespace platform {

enum LogEventType : int32_t { kLogError = 1, kLogWarning = 2, kLogInformation = 4 };

class AppLog {
 public:
  virtual ~AppLog() = default;
  virtual void LogEvent(const std::string& title, const std::string& text, int32_t type) = 0;
};

// syslog plus the optional file.
class SystemAppLog final : public AppLog {
 public:
  explicit SystemAppLog(Clock* clock = nullptr) : clock_(clock) {}
  ~SystemAppLog() override;
  // Appends to `path` from now on. Returns false (and keeps logging to syslog only) when the
  // file cannot be opened; `error` then says why.
  bool OpenFile(const std::string& path, std::string* error);
  void LogEvent(const std::string& title, const std::string& text, int32_t type) override;

  // The one line the file sink writes for an entry, without its line end.
  static std::string FormatLine(DateTime when, int32_t type, const std::string& title,
                                const std::string& text);

  // The process-wide instance the host uses.
  static SystemAppLog* Get();

 private:
  Clock* clock_;
  std::mutex mu_;
  std::FILE* file_ = nullptr;
};

}  // namespace platform

#endif  // PLATFORM_BASE_APP_LOG_H_
