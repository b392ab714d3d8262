#include "host/control_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include "host/protocol.h"

namespace host {
namespace {

using platform::MessageLoop;

// Best effort, for the one line a refused peer gets before the connection closes.
void SendOnce(int fd, const std::string& line) {
  [[maybe_unused]] ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Who the peer on a connection is, as the kernel recorded it when it connected.
enum class Peer {
  kRefused,
  kOwner,   // this user or root: every member
  kMember,  // of the socket's group: every member but those below (MemberForOwner)
};

// Whether the peer on `fd` may use the socket: this user, root, or, with `group`, a
// process of that group, its primary group or a supplementary one.
Peer ClassifyPeer(int fd, std::optional<gid_t> group) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Peer::kRefused;
  if (cred.uid == ::geteuid() || cred.uid == 0) return Peer::kOwner;
  if (!group) return Peer::kRefused;
  if (cred.gid == *group) return Peer::kMember;
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      return std::find(groups.begin(), groups.end(), *group) != groups.end() ? Peer::kMember
                                                                             : Peer::kRefused;
    }
    // ERANGE: `size` says how much room the list needs.
    if (errno != ERANGE || size <= groups.size() * sizeof(gid_t)) return Peer::kRefused;
    groups.resize(size / sizeof(gid_t));
  }
  return Peer::kRefused;
}

// Members kept from the group's peers: the database the control opens and what opens,
// closes or rewrites it. With them a peer could point the host at a server of its own (and
// receive the password the host's user keeps for the real one) or have the host open and
// rewrite files that only the host's user may reach.
bool MemberForOwner(const Request& request) {
  if (request.member == "DB_Filename") return request.value.has_value();
  return request.member == "DB_Close" || request.member == "DB_Initialize" ||
         request.member == "DB_Compact";
}

std::string FormatOutcome(const CallOutcome& outcome) {
  std::string reply;
  for (const Notice& n : outcome.notices) reply += FormatNotice(n.type, n.text);
  if (!outcome.ok) return reply + FormatError(outcome.number, outcome.description);
  return reply + (outcome.value ? FormatOk(outcome.value->ToTextOrEmpty()) : FormatOk());
}

}  // namespace

// The connections of the server, on its thread.
class ControlSocketServer::Connections {
 public:
  Connections(int listen_fd, const std::map<std::string, HostedControl*>& controls,
              const SocketLimits& limits, std::optional<gid_t> group)
      : listen_fd_(listen_fd), controls_(controls), limits_(limits), group_(group) {}

  void Run(std::promise<void>& ready) {
    MessageLoop loop;
    {
      std::lock_guard<std::mutex> lock(mu_);
      loop_ = &loop;
    }
    accept_watch_ =
        loop.WatchFd(listen_fd_, MessageLoop::kReadable, [this](uint32_t) { OnAccept(); });
    // Often enough that an idle connection goes within a tenth of its time-out of its due.
    const int64_t sweep_ms = std::max<int64_t>(limits_.idle_timeout_ms / 10, 10);
    const MessageLoop::TimerId idle_timer =
        loop.StartTimer(sweep_ms, true, [this] { CloseIdle(); });
    ready.set_value();
    loop.Run();
    {
      std::lock_guard<std::mutex> lock(mu_);
      loop_ = nullptr;
    }
    loop.StopTimer(idle_timer);
    loop.StopTimer(resume_timer_);
    loop.Unwatch(accept_watch_);
    for (auto& [id, c] : conns_) loop.Unwatch(c->watch);
    conns_.clear();
  }

  void Quit() {
    std::lock_guard<std::mutex> lock(mu_);
    if (loop_ != nullptr) loop_->Quit();
  }

  // Any thread: the answer to the request of connection `id`.
  void PostReply(uint64_t id, std::string reply) {
    std::lock_guard<std::mutex> lock(mu_);
    if (loop_ == nullptr) return;
    loop_->Post([this, id, reply = std::move(reply)]() mutable { OnReply(id, std::move(reply)); });
  }

 private:
  struct Conn {
    uint64_t id = 0;
    platform::ScopedFd fd;
    MessageLoop::WatchId watch = 0;
    std::string in;             // received bytes not yet taken as requests
    std::string out;            // reply bytes not yet written
    int64_t last_moved_ms = 0;  // when a byte was last read or written
    bool owner = false;         // this user or root rather than a member of the group
    bool busy = false;          // a request is with its control
    bool discarding = false;    // skipping the rest of a line that was too long
    bool eof = false;           // the peer has sent all it will send
    bool dead = false;          // a read or write failed
  };

  MessageLoop& loop() { return *loop_; }
  int64_t Now() { return loop_->clock().NowMs(); }

  bool Backlogged(const Conn& c) const { return c.out.size() > limits_.max_unsent_bytes; }
  // Reading more now would only pile up bytes: the request is with the control, a complete
  // request waits its turn, or the client has not read the answers it has.
  bool ReadingPaused(const Conn& c) const {
    return c.busy || c.eof || Backlogged(c) || c.in.find('\n') != std::string::npos;
  }

  void OnAccept() {
    for (;;) {
      const int accepted = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      const int accept_errno = errno;
      platform::ScopedFd fd(accepted);
      if (!fd.valid()) {
        // Out of descriptors or memory, the waiting client stays in the backlog and the
        // socket stays readable: listening on at once would spin. Wait a moment instead.
        if (accept_errno == EMFILE || accept_errno == ENFILE || accept_errno == ENOBUFS ||
            accept_errno == ENOMEM) {
          PauseAccepting();
        }
        return;  // EAGAIN, or an error the next readiness retries
      }
      const Peer peer = ClassifyPeer(fd.get(), group_);
      if (peer == Peer::kRefused) {
        SendOnce(fd.get(), FormatError(kRefusePermission, "Permission denied"));
        continue;
      }
      if (conns_.size() >= limits_.max_connections) {
        SendOnce(fd.get(), FormatError(kRefuseTooMany, "too many connections"));
        continue;
      }
      auto c = std::make_unique<Conn>();
      c->id = next_id_++;
      c->fd = std::move(fd);
      c->owner = peer == Peer::kOwner;
      c->last_moved_ms = Now();
      const uint64_t id = c->id;
      c->watch = loop().WatchFd(c->fd.get(), MessageLoop::kReadable,
                                [this, id](uint32_t ready) { OnEvent(id, ready); });
      conns_.emplace(id, std::move(c));
    }
  }

  void PauseAccepting() {
    loop().ModifyWatch(accept_watch_, 0);
    resume_timer_ = loop().StartTimer(kAcceptPauseMs, false, [this] {
      resume_timer_ = 0;
      loop().ModifyWatch(accept_watch_, MessageLoop::kReadable);
    });
  }

  void OnEvent(uint64_t id, uint32_t ready) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    Conn& c = *it->second;
    if (ready & MessageLoop::kWritable) Flush(c);
    if ((ready & MessageLoop::kReadable) && !ReadingPaused(c) && !c.dead) Receive(c);
    Process(c);
    Settle(id);
  }

  void OnReply(uint64_t id, std::string reply) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;  // the client left before its answer came
    Conn& c = *it->second;
    c.busy = false;
    c.out += reply;
    Flush(c);
    Process(c);
    Settle(id);
  }

  void CloseIdle() {
    const int64_t now = Now();
    std::vector<uint64_t> idle;
    for (const auto& [id, c] : conns_) {
      if (!c->busy && now - c->last_moved_ms >= limits_.idle_timeout_ms) idle.push_back(id);
    }
    for (uint64_t id : idle) Close(id);
  }

  void Receive(Conn& c) {
    char buf[4096];
    const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      c.last_moved_ms = Now();
    } else if (n == 0) {
      c.eof = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      c.dead = true;
    }
  }

  // Takes the complete request lines, one at a time: the next is taken only when the
  // answer to the one before has been queued, so that answers keep the order of requests,
  // and only while the client keeps up with reading them.
  void Process(Conn& c) {
    while (!c.busy && !c.dead && !Backlogged(c)) {
      const size_t lf = c.in.find('\n');
      if (c.discarding) {
        if (lf == std::string::npos) {
          c.in.clear();
          break;
        }
        c.in.erase(0, lf + 1);
        c.discarding = false;
        continue;
      }
      if (lf == std::string::npos) {
        // Still unfinished: it may yet end in CR LF, hence the one byte of slack.
        if (c.in.size() <= kMaxRequestBytes + 1) break;
        c.out += TooLong();
        c.discarding = true;
        continue;
      }
      size_t length = lf;
      if (length > 0 && c.in[length - 1] == '\r') --length;
      if (length > kMaxRequestBytes) {
        c.out += TooLong();
        c.in.erase(0, lf + 1);
        continue;
      }
      const std::string line = c.in.substr(0, lf);
      c.in.erase(0, lf + 1);
      Handle(c, line);
    }
    Flush(c);
  }

  static std::string TooLong() {
    return FormatError(kRefuseMalformed,
                       "request longer than " + std::to_string(kMaxRequestBytes) + " bytes");
  }

  void Handle(Conn& c, const std::string& line) {
    std::optional<Request> request = ParseRequest(line);
    if (!request) {
      c.out += FormatError(kRefuseMalformed,
                           "malformed request: expected \"CONTROL MEMBER\" or "
                           "\"CONTROL MEMBER=VALUE\"");
      return;
    }
    auto control = controls_.find(request->control);
    if (control == controls_.end()) {
      c.out += FormatError(kRefuseNoControl,
                           "no control named \"" + request->control + "\" in this host");
      return;
    }
    if (!c.owner && MemberForOwner(*request)) {
      c.out += FormatError(kRefusePermission, "Permission denied");
      return;
    }
    if (!request->value) {
      // A property read needs nothing of the control's thread, which may be waiting for
      // the database.
      if (auto value = control->second->ReadPublished(request->member)) {
        c.out += FormatOk(*value);
        return;
      }
    }
    const uint64_t id = c.id;
    const bool queued = control->second->Call(
        request->member, request->value,
        [this, id](CallOutcome outcome) { PostReply(id, FormatOutcome(outcome)); });
    if (queued) {
      c.busy = true;
    } else {
      c.out += FormatError(kRefuseNoControl, "the " + request->control + " control is stopping");
    }
  }

  void Flush(Conn& c) {
    while (!c.out.empty() && !c.dead) {
      const ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c.out.erase(0, static_cast<size_t>(n));
        c.last_moved_ms = Now();
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        c.dead = true;
      }
    }
  }

  // Closes a connection that failed or that the peer finished with; otherwise watches for
  // what the connection waits for.
  void Settle(uint64_t id) {
    auto it = conns_.find(id);
    Conn& c = *it->second;
    if (c.dead || (c.eof && !c.busy && c.out.empty())) {
      Close(id);
      return;
    }
    uint32_t events = 0;
    if (!ReadingPaused(c)) events |= MessageLoop::kReadable;
    if (!c.out.empty()) events |= MessageLoop::kWritable;
    loop().ModifyWatch(c.watch, events);
  }

  void Close(uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    loop().Unwatch(it->second->watch);
    conns_.erase(it);
  }

  const int listen_fd_;
  const std::map<std::string, HostedControl*>& controls_;
  const SocketLimits limits_;
  const std::optional<gid_t> group_;
  std::mutex mu_;
  MessageLoop* loop_ = nullptr;  // guarded by mu_ for other threads; set while running
  std::map<uint64_t, std::unique_ptr<Conn>> conns_;
  uint64_t next_id_ = 1;
  // How long accepting rests after the process ran out of descriptors or memory.
  static constexpr int64_t kAcceptPauseMs = 100;
  MessageLoop::WatchId accept_watch_ = 0;
  MessageLoop::TimerId resume_timer_ = 0;
};

ControlSocketServer::ControlSocketServer(std::string path,
                                         std::map<std::string, HostedControl*> controls,
                                         SocketLimits limits, std::optional<gid_t> group)
    : path_(std::move(path)), controls_(std::move(controls)), limits_(limits), group_(group) {}

ControlSocketServer::~ControlSocketServer() {
  Stop();
  listen_fd_.Reset();
  RemoveSocketFile(&file_);
}

bool ControlSocketServer::Listen(std::string* error, std::string* warning) {
  platform::ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    *error = "socket for " + path_ + ": " + std::strerror(errno);
    return false;
  }
  if (!BindSocketFile(fd.get(), path_, group_, &file_, error, warning)) return false;
  if (::listen(fd.get(), 16) != 0) {
    *error = "listen on " + path_ + ": " + std::strerror(errno);
    return false;
  }
  listen_fd_ = std::move(fd);
  return true;
}

void ControlSocketServer::Start() {
  connections_ = std::make_unique<Connections>(listen_fd_.get(), controls_, limits_, group_);
  std::promise<void> ready;
  std::future<void> started = ready.get_future();
  thread_ = std::thread([this, &ready] { connections_->Run(ready); });
  started.wait();
}

void ControlSocketServer::Stop() {
  if (!thread_.joinable()) return;
  connections_->Quit();
  thread_.join();
  connections_.reset();
}

}  // namespace host
