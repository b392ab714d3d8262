// wchost's control socket: a Unix-domain stream socket through which wcctl reads and sets
// the hosted controls' properties and calls their functions (protocol in protocol.h).
//
// The socket file is made as socket_file.h says (mode 0600 from the bind, a folder others
// cannot write to), and every connection is checked against the peer's credentials
// (SO_PEERCRED): only the user wchost runs as, and root, are served. With a group, the file
// is 0660 in that group, and a peer whose primary group (SO_PEERCRED) or one of whose
// supplementary groups (SO_PEERGROUPS) it is, is served too: a front end of its own user.
//
// The server runs on a thread of its own with its own message loop and never blocks on a
// client: reads and writes are non-blocking; a set or a function call is handed to its
// control's thread with HostedControl::Call, whose outcome is posted back here, while a
// property read is answered at once from the values the control published
// (HostedControl::ReadPublished) when it has them. A connection's resources are bounded:
//   - reading pauses while its request is with the control, while a complete request waits
//     its turn, and while more than `max_unsent_bytes` of answers wait for the client to
//     read them;
//   - a connection on which nothing has moved for `idle_timeout_ms` (no byte read, none
//     written) is closed, unless its request is with the control: a client that sends
//     nothing, stops half-way through a line, or never reads its answers costs a
//     descriptor and a few kilobytes for that long, and never holds up a control;
//   - beyond `max_connections` a new connection gets "ERR 67 too many connections".
//
// Thread safety: construct, Listen, Start and destroy on one thread. REQUIRES: the controls
// outlive the server's use of them, and the server outlives the controls' threads (their
// answers are posted to it).
#ifndef HOST_CONTROL_SOCKET_H_
#define HOST_CONTROL_SOCKET_H_

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "host/hosted_control.h"
#include "host/socket_file.h"
#include "platform/base/scoped_fd.h"

namespace host {

struct SocketLimits {
  size_t max_connections = 64;
  size_t max_unsent_bytes = 65536;
  int64_t idle_timeout_ms = 30000;
};

class ControlSocketServer {
 public:
  // `group`: the group the socket is shared with, if any.
  ControlSocketServer(std::string path, std::map<std::string, HostedControl*> controls,
                      SocketLimits limits = {}, std::optional<gid_t> group = std::nullopt);
  // Stops the thread, closes every connection and removes the socket file if the path
  // still names it.
  ~ControlSocketServer();
  ControlSocketServer(const ControlSocketServer&) = delete;
  ControlSocketServer& operator=(const ControlSocketServer&) = delete;

  // Creates the socket file and listens. False with `error` when the folder or an existing
  // file is refused (socket_file.h); `warning` is set for a shared folder with the sticky
  // bit.
  bool Listen(std::string* error, std::string* warning);
  // Starts serving. REQUIRES: Listen() succeeded.
  void Start();
  void Stop();

 private:
  class Connections;

  std::string path_;
  std::map<std::string, HostedControl*> controls_;
  SocketLimits limits_;
  std::optional<gid_t> group_;
  platform::ScopedFd listen_fd_;
  BoundSocketFile file_;
  std::unique_ptr<Connections> connections_;
  std::thread thread_;
};

}  // namespace host

#endif  // HOST_CONTROL_SOCKET_H_
