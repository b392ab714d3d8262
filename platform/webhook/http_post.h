// Posting a webhook message: one HTTP(S) POST of a JSON body over libcurl, and the
// HMAC-SHA256 signature a receiver checks it with.
//
// An HttpPoster keeps one connection to its receiver open between posts (HTTP keep-alive),
// so a queue of messages to one hook pays one connection, one TLS handshake. What a
// receiver can do to the poster is bounded: redirects are never followed (a hook that moved
// is a configuration error, reported with its Location), only http and https are spoken,
// the headers may come to at most kMaxHeaderBytes and the answer is read up to
// kMaxAnswerBytes (the first kKeptAnswerBytes are kept for the operator), and the whole
// exchange, connection and TLS handshake included, ends after the time-out. TLS is always
// verified, the host name included, against the system's trust store or a CA file.
//
// Thread safety: an HttpPoster may be used from any one thread at a time (the mail control
// posts from a worker thread and waits in its loop). HmacSha256Hex is a pure function.
#ifndef PLATFORM_WEBHOOK_HTTP_POST_H_
#define PLATFORM_WEBHOOK_HTTP_POST_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The lower-case hex HMAC-SHA256 of `message` under `key`.
std::string HmacSha256Hex(std::string_view key, std::string_view message);

struct HttpPostReply {
  // A status line and all headers arrived.
  bool answered = false;
  int32_t status = 0;
  // Up to kKeptAnswerBytes of the answer's body, as received.
  std::string answer;
  // The answer was longer than kMaxAnswerBytes and was not read to its end.
  bool answer_cut = false;
  // Retry-After in seconds from now (delta-seconds or an HTTP date), when given.
  std::optional<int64_t> retry_after_s;
  // Location of a redirect.
  std::string location;
  // Why there is no complete answer, in plain words ("Connection refused", "Timeout was
  // reached", "the receiver's headers exceeded 65536 bytes"); empty when answered.
  std::string error;
};

class HttpPoster {
 public:
  static constexpr size_t kMaxHeaderBytes = 64 * 1024;
  static constexpr size_t kMaxAnswerBytes = 64 * 1024;
  static constexpr size_t kKeptAnswerBytes = 2048;

  // `ca_file`: PEM file of the authorities that sign the receivers' certificates; empty:
  // the system's trust store.
  explicit HttpPoster(std::string ca_file = "");
  ~HttpPoster();
  HttpPoster(const HttpPoster&) = delete;
  HttpPoster& operator=(const HttpPoster&) = delete;

  // Posts `body` with Content-Type: application/json to `url`, with the header
  // "X-Signature-256: sha256=<hex>" when `secret` is not empty, and returns when the
  // exchange has ended or `timeout_ms` has passed. Blocks; never raises.
  HttpPostReply Post(const std::string& url, const std::string& body, const std::string& secret,
                     int32_t timeout_ms);

 private:
  struct Handle;
  std::string ca_file_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace platform

#endif  // PLATFORM_WEBHOOK_HTTP_POST_H_
