/*
 * Runs an HTTP or HTTPS listener on libmicrohttpd's thread pool and turns its callbacks into calls
 * of one handler. OnUri makes a RequestState, OnRequest gathers the body in it over several calls,
 * Answer decodes the request and runs the handler, Send queues the result, and OnCompleted frees
 * the state. The pool threads share one Impl: its options and handler are set before the daemon
 * starts and then left alone, and a mutex guards its last log message. The callbacks hold the
 * address of that Impl, so the daemon must stop before it is freed.
 */
#include "web/http/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

#include "web/http/url.h"

namespace web::http {

std::string ListenAddress::ToString() const {
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Splits the text into host and port, checks the port first and then the address. On a refusal
// *out may be partly filled: "example.com:80" leaves port 80 with an empty host, so callers must
// go by the returned reason.
std::optional<std::string> ParseListenAddress(const std::string& text, ListenAddress* out) {
  *out = ListenAddress();
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    // Something must follow the bracket, and it must be a colon. In "[::1]:8080" the bracket
    // closes at index 4, so the host is the 3 characters from index 1 and the port starts at index
    // 6.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return "expected [ADDRESS]:PORT";
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return "expected ADDRESS:PORT";
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  const auto r = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is not a digit, so "8o" is caught by the end
  // pointer, not by an error code. 65536 still fits an unsigned and needs the range test, without
  // which the cast below would wrap it to 0.
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || value > 65535) {
    return "the port must be a number from 0 to 65535";
  }
  out->port = static_cast<uint16_t>(value);
  if (host == "localhost") host = "127.0.0.1";
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    out->loopback = (ntohl(v4.s_addr) >> 24) == 127;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    out->ipv6 = true;
    out->loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  } else {
    return "\"" + host + "\" is not an IPv4 or IPv6 address";
  }
  out->host = host;
  return std::nullopt;
}

// A body worth compressing: text of at least a kilobyte (below that the header costs about
// what it saves); JSON is text too.
bool Compressible(const Response& r) {
  if (r.body.size() < 1024) return false;
  const std::string& t = r.content_type;
  // Matching the start of the type lets parameters follow, as in "text/plain; version=0.0.4;
  // charset=utf-8".
  return t.rfind("text/", 0) == 0 || t.rfind("image/svg+xml", 0) == 0 ||
         t.rfind("application/json", 0) == 0;
}

// True when the client takes gzip (RFC 9110 section 12.5.3), unless it says q=0.
bool AcceptsGzip(const Request& r) {
  const std::string* accept = r.FindHeader("Accept-Encoding");
  if (accept == nullptr) return false;
  size_t at = 0;
  // Looks at the list item around each "gzip", up to the next comma. "gzip;q=0" is passed over,
  // while "gzip;q=0.5" also contains "q=0." and is taken.
  while ((at = accept->find("gzip", at)) != std::string::npos) {
    const size_t end = accept->find(',', at);
    const std::string item =
        accept->substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (item.find("q=0") == std::string::npos || item.find("q=0.") != std::string::npos)
      return true;
    at += 4;
  }
  return false;
}

// The gzip form of `body` (RFC 1952), or nothing when zlib fails. Written out in small
// steps, so that only the compressed size is held besides the body.
std::optional<std::string> Gzip(const std::string& body) {
  z_stream z{};
  // 15 window bits + 16: a gzip header and trailer instead of zlib's. Memory level 6: 160 kB
  // of state instead of 256 kB, for a few per cent of size.
  if (deflateInit2(&z, 3, Z_DEFLATED, 15 + 16, 6, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out;
  char buf[16384];
  // zlib declares its input pointer without const, but deflate only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    // The whole input is there from the start, so Z_FINISH is passed on each call. Z_OK means that
    // the 16 kB buffer filled up before the end, and the loop goes on with the buffer emptied;
    // Z_STREAM_END means that the trailer is written.
    rc = deflate(&z, Z_FINISH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK || (rc == Z_BUF_ERROR && z.avail_out == 0));
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// One request from its URI to its answer. Made when libmicrohttpd first sees the request
// line (the URI log callback), freed when the request completes.
struct RequestState {
  std::string raw_target;
  // Set by the first OnRequest call, which brings the headers without any body; it tells that call
  // from the later ones.
  bool started = false;
  bool body_too_large = false;
  std::string body;
};

struct Server::Impl {
  ServerOptions options;
  Handler handler;
  // Null until MHD_start_daemon has returned. OnLog goes by this: messages before that are only
  // kept for Start's error, later ones are printed as well.
  MHD_Daemon* daemon = nullptr;
  std::mutex log_mutex;
  std::string last_log;  // the latest message of libmicrohttpd, for Start's error

  static void* OnUri(void* cls, const char* uri, MHD_Connection* /*connection*/) {
    (void)cls;
    // The pointer returned here is what libmicrohttpd hands to OnRequest and OnCompleted in
    // *con_cls. The request owns it until OnCompleted deletes it.
    auto* state = new RequestState;
    state->raw_target = uri != nullptr ? uri : "";
    return state;
  }

  static void OnCompleted(void* /*cls*/, MHD_Connection* /*connection*/, void** con_cls,
                          MHD_RequestTerminationCode /*toe*/) {
    delete static_cast<RequestState*>(*con_cls);
    *con_cls = nullptr;
  }

  static void OnLog(void* cls, const char* format, va_list ap) {
    auto* impl = static_cast<Impl*>(cls);
    char text[512];
    // The message is cut to 511 characters if it is longer.
    std::vsnprintf(text, sizeof text, format, ap);
    std::string line(text);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    {
      std::lock_guard<std::mutex> lock(impl->log_mutex);
      impl->last_log = line;
    }
    if (impl->daemon != nullptr) std::fprintf(stderr, "wcweb: http: %s\n", line.c_str());
  }

  // libmicrohttpd calls this once with the headers, again for pieces of the body, and a last time
  // with a size of 0. An answer may be queued on the first or the last of these calls, but not
  // while the body is arriving.
  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* /*url*/,
                              const char* method, const char* /*version*/, const char* upload_data,
                              size_t* upload_data_size, void** con_cls) {
    auto* impl = static_cast<Impl*>(cls);
    auto* state = static_cast<RequestState*>(*con_cls);
    if (state == nullptr) return MHD_NO;  // the URI callback always makes one
    if (!state->started) {
      state->started = true;
      const char* length =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      // Refusing by the declared length answers before any of the body is read. A chunked body
      // declares none and is caught by the running count below.
      if (length != nullptr) {
        unsigned long long n = 0;
        const char* end = length + std::strlen(length);
        const auto r = std::from_chars(length, end, n);
        if (r.ec != std::errc() || r.ptr != end || n > impl->options.max_body) {
          return impl->Send(connection, Response::Text(413, "The request body is too large."));
        }
      }
      return MHD_YES;
    }
    if (*upload_data_size > 0) {
      // With a limit of 1024 and 1024 bytes held, one more byte sets the flag. From then on the
      // pieces are dropped, also those small enough to fit, so that memory stays bounded and the
      // body has no gap. Setting the size to 0 tells the library that the piece was consumed.
      if (state->body.size() + *upload_data_size > impl->options.max_body) {
        state->body_too_large = true;
      } else if (!state->body_too_large) {
        state->body.append(upload_data, *upload_data_size);
      }
      *upload_data_size = 0;
      return MHD_YES;
    }
    if (state->body_too_large) {
      return impl->Send(connection, Response::Text(413, "The request body is too large."));
    }
    return impl->Send(connection, impl->Answer(connection, method, *state));
  }

  // Builds the Request in the order headers, target, form, and returns at the first refusal, so
  // the handler sees only input that parsed in full. The raw target is used, not the URL argument
  // of OnRequest, so that decoding is left to ParseTarget.
  Response Answer(MHD_Connection* connection, const char* method, RequestState& state) {
    Request request;
    request.method = method;
    request.secure = !options.tls_certificate.empty();
    // The lambda captures nothing, so it converts to the C function pointer the library wants; the
    // request travels through the context argument instead. Returning MHD_YES keeps the iteration
    // going.
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
          static_cast<Request*>(cls)->headers.push_back({key, value != nullptr ? value : ""});
          return MHD_YES;
        },
        &request);
    request.remote_address = PeerAddress(connection);
    Target target;
    if (auto why = ParseTarget(state.raw_target, &target)) {
      return Response::Text(400, "Bad request: " + *why + ".");
    }
    request.path = std::move(target.path);
    request.segments = std::move(target.segments);
    request.query = std::move(target.query);
    // A body is checked whatever the method, so a GET with one must hold a form too. A POST with
    // an empty body needs no Content-Type and gets an empty form.
    if (!state.body.empty() || request.method == "POST") {
      const std::string* type = request.FindHeader("Content-Type");
      const std::string media = type == nullptr ? "" : type->substr(0, type->find(';'));
      if (!state.body.empty() && media != "application/x-www-form-urlencoded") {
        return Response::Text(415, "Only application/x-www-form-urlencoded forms are accepted.");
      }
      if (auto why = ParseForm(state.body, &request.form)) {
        return Response::Text(400, "Bad request: " + *why + ".");
      }
    }
    // The callers up the stack are C code of the library, which an exception must not cross; both
    // catch clauses end in the 500 below.
    try {
      Response r = handler(request);
      // Pages of thousands of devices shrink thirtyfold; the response that waits for a slow
      // client holds that much less.
      if (Compressible(r) && AcceptsGzip(request) && r.FindHeader("Content-Encoding") == nullptr) {
        if (std::optional<std::string> z = Gzip(r.body)) {
          r.body = std::move(*z);
          r.AddHeader("Content-Encoding", "gzip");
          r.AddHeader("Vary", "Accept-Encoding");
        }
      }
      return r;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "wcweb: %s %s: %s\n", request.method.c_str(), request.path.c_str(),
                   e.what());
    } catch (...) {
      std::fprintf(stderr, "wcweb: %s %s: unknown exception\n", request.method.c_str(),
                   request.path.c_str());
    }
    return Response::Text(500, "Internal error; the reason is in wcweb's log.");
  }

  static std::string PeerAddress(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr) return "";
    // INET6_ADDRSTRLEN is the longer of the two address lengths, so the buffer holds either form.
    // It starts empty, which is what another address family returns.
    char text[INET6_ADDRSTRLEN] = "";
    const sockaddr* sa = info->client_addr;
    if (sa->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    } else if (sa->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
    }
    return text;
  }

  MHD_Result Send(MHD_Connection* connection, const Response& response) {
    // The library sends the body after this method has returned, when the caller's Response may be
    // gone, so it has to take its own copy.
    MHD_Response* r = MHD_create_response_from_buffer(
        response.body.size(), const_cast<char*>(response.body.data()), MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, response.content_type.c_str());
    for (const Header& h : response.headers) {
      MHD_add_response_header(r, h.name.c_str(), h.value.c_str());
    }
    for (const Header& h : options.common_headers) {
      // A header the handler has set wins over the common one of the same name, so that it is not
      // sent twice.
      if (response.FindHeader(h.name) == nullptr) {
        MHD_add_response_header(r, h.name.c_str(), h.value.c_str());
      }
    }
    const MHD_Result queued = MHD_queue_response(connection, response.status, r);
    // Gives up this method's reference only; a queued response holds another until it is sent. It
    // is due whether or not queueing worked.
    MHD_destroy_response(r);
    return queued;
  }
};

std::unique_ptr<Server> Server::Start(const ServerOptions& options, Handler handler,
                                      std::string* error) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Server> server(new Server);
  server->impl_ = std::make_unique<Impl>();
  Impl& impl = *server->impl_;
  // Options and handler must be in place before the daemon starts, because a pool thread may call
  // OnRequest before MHD_start_daemon returns.
  impl.options = options;
  impl.handler = std::move(handler);

  // Large enough for either address family. The host is expected as ParseListenAddress leaves it,
  // a numeric address that agrees with the ipv6 flag.
  sockaddr_storage addr{};
  if (options.listen.ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(options.listen.port);
    inet_pton(AF_INET6, options.listen.host.c_str(), &a->sin6_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(options.listen.port);
    inet_pton(AF_INET, options.listen.host.c_str(), &a->sin_addr);
  }

  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
  if (options.listen.ipv6) flags |= MHD_USE_IPv6;
  if (!options.tls_certificate.empty()) flags |= MHD_USE_TLS;
  // An item holds an option, an integer and a pointer; for a callback these are the function and
  // its context. The logger stands first so that complaints about later options reach it.
  std::vector<MHD_OptionItem> items = {
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&Impl::OnLog), &impl},
      {MHD_OPTION_SOCK_ADDR, 0, &addr},
      {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(options.threads), nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(options.connection_limit), nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(options.per_address_limit),
       nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(options.idle_timeout_s), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(options.connection_memory),
       nullptr},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Impl::OnUri), &impl},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::OnCompleted), &impl},
      // Refuse what a careless client sends rather than guess (bare LF, spaces in headers).
      {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr},
  };
  // The PEM pointers go into impl.options, the copy that lives as long as the daemon, not into the
  // caller's options.
  if (!options.tls_certificate.empty()) {
    items.push_back(
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(impl.options.tls_certificate.c_str())});
    items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(impl.options.tls_key.c_str())});
  }
  items.push_back({MHD_OPTION_END, 0, nullptr});

  errno = 0;
  // The port argument is 0 because MHD_OPTION_SOCK_ADDR carries both address and port. errno is
  // cleared first so that an older error is not reported as the reason.
  impl.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::OnRequest, &impl,
                                 MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
  if (impl.daemon == nullptr) {
    // Saved at once, since the calls below may change errno. The library's own message is
    // preferred to it.
    const int err = errno;
    std::string reason;
    {
      std::lock_guard<std::mutex> lock(impl.log_mutex);
      reason = impl.last_log;
    }
    if (reason.empty()) reason = err != 0 ? std::strerror(err) : "cannot start the HTTP server";
    *error = "listen on " + options.listen.ToString() + ": " + reason;
    return nullptr;
  }
  // Asks the library for the bound port, which differs from the option when that was 0.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(impl.daemon, MHD_DAEMON_INFO_BIND_PORT);
  server->port_ = info != nullptr ? info->port : options.listen.port;
  return server;
}

Server::~Server() {
  // Runs before the members are destroyed, so the pool threads have ended by the time Impl is
  // freed. After a failed start the daemon is null and there is nothing to stop.
  if (impl_ && impl_->daemon != nullptr) MHD_stop_daemon(impl_->daemon);
}

}  // namespace web::http
