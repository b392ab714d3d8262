// A raw HTTP/1.1 client for tests: sends exactly the bytes it is given to a port on loopback
// and reads the answer until the server closes, so that tests can send what no browser would
// (oversized headers, broken escapes, bodies of the wrong type). Every read is bounded.
#ifndef WEB_HTTP_HTTP_TEST_UTIL_H_
#define WEB_HTTP_HTTP_TEST_UTIL_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace web::httptest {

struct RawResponse {
  int status = 0;  // 0 when no status line came back
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (matched without regard to case), or "".
  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < n.size() && same; ++i) {
        same = std::tolower(static_cast<unsigned char>(n[i])) ==
               std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) return v;
    }
    return "";
  }
  // Every Set-Cookie value.
  std::vector<std::string> Cookies() const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (n == "Set-Cookie" || n == "set-cookie") out.push_back(v);
    }
    return out;
  }
};

// Sends `raw` to 127.0.0.1:`port` (from the loopback address `source` when given, such as
// "127.0.0.7"), reads until the server closes the connection (or 10 s pass), and parses the
// answer.
inline RawResponse SendRaw(uint16_t port, const std::string& raw, const char* source = nullptr) {
  RawResponse r;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return r;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (source != nullptr) {
    // The port is chosen at the connect, by the whole address pair, rather than held from
    // the ephemeral range for this address alone: floods of tests leave the range to others.
    const int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return r;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string in;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    size_t sent = 0;
    while (sent < raw.size()) {
      const ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const size_t end = in.find("\r\n\r\n");
  if (in.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) return r;
  r.status = std::atoi(in.c_str() + in.find(' ') + 1);
  size_t at = in.find("\r\n") + 2;
  while (at < end) {
    const size_t eol = in.find("\r\n", at);
    const std::string line = in.substr(at, eol - at);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      r.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    at = eol + 2;
  }
  r.body = in.substr(end + 4);
  return r;
}

// A GET of `target` with Connection: close and the extra header lines given ("Cookie: a=b").
inline RawResponse Get(uint16_t port, const std::string& target,
                       const std::vector<std::string>& headers = {}) {
  std::string raw = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const std::string& h : headers) raw += h + "\r\n";
  return SendRaw(port, raw + "\r\n");
}

// A POST of a form body.
inline RawResponse Post(uint16_t port, const std::string& target, const std::string& body,
                        const std::vector<std::string>& headers = {},
                        const std::string& type = "application/x-www-form-urlencoded") {
  std::string raw = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  raw += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const std::string& h : headers) raw += h + "\r\n";
  return SendRaw(port, raw + "\r\n" + body);
}

}  // namespace web::httptest

#endif  // WEB_HTTP_HTTP_TEST_UTIL_H_
