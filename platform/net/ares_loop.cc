#include "platform/net/ares_loop.h"

#include <mutex>

namespace platform {

void InitAresOnce() {
  // ares_library_init is not thread-safe and must precede every channel; each loop thread
  // may be the first to resolve.
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

int AresLoop::Prepare(ares_options* opts) {
  opts->sock_state_cb = &AresLoop::OnSockState;
  opts->sock_state_cb_data = this;
  return ARES_OPT_SOCK_STATE_CB;
}

void AresLoop::OnSockState(void* data, ares_socket_t fd, int readable, int writable) {
  static_cast<AresLoop*>(data)->Watch(fd, readable, writable);
}

void AresLoop::Watch(int fd, int readable, int writable) {
  const uint32_t events =
      (readable ? MessageLoop::kReadable : 0u) | (writable ? MessageLoop::kWritable : 0u);
  auto it = watches_.find(fd);
  if (events == 0) {
    if (it != watches_.end()) {
      loop_.Unwatch(it->second);
      watches_.erase(it);
    }
  } else if (it != watches_.end()) {
    loop_.ModifyWatch(it->second, events);
  } else {
    watches_[fd] = loop_.WatchFd(fd, events, [this, fd](uint32_t ready) {
      Process((ready & MessageLoop::kReadable) ? fd : ARES_SOCKET_BAD,
              (ready & MessageLoop::kWritable) ? fd : ARES_SOCKET_BAD);
    });
  }
}

void AresLoop::Process(ares_socket_t read_fd, ares_socket_t write_fd) {
  if (channel_ == nullptr) return;
  ares_process_fd(channel_, read_fd, write_fd);
  Rearm();
}

// c-ares keeps its own retransmission schedule; the loop only has to call back when the
// next of its time-outs is due.
void AresLoop::Rearm() {
  if (timer_ != 0) loop_.StopTimer(timer_);
  timer_ = 0;
  if (channel_ == nullptr) return;
  timeval tv{};
  if (ares_timeout(channel_, nullptr, &tv) == nullptr) return;
  const int64_t ms = int64_t{tv.tv_sec} * 1000 + (tv.tv_usec + 999) / 1000;
  timer_ = loop_.StartTimer(ms, false, [this] {
    timer_ = 0;
    Process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  });
}

void AresLoop::Shutdown() {
  if (timer_ != 0) loop_.StopTimer(timer_);
  timer_ = 0;
  if (channel_ != nullptr) {
    ares_channel ch = channel_;
    channel_ = nullptr;
    ares_destroy(ch);  // closes its sockets through OnSockState
  }
  for (auto& [fd, id] : watches_) loop_.Unwatch(id);
  watches_.clear();
}

}  // namespace platform
