/*
 * Sends calls to wchost over a Unix socket and turns its reply lines into Answers. CallAll opens
 * one Connection with a single deadline for the whole batch, then sends each request and reads its
 * reply before going on to the next. The socket does not block: where a send or receive cannot go
 * on, Wait polls for the time left. Failures travel as texts, empty meaning success, and the first
 * one ends the use of the connection, so the calls after it get the same reason.
 */
#include "web/control/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "host/protocol.h"
#include "platform/base/scoped_fd.h"

namespace web::control {
namespace {

// Setting the system clock does not move this one, so a deadline neither stretches nor shrinks.
int64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A connection that gives up at a deadline. Each method returns the reason it failed, or
// an empty text.
class Connection {
 public:
  explicit Connection(int64_t deadline_ms) : deadline_ms_(deadline_ms) {}

  std::string Open(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its closing NUL, which the copy below includes; hence ">=" and
    // size() + 1.
    if (path.size() >= sizeof addr.sun_path) return "the socket path is too long";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_.valid()) return std::string("socket: ") + std::strerror(errno);
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return "";
    if (errno != EINPROGRESS && errno != EAGAIN) {
      return "connect " + path + ": " + std::strerror(errno);
    }
    if (std::string why = Wait(POLLOUT); !why.empty()) return why;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    return err == 0 ? "" : "connect " + path + ": " + std::strerror(err);
  }

  std::string Send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      // MSG_NOSIGNAL turns a connection closed by the other side into an EPIPE error instead of a
      // SIGPIPE, which would by default end the process.
      const ssize_t n = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
      } else if (errno == EAGAIN || errno == EINTR) {
        if (std::string why = Wait(POLLOUT); !why.empty()) return why;
      } else {
        return std::string("send: ") + std::strerror(errno);
      }
    }
    return "";
  }

  // The next line, without its LF.
  std::string ReadLine(std::string* line) {
    for (;;) {
      const size_t lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        *line = buffer_.substr(0, lf);
        // One receive can bring several lines. What follows the LF stays in buffer_, and the next
        // ReadLine takes it from there before it touches the socket.
        buffer_.erase(0, lf + 1);
        return "";
      }
      char buf[4096];
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n > 0) {
        buffer_.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        return "wchost closed the connection without answering";
      } else if (errno == EAGAIN || errno == EINTR) {
        if (std::string why = Wait(POLLIN); !why.empty()) return why;
      } else {
        return std::string("receive: ") + std::strerror(errno);
      }
    }
  }

 private:
  // The time left is worked out afresh on each round, so signals that interrupt poll do not extend
  // the deadline. A result above 0 may also mean an error or a hang-up on the socket; the send or
  // receive that follows then reports it.
  std::string Wait(short events) {
    for (;;) {
      const int64_t left = deadline_ms_ - MonotonicMs();
      if (left <= 0) return "no answer in time";
      pollfd p{fd_.get(), events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r > 0) return "";
      if (r < 0 && errno != EINTR) return std::string("poll: ") + std::strerror(errno);
    }
  }

  const int64_t deadline_ms_;
  platform::ScopedFd fd_;
  std::string buffer_;
};

Answer Unreachable(const std::string& why) {
  Answer a;
  a.kind = Answer::Kind::kUnreachable;
  a.text = why;
  return a;
}

}  // namespace

std::string Answer::Describe() const {
  switch (kind) {
    case Kind::kValue:
      return text;
    case Kind::kSet:
      return "done";
    case Kind::kError:
      return "error " + std::to_string(number) + ": " + text;
    case Kind::kUnreachable:
      break;
  }
  // Reached for kUnreachable only. That case breaks out of the switch so that the function ends in
  // a return.
  return "no answer from wchost: " + text;
}

std::string Answer::DescribeWithNotices() const {
  std::string out = Describe();
  for (const Notice& n : notices) {
    out += " · ";
    // Other types, such as information (4), get no mark: a set value with a type 2 notice reads
    // "done · warning: ...".
    if (n.type == 1) out += "error: ";
    if (n.type == 2) out += "warning: ";
    out += n.text;
  }
  return out;
}

// Each round of the loop adds exactly one answer on every path, so answers[i] belongs to calls[i].
std::vector<Answer> ControlClient::CallAll(const std::vector<Call>& calls, int timeout_ms) const {
  std::vector<Answer> answers;
  Connection conn(MonotonicMs() + timeout_ms);
  std::string why = conn.Open(path_);
  for (const Call& call : calls) {
    // Once why is set it stays set, and the remaining calls are answered without being sent.
    if (!why.empty()) {
      answers.push_back(Unreachable(why));
      continue;
    }
    const host::Request request{call.control, call.member, call.value};
    const std::string line = host::FormatRequest(request);
    // A name or value that would not read back as this request is never sent.
    const auto parsed = host::ParseRequest(std::string_view(line).substr(0, line.size() - 1));
    if (!parsed || parsed->control != call.control || parsed->member != call.member ||
        parsed->value != call.value || line.size() - 1 > host::kMaxRequestBytes) {
      // why stays empty here and nothing was sent, so the connection is still good and the next
      // call goes ahead.
      Answer a;
      a.kind = Answer::Kind::kError;
      a.number = host::kRefuseMalformed;
      a.text = "not a request wchost takes";
      answers.push_back(a);
      continue;
    }
    why = conn.Send(line);
    // The notices the call produced come first, one line each, then the final line.
    std::optional<host::Reply> reply = host::Reply();
    while (why.empty()) {
      std::string reply_line;
      why = conn.ReadLine(&reply_line);
      if (!why.empty()) break;
      const host::ReplyLine kind = host::TakeReplyLine(reply_line, &*reply);
      // Stopping at the final line leaves the stream at the start of the next call's reply.
      if (kind == host::ReplyLine::kFinal) break;
      // Setting why ends this loop and the batch: after a line that cannot be read, later replies
      // could no longer be matched to their calls.
      if (kind == host::ReplyLine::kBad) why = "unexpected answer \"" + reply_line + "\"";
    }
    if (!why.empty()) {
      // Notices already received for this call are dropped; the answer carries only the reason.
      answers.push_back(Unreachable(why));
      continue;
    }
    Answer a;
    if (!reply->ok) {
      a.kind = Answer::Kind::kError;
      a.number = reply->number;
    } else {
      // A reply with a text is a value, even if that text is empty; one without is a plain "done".
      a.kind = reply->has_text ? Answer::Kind::kValue : Answer::Kind::kSet;
    }
    a.text = reply->text;
    for (const host::ReplyNotice& n : reply->notices) a.notices.push_back({n.type, n.text});
    answers.push_back(std::move(a));
  }
  return answers;
}

Answer ControlClient::CallOne(const Call& call, int timeout_ms) const {
  // front() is valid because CallAll gives one answer for each call, including when the connection
  // fails.
  return CallAll({call}, timeout_ms).front();
}

}  // namespace web::control
