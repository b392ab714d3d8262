#include "platform/base/app_log.h"

#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "platform/base/text_escape.h"

namespace platform {
namespace {

int SyslogPriority(int32_t type) {
  switch (type) {
    case kLogError:
      return LOG_ERR;
    case kLogWarning:
      return LOG_WARNING;
    default:
      return LOG_INFO;
  }
}

// Tabs separate the fields of a file line, so they are escaped with the line breaks.
std::string EscapeForLine(const std::string& text) { return EscapeLineBreaks(text, Tabs::kEscape); }

}  // namespace

SystemAppLog::~SystemAppLog() {
  if (file_ != nullptr) std::fclose(file_);
}

bool SystemAppLog::OpenFile(const std::string& path, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) {
    if (error != nullptr) *error = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = f;
  return true;
}

std::string SystemAppLog::FormatLine(DateTime when, int32_t type, const std::string& title,
                                     const std::string& text) {
  return when.ToDbText() + "\t" + std::to_string(type) + "\t" + EscapeForLine(title) + "\t" +
         EscapeForLine(text);
}

void SystemAppLog::LogEvent(const std::string& title, const std::string& text, int32_t type) {
  const std::string escaped = EscapeForLine(text);
  std::lock_guard<std::mutex> lock(mu_);
  // openlog keeps the pointer it is given, so the identifier must outlive the call; it is
  // only changed under the lock.
  static std::string ident;
  ident = title;
  openlog(ident.c_str(), LOG_PID, LOG_USER);
  syslog(SyslogPriority(type), "%s", escaped.c_str());
  closelog();
  if (file_ != nullptr) {
    Clock* clock = clock_ != nullptr ? clock_ : SystemClock::Get();
    const std::string line = FormatLine(clock->LocalNow(), type, title, text) + "\n";
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }
}

SystemAppLog* SystemAppLog::Get() {
  static SystemAppLog log;
  return &log;
}

}  // namespace platform
