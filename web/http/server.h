// The HTTP server: libmicrohttpd with a fixed pool of threads, a bound on connections (in
// all and per client address), an idle time-out per connection, and limits on the request
// line with its headers and on the body. This file and server.cc are the only ones that see
// libmicrohttpd.
//
// What the server refuses itself, before any handler runs: a request line or headers over
// the memory limit (libmicrohttpd answers 414 or 431), a body over `max_body` (413), a
// request target that is not a plain path of this site (400, see url.h), a body that is
// neither a form nor JSON nor YAML (415), a form that does not parse (400), a JSON or YAML
// body over `max_json_body` (413), a request with more than one
// Content-Length or with both Content-Length and Transfer-Encoding, and one whose lines end
// in a bare LF (400: a proxy in front may read either differently, and so see another
// request in it than this server does).
//
// A connection whose request line has come is closed when the rest of its head has not
// come within `head_timeout_s`, however slowly it keeps sending (a client trickling one
// header line at a time would otherwise hold its place for good); one that sends no request
// line is closed after the idle time-out and that time again at most. The connection limit
// counts the connections of every thread of the pool together. A handler that throws is answered
// with 500 and the reason goes to standard error; the server goes on.
//
// Thread safety: Start and the destructor on one thread. The handler runs on the pool's
// threads, several at once, and must be safe for that.
#ifndef WEB_HTTP_SERVER_H_
#define WEB_HTTP_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "web/http/request.h"
#include "web/http/response.h"

namespace web::http {

// Answers one request; runs on a pool thread.
using Handler = std::function<Response(const Request&)>;

// An address to listen on: "127.0.0.1:8080", "[::1]:8080", "0.0.0.0:80", "localhost:8080"
// (127.0.0.1). Only literal addresses and "localhost": a name that resolves differently
// tomorrow must not decide what a server without logins is open to.
struct ListenAddress {
  std::string host;  // the literal address, without brackets
  uint16_t port = 0;
  bool ipv6 = false;
  bool loopback = false;  // 127.0.0.0/8 or ::1

  std::string ToString() const;  // "127.0.0.1:8080", "[::1]:8080"
};
// Returns the reason when `text` is not such an address.
std::optional<std::string> ParseListenAddress(const std::string& text, ListenAddress* out);

struct ServerOptions {
  ListenAddress listen;  // port 0: a free port of the system's choice
  unsigned threads = 4;  // handlers running at once
  unsigned connection_limit = 256;
  unsigned per_address_limit = 64;
  unsigned idle_timeout_s = 30;
  unsigned head_timeout_s = 10;          // from the request line to the end of the headers
  size_t connection_memory = 32 * 1024;  // per connection: request line, headers, buffers
  size_t max_body = 256 * 1024;
  // The limit of a JSON or YAML body (Content-Type application/json, application/yaml or
  // text/yaml), which the API takes; such a body is handed to the handler as it came
  // (Request::body), never parsed as a form.
  size_t max_json_body = 1024 * 1024;
  // PEM texts; both or neither. With them the server speaks HTTPS only.
  std::string tls_certificate;
  std::string tls_key;
  // Added to every response, after the handler's own headers.
  std::vector<Header> common_headers;
};

// The gzip form of `body` (RFC 1952), or nothing when zlib fails: what the server sends to a
// client that takes gzip, for a handler that shares one body between many answers.
std::optional<std::string> Gzip(const std::string& body);
// Whether the client takes gzip (its Accept-Encoding, RFC 9110 section 12.5.3).
bool AcceptsGzip(const Request& request);

class Server {
 public:
  // Starts listening and serving on the pool's threads. Returns nullptr with *error naming
  // the address and the reason when it cannot.
  static std::unique_ptr<Server> Start(const ServerOptions& options, Handler handler,
                                       std::string* error);
  // Stops accepting, waits for the handlers that run, closes every connection.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port listened on (the one chosen when the options said 0).
  uint16_t port() const { return port_; }

  struct Impl;

 private:
  Server() = default;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace web::http

#endif  // WEB_HTTP_SERVER_H_
