// Real peers for the application checks: an HTTP server, the same over TLS with a
// certificate of the test's choosing, and a DNS server answering from a table the test
// gives, each on a free loopback port (check_servers.py run by /usr/bin/python3 with its
// standard library only; the paths it serves are listed there).
//
//   if (auto why = wctest::CheckServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
//   std::string error;
//   auto web = wctest::CheckServer::StartHttp({.cert = certs->good}, &error);
//   ASSERT_TRUE(web) << error;
//   ... check https://localhost:<web->port()>/status/503 ...
//
// A server stops when its object is destroyed, and by itself when the test process dies
// (it watches the pipe from the test) or after ten minutes.
//
// Thread safety: one test thread.
#ifndef TESTS_SUPPORT_CHECK_SERVERS_H_
#define TESTS_SUPPORT_CHECK_SERVERS_H_

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_certificates.h"

namespace wctest {

class CheckServer {
 public:
  struct HttpOptions {
    std::string host = "127.0.0.1";  // or "::1"
    CertificateFiles cert;           // empty: plain HTTP
  };
  // Name -> record type -> values, as check_servers.py describes.
  using DnsRecords = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

  // Why the servers cannot run here; empty when they can.
  static std::string Unavailable();
  static std::unique_ptr<CheckServer> StartHttp(const HttpOptions& options, std::string* error);
  static std::unique_ptr<CheckServer> StartDns(const DnsRecords& records, std::string* error,
                                               const std::string& host = "127.0.0.1");

  ~CheckServer();
  CheckServer(const CheckServer&) = delete;
  CheckServer& operator=(const CheckServer&) = delete;

  int port() const { return port_; }
  // The requests served so far, one line each ("GET /status/503 localhost:4443").
  std::vector<std::string> Requests() const;

 private:
  CheckServer() = default;
  static std::unique_ptr<CheckServer> Start(const std::string& args, std::string* error);

  std::string folder_;
  std::FILE* pipe_ = nullptr;
  int port_ = 0;
};

}  // namespace wctest

#endif  // TESTS_SUPPORT_CHECK_SERVERS_H_
