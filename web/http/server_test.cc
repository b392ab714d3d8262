/*
 * Drives a real server over loopback sockets and checks what comes back. The fixture starts a
 * server with small limits before its tests, and its handler answers with a text line of the
 * request's decoded parts, so a test reads from the reply what the handler was given. The handler
 * also counts its calls, which lets tests tell a refusal by the server from an answer by the
 * handler. Other tests cover address parsing, a port already taken, and HTTPS with a certificate
 * made on the spot by openssl and fetched with curl.
 */
#include "web/http/server.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "web/http/http_test_util.h"
#include "web/http/url.h"

namespace web::http {
namespace {

using httptest::Get;
using httptest::Post;
using httptest::SendRaw;

// A server on a free loopback port whose handler echoes what it was given.
class ServerTest : public ::testing::Test {
 protected:
  // The limits are set far below the defaults so that bodies and headers of a few thousand bytes
  // cross them. The form limit (1024) lies below the JSON one (4096), so a body between the two
  // shows which limit was applied.
  void SetUp() override {
    ServerOptions o;
    // ParseListenAddress returns the reason for a failure, so an empty result means success. Port
    // 0 lets the system choose, and the tests use the port read back below.
    ASSERT_FALSE(ParseListenAddress("127.0.0.1:0", &o.listen));
    o.threads = 2;
    o.max_body = 1024;
    o.max_json_body = 4096;
    o.connection_memory = 8 * 1024;
    o.common_headers = {{"X-Frame-Options", "DENY"}};
    std::string error;
    server_ = Server::Start(
        o,
        [this](const Request& r) {
          // Counted before anything else, so a call that throws counts too. The counter is atomic
          // because two pool threads may run the handler at once.
          ++calls_;
          if (r.path == "/throw") throw std::runtime_error("boom");
          Response resp;
          if (r.path == "/big") {
            resp.content_type = r.query.Get("type");
            // Builds "0,1,2,..." up to the first length of at least 4096: the numbers below 1000
            // take 3890 bytes, then 42 more of 5 bytes each give 4100. The text is the same on
            // each call, so replies can be compared with each other.
            for (int i = 0; resp.body.size() < 4096; ++i) resp.body += std::to_string(i) + ",";
            return resp;
          }
          resp.content_type = std::string(kPlainText);
          // The " json=" part appears only for a non-empty raw body, so the replies expected for
          // forms end at the address.
          resp.body = r.method + " " + r.path + " n=" + r.query.Get("n") +
                      " form=" + r.form.Get("f") + " cookie=" + r.Cookie("sid") +
                      " from=" + r.remote_address +
                      (r.body.empty() ? "" : " json=" + std::to_string(r.body.size()));
          return resp;
        },
        &error);
    ASSERT_NE(server_, nullptr) << error;
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }

  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::atomic<int> calls_{0};
};

// The gzip form of a body (RFC 1952) read back; "<not gzip>" when it is not one.
std::string Gunzip(const std::string& data) {
  z_stream z{};
  // Window bits 15 is the largest window, and adding 16 makes zlib accept only a gzip wrapper, so
  // raw deflate or plain text fails.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<not gzip>";
  std::string out;
  char buf[8192];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Only the part of the buffer that inflate filled is appended. Truncated input ends the loop
    // with an error code instead of Z_STREAM_END, and the partial output is then dropped.
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

TEST_F(ServerTest, TextAndJsonAreGzippedForClientsThatTakeIt) {
  // The reference copy is fetched without an Accept-Encoding line; each case below must yield
  // these same bytes, after unpacking where gzip is expected.
  const std::string plain = Get(port_, "/big?type=text%2Fplain").body;
  ASSERT_GE(plain.size(), 4096u);
  const struct {
    const char* type;
    const char* accept;
    bool gzipped;
  } cases[] = {
      {"text/plain; version=0.0.4; charset=utf-8", "Accept-Encoding: gzip", true},
      {"application/json", "Accept-Encoding: br, gzip", true},
      {"text/html; charset=utf-8", "Accept-Encoding: gzip;q=0", false},
      {"application/json", "", false},
      {"application/octet-stream", "Accept-Encoding: gzip", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    // An empty string stands for sending no Accept-Encoding at all, which differs from "gzip;q=0",
    // an explicit refusal.
    if (*c.accept != '\0') headers.push_back(c.accept);
    // The type travels in the query, so its spaces, semicolons and slashes must be escaped to
    // reach the handler unchanged.
    const auto r = Get(port_, "/big?type=" + QueryEscape(c.type), headers);
    ASSERT_EQ(r.status, 200) << c.type;
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_EQ(r.Header("Content-Encoding"), c.gzipped ? "gzip" : "") << c.type << " " << c.accept;
    EXPECT_EQ(c.gzipped ? Gunzip(r.body) : r.body, plain) << c.type << " " << c.accept;
  }
}

TEST_F(ServerTest, ServesDecodedRequestsWithTheCommonHeaders) {
  const auto r = Get(port_, "/device/12?n=a%20b", {"Cookie: other=1; sid=abc"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /device/12 n=a b form= cookie=abc from=127.0.0.1");
  EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");

  // In a form body a plus sign means a space, hence "one two" in the reply.
  const auto p = Post(port_, "/queue", "f=one+two&x=1");
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body, "POST /queue n= form=one two cookie= from=127.0.0.1");
}

TEST_F(ServerTest, AJsonBodyIsHandedOverWholeWithinItsOwnLimit) {
  // 3008 bytes: over the form limit of 1024 but under the JSON limit of 4096.
  const std::string json = "{\"a\":\"" + std::string(3000, 'x') + "\"}";
  const auto r = Post(port_, "/api", json, {}, "application/json; charset=utf-8");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST /api n= form= cookie= from=127.0.0.1 json=" + std::to_string(json.size()));
  EXPECT_EQ(Post(port_, "/api", std::string(5000, ' '), {}, "application/json").status, 413);
  EXPECT_EQ(Post(port_, "/api", json, {}, "application/x-www-form-urlencoded").status, 413)
      << "a form keeps the form's limit";
  // Only the first request reached the handler; both 413 answers came from the server. The two
  // accepted YAML bodies below raise the count to 3.
  EXPECT_EQ(calls_, 1);
  // A YAML file (the configuration import) is taken whole the same way, within the same limit.
  const std::string yaml = "groups:\n  - label: " + std::string(3000, 'x') + "\n";
  for (const char* type : {"application/yaml", "text/yaml; charset=utf-8"}) {
    const auto y = Post(port_, "/api", yaml, {}, type);
    EXPECT_EQ(y.status, 200) << type;
    EXPECT_EQ(y.body, "POST /api n= form= cookie= from=127.0.0.1 json=" + std::to_string(yaml.size()))
        << type;
    EXPECT_EQ(Post(port_, "/api", std::string(5000, ' '), {}, type).status, 413) << type;
  }
  EXPECT_EQ(calls_, 3);
}

// The requests are sent while the array is being initialised; the loop afterwards only compares
// statuses. The final count of 0 proves that none of them reached the handler.
TEST_F(ServerTest, RefusesBadRequestsBeforeTheHandler) {
  struct Case {
    const char* name;
    httptest::RawResponse response;
    int status;
  } cases[] = {
      {"parent segment", Get(port_, "/a/../b"), 400},
      {"encoded parent", Get(port_, "/a/%2e%2e/b"), 400},
      {"bad escape", Get(port_, "/a%zz"), 400},
      {"NUL", Get(port_, "/device/1%00x"), 400},
      {"header over the memory limit", Get(port_, "/", {"X-Big: " + std::string(20000, 'a')}), 431},
      {"request line over the memory limit", Get(port_, "/" + std::string(20000, 'a')), 414},
      {"body over the limit", Post(port_, "/x", std::string(2000, 'a')), 413},
      {"body of another type", Post(port_, "/x", "{}", {}, "text/plain"), 415},
      {"form that does not parse", Post(port_, "/x", "f=%00"), 400},
  };
  for (const Case& c : cases) EXPECT_EQ(c.response.status, c.status) << c.name;
  EXPECT_EQ(calls_, 0);
}

TEST_F(ServerTest, ABodyOverTheLimitWithoutALengthIsRefused) {
  std::string raw =
      "POST /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\n";
  // Each chunk is hexadecimal 200, that is 512 bytes. Two chunks reach the limit of 1024 exactly
  // and the third passes it; with no Content-Length the excess shows only as the data arrives.
  for (int i = 0; i < 4; ++i) raw += "200\r\n" + std::string(512, 'a') + "\r\n";
  raw += "0\r\n\r\n";
  EXPECT_EQ(SendRaw(port_, raw).status, 413);
  EXPECT_EQ(calls_, 0);
}

TEST_F(ServerTest, AHandlerThatThrowsGets500AndTheServerGoesOn) {
  EXPECT_EQ(Get(port_, "/throw").status, 500);
  EXPECT_EQ(Get(port_, "/fine").status, 200);
}

// The rejected cases include a host name, a missing port, 65536 (one more than 16 bits hold), a
// letter in the port and an unclosed bracket. The wildcard addresses parse but do not count as
// loopback.
TEST(ListenAddressTest, ParsesLiteralAddressesAndTellsLoopback) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080, true},
      {"127.1.2.3:1", true, "127.1.2.3", 1, true},
      {"localhost:80", true, "127.0.0.1", 80, true},
      {"[::1]:8080", true, "::1", 8080, true},
      {"0.0.0.0:8080", true, "0.0.0.0", 8080, false},
      {"[::]:8080", true, "::", 8080, false},
      {"192.168.1.5:0", true, "192.168.1.5", 0, false},
      {"example.com:80", false, "", 0, false},
      {"127.0.0.1", false, "", 0, false},
      {"127.0.0.1:65536", false, "", 0, false},
      {"127.0.0.1:8o", false, "", 0, false},
      {"[::1:80", false, "", 0, false},
  };
  for (const Case& c : cases) {
    ListenAddress a;
    const auto why = ParseListenAddress(c.text, &a);
    EXPECT_EQ(!why, c.ok) << c.text;
    // The parsed fields are compared only after a success that was expected; a wrong outcome has
    // already been reported above.
    if (!c.ok || why) continue;
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
    EXPECT_EQ(a.loopback, c.loopback) << c.text;
  }
}

TEST(ServerStartTest, APortInUseIsAClearError) {
  ServerOptions o;
  ASSERT_FALSE(ParseListenAddress("127.0.0.1:0", &o.listen));
  std::string error;
  auto first = Server::Start(
      o, [](const Request&) { return Response(); }, &error);
  ASSERT_NE(first, nullptr) << error;
  // The first server stays alive in this scope, so the port it was given is certain to be taken
  // when the second one starts.
  o.listen.port = first->port();
  auto second = Server::Start(
      o, [](const Request&) { return Response(); }, &error);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(error.find("127.0.0.1:" + std::to_string(first->port())), std::string::npos) << error;
}

}  // namespace
}  // namespace web::http

namespace web::http {
namespace {

// Returns what the command writes to standard output. The exit status is not reported, so a
// command that fails without output looks the same as one that prints nothing.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(ServerTlsTest, ServesHttpsWithTheGivenCertificate) {
  if (std::system("command -v openssl >/dev/null && command -v curl >/dev/null") != 0) {
    GTEST_SKIP() << "openssl or curl is not installed (Debian packages openssl, curl)";
  }
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/wcweb_tls_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                         "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                         dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null")
                            .c_str()),
            0);
  ServerOptions o;
  ASSERT_FALSE(ParseListenAddress("127.0.0.1:0", &o.listen));
  // The options take the PEM texts themselves, not file paths, so the files are read in here.
  o.tls_certificate = Shell("cat " + dir + "/cert.pem");
  o.tls_key = Shell("cat " + dir + "/key.pem");
  std::string error;
  auto server = Server::Start(
      o,
      [](const Request& r) {
        return Response::Text(200, std::string(r.secure ? "secure " : "plain ") + r.path);
      },
      &error);
  ASSERT_NE(server, nullptr) << error;
  const std::string port = std::to_string(server->port());
  // The --cacert option makes curl accept this one certificate as its own authority, so the check
  // covers certificate verification as well as the "secure" flag the handler saw.
  EXPECT_EQ(
      Shell("curl -s --max-time 10 --cacert " + dir + "/cert.pem https://127.0.0.1:" + port + "/x"),
      "secure /x\n");
  EXPECT_EQ(httptest::Get(server->port(), "/x").status, 0) << "no plain HTTP on a TLS port";
  (void)!std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace web::http
