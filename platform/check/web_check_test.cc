// The web checker against real servers on loopback: an HTTP server, the same over TLS with
// the test's certificates, and a port that takes connections and never says a word.
#include "platform/check/web_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "platform/base/utc_date.h"
#include "tests/support/check_servers.h"
#include "tests/support/net_test_util.h"
#include "tests/support/test_certificates.h"

namespace platform {
namespace {

using nettest::RunUntil;
using wctest::CheckServer;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

class WebCheckTest : public ::testing::Test {
 protected:
  // Turns the asynchronous check into a plain call by running the fixture's loop until the
  // callback has filled `result`. If the wait fails, the expectation is recorded and an empty
  // result comes back, so callers can read its fields without testing for a value.
  WebCheckResult Run(WebCheckRequest request) {
    std::optional<WebCheckResult> result;
    // The handle has to stay in a local for the whole wait: dropping it cancels the check, the
    // callback would not run, and the wait below could not succeed.
    auto check = checker_.Start(request, [&](WebCheckResult r) { result = std::move(r); });
    EXPECT_TRUE(RunUntil(loop_, [&] { return result.has_value(); })) << request.url;
    return result.value_or(WebCheckResult{});
  }
  // `name` goes into the URL and the name fields only; the connection is fixed to 127.0.0.1. That
  // lets a test ask for a host that does not exist without any look-up of it. `name` is pasted in
  // as given, so an IPv6 literal needs its URL rebuilt with brackets.
  WebCheckRequest Get(const CheckServer& server, const std::string& path,
                      const std::string& name = "localhost", bool https = false) {
    WebCheckRequest r;
    r.url = std::string(https ? "https" : "http") + "://" + name + ":" +
            std::to_string(server.port()) + path;
    r.name = name;
    r.name_port = server.port();
    r.connect_host = "127.0.0.1";
    r.connect_port = server.port();
    r.timeout_ms = 10000;
    return r;
  }

  // Declaration order matters: members are destroyed in reverse, so the checker goes first, then
  // the resolver, then the loop both of them refer to.
  MessageLoop loop_;
  Resolver resolver_{loop_, {.lookups = "f"}};
  WebChecker checker_{loop_, resolver_};
};

TEST_F(WebCheckTest, HttpStatusBodyRedirectsAndHostName) {
  if (auto why = CheckServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  auto server = CheckServer::StartHttp({}, &error);
  ASSERT_TRUE(server) << error;
  // Five redirects are still followed to the final 200, while a loop goes past the limit and must
  // leave status 0 and an empty body, not the status of the last redirect.
  const struct {
    const char* path;
    int32_t status;
    const char* body;
    const char* error;
  } cases[] = {
      {"/status/503", 503, "status 503", ""},    {"/status/200", 200, "status 200", ""},
      {"/body/all-good", 200, "all-good", ""},   {"/redirect/5", 200, "ok", ""},
      {"/loop", 0, "", "more than 5 redirects"},
  };
  for (const auto& c : cases) {
    const WebCheckResult r = Run(Get(*server, c.path));
    EXPECT_EQ(r.http_status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.error, c.error) << c.path;
    EXPECT_FALSE(r.timed_out) << c.path;
  }
  // The URL's host goes out as the host name while the connection goes to the device.
  const WebCheckResult r = Run(Get(*server, "/host", "www.example.test"));
  // The port is part of the expected text because a Host header carries it whenever it is not the
  // scheme's default.
  EXPECT_EQ(r.body, "www.example.test:" + std::to_string(server->port()));
  // Nothing listens: the exchange fails with libcurl's reason.
  WebCheckRequest closed = Get(*server, "/");
  closed.connect_port = 1;
  EXPECT_EQ(Run(closed).error, "Couldn't connect to server");
}

TEST_F(WebCheckTest, BodiesAndHeadersBeyondTheLimitsEndTheTransfer) {
  if (auto why = CheckServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  auto server = CheckServer::StartHttp({}, &error);
  ASSERT_TRUE(server) << error;
  for (const char* path : {"/endless", "/huge"}) {
    const WebCheckResult r = Run(Get(*server, path));
    EXPECT_EQ(r.http_status, 200) << path;
    // The request keeps the default `body_limit`, 1 << 20 = 1048576 bytes. The size must match
    // exactly, and stopping there counts as success, hence the empty error.
    EXPECT_EQ(r.body.size(), size_t{1} << 20) << path;
    EXPECT_EQ(r.error, "") << path;
  }
  WebCheckRequest status_only = Get(*server, "/endless");
  // With no room for any body byte the status must still be reported, and the endless body must
  // not hold the check open until its time-out.
  status_only.body_limit = 0;
  const WebCheckResult r = Run(status_only);
  EXPECT_EQ(r.http_status, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(Run(Get(*server, "/endless-header")).error, "response header too large");
}

TEST_F(WebCheckTest, StalledHandshakeEndsAtTheTimeOut) {
  nettest::SilentListener silent;
  WebCheckRequest r;
  r.url = "https://localhost:" + std::to_string(silent.port()) + "/";
  r.name = "localhost";
  r.name_port = silent.port();
  r.connect_host = "127.0.0.1";
  r.connect_port = silent.port();
  // Short, because both runs below wait it out in full: the TCP connection succeeds, but no
  // handshake reply ever comes.
  r.timeout_ms = 300;
  const WebCheckResult result = Run(r);
  EXPECT_TRUE(result.timed_out);
  EXPECT_GE(result.elapsed_ms, 300);
  r.tls_only = true;
  EXPECT_TRUE(Run(r).timed_out);
}

TEST_F(WebCheckTest, CertificatesAreReadAndVerified) {
  const wctest::TestCertificates* certs = wctest::CertificatesForTlsTest();
  if (certs == nullptr) return;
  if (auto why = CheckServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* name;
    const wctest::CertificateFiles& files;
    bool trust_ca;
    bool verify_failed;
    bool name_mismatch;
    // Bounds on the whole days from now to `not_after`. The two-day windows allow for the time
    // that passes between making a certificate and reading it; a negative upper bound demands a
    // date already past.
    int64_t days_left_at_least, days_left_at_most;
  } cases[] = {
      {"good", certs->good, true, false, false, 29, 30},
      {"expiring", certs->expiring, true, false, false, 4, 5},
      {"expired", certs->expired, true, true, false, -100000, -1},
      {"other name", certs->other_name, true, true, true, 29, 30},
      {"self-signed, system store", certs->self_signed, false, true, false, 29, 30},
      {"self-signed, trusted", certs->self_signed, false, false, false, 29, 30},
  };
  for (const auto& c : cases) {
    std::string error;
    auto server = CheckServer::StartHttp({.cert = c.files}, &error);
    ASSERT_TRUE(server) << error;
    // Both modes run against the same server and must agree on the certificate and the verdict.
    for (bool tls_only : {false, true}) {
      WebCheckRequest r = Get(*server, "/", "localhost", true);
      r.tls_only = tls_only;
      if (c.trust_ca) r.ca_file = certs->ca_file();
      // This row is picked by its text, and its `trust_ca` is false. Renaming the row without
      // changing this line would leave `ca_file` empty, and the certificate would be judged by the
      // system's store.
      if (std::string(c.name) == "self-signed, trusted") r.ca_file = c.files.cert;
      const WebCheckResult result = Run(r);
      const std::string what = std::string(c.name) + (tls_only ? " (TLS)" : " (HTTPS)");
      EXPECT_EQ(result.verify_failed, c.verify_failed) << what << ": " << result.error;
      EXPECT_EQ(result.name_mismatch, c.name_mismatch) << what << ": " << result.error;
      // Required for refused chains too, since the date, subject and issuer checks below run for
      // every row.
      ASSERT_TRUE(result.cert.present) << what;
      const int64_t days = DaysBetween(Now(), result.cert.not_after);
      EXPECT_GE(days, c.days_left_at_least) << what;
      EXPECT_LE(days, c.days_left_at_most) << what;
      EXPECT_NE(result.cert.subject.find("localhost"), std::string::npos) << what;
      EXPECT_FALSE(result.cert.issuer.empty()) << what;
      // A bare handshake sends no request, so only the HTTPS run has a status to compare.
      if (!c.verify_failed && !tls_only) EXPECT_EQ(result.http_status, 200) << what;
      if (c.verify_failed) EXPECT_EQ(result.http_status, 0) << what;
    }
  }
}

TEST_F(WebCheckTest, IPv6Device) {
  if (auto why = CheckServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  auto server = CheckServer::StartHttp({.host = "::1"}, &error);
  ASSERT_TRUE(server) << error;
  // The name stays without brackets while the URL needs them to separate the address from the
  // port, so the URL and the connect address that Get() filled in are both replaced.
  WebCheckRequest r = Get(*server, "/status/204", "::1");
  r.url = "http://[::1]:" + std::to_string(server->port()) + "/status/204";
  r.connect_host = "::1";
  EXPECT_EQ(Run(r).http_status, 204);
}

TEST(WebCheckDates, CertificateDatesAsLibcurlGivesThem) {
  EXPECT_EQ(ParseCertificateDate("Jan  8 10:48:52 2027 GMT"), 1799405332);
  // 2524607999 is above 2147483647, so this fails if the seconds pass through a 32-bit integer.
  EXPECT_EQ(ParseCertificateDate("Dec 31 23:59:59 2049 GMT"), 2524607999);
  EXPECT_EQ(ParseCertificateDate("Foo  8 10:48:52 2027 GMT"), -1);
  // A time without seconds is refused, not read as second 0.
  EXPECT_EQ(ParseCertificateDate("Jan  8 10:48 2027 GMT"), -1);
  EXPECT_EQ(ParseCertificateDate(""), -1);
}

}  // namespace
}  // namespace platform
