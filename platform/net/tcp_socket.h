// The socket component: one outgoing TCP connection at a time, opened without blocking and
// reported by two events, with the state values the socket control has always shown:
//   0 closed        1 open          2 listening     3 connection pending
//   4 resolving host  5 host resolved  6 connecting  7 connected
//   8 closing       9 error
// Connect() goes 0 -> 4 (a name is being looked up) -> 5 -> 6 -> 7 and raises Connect, or
// ends in 9 and raises Error(number, description). A literal address needs no look-up: its
// connection is started inside Connect(), which returns in 6 (or 7), so that the caller's
// start time is the attempt's; an outcome known at once is still raised from the loop. Error
// is raised with the plain reason ("Connection refused", "No route to host", "Host not found",
// "Connection timed out"). A name with several addresses is tried address by address;
// Error reports the last failure. There is no time-out of its own beyond the system's
// (the caller times attempts out and calls Close()). Close() ends everything at once:
// the look-up is cancelled, the socket closed, the state is 0, and no event of the
// attempt follows, also not one that was already due. Data the system has accepted from
// SendData() is still delivered before the connection is shut.
//
// Events never run inside a call to the component; they run on the loop thread while it
// dispatches, and a handler may call any member. The index is the instance's position in
// its control array, set by its owner.
//
// Thread safety: loop thread only. REQUIRES: the component is not destroyed inside one
// of its own event handlers.
#ifndef PLATFORM_NET_TCP_SOCKET_H_
#define PLATFORM_NET_TCP_SOCKET_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/loop/message_loop.h"
#include "platform/net/resolver.h"

namespace platform {

class SocketComponent {
 public:
  enum StateValue : int16_t {
    kClosed = 0,
    kOpen = 1,
    kListening = 2,
    kConnectionPending = 3,
    kResolvingHost = 4,
    kHostResolved = 5,
    kConnecting = 6,
    kConnected = 7,
    kClosing = 8,
    kError = 9,
  };
  // The only protocol: TCP.
  static constexpr int32_t kTcpProtocol = 0;
  // Raised for a call the current state does not allow, with the socket control's number.
  static constexpr int32_t kErrInvalidOperation = 40020;  // "Invalid operation at current state"
  static constexpr int32_t kErrWrongState = 40006;  // "Wrong protocol or connection state ..."

  using ConnectHandler = std::function<void(int16_t index)>;
  using ErrorHandler =
      std::function<void(int16_t index, int32_t number, const std::string& description)>;

  virtual ~SocketComponent() = default;

  void SetIndex(int16_t index) { index_ = index; }
  int16_t Index() const { return index_; }
  void SetOnConnect(ConnectHandler fn) { on_connect_ = std::move(fn); }
  void SetOnError(ErrorHandler fn) { on_error_ = std::move(fn); }

  // 0 (TCP) only; raises RunTimeError 380 (invalid property value) for any other.
  virtual void SetProtocol(int32_t protocol) = 0;
  // A name or an IPv4/IPv6 literal.
  virtual void SetRemoteHost(const std::string& host) = 0;
  // Raises RunTimeError 380 outside 0..65535.
  virtual void SetRemotePort(int32_t port) = 0;
  // Starts the attempt and returns at once. REQUIRES: State() == 0; raises 40020 otherwise.
  virtual void Connect() = 0;
  // Queues `data` on the connection. REQUIRES: State() == 7; raises 40006 otherwise. A
  // failing connection is reported by the Error event, not by a raise.
  virtual void SendData(const std::string& data) = 0;
  // Any state; ends at 0.
  virtual void Close() = 0;
  virtual int16_t State() const = 0;
  // The tick counter reading at which the connection was established: the moment the system
  // reported it complete, also when the loop was busy or asleep then, not when the Connect
  // event got to run. Valid from the Connect event until the next Connect().
  int32_t ConnectedTick() const { return connected_tick_; }

 protected:
  // For implementations: run the owner's handler, if one is set.
  void FireConnect();
  void FireError(int32_t number, const std::string& description);
  // For implementations, before FireConnect().
  void SetConnectedTick(int32_t tick) { connected_tick_ = tick; }

 private:
  int16_t index_ = 0;
  int32_t connected_tick_ = 0;
  ConnectHandler on_connect_;
  ErrorHandler on_error_;
};

// The real component over a non-blocking TCP socket; names go through the resolver.
// REQUIRES: the loop outlives the component.
std::unique_ptr<SocketComponent> MakeSocketComponent(MessageLoop& loop,
                                                     ResolverOptions resolver = {});

}  // namespace platform

#endif  // PLATFORM_NET_TCP_SOCKET_H_
