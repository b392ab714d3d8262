// HTTP(S) requests and TLS handshakes as checks, over libcurl's multi interface driven by
// the message loop: every transfer's sockets are loop watches and libcurl's time-outs one
// loop timer, so hundreds of checks run side by side on the control's thread without a
// thread per check, and a server that never answers costs nothing but its socket.
//
// A check connects to `connect_host` on `connect_port` (a name is looked up through the
// given Resolver first, never by a blocking call), while the name of the URL, or the
// server name of a TLS check, is what is sent (Host header, SNI) and what the certificate
// is verified for, against the system's store or `ca_file`. The whole check, look-up,
// handshake, redirects (at most 5) and body included, is bounded by `timeout_ms`; at most
// `body_limit` bytes of the body are kept (the transfer stops there) and at most 64 KiB of
// response headers are taken.
//
// The component reports facts (status code, body, certificate, why the exchange failed);
// judging them is the caller's business.
//
// Ownership: Start() returns the Check; destroying it cancels the check, and its callback
// never runs. The callback runs at most once, never inside Start().
//
// Thread safety: loop thread only. REQUIRES: the loop and the resolver outlive the
// WebChecker, and the WebChecker outlives its Checks.
#ifndef PLATFORM_CHECK_WEB_CHECK_H_
#define PLATFORM_CHECK_WEB_CHECK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/loop/message_loop.h"
#include "platform/net/resolver.h"

namespace platform {

// The server's certificate for the name asked for (the leaf of the chain it sent).
struct CertificateInfo {
  bool present = false;
  std::string subject;    // "CN = www.example.net"
  std::string issuer;     // "C = US, O = Let's Encrypt, CN = R3"
  int64_t not_after = 0;  // seconds since 1970, UTC
};

struct WebCheckRequest {
  // true: TLS handshake only, for `name` on `name_port`; false: an HTTP(S) GET of `url`.
  bool tls_only = false;
  std::string url;        // http:// or https://
  std::string name;       // the URL's host, or the TLS server name (no brackets)
  int32_t name_port = 0;  // the URL's port, or the TLS port
  std::string connect_host;
  int32_t connect_port = 0;
  int32_t timeout_ms = 60000;  // 0 or less: none
  std::string ca_file;         // empty: the system's store
  size_t body_limit = 1 << 20;
};

struct WebCheckResult {
  // What ended the check when it did not get through: empty when a response arrived (or
  // the handshake succeeded), else libcurl's reason ("Couldn't connect to server") or ours.
  std::string error;
  bool timed_out = false;
  // The certificate chain was refused (error holds libcurl's reason); name_mismatch when
  // the certificate does not name the name asked for.
  bool verify_failed = false;
  bool name_mismatch = false;
  int32_t http_status = 0;
  std::string body;        // at most body_limit bytes
  CertificateInfo cert;    // for https and TLS, also when the chain was refused
  int64_t elapsed_ms = 0;  // the whole check's time
};

class WebChecker {
 public:
  WebChecker(MessageLoop& loop, Resolver& resolver);
  ~WebChecker();
  WebChecker(const WebChecker&) = delete;
  WebChecker& operator=(const WebChecker&) = delete;

  class Check {
   public:
    virtual ~Check() = default;
  };
  using Callback = std::function<void(WebCheckResult)>;

  std::unique_ptr<Check> Start(const WebCheckRequest& request, Callback done);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Seconds since 1970 of a certificate date as libcurl gives it ("Jan  8 10:48:52 2027
// GMT"); -1 when it does not read.
int64_t ParseCertificateDate(const std::string& text);

}  // namespace platform

#endif  // PLATFORM_CHECK_WEB_CHECK_H_
