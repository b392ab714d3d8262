#include "host/control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>

#include "host/protocol.h"

namespace host {
namespace {

using platform::MessageLoop;

std::string SystemError(const std::string& call, const std::string& path) {
  return call + " " + path + ": " + std::strerror(errno);
}

bool MakeAddress(const std::string& path, sockaddr_un* addr, std::string* error) {
  *addr = {};
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) {
    *error = "socket path \"" + path + "\" is empty or longer than " +
             std::to_string(sizeof addr->sun_path - 1) + " bytes";
    return false;
  }
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// True when a server answers on the socket file.
bool SomeoneListens(const sockaddr_un& addr) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return false;
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// Best effort, for the one line a refused peer gets before the connection closes.
void SendOnce(int fd, const std::string& line) {
  [[maybe_unused]] ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

// The connections of the server, on its thread.
class ControlSocketServer::Connections {
 public:
  Connections(int listen_fd, const std::map<std::string, HostedControl*>& controls)
      : listen_fd_(listen_fd), controls_(controls) {}

  void Run(std::promise<void>& ready) {
    MessageLoop loop;
    {
      std::lock_guard<std::mutex> lock(mu_);
      loop_ = &loop;
    }
    const MessageLoop::WatchId accept_watch =
        loop.WatchFd(listen_fd_, MessageLoop::kReadable, [this](uint32_t) { OnAccept(); });
    ready.set_value();
    loop.Run();
    {
      std::lock_guard<std::mutex> lock(mu_);
      loop_ = nullptr;
    }
    loop.Unwatch(accept_watch);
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
    UniqueFd fd;
    MessageLoop::WatchId watch = 0;
    std::string in;           // received bytes not yet taken as requests
    std::string out;          // reply bytes not yet written
    bool busy = false;        // a request is with its control
    bool discarding = false;  // skipping the rest of a line that was too long
    bool eof = false;         // the peer has sent all it will send
    bool dead = false;        // a read or write failed
  };

  MessageLoop& loop() { return *loop_; }

  void OnAccept() {
    for (;;) {
      UniqueFd fd(::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd.valid()) return;  // EAGAIN, or an error the next readiness retries
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
          (cred.uid != ::geteuid() && cred.uid != 0)) {
        SendOnce(fd.get(), FormatError(kRefusePermission, "Permission denied"));
        continue;
      }
      if (conns_.size() >= kMaxConnections) {
        SendOnce(fd.get(), FormatError(kRefuseMalformed, "too many connections"));
        continue;
      }
      auto c = std::make_unique<Conn>();
      c->id = next_id_++;
      c->fd = std::move(fd);
      const uint64_t id = c->id;
      c->watch = loop().WatchFd(c->fd.get(), MessageLoop::kReadable,
                                [this, id](uint32_t ready) { OnEvent(id, ready); });
      conns_.emplace(id, std::move(c));
    }
  }

  void OnEvent(uint64_t id, uint32_t ready) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    Conn& c = *it->second;
    if (ready & MessageLoop::kWritable) Flush(c);
    if ((ready & MessageLoop::kReadable) && !c.busy && !c.eof && !c.dead) Receive(c);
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

  void Receive(Conn& c) {
    char buf[4096];
    const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      c.eof = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      c.dead = true;
    }
  }

  // Takes the complete request lines, one at a time: the next is taken only when the
  // answer to the one before has been queued, so that answers keep the order of requests.
  void Process(Conn& c) {
    while (!c.busy && !c.dead) {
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
      // A line may end in CR LF, hence the one byte of slack.
      const bool too_long =
          lf == std::string::npos ? c.in.size() > kMaxRequestBytes + 1 : lf > kMaxRequestBytes + 1;
      if (too_long) {
        c.out += FormatError(kRefuseMalformed,
                             "request longer than " + std::to_string(kMaxRequestBytes) + " bytes");
        c.discarding = true;
        continue;
      }
      if (lf == std::string::npos) break;
      const std::string line = c.in.substr(0, lf);
      c.in.erase(0, lf + 1);
      Handle(c, line);
    }
    Flush(c);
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
    const uint64_t id = c.id;
    const bool queued = control->second->Submit([this, id, r = *request](HostedObject& object) {
      std::string reply;
      try {
        const std::optional<platform::Variant> value = object.Invoke(r.member, r.value);
        reply = value ? FormatOk(value->ToTextOrEmpty()) : FormatOk();
      } catch (const platform::RunTimeError& e) {
        reply = FormatError(e.number(), e.description());
      }
      PostReply(id, std::move(reply));
    });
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
  // what the connection waits for. Reading pauses while a request is with its control.
  void Settle(uint64_t id) {
    auto it = conns_.find(id);
    Conn& c = *it->second;
    if (c.dead || (c.eof && !c.busy && c.out.empty())) {
      loop().Unwatch(c.watch);
      conns_.erase(it);
      return;
    }
    uint32_t events = 0;
    if (!c.busy && !c.eof) events |= MessageLoop::kReadable;
    if (!c.out.empty()) events |= MessageLoop::kWritable;
    loop().ModifyWatch(c.watch, events);
  }

  const int listen_fd_;
  const std::map<std::string, HostedControl*>& controls_;
  std::mutex mu_;
  MessageLoop* loop_ = nullptr;  // guarded by mu_ for other threads; set while running
  std::map<uint64_t, std::unique_ptr<Conn>> conns_;
  uint64_t next_id_ = 1;
};

ControlSocketServer::ControlSocketServer(std::string path,
                                         std::map<std::string, HostedControl*> controls)
    : path_(std::move(path)), controls_(std::move(controls)) {}

ControlSocketServer::~ControlSocketServer() {
  Stop();
  listen_fd_.Reset();
  if (created_file_) ::unlink(path_.c_str());
}

bool ControlSocketServer::Listen(std::string* error) {
  sockaddr_un addr;
  if (!MakeAddress(path_, &addr, error)) return false;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path_ + " exists and is not a socket";
      return false;
    }
    if (SomeoneListens(addr)) {
      *error = path_ + " is in use by another server";
      return false;
    }
    if (::unlink(path_.c_str()) != 0) {
      *error = SystemError("remove stale socket", path_);
      return false;
    }
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    *error = SystemError("socket for", path_);
    return false;
  }
  // The file is created 0600 from the start: a chmod after bind would leave a moment in
  // which others could connect.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    errno = bind_errno;
    *error = SystemError("bind", path_);
    return false;
  }
  created_file_ = true;
  if (::chmod(path_.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0) {
    *error = SystemError("listen on", path_);
    return false;
  }
  listen_fd_ = std::move(fd);
  return true;
}

void ControlSocketServer::Start() {
  connections_ = std::make_unique<Connections>(listen_fd_.get(), controls_);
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
