#include "platform/net/tcp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "platform/base/variant.h"

namespace platform {

void SocketComponent::FireConnect() {
  // A copy, so that a handler that replaces the handlers does not destroy itself.
  ConnectHandler fn = on_connect_;
  if (fn) fn(index_);
}

void SocketComponent::FireError(int32_t number, const std::string& description) {
  ErrorHandler fn = on_error_;
  if (fn) fn(index_, number, description);
}

namespace {

class TcpSocketComponent final : public SocketComponent {
 public:
  TcpSocketComponent(MessageLoop& loop, ResolverOptions resolver)
      : loop_(loop), resolver_(loop, std::move(resolver)) {}
  ~TcpSocketComponent() override { Release(); }

  void SetProtocol(int32_t protocol) override {
    if (protocol != kTcpProtocol) RaiseError(kErrInvalidPropertyValue, "Invalid property value");
  }
  void SetRemoteHost(const std::string& host) override { host_ = host; }
  void SetRemotePort(int32_t port) override {
    if (port < 0 || port > 65535) RaiseError(kErrInvalidPropertyValue, "Invalid property value");
    port_ = static_cast<uint16_t>(port);
  }

  void Connect() override {
    if (state_ != kClosed) {
      RaiseError(kErrInvalidOperation, "Invalid operation at current state");
    }
    IpAddress literal;
    if (IpAddress::Parse(host_, &literal)) {
      // No look-up to wait for: connect() now, so that the attempt starts when the caller
      // takes its start time, not at the loop's next round.
      in_call_ = true;
      StartAddresses({literal});
      in_call_ = false;
      return;
    }
    state_ = kResolvingHost;
    lookup_ = resolver_.Resolve(host_, [this](ResolveResult r) { OnResolved(std::move(r)); });
  }

  void SendData(const std::string& data) override {
    if (state_ != kConnected) {
      RaiseError(kErrWrongState,
                 "Wrong protocol or connection state for the requested transaction or request");
    }
    outbox_ += data;
    Flush();
  }

  void Close() override {
    Release();
    state_ = kClosed;
  }

  int16_t State() const override { return state_; }

 private:
  // Drops the attempt's resources and invalidates its pending events; the state is left
  // to the caller.
  void Release() {
    lookup_.reset();
    DropSocket();
    outbox_.clear();
    addresses_.clear();
    ++attempt_;
  }

  void DropSocket() {
    if (watch_ != 0) loop_.Unwatch(watch_);
    watch_ = 0;
    fd_.Reset();
  }

  void OnResolved(ResolveResult r) {
    lookup_.reset();
    if (!r.ok()) return Fail(r.error);
    StartAddresses(std::move(r.addresses));
  }

  void StartAddresses(std::vector<IpAddress> addresses) {
    state_ = kHostResolved;
    addresses_ = std::move(addresses);
    next_address_ = 0;
    TryNextAddress();
  }

  void TryNextAddress() {
    state_ = kConnecting;
    while (next_address_ < addresses_.size()) {
      const IpAddress& address = addresses_[next_address_++];
      fd_.Reset(
          ::socket(SocketDomain(address.family), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!fd_.valid()) {
        last_error_ = ErrnoError(errno);
        continue;
      }
      sockaddr_storage to;
      unsigned to_len = ToSockaddr(address, port_, &to);
      if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&to), to_len) == 0) {
        return OnConnected(loop_.TickCount());
      }
      if (errno == EINPROGRESS) {
        // The completion's moment is noted by the loop when it happens, also while the
        // owner sleeps between two starts and nothing is dispatched.
        watch_ = loop_.WatchFd(fd_.get(), MessageLoop::kWritable | MessageLoop::kNoteReadyTime,
                               [this](uint32_t) { OnWritable(); });
        return;
      }
      last_error_ = ErrnoError(errno);
      fd_.Reset();
    }
    Fail(last_error_);
  }

  void OnWritable() {
    if (state_ == kConnected) return Flush();
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    const int64_t ready_ms = loop_.ReadySinceMs(watch_);
    DropWatch();
    if (err == 0) {
      return OnConnected(ready_ms >= 0 ? static_cast<int32_t>(static_cast<uint32_t>(ready_ms))
                                       : loop_.TickCount());
    }
    last_error_ = ErrnoError(err);
    fd_.Reset();
    TryNextAddress();
  }

  void DropWatch() {
    if (watch_ != 0) loop_.Unwatch(watch_);
    watch_ = 0;
  }

  void OnConnected(int32_t tick) {
    state_ = kConnected;
    SetConnectedTick(tick);
    if (in_call_) return Later([this] { FireConnect(); });
    FireConnect();
  }

  void Fail(const NetError& error) {
    // Known inside Connect(): the attempt stays out (state 6, so that an owner waiting for
    // it still waits) until the loop raises the event.
    if (in_call_) {
      return Later([this, error] {
        Release();
        state_ = kError;
        FireError(error.number, error.description);
      });
    }
    Release();
    state_ = kError;
    FireError(error.number, error.description);
  }

  // Runs `fn` from the loop, unless Close() or a new attempt comes first.
  void Later(std::function<void()> fn) {
    const uint64_t attempt = attempt_;
    loop_.Post([this, attempt, fn = std::move(fn), alive = std::weak_ptr<char>(alive_)] {
      if (alive.expired() || attempt != attempt_) return;
      fn();
    });
  }

  void Flush() {
    while (!outbox_.empty()) {
      ssize_t n = ::send(fd_.get(), outbox_.data(), outbox_.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        outbox_.erase(0, static_cast<size_t>(n));
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (watch_ == 0) {
          watch_ =
              loop_.WatchFd(fd_.get(), MessageLoop::kWritable, [this](uint32_t) { OnWritable(); });
        }
        return;
      } else {
        return FailLater(ErrnoError(errno));
      }
    }
    DropWatch();
  }

  // For failures found inside a call (SendData): the state changes now, the event is
  // raised from the loop, unless Close() or a new attempt comes first.
  void FailLater(const NetError& error) {
    Release();
    state_ = kError;
    Later([this, error] { FireError(error.number, error.description); });
  }

  MessageLoop& loop_;
  Resolver resolver_;
  std::string host_;
  uint16_t port_ = 0;
  int16_t state_ = kClosed;

  std::unique_ptr<Resolver::Request> lookup_;
  std::vector<IpAddress> addresses_;
  size_t next_address_ = 0;
  NetError last_error_;
  ScopedFd fd_;
  MessageLoop::WatchId watch_ = 0;
  std::string outbox_;
  // Counts attempts, so that an event posted for one is dropped once it is over.
  uint64_t attempt_ = 0;
  // Inside Connect(): events found now are raised from the loop instead.
  bool in_call_ = false;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace

std::unique_ptr<SocketComponent> MakeSocketComponent(MessageLoop& loop, ResolverOptions resolver) {
  return std::make_unique<TcpSocketComponent>(loop, std::move(resolver));
}

}  // namespace platform
