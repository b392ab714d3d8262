// Addresses and error texts shared by the network components (resolver, ping, TCP socket).
//
// An IpAddress is a plain value in network byte order, so that headers above the platform
// layer never see <sys/socket.h>. The conversions to and from socket addresses live here
// too, declared with forward-declared system types; only platform/*.cc call them.
//
// Thread safety: values and pure functions only.
#ifndef PLATFORM_NET_NET_UTIL_H_
#define PLATFORM_NET_NET_UTIL_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/scoped_fd.h"

struct sockaddr_storage;

namespace platform {

enum class IpFamily : uint8_t { kV4, kV6 };

struct IpAddress {
  IpFamily family = IpFamily::kV4;
  // Network byte order; an IPv4 address uses the first 4 bytes, the rest stay 0.
  std::array<uint8_t, 16> bytes{};

  // A dotted IPv4 or a colon IPv6 literal. Returns false for anything else (names too).
  static bool Parse(const std::string& text, IpAddress* out);
  // "127.0.0.1", "::1".
  std::string ToText() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// A failure as the components report it: a number and the plain reason an operator reads
// in events and mails ("Connection refused"); the event already names device and port.
struct NetError {
  int32_t number = 0;
  std::string description;
};

// The one place where an errno value becomes our error. The number is the Winsock code
// for the same cause where there is one (10061 for a refused connection), so that numbers
// read as the socket component's always have; otherwise it is the errno value itself.
NetError ErrnoError(int err);

// AF_INET or AF_INET6.
int SocketDomain(IpFamily family);

// Socket address of `address` and `port` (host order). Returns the length to pass to
// connect()/sendto().
unsigned ToSockaddr(const IpAddress& address, uint16_t port, sockaddr_storage* out);
// REQUIRES: `in` holds an AF_INET or AF_INET6 address. The port is dropped.
IpAddress FromSockaddr(const sockaddr_storage& in);

// The Internet checksum of RFC 1071 over `size` bytes: the ones' complement of the ones'
// complement sum of the 16-bit words, an odd last byte padded with a zero byte after it.
uint16_t InternetChecksum(const uint8_t* data, size_t size);

}  // namespace platform

#endif  // PLATFORM_NET_NET_UTIL_H_
