// wchost's control socket: a Unix-domain stream socket through which wcctl reads and sets
// the hosted controls' properties and calls their functions (protocol in protocol.h).
//
// The socket file is created with mode 0600, and every connection is checked against the
// peer's credentials (SO_PEERCRED): only the user wchost runs as, and root, are served.
// The server runs on a thread of its own with its own message loop and never blocks on a
// client: reads and writes are non-blocking, and a request is handed to its control's
// thread with HostedControl::Submit, whose answer is posted back here. A client that sends
// nothing, stops half-way through a line, or never reads its replies therefore costs one
// descriptor and never holds up a control.
//
// Thread safety: construct, Start and destroy on one thread. REQUIRES: the controls outlive
// the server's use of them, and the server outlives the controls' threads (their answers are
// posted to it).
#ifndef HOST_CONTROL_SOCKET_H_
#define HOST_CONTROL_SOCKET_H_

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "host/hosted_control.h"
#include "host/unique_fd.h"
#include "platform/loop/message_loop.h"

namespace host {

class ControlSocketServer {
 public:
  // More connections than this are refused at once ("ERR 5 too many connections"), so that
  // a flood of idle clients cannot use up the process's descriptors.
  static constexpr size_t kMaxConnections = 64;

  ControlSocketServer(std::string path, std::map<std::string, HostedControl*> controls);
  // Stops the thread, closes every connection and removes the socket file.
  ~ControlSocketServer();
  ControlSocketServer(const ControlSocketServer&) = delete;
  ControlSocketServer& operator=(const ControlSocketServer&) = delete;

  // Creates the socket file and listens. A stale socket file that nobody listens on is
  // replaced; a live one, or a file that is not a socket, is refused. False with `error`.
  bool Listen(std::string* error);
  // Starts serving. REQUIRES: Listen() succeeded.
  void Start();
  void Stop();

 private:
  class Connections;

  std::string path_;
  std::map<std::string, HostedControl*> controls_;
  UniqueFd listen_fd_;
  bool created_file_ = false;
  std::unique_ptr<Connections> connections_;
  std::thread thread_;
};

}  // namespace host

#endif  // HOST_CONTROL_SOCKET_H_
