// Control calls that may outlast the page that asked for them. A compaction or a clear of a
// large table takes a while, and a wchost that is stopped (SIGSTOP) or stuck answers
// nothing until the call's time-out: a page that waited for the whole time-out would hold
// one of the few threads that serve every request. Here each call runs on a thread of its
// own, at most `max_running` at once; the page waits a short while for the answer and
// otherwise says that the call is still running. Answers that come after their page are
// kept (the latest few) for the control page to show.
//
// Thread safety: every member may be called from any thread. The destructor waits for the
// calls still running (each ends at its time-out).
#ifndef WEB_CONTROL_BACKGROUND_CALLS_H_
#define WEB_CONTROL_BACKGROUND_CALLS_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web/control/control_client.h"

namespace web::control {

class BackgroundCalls {
 public:
  BackgroundCalls(const ControlClient& client, size_t max_running, int call_timeout_ms)
      : client_(client), max_running_(max_running), call_timeout_ms_(call_timeout_ms) {}
  ~BackgroundCalls();
  BackgroundCalls(const BackgroundCalls&) = delete;
  BackgroundCalls& operator=(const BackgroundCalls&) = delete;

  enum class Outcome {
    kAnswered,      // *answer is the answer
    kStillRunning,  // no answer within `wait_ms`; it is kept when it comes
    kBusy,          // `max_running` calls run already: this one was not sent
  };
  // Sends `call` and waits at most `wait_ms` for its answer.
  Outcome Run(const Call& call, int wait_ms, Answer* answer);

  struct Late {
    Call call;
    Answer answer;
  };
  // The answers that came after their page, newest first (at most kKeptLate).
  std::vector<Late> LateAnswers();
  size_t running();

  static constexpr size_t kKeptLate = 10;

 private:
  struct Pending {
    Call call;
    bool done = false;
    bool abandoned = false;  // the page stopped waiting
    Answer answer;
  };
  void Reap();  // REQUIRES: mutex_ held

  const ControlClient& client_;
  const size_t max_running_;
  const int call_timeout_ms_;
  std::mutex mutex_;
  std::condition_variable answered_;
  size_t running_ = 0;
  std::list<std::thread> finished_threads_;  // joined by the next Run or the destructor
  std::list<std::thread> threads_;
  std::deque<Late> late_;
};

}  // namespace web::control

#endif  // WEB_CONTROL_BACKGROUND_CALLS_H_
