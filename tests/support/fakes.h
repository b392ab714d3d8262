// Test doubles of the host services: an application event log that remembers its entries,
// and a control site that records property-changed notices and raised events.
#ifndef TESTS_SUPPORT_FAKES_H_
#define TESTS_SUPPORT_FAKES_H_

#include <mutex>
#include <string>
#include <vector>

#include "platform/container/container.h"

namespace wctest {

struct LogEntry {
  std::string title;
  std::string text;
  int32_t type;
};

// Each method takes the one mutex, so a thread may log while another reads, counts or clears.
class CapturingAppLog : public platform::AppLog {
 public:
  void LogEvent(const std::string& title, const std::string& text, int32_t type) override {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back({title, text, type});
  }
  // Returns a copy made under the lock, so a caller can walk it while logging goes on; later
  // events do not appear in it.
  std::vector<LogEntry> entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }
  // Entries whose text contains `needle`.
  int Count(const std::string& needle) const;
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.clear();
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<LogEntry> entries_;
};

struct RaisedEvent {
  std::string name;
  std::vector<platform::Variant> args;
};

// The log has its own lock, but `changed` and `events` have none: read them on the thread that
// sends the notices.
class FakeSite : public platform::ControlSite {
 public:
  explicit FakeSite(platform::MessageLoop& loop, std::string folder = ".")
      : loop_(loop), folder_(std::move(folder)) {}
  platform::MessageLoop& Loop() override { return loop_; }
  platform::AppLog& Log() override { return log_; }
  void PropertyChanged(const std::string& name) override { changed.push_back(name); }
  void RaiseEvent(const std::string& name, const std::vector<platform::Variant>& args) override {
    events.push_back({name, args});
  }
  std::string Folder() override { return folder_; }

  // The same object as Log(), typed so that tests can reach Count(), entries() and Clear().
  CapturingAppLog& log() { return log_; }

  // In call order, with repeats kept.
  std::vector<std::string> changed;
  std::vector<RaisedEvent> events;

 private:
  // Held by reference, so the loop must outlive the site.
  platform::MessageLoop& loop_;
  std::string folder_;
  CapturingAppLog log_;
};

}  // namespace wctest

#endif  // TESTS_SUPPORT_FAKES_H_
