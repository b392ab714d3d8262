/*
 * Converts addresses between text, plain values and socket addresses, maps errno values to
 * reported errors, and computes checksums. An address from Parse() passes through ToSockaddr() to
 * reach a socket call; a peer's address returns through FromSockaddr() in the same form, so the
 * two compare with ==. No function keeps state between calls.
 */
#include "platform/net/net_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

bool IpAddress::Parse(const std::string& text, IpAddress* out) {
  // Filled locally, so *out keeps its old value when neither family accepts the text.
  IpAddress a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    a.family = IpFamily::kV4;
  } else if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
    a.family = IpFamily::kV6;
  } else {
    return false;
  }
  *out = a;
  return true;
}

std::string IpAddress::ToText() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == IpFamily::kV4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

NetError ErrnoError(int err) {
  // Fixed texts for the causes operators meet, so that events and mails read the same
  // whatever the C library's locale; the Winsock numbers are those of the same causes.
  struct Known {
    int err;
    int32_t number;
    const char* text;
  };
  static constexpr Known kKnown[] = {
      {ECONNREFUSED, 10061, "Connection refused"},
      {ETIMEDOUT, 10060, "Connection timed out"},
      {EHOSTUNREACH, 10065, "No route to host"},
      {ENETUNREACH, 10051, "Network is unreachable"},
      {ENETDOWN, 10050, "Network is down"},
      {EHOSTDOWN, 10064, "Host is down"},
      {ECONNRESET, 10054, "Connection reset by peer"},
      {ECONNABORTED, 10053, "Connection aborted"},
      {EPIPE, 10058, "Connection closed by peer"},
      {EADDRNOTAVAIL, 10049, "Address not available"},
      {EAFNOSUPPORT, 10047, "Address family not supported"},
      {EACCES, 10013, "Permission denied"},
      {EPERM, 10013, "Operation not permitted"},
      {EMFILE, 10024, "Too many open files"},
      {ENOBUFS, 10055, "No buffer space available"},
      {EMSGSIZE, 10040, "Message too long"},
  };
  // The number alone does not identify the cause: EACCES and EPERM both give 10013 and differ only
  // in text.
  for (const Known& k : kKnown) {
    if (k.err == err) return {k.number, k.text};
  }
  char buf[128] = {};
  // The GNU strerror_r may return a static text instead of filling the buffer.
  const char* text = strerror_r(err, buf, sizeof buf);
  // The text is copied into the result here, before buf goes out of scope.
  return {err, text};
}

int SocketDomain(IpFamily family) { return family == IpFamily::kV4 ? AF_INET : AF_INET6; }

unsigned ToSockaddr(const IpAddress& address, uint16_t port, sockaddr_storage* out) {
  // Clears what is not set below, such as the IPv6 flow label and scope id.
  std::memset(out, 0, sizeof *out);
  if (address.family == IpFamily::kV4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, address.bytes.data(), 4);
    return sizeof *sin;
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  std::memcpy(&sin6->sin6_addr, address.bytes.data(), 16);
  return sizeof *sin6;
}

IpAddress FromSockaddr(const sockaddr_storage& in) {
  // Starts zeroed: == compares all 16 bytes, so the 12 that IPv4 leaves unused must match too.
  IpAddress a;
  if (in.ss_family == AF_INET) {
    a.family = IpFamily::kV4;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in&>(in).sin_addr, 4);
  } else {
    a.family = IpFamily::kV6;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6&>(in).sin6_addr, 16);
  }
  return a;
}

uint16_t InternetChecksum(const uint8_t* data, size_t size) {
  // Carries gather in the upper half and are folded back after the loop: 00 01 f2 03 f4 f5 f6 f7
  // adds up to 0x2ddf0, folds to 0xddf2 and returns 0x220d.
  uint32_t sum = 0;
  for (; size > 1; data += 2, size -= 2) sum += (uint32_t{data[0]} << 8) | data[1];
  if (size == 1) sum += uint32_t{data[0]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // Words were read high byte first, so the caller stores the result high byte first as well.
  return static_cast<uint16_t>(~sum);
}

}  // namespace platform
