// A real webhook receiver for tests: Python's http.server (run by /usr/bin/python3) on a
// loopback port, recording every POST it is sent into a temporary folder and answering as
// the test scripts it (500, 429 with Retry-After, 400, a redirect, a 10 MB answer, headers
// that never end), over plain HTTP or TLS. It checks each request's X-Signature-256 with
// Python's own hmac, so the signature is verified by code no one here wrote.
//
//   std::string error;
//   auto receiver = wctest::HookReceiver::Start({}, &error);
//   ASSERT_TRUE(receiver) << error;
//   ... post to receiver->Url("/hook") ...
//   auto requests = receiver->Received();
//
// The receiver stops when the object is destroyed, and by itself when the test process
// dies (it watches the pipe from the test) or after ten minutes.
//
// Thread safety: one test thread.
#ifndef TESTS_SUPPORT_HOOK_RECEIVER_H_
#define TESTS_SUPPORT_HOOK_RECEIVER_H_

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace wctest {

// One request as the receiver got it.
struct HookRequest {
  std::string path;
  std::string body;
  int peer_port = 0;   // the client's port: one value per connection
  std::string status;  // the answer it was given ("200", "500", "429:2", ...)
  std::string sig;     // "ok", "bad" or "none"
  std::map<std::string, std::string> headers;  // names in lower case
};

class HookReceiver {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;                      // 0: a free one
    std::vector<std::string> answers;  // in order, then 200
    std::string secret;                // the signature's key; empty: none expected
    std::string cert_file, key_file;   // TLS when given
  };

  // Why the receiver cannot run here; empty when it can.
  static std::string Unavailable();

  // Starts a receiver and waits (bounded) until it accepts connections. nullptr with
  // *error when it does not come up.
  static std::unique_ptr<HookReceiver> Start(const Options& options, std::string* error);

  ~HookReceiver();
  HookReceiver(const HookReceiver&) = delete;
  HookReceiver& operator=(const HookReceiver&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (https with TLS).
  std::string Url(const std::string& path) const;
  // Every request received so far, in order of arrival.
  std::vector<HookRequest> Received() const;

 private:
  HookReceiver() = default;
  std::string folder_;
  std::string url_base_;
  int port_ = 0;
  FILE* pipe_ = nullptr;
};

}  // namespace wctest

#endif  // TESTS_SUPPORT_HOOK_RECEIVER_H_
