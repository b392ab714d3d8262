/*
 * Runs the control client against a fake host on a Unix socket and checks how replies and failures
 * become answers. The fake binds a socket in a fresh temporary directory and serves it from a
 * background thread, which accepts one connection and passes parsed request lines to the reply
 * function of the test. The first test sends a batch of eight calls over one connection, the other
 * two cover a silent host and a missing socket. A fake must be constructed before the client that
 * uses its path.
 */
#include "web/control/control_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "host/protocol.h"

namespace web::control {
namespace {

// A stand-in for wchost's socket: answers each request line with what `reply` gives for it
// (an empty text: close the connection; "hang": read on and never answer).
class FakeHost {
 public:
  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns. A connection made before accept runs waits in the backlog.
  explicit FakeHost(std::function<std::string(const host::Request&)> reply)
      : reply_(std::move(reply)) {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/wcweb_ctl_XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/wchost.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path has 33 characters plus the terminating zero, well within the 108 bytes that
    // sun_path has on Linux.
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  // The shutdown wakes a Serve that is still blocked in accept, which would otherwise keep join
  // waiting when no client ever came. It does not touch an accepted connection: there join waits
  // until Serve sees the client close or closes the connection itself.
  ~FakeHost() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    (void)!system(("rm -rf " + dir_).c_str());
  }
  const std::string& path() const { return path_; }

 private:
  void Serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string in;
    char buf[256];
    for (;;) {
      // One read may bring part of a line or several lines, so bytes collect in `in` and an
      // unfinished line stays there for the next read.
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      size_t lf;
      bool closed = false;
      while ((lf = in.find('\n')) != std::string::npos) {
        const auto request = host::ParseRequest(std::string_view(in).substr(0, lf));
        in.erase(0, lf + 1);
        const std::string out = request ? reply_(*request) : host::FormatError(5, "malformed");
        // The request is already taken out of the buffer, so the loop goes on to later lines while
        // the client is left waiting on an open connection.
        if (out == "hang") continue;
        if (out.empty()) {
          // The flag carries the decision out of the inner loop. Requests still in the buffer are
          // dropped unanswered.
          closed = true;
          break;
        }
        (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      }
      if (closed) break;
    }
    ::close(c);
  }

  std::function<std::string(const host::Request&)> reply_;
  std::string dir_, path_;
  int fd_ = -1;
  // Started in the constructor body, when the members that Serve uses are already set.
  std::thread thread_;
};

TEST(ControlClientTest, AnswersValuesSetsAndErrorsInOrder) {
  FakeHost fake([](const host::Request& r) -> std::string {
    if (r.member == "Get_Next_Check") return host::FormatOk("Less than 3 minute(s).");
    if (r.member == "Monitoring" && r.value) {
      // Notice lines come before the final OK line, and the client has to attach them to the same
      // answer.
      return host::FormatNotice(4, "Monitoring is ON.") + host::FormatOk();
    }
    if (r.member == "Ping_Count" && r.value) {
      return host::FormatNotice(1, "Ping_Count is not valid, using default.") + host::FormatOk();
    }
    if (r.member == "Nope") return host::FormatError(438, "Object doesn't support this property");
    if (r.member == "Multi") return host::FormatOk("two\nlines");
    // Reached by "Closes", which makes the fake drop the connection.
    return "";
  });
  ControlClient client(fake.path());
  const auto answers = client.CallAll({{"monitor", "Get_Next_Check", std::nullopt},
                                       {"monitor", "Monitoring", "1"},
                                       {"monitor", "Ping_Count", "0"},
                                       {"monitor", "Nope", std::nullopt},
                                       {"monitor", "Multi", std::nullopt},
                                       {"monitor", "Bad name", std::nullopt},
                                       {"monitor", "Closes", std::nullopt},
                                       {"monitor", "Get_Next_Check", std::nullopt}},
                                      5000);
  // Fatal on a mismatch, because the lines below index the answers up to 7.
  ASSERT_EQ(answers.size(), 8u);
  EXPECT_EQ(answers[0].kind, Answer::Kind::kValue);
  EXPECT_EQ(answers[0].Describe(), "Less than 3 minute(s).");
  EXPECT_EQ(answers[1].kind, Answer::Kind::kSet);
  EXPECT_EQ(answers[1].DescribeWithNotices(), "done · Monitoring is ON.");
  // The notice of kind 1 is shown with an "error: " prefix, while the one of kind 4 above is shown
  // bare.
  EXPECT_EQ(answers[2].DescribeWithNotices(),
            "done · error: Ping_Count is not valid, using default.");
  EXPECT_EQ(answers[3].kind, Answer::Kind::kError);
  EXPECT_EQ(answers[3].Describe(), "error 438: Object doesn't support this property");
  EXPECT_EQ(answers[4].text, "two\nlines") << "escapes are undone";
  EXPECT_EQ(answers[5].kind, Answer::Kind::kError) << "never sent";
  EXPECT_EQ(answers[6].kind, Answer::Kind::kUnreachable);
  // This text also shows that the refused name before it left the connection usable: the call
  // after it still reached the fake.
  EXPECT_EQ(answers[6].text, "wchost closed the connection without answering");
  EXPECT_EQ(answers[7].kind, Answer::Kind::kUnreachable) << "the connection is gone";
}

TEST(ControlClientTest, AHostThatDoesNotAnswerCostsAtMostTheTimeOut) {
  // The connection stays open, so only the time-out can end the call.
  FakeHost fake([](const host::Request&) -> std::string { return "hang"; });
  ControlClient client(fake.path());
  const Answer a = client.CallOne({"monitor", "Get_Next_Check", std::nullopt}, 200);
  EXPECT_EQ(a.kind, Answer::Kind::kUnreachable);
  EXPECT_EQ(a.Describe(), "no answer from wchost: no answer in time");
}

TEST(ControlClientTest, AMissingSocketIsUnreachable) {
  ControlClient client("/nonexistent/wchost.sock");
  const Answer a = client.CallOne({"monitor", "Monitoring", std::nullopt}, 1000);
  EXPECT_EQ(a.kind, Answer::Kind::kUnreachable);
  // A substring search, so the test depends on the path and the system's error text but not on
  // what surrounds them.
  EXPECT_NE(a.text.find("connect /nonexistent/wchost.sock: No such file or directory"),
            std::string::npos)
      << a.text;
}

}  // namespace
}  // namespace web::control
