/*
 * Runs each control call on its own thread and lets the caller wait for a limited time. Run() and
 * its worker share a Pending under `mutex_`: whichever comes second sees what the first did, so an
 * answer goes either to the caller or to `late_`.
 */
#include "web/control/background_calls.h"

#include <chrono>

namespace web::control {

BackgroundCalls::~BackgroundCalls() {
  std::unique_lock<std::mutex> lock(mutex_);
  answered_.wait(lock, [this] { return running_ == 0; });
  Reap();  // every thread is among the finished now
}

void BackgroundCalls::Reap() {
  for (std::thread& t : finished_threads_) {
    // Joining under `mutex_` cannot deadlock: a listed thread no longer needs it.
    if (t.joinable()) t.join();  // it has finished its work: only its exit is left
  }
  finished_threads_.clear();
}

BackgroundCalls::Outcome BackgroundCalls::Run(const Call& call, int wait_ms, Answer* answer) {
  std::unique_lock<std::mutex> lock(mutex_);
  Reap();
  if (running_ >= max_running_) return Outcome::kBusy;
  ++running_;
  auto pending = std::make_shared<Pending>();
  pending->call = call;
  threads_.emplace_back();
  // The worker cannot splice this node before its handle is assigned, because `mutex_` stays held
  // until the wait below.
  const auto self = std::prev(threads_.end());
  *self = std::thread([this, pending, self] {
    Answer a = client_.CallOne(pending->call, call_timeout_ms_);
    std::lock_guard<std::mutex> done_lock(mutex_);
    pending->answer = std::move(a);
    pending->done = true;
    --running_;
    if (pending->abandoned) {
      late_.push_front(Late{pending->call, pending->answer});
      if (late_.size() > kKeptLate) late_.pop_back();
    }
    finished_threads_.splice(finished_threads_.end(), threads_, self);
    answered_.notify_all();
  });
  // All waiting calls share `answered_`, so each checks its own `done`.
  if (!answered_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                          [&] { return pending->done; })) {
    pending->abandoned = true;
    return Outcome::kStillRunning;
  }
  *answer = pending->answer;
  return Outcome::kAnswered;
}

std::vector<BackgroundCalls::Late> BackgroundCalls::LateAnswers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<Late>(late_.begin(), late_.end());
}

size_t BackgroundCalls::running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

}  // namespace web::control
