// wcweb under attack, through the real program on loopback: sessions of users removed or
// given a new password, pages asked for under a name of another site (DNS rebinding), floods
// of visitors that are not logged in, password guessing from many addresses and at names
// that do not exist, requests a proxy could read otherwise (two lengths, bare LF), request
// heads that never end, and many idle connections on many threads. Every flood is bounded
// in count and in time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/scoped_fd.h"
#include "tests/child_process.h"
#include "tests/support/test_db.h"
#include "tests/system_fixture.h"
#include "web/http/http_test_util.h"

namespace wctest {
namespace {

using web::httptest::RawResponse;

const std::string kWcweb = WCWEB_PATH;

std::string FormEscape(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The value of the session cookie a response sets; empty when it sets none.
std::string SetCookieOf(const RawResponse& r) {
  for (const std::string& c : r.Cookies()) {
    const std::string prefix = "wcweb_session=";
    if (c.rfind(prefix, 0) == 0) return c.substr(prefix.size(), c.find(';') - prefix.size());
  }
  return "";
}

std::string TokenOf(const std::string& body) {
  std::smatch m;
  static const std::regex token(R"re(name="csrf_token" value="([0-9a-f]+)")re");
  return std::regex_search(body, m, token) ? std::string(m[1]) : "";
}

// A browser of one address: keeps the session cookie and the latest form token.
struct Visitor {
  uint16_t port = 0;
  std::string source = "127.0.0.1";
  std::string host = "127.0.0.1";  // the Host it sends
  std::string cookie, token;

  RawResponse Send(const std::string& method, const std::string& target,
                   const std::string& body = "", const std::vector<std::string>& extra = {}) {
    std::string raw =
        method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    if (!cookie.empty()) raw += "Cookie: wcweb_session=" + cookie + "\r\n";
    if (method == "POST") {
      raw += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n";
    }
    for (const std::string& h : extra) raw += h + "\r\n";
    RawResponse r = web::httptest::SendRaw(port, raw + "\r\n" + body, source.c_str());
    if (const std::string fresh = SetCookieOf(r); !fresh.empty()) cookie = fresh;
    if (const std::string t = TokenOf(r.body); !t.empty()) token = t;
    return r;
  }
  RawResponse Get(const std::string& target, const std::vector<std::string>& extra = {}) {
    return Send("GET", target, "", extra);
  }
  // A POST of `fields` ("name=value&..." already escaped) with the form token.
  RawResponse Post(const std::string& target, const std::string& fields,
                   const std::vector<std::string>& extra = {}) {
    return Send("POST", target, fields + "&csrf_token=" + token, extra);
  }
  // The login form, then the password: the status of the POST (303 when logged in).
  int LogIn(const std::string& name, const std::string& password) {
    Get("/login");
    return Post("/login",
                "name=" + FormEscape(name) + "&password=" + FormEscape(password) + "&next=%2F")
        .status;
  }
};

class WcwebAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = db_.dir() + "/wcweb.out";
    err_ = db_.dir() + "/wcweb.err";
    users_ = db_.dir() + "/users";
  }
  void TearDown() override {
    if (web_ && web_->Running()) EXPECT_EQ(web_->SignalAndWait(SIGTERM, 30000), 0);
  }

  void AddUser(const std::string& name, const std::string& password, const std::string& file = "") {
    const std::string feed = db_.dir() + "/password";
    WriteFileText(feed, password + "\n");
    const RunResult r = RunProgram({"/bin/sh", "-c",
                                    kWcweb + " --add-user " + name + " --users " +
                                        (file.empty() ? users_ : file) + " < " + feed});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kWcweb, "--db", db_.path(), "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    web_ = std::make_unique<ChildProcess>(argv, out_, err_);
    port_ = static_cast<uint16_t>(WcwebServingPort(*web_, out_));
    ASSERT_NE(port_, 0) << ReadFileText(err_);
  }

  Visitor From(const std::string& source) {
    Visitor v;
    v.port = port_;
    v.source = source;
    return v;
  }

  std::string Groups(const std::string& label) {
    return db_.QueryText("SELECT count(*) FROM tblGroup WHERE Group_Label = '" + label + "'");
  }

  TempDatabase db_;
  std::string out_, err_, users_;
  std::unique_ptr<ChildProcess> web_;
  uint16_t port_ = 0;
};

// ---- Sessions ---------------------------------------------------------------------------

TEST_F(WcwebAttackTest, ASessionEndsWhenItsUsersLineIsRemovedOrChanged) {
  ASSERT_NO_FATAL_FAILURE(AddUser("alice", "alice pass"));
  ASSERT_NO_FATAL_FAILURE(AddUser("bob", "bob pass"));
  ASSERT_NO_FATAL_FAILURE(Start({"--users", users_}));
  Visitor alice = From("127.0.0.1"), bob = From("127.0.0.1");
  ASSERT_EQ(alice.LogIn("alice", "alice pass"), 303);
  ASSERT_EQ(bob.LogIn("bob", "bob pass"), 303);
  ASSERT_EQ(bob.Get("/config").status, 200);
  ASSERT_EQ(alice.Get("/config").status, 200);

  // bob's line goes, the way an editor or a script replaces the file: a new file renamed
  // over the old one.
  const std::string text = ReadFileText(users_);
  const std::string kept = text.substr(0, text.find("bob:"));
  ASSERT_NE(kept, text);
  WriteFileText(users_ + ".edit", kept);
  ASSERT_EQ(::chmod((users_ + ".edit").c_str(), 0600), 0);
  ASSERT_EQ(::rename((users_ + ".edit").c_str(), users_.c_str()), 0);
  const std::string bobs_token = bob.token;
  const RawResponse config = bob.Get("/config");
  EXPECT_EQ(config.status, 303) << "sent to the login";
  EXPECT_EQ(config.Header("Location").rfind("/login", 0), 0u) << config.Header("Location");
  bob.token = bobs_token;
  EXPECT_EQ(bob.Post("/config/group", "Group_Label=bobs").status, 403);
  EXPECT_EQ(Groups("bobs"), "0");
  EXPECT_EQ(alice.Get("/config").status, 200) << "the others stay logged in";

  // alice is given a new password by the program: her session ends too.
  ASSERT_NO_FATAL_FAILURE(AddUser("alice", "new alice pass"));
  EXPECT_EQ(alice.Get("/config").status, 303);
  EXPECT_EQ(alice.Get("/api/status").status, 401) << "nor does the API take the cookie";
  EXPECT_EQ(From("127.0.9.1").LogIn("alice", "alice pass"), 403) << "the old password is gone";
  EXPECT_EQ(alice.LogIn("alice", "new alice pass"), 303);
  EXPECT_EQ(alice.Get("/config").status, 200);
}

TEST_F(WcwebAttackTest, AddUserReplacesOnlyTheLineOfThatName) {
  ASSERT_NO_FATAL_FAILURE(AddUser("bobby", "bobby pass"));
  ASSERT_NO_FATAL_FAILURE(AddUser("bob", "bob pass"));
  ASSERT_NO_FATAL_FAILURE(AddUser("bob", "bob's second"));
  const std::string text = ReadFileText(users_);
  EXPECT_EQ(CountLines(text, text.substr(0, text.find('\n'))), 1) << text;
  EXPECT_EQ(text.rfind("bobby:$y$", 0), 0u) << text;
  EXPECT_NE(text.find("\nbob:$y$"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  ASSERT_NO_FATAL_FAILURE(Start({"--users", users_}));
  EXPECT_EQ(From("127.0.0.1").LogIn("bobby", "bobby pass"), 303);
  EXPECT_EQ(From("127.0.0.1").LogIn("bob", "bob's second"), 303);
  EXPECT_EQ(From("127.0.0.1").LogIn("bob", "bob pass"), 403);
}

// ---- DNS rebinding --------------------------------------------------------------------------

TEST_F(WcwebAttackTest, OnlyTheHostsOfThisServerAreServed) {
  ASSERT_NO_FATAL_FAILURE(Start({"--server-name", "Monitor.Example.NET"}));
  const std::string port = std::to_string(port_);
  const struct {
    std::string host;
    int status;
  } hosts[] = {
      {"attacker.example:" + port, 421},
      {"attacker.example", 421},
      {"127.0.0.1.attacker.example:" + port, 421},
      {"localhost.attacker.example:" + port, 421},
      {"10.0.0.1:" + port, 421},
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LOCALHOST.:" + port, 200},
      {"monitor.example.net", 200},
      {"monitor.example.net:" + port, 200},
  };
  for (const auto& h : hosts) {
    for (const char* target : {"/", "/api/status", "/healthz"}) {
      Visitor v = From("127.0.0.1");
      v.host = h.host;
      const RawResponse r = v.Get(target);
      EXPECT_EQ(r.status, h.status) << h.host << " " << target;
      if (h.status == 421) {
        EXPECT_TRUE(r.Cookies().empty()) << h.host << ": no cookie, no token";
        EXPECT_EQ(TokenOf(r.body), "") << h.host;
      }
    }
  }
  // A form posted under the attacker's name adds nothing, with any token.
  Visitor own = From("127.0.0.1");
  own.host = "127.0.0.1:" + port;
  ASSERT_EQ(own.Get("/config").status, 200);
  Visitor rebound = own;
  rebound.host = "attacker.example:" + port;
  EXPECT_EQ(rebound.Post("/config/group", "Group_Label=rebound").status, 421);
  EXPECT_EQ(Groups("rebound"), "0");

  // The Origin of a form must be this server as the request names it.
  const struct {
    std::string origin;
    int status;
  } origins[] = {
      {"http://attacker.example:" + port, 403},
      {"null", 403},
      {"http://127.0.0.1:1", 403},
      {"http://127.0.0.1:" + port, 303},
  };
  int n = 0;
  for (const auto& o : origins) {
    const std::string label = "origin" + std::to_string(++n);
    const RawResponse r =
        own.Post("/config/group", "Group_Label=" + label, {"Origin: " + o.origin});
    EXPECT_EQ(r.status, o.status) << o.origin << ": " << r.body;
    EXPECT_EQ(Groups(label), o.status == 303 ? "1" : "0") << o.origin;
  }
  EXPECT_EQ(own.Post("/config/group", "Group_Label=no-origin").status, 303)
      << "a form without Origin (an older client) is judged by its token";
}

TEST_F(WcwebAttackTest, ServerNamesAreHostNamesOnly) {
  for (const char* bad : {"http://monitor.example", "monitor.example:8080", "a b", ""}) {
    const RunResult r =
        RunProgram({kWcweb, "--db", db_.path(), "--server-name", bad, "--listen", "127.0.0.1:0"});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("--server-name"), std::string::npos) << bad << ": " << r.err;
  }
}

// ---- Visitors without a login ---------------------------------------------------------------

TEST_F(WcwebAttackTest, AFloodOfVisitorsLogsNoOneOutAndKeepsNoLoginFromWorking) {
  ASSERT_NO_FATAL_FAILURE(AddUser("admin", "admin pass"));
  ASSERT_NO_FATAL_FAILURE(Start({"--users", users_}));
  Visitor admin = From("127.0.0.1");
  ASSERT_EQ(admin.LogIn("admin", "admin pass"), 303);
  ASSERT_EQ(admin.Get("/config").status, 200);
  // A login begun before the flood and ended after it.
  Visitor late = From("127.0.0.1");
  ASSERT_EQ(late.Get("/login").status, 200);
  ASSERT_FALSE(late.token.empty());
  // A visitor's cookie reads nothing of the API.
  Visitor anonymous = From("127.0.0.1");
  anonymous.Get("/login");
  ASSERT_FALSE(anonymous.cookie.empty());
  EXPECT_EQ(anonymous.Get("/api/status").status, 401);
  EXPECT_EQ(anonymous.Get("/metrics").status, 401);

  // More visitors than there is room for sessions, each with a cookie of its own.
  constexpr int kThreads = 4, kEach = 2700;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::atomic<int> served{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < kThreads; ++t) {
    flood.emplace_back([&, t] {
      const std::string source = "127.0.2." + std::to_string(t + 1);
      for (int i = 0; i < kEach && std::chrono::steady_clock::now() < deadline; ++i) {
        if (web::httptest::SendRaw(port_,
                                   "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
                                   "close\r\n\r\n",
                                   source.c_str())
                .status == 200) {
          ++served;
        }
      }
    });
  }
  for (std::thread& t : flood) t.join();
  ASSERT_GT(served.load(), 10'000) << "the flood did not reach the number of sessions kept";

  EXPECT_EQ(admin.Get("/config").status, 200) << "still logged in";
  EXPECT_EQ(late.Post("/login", "name=admin&password=admin+pass&next=%2F").status, 303)
      << "the form from before the flood still logs in";
  EXPECT_EQ(admin.Post("/config/group", "Group_Label=after-flood").status, 303);
  EXPECT_EQ(Groups("after-flood"), "1");
}

TEST_F(WcwebAttackTest, WithoutLoginsFormsAndTheirMessagesWorkWithoutSessions) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Visitor v = From("127.0.0.1");
  ASSERT_EQ(v.Get("/config").status, 200);
  ASSERT_FALSE(v.cookie.empty());
  ASSERT_FALSE(v.token.empty());
  const std::string cookie = v.cookie;
  EXPECT_EQ(v.Post("/config/group", "Group_Label=Lab").status, 303);
  EXPECT_EQ(Groups("Lab"), "1");
  const RawResponse after = v.Get("/config");
  EXPECT_NE(after.body.find("Lab"), std::string::npos);
  EXPECT_EQ(v.cookie, cookie) << "the visitor keeps its cookie";
  // Another visitor's token is not this one's, and a cookie never given out has none.
  Visitor other = From("127.0.0.1");
  other.Get("/config");
  ASSERT_NE(other.token, v.token);
  other.token = v.token;
  EXPECT_EQ(other.Post("/config/group", "Group_Label=stolen").status, 403);
  Visitor forged = From("127.0.0.1");
  forged.cookie = std::string(64, 'a');
  forged.token = v.token;
  EXPECT_EQ(forged.Post("/config/group", "Group_Label=forged").status, 403);
  EXPECT_EQ(Groups("stolen") + Groups("forged"), "00");
}

// ---- The login throttle ---------------------------------------------------------------------

TEST_F(WcwebAttackTest, GuessesAreSlowedButNeverKeepOutTheRightPasswordOrToken) {
  ASSERT_NO_FATAL_FAILURE(AddUser("admin", "admin pass"));
  const std::string token_file = db_.dir() + "/metrics.token";
  WriteFileText(token_file, "scrape-token-1234\n");
  ASSERT_EQ(::chmod(token_file.c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(Start({"--users", users_, "--metrics-token-file", token_file}));

  // One wrong guess at admin, then admin from elsewhere: in at once.
  EXPECT_EQ(From("127.0.3.1").LogIn("admin", "wrong"), 403);
  EXPECT_EQ(From("127.0.3.2").LogIn("admin", "admin pass"), 303);

  // Wrong guesses at one name from many addresses are slowed: held back (429) while the
  // name's wait lasts, however many addresses they come from...
  int held_back = 0;
  for (int i = 0; i < 8; ++i) {
    const int status =
        From("127.0.4." + std::to_string(i + 1)).LogIn("admin", "guess " + std::to_string(i));
    EXPECT_TRUE(status == 403 || status == 429) << status;
    held_back += status == 429;
  }
  EXPECT_GE(held_back, 4) << "the name's wait grows with each wrong guess";
  // ... and the right password still gets in while it lasts.
  EXPECT_EQ(From("127.0.4.100").LogIn("admin", "admin pass"), 303);

  // Guesses by basic authentication at a name that does not exist hold back that address's
  // basic authentication only.
  const std::string wrong_basic = "Authorization: Basic bm9ib2R5Om5vcGU=";  // nobody:nope
  // Held back from the second attempt on, while the wait lasts (it doubles with each).
  const auto held_back_within = [](const std::function<int()>& attempt) {
    if (attempt() != 401) return false;
    for (int i = 0; i < 4; ++i) {
      if (attempt() == 429) return true;
    }
    return false;
  };
  Visitor prober = From("127.0.5.1");
  EXPECT_TRUE(held_back_within([&] { return prober.Get("/api/status", {wrong_basic}).status; }));
  EXPECT_EQ(From("127.0.5.1").LogIn("admin", "admin pass"), 303) << "the form has its own key";
  // A wrong token holds back wrong tokens; the right one is always taken.
  Visitor scraper = From("127.0.5.2");
  EXPECT_TRUE(held_back_within(
      [&] { return scraper.Get("/metrics", {"Authorization: Bearer wrong-token"}).status; }));
  EXPECT_EQ(scraper.Get("/metrics", {"Authorization: Bearer scrape-token-1234"}).status, 200);
  EXPECT_EQ(From("127.0.5.2").LogIn("admin", "admin pass"), 303);
  const std::string basic_admin =
      "Authorization: Basic YWRtaW46YWRtaW4gcGFzcw==";  // admin:admin pass
  EXPECT_EQ(From("127.0.5.2").Get("/api/status", {basic_admin}).status, 200);
}

TEST_F(WcwebAttackTest, GuessesSentAtOnceFromOneAddressAreCheckedOneAtATime) {
  ASSERT_NO_FATAL_FAILURE(AddUser("admin", "admin pass"));
  ASSERT_NO_FATAL_FAILURE(Start({"--users", users_, "--threads", "16"}));
  constexpr int kAtOnce = 24;
  std::vector<Visitor> guessers;
  for (int i = 0; i < kAtOnce; ++i) {
    guessers.push_back(From("127.0.6.1"));
    guessers.back().Get("/login");
  }
  std::vector<int> statuses(kAtOnce);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAtOnce; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kAtOnce) std::this_thread::yield();
      statuses[i] =
          guessers[i].Post("/login", "name=admin&password=wrong" + std::to_string(i)).status;
    });
  }
  for (std::thread& t : threads) t.join();
  int checked = 0;
  for (int s : statuses) {
    EXPECT_TRUE(s == 403 || s == 429) << s;
    checked += s == 403;
  }
  EXPECT_EQ(checked, 1) << "one check at a time for the address, and then its wait";
  const std::string err = ReadFileText(err_);
  int logged = 0;
  for (size_t at = 0; (at = err.find("failed login for \"admin\"", at)) != std::string::npos;
       ++at) {
    ++logged;
  }
  EXPECT_EQ(logged, 1) << err;
}

// ---- Requests a proxy could read otherwise --------------------------------------------------

TEST_F(WcwebAttackTest, AmbiguousRequestsAreRefusedWhole) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const struct {
    const char* name;
    std::string raw;
  } cases[] = {
      {"two lengths",
       "POST /config/group HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nContent-Length: 0\r\nContent-Length: " +
           std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled},
      {"two equal lengths",
       "POST /config/group HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nContent-Length: "
       "3\r\n\r\nabc"},
      {"length and chunks",
       "POST /config/group HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n" +
           smuggled},
      {"bare LF everywhere", "GET /healthz HTTP/1.1\nHost: 127.0.0.1\nConnection: close\n\n"},
      {"one bare LF", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\nConnection: close\r\n\r\n"},
      {"bare LF at the end", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\n"},
  };
  for (const auto& c : cases) {
    const RawResponse r = web::httptest::SendRaw(port_, c.raw);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_EQ(r.body.find("HTTP/1.1 200"), std::string::npos) << c.name << ": one answer only";
  }
  EXPECT_EQ(web::httptest::Get(port_, "/healthz").status, 200) << "a plain request still is";
  EXPECT_EQ(web::httptest::Get(port_, "/healthz", {"X-Padded:    value   "}).status, 200);
}

// ---- Connections ----------------------------------------------------------------------------

platform::ScopedFd ConnectFrom(const std::string& source, uint16_t port) {
  platform::ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << source;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << source;
  return fd;
}

// Whether the server closed `fd` within `timeout_ms` (reading and dropping what it sent).
bool ClosedWithin(int fd, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
  }
  return false;
}

TEST_F(WcwebAttackTest, ARequestHeadThatNeverEndsIsCutOff) {
  ASSERT_NO_FATAL_FAILURE(Start());
  platform::ScopedFd slow = ConnectFrom("127.0.7.1", port_);
  const std::string line = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(::send(slow.get(), line.data(), line.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(line.size()));
  // One header line a second, each within the idle time-out: cut off all the same, long
  // before the 30 lines are sent.
  bool closed = false;
  int lines = 0;
  for (; lines < 30 && !closed; ++lines) {
    const std::string header = "X-Slow-" + std::to_string(lines) + ": 1\r\n";
    if (::send(slow.get(), header.data(), header.size(), MSG_NOSIGNAL) < 0) {
      closed = true;
      break;
    }
    closed = ClosedWithin(slow.get(), 1000);
  }
  EXPECT_TRUE(closed) << "the head was still taken after " << lines << " lines";
  EXPECT_GE(lines, 5) << "a head gets its seconds";
  EXPECT_EQ(web::httptest::Get(port_, "/healthz").status, 200);
}

TEST_F(WcwebAttackTest, IdleConnectionsFromManyAddressesAreAllServedOnManyThreads) {
  ASSERT_NO_FATAL_FAILURE(Start({"--threads", "64"}));
  constexpr int kConnections = 100;
  std::vector<platform::ScopedFd> idle;
  for (int i = 0; i < kConnections; ++i) {
    idle.push_back(ConnectFrom("127.0.8." + std::to_string(i + 1), port_));
  }
  // Every connection is accepted (holds a descriptor of wcweb's) before any request.
  const std::string fds = "/proc/" + std::to_string(web_->pid()) + "/fd";
  ASSERT_TRUE(WaitFor([&] {
    int open = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(fds)) ++open;
    return open >= kConnections;
  }));
  const std::string request =
      "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (platform::ScopedFd& fd : idle) {
    ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  }
  int answered = 0;
  for (platform::ScopedFd& fd : idle) {
    std::string in;
    char buf[4096];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    answered += in.rfind("HTTP/1.1 200", 0) == 0;
  }
  EXPECT_EQ(answered, kConnections);
}

// ---- A wchost that does not answer ---------------------------------------------------------

TEST_F(WcwebAttackTest, AStoppedWchostHoldsNoThreadThatServesPages) {
  const HostFiles files(db_.dir());
  WriteFileText(files.monitor_props, "DB_Filename=" + db_.path() + "\n");
  // In a session of its own: stopped in the test's process group, it would be sent SIGHUP
  // when that group is orphaned (as it is under ctest) and another member exits. setsid
  // runs it as the same process.
  std::vector<std::string> argv = {"/usr/bin/setsid"};
  for (const std::string& a : WchostCommand(files, {"--monitor", files.monitor_props}, 60000)) {
    argv.push_back(a);
  }
  ChildProcess host(argv, files.out, files.err);
  ASSERT_TRUE(WaitUntilServing(host, files.socket, "monitor")) << ReadFileText(files.err);
  ASSERT_NO_FATAL_FAILURE(Start({"--socket", files.socket, "--threads", "2"}));
  Visitor v = From("127.0.0.1");
  ASSERT_EQ(v.Get("/control").status, 200);

  std::vector<Visitor> actors = {From("127.0.0.1"), From("127.0.0.1")};
  for (Visitor& a : actors) ASSERT_EQ(a.Get("/control").status, 200);

  host.Signal(SIGSTOP);
  const auto state = [&] {
    const std::string stat = ReadFileText("/proc/" + std::to_string(host.pid()) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
  };
  ASSERT_TRUE(WaitFor([&] { return state() == 'T'; })) << "wchost stopped: " << state();
  // As many actions as there are threads, each waiting for the stopped host, each from a
  // visitor of its own...
  std::vector<RawResponse> answers(actors.size());
  std::vector<std::thread> actions;
  for (size_t i = 0; i < answers.size(); ++i) {
    actions.emplace_back([&, i] {
      answers[i] = actors[i].Post("/control", "control=monitor&member=ClearPortLog&confirmed=yes");
    });
  }
  // ... and the pages are still served meanwhile.
  EXPECT_TRUE(WaitFor([&] { return web::httptest::Get(port_, "/healthz").status == 200; }, 5000));
  for (std::thread& t : actions) t.join();
  for (const RawResponse& r : answers) {
    EXPECT_EQ(r.status, 303) << r.body;
  }
  for (Visitor& a : actors) {
    const RawResponse page = a.Get("/events");  // a page that asks wchost nothing
    EXPECT_NE(page.body.find("monitor ClearPortLog: still running"), std::string::npos)
        << page.body;
  }
  Visitor after = v;
  // A third while both wait is refused unsent rather than queued.
  const RawResponse third =
      after.Post("/control", "control=monitor&member=ClearPortLog&confirmed=yes");
  EXPECT_EQ(third.status, 503) << third.body;
  EXPECT_EQ(web::httptest::Get(port_, "/healthz").status, 200);

  host.Signal(SIGCONT);
  // The answers come when the host goes on, and the page shows them.
  EXPECT_TRUE(WaitFor(
      [&] {
        return after.Get("/control").body.find("Answers that came after their page") !=
               std::string::npos;
      },
      30000));
  EXPECT_EQ(host.SignalAndWait(SIGTERM, 60000), 0);
}

TEST_F(WcwebAttackTest, AnAddressInUseIsNamedWhenTheBindFails) {
  platform::ScopedFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string where = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const RunResult r = RunProgram({kWcweb, "--db", db_.path(), "--listen", where});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("wcweb: listen on " + where + ": Address already in use"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("port 0"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace wctest
