// One c-ares channel driven by the message loop: the channel's sockets are loop watches and
// its next time-out one loop timer, so a name server that never answers costs nothing but
// the pending query. Shared by the resolver and the DNS check; both make a channel per
// request, so that destroying one closes exactly its own sockets.
//
// Use: Prepare() the options, ares_init_options(), Adopt() the channel, start a query,
// Rearm(). Shutdown() (also from the destructor) destroys the channel; c-ares then calls
// the query's callback with ARES_EDESTRUCTION, which the caller ignores.
//
// Thread safety: loop thread only. REQUIRES: the loop outlives the object.
#ifndef PLATFORM_NET_ARES_LOOP_H_
#define PLATFORM_NET_ARES_LOOP_H_

#include <ares.h>

#include <map>

#include "platform/loop/message_loop.h"

namespace platform {

// ares_library_init, once per process, before the first channel of any thread.
void InitAresOnce();

class AresLoop {
 public:
  explicit AresLoop(MessageLoop& loop) : loop_(loop) {}
  ~AresLoop() { Shutdown(); }
  AresLoop(const AresLoop&) = delete;
  AresLoop& operator=(const AresLoop&) = delete;

  // Sets the socket-state callback in `opts`; returns the bit to add to the options' mask.
  int Prepare(ares_options* opts);
  void Adopt(ares_channel channel) { channel_ = channel; }
  ares_channel channel() const { return channel_; }
  // Arms the timer for c-ares's next time-out; call after starting a query.
  void Rearm();
  void Shutdown();

 private:
  static void OnSockState(void* data, ares_socket_t fd, int readable, int writable);
  void Watch(int fd, int readable, int writable);
  void Process(ares_socket_t read_fd, ares_socket_t write_fd);

  MessageLoop& loop_;
  ares_channel channel_ = nullptr;
  std::map<int, MessageLoop::WatchId> watches_;
  MessageLoop::TimerId timer_ = 0;
};

}  // namespace platform

#endif  // PLATFORM_NET_ARES_LOOP_H_
