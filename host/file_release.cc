#include "host/file_release.h"

#include <memory>
#include <mutex>

namespace host {
namespace {

// How often the wait looks for a stop of the host: a quit does not end a wait for events.
constexpr int64_t kStopCheckMs = 100;

// Shared with the answers, which come from the other controls' threads, possibly after the
// caller has stopped waiting.
struct Answers {
  std::mutex mu;
  int pending = 0;                          // guarded by mu
  std::vector<HostedControl*> released;     // guarded by mu
  platform::MessageLoop* waiter = nullptr;  // guarded by mu; woken by each answer
};

}  // namespace

void FileRelease::Around(const std::string& path, platform::MessageLoop& loop,
                         const std::function<void()>& body) {
  auto answers = std::make_shared<Answers>();
  answers->waiter = &loop;
  for (HostedControl* control : controls_) {
    {
      std::lock_guard<std::mutex> lock(answers->mu);
      ++answers->pending;
    }
    // The caller itself is asked too: it holds nothing to release and answers at once.
    const bool asked = control->Submit([answers, control, path](HostedObject& object) {
      object.ReleaseFile(path, [answers, control](bool released) {
        std::lock_guard<std::mutex> lock(answers->mu);
        if (released) answers->released.push_back(control);
        --answers->pending;
        if (answers->waiter != nullptr) answers->waiter->Post([] {});
      });
    });
    if (!asked) {
      std::lock_guard<std::mutex> lock(answers->mu);
      --answers->pending;
    }
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(answers->mu);
      if (answers->pending == 0) break;
    }
    if (loop.QuitRequested()) break;
    loop.WaitForEvent(kStopCheckMs);
  }
  std::vector<HostedControl*> released;
  {
    std::lock_guard<std::mutex> lock(answers->mu);
    answers->waiter = nullptr;
    released = answers->released;
  }
  // Opened again also when the body fails: the other controls must not stay without their
  // database.
  struct Reopen {
    const std::vector<HostedControl*>& controls;
    ~Reopen() {
      for (HostedControl* c : controls)
        c->Submit([](HostedObject& object) { object.ReopenFile(); });
    }
  } reopen{released};
  body();
}

}  // namespace host
