// wcctl: reads or sets a property of a control hosted by wchost, or calls one of its
// functions, through wchost's control socket.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/protocol.h"
#include "platform/base/scoped_fd.h"

namespace {

// Status 1 covers two outcomes in main: a call that failed, and a call that was done but produced
// an error or warning notice.
constexpr int kExitFailedCall = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoAnswer = 3;
constexpr int kDefaultTimeoutS = 30;
// One day. As 86,400,000 ms it stays below the cap that WaitReady puts on a single poll.
constexpr int kMaxTimeoutS = 86400;

constexpr char kUsage[] =
    "Usage: wcctl --socket PATH [--timeout SECONDS] CONTROL MEMBER\n"
    "       wcctl --socket PATH [--timeout SECONDS] CONTROL MEMBER = VALUE\n"
    "\n"
    "Reads a property or calls a function without arguments (first form), or sets a\n"
    "property (second form), of the control CONTROL (monitor or mail) hosted by the wchost\n"
    "that listens on PATH. MEMBER is any public member by its name, e.g. Ping_Count,\n"
    "Get_Next_Check, DB_State.\n"
    "\n"
    "A value read is printed on one line as the language writes it as text: numbers in\n"
    "decimal, Booleans as True or False, texts as they are; a set prints nothing. The\n"
    "notices the call produced (a refused value, a refused function, a switch turned on)\n"
    "are printed on standard error.\n"
    "\n"
    "  --timeout SECONDS  give up when wchost has not answered within SECONDS (default 30).\n"
    "\n"
    "Exit status: 0 done; 1 the call failed (the run-time error's number and description\n"
    "are printed on standard error) or produced a warning or an error notice; 2 usage\n"
    "error; 3 no answer from wchost.\n";

int Usage(const std::string& message) {
  std::fprintf(stderr, "wcctl: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

// Also the end for an answer that cannot be understood, so status 3 means that no usable reply
// came, not just silence.
int NoAnswer(const std::string& message) {
  std::fprintf(stderr, "wcctl: %s\n", message.c_str());
  return kExitNoAnswer;
}

// Once ParseArguments returns "" without help, `words` holds either two entries (CONTROL MEMBER)
// or four (CONTROL MEMBER = VALUE). main indexes it on that promise.
struct Options {
  std::string socket_path;
  int timeout_s = kDefaultTimeoutS;
  std::vector<std::string> words;
  bool help = false;
};

// Fills `options`; returns the usage error, naming what was wrong, or "".
std::string ParseArguments(int argc, char** argv, Options* options) {
  bool socket_seen = false, timeout_seen = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // The value of a set is taken as it is, even when it looks like an option ("-1").
    if (options->words.size() == 3 && options->words[2] == "=") {
      options->words.push_back(arg);
      continue;
    }
    // A lone "-" and an empty argument count as words, not options.
    if (arg.size() < 2 || arg[0] != '-') {
      options->words.push_back(arg);
      continue;
    }
    std::string name = arg, value;
    bool has_value = false;
    // Splits at the first "=", so --socket=/run/a=b keeps "/run/a=b" as its path. Short options
    // are not split.
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (name == "--help" || name == "-h") {
      options->help = true;
      continue;
    }
    if (name != "--socket" && name != "--timeout") return "unknown option \"" + arg + "\"";
    // Stepping `i` here keeps the loop from reading the value a second time as an argument of its
    // own.
    if (!has_value) {
      if (i + 1 >= argc) return name + " needs a value";
      value = argv[++i];
    }
    // The flags are needed because `timeout_s` starts with its default, so the field itself cannot
    // show whether the option was given.
    bool& seen = name == "--socket" ? socket_seen : timeout_seen;
    if (seen) return name + " given twice";
    seen = true;
    if (name == "--socket") {
      if (value.empty()) return "--socket needs a non-empty path";
      options->socket_path = value;
      continue;
    }
    int n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // from_chars stops at the first character that does not fit, so the end check is what refuses
    // "30s". A number too large for int comes back in `ec`, and "-5" parses but falls below 1.
    if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > kMaxTimeoutS) {
      return "--timeout needs a whole number of seconds from 1 to " + std::to_string(kMaxTimeoutS) +
             ", not \"" + value + "\"";
    }
    options->timeout_s = n;
  }
  // Help needs neither a socket nor words, so it leaves before those checks. An option error found
  // in the loop still wins over it.
  if (options->help) return "";
  if (options->socket_path.empty()) return "--socket PATH is required";
  const std::vector<std::string>& w = options->words;
  // Catches "DB_State=1" written as one word, which would otherwise pass the two-word test below
  // as a read of a member with that name.
  if (w.size() >= 2 && w[1].find('=') != std::string::npos) {
    return "\"" + w[1] + "\": to set a property, write MEMBER = VALUE with spaces around \"=\"";
  }
  if (w.size() == 2 || (w.size() == 4 && w[2] == "=")) return "";
  if (w.empty()) return "CONTROL and MEMBER are missing";
  if (w.size() == 1) return "MEMBER is missing after CONTROL \"" + w[0] + "\"";
  if (w.size() == 3 && w[2] == "=") return "VALUE is missing after \"=\"";
  // Zero, one and two words have all returned by now, so w[2] exists.
  return "expected CONTROL MEMBER or CONTROL MEMBER = VALUE, not " + std::to_string(w.size()) +
         " words (\"" + w[2] + "\" is one too many)";
}

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline passes. False on time-out.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  // The time left is worked out anew on each turn, so a signal that interrupts poll does not
  // extend the wait. Less than a millisecond left rounds down to 0 and counts as a time-out.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    // The cap keeps the cast to int from overflowing. If a capped poll runs out it returns 0, and
    // the loop goes on with what is left.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    // poll also reports an error or a hang-up this way, so true means that the next call on `fd`
    // has something to tell, not that it will succeed.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the call that follows reports the error
  }
}

// Types 1 and 2 are also the ones that main turns into exit status 1; any other number is shown as
// information.
const char* NoticeLabel(int32_t type) {
  switch (type) {
    case 1:
      return "Error";
    case 2:
      return "Warning";
    default:
      return "Information";
  }
}

}  // namespace

// Builds and checks the request before touching the socket, so a usage error never reaches wchost.
// Then it connects, sends one line, collects reply lines until the final one, and prints only
// after that.
int main(int argc, char** argv) {
  Options options;
  if (const std::string problem = ParseArguments(argc, argv, &options); !problem.empty()) {
    return Usage(problem);
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const std::vector<std::string>& words = options.words;
  const std::string& socket_path = options.socket_path;

  // Both words exist, since ParseArguments accepts no fewer than two unless help was asked for. An
  // empty value marks a read or a call.
  host::Request request{words[0], words[1], std::nullopt};
  if (words.size() == 4) {
    // A line break would end the request line early. The explicit length 3 keeps the NUL in the
    // set, where a plain literal would stop before it.
    if (words[3].find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      return Usage("VALUE cannot contain a line break");
    }
    request.value = words[3];
  }
  const std::string line = host::FormatRequest(request);
  // The names travel in the request line itself: one that would read back differently
  // (a space or "=" inside it) must not reach the server as some other request.
  const auto parsed = host::ParseRequest(std::string_view(line).substr(0, line.size() - 1));
  if (!parsed || parsed->control != request.control || parsed->member != request.member) {
    return Usage("CONTROL and MEMBER are names of letters, digits and underscores");
  }
  // The line's last character is left out of the count, as it was for the parse above.
  if (line.size() - 1 > host::kMaxRequestBytes) {
    return Usage("the request is longer than " + std::to_string(host::kMaxRequestBytes) + " bytes");
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal size is refused too, because the copy below includes the terminating NUL. With the 108
  // bytes of Linux the longest path is 107.
  if (socket_path.size() >= sizeof addr.sun_path) return Usage("the --socket path is too long");
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  // Taken once and shared by the waits for connecting, sending and receiving, so the time-out
  // bounds the whole exchange and not each step.
  const auto deadline = Clock::now() + std::chrono::seconds(options.timeout_s);
  const std::string timed_out =
      socket_path + ": no answer from wchost within " + std::to_string(options.timeout_s) + " s";

  platform::ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return NoAnswer(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EAGAIN && errno != EINPROGRESS) {
      return NoAnswer("connect " + socket_path + ": " + std::strerror(errno));
    }
    if (!WaitReady(fd.get(), POLLOUT, deadline)) return NoAnswer(timed_out);
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return NoAnswer("connect " + socket_path + ": " + std::strerror(err));
  }

  // A server that refuses the connection answers at once and closes; its answer is still
  // there to read even when the send then fails.
  bool sent = true;
  // Kept apart because the receive calls below overwrite errno before this error is reported.
  int send_errno = 0;
  for (size_t done = 0; done < line.size();) {
    // Without MSG_NOSIGNAL a server that has already closed would kill wcctl with SIGPIPE before
    // its answer is read. send may take only part of the line, hence `done`.
    const ssize_t n = ::send(fd.get(), line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!WaitReady(fd.get(), POLLOUT, deadline)) return NoAnswer(timed_out);
    } else {
      sent = false;
      send_errno = errno;
      break;
    }
  }

  host::Reply reply;
  std::string buffer;
  // Lines already buffered are used up before waiting again: one recv can bring several lines, and
  // a line can arrive in pieces. Waiting first could time out with the final line already in hand.
  for (bool done = false; !done;) {
    if (const size_t lf = buffer.find('\n'); lf != std::string::npos) {
      const std::string reply_line = buffer.substr(0, lf);
      buffer.erase(0, lf + 1);
      switch (host::TakeReplyLine(reply_line, &reply)) {
        case host::ReplyLine::kNotice:
          continue;
        case host::ReplyLine::kFinal:
          done = true;
          continue;
        case host::ReplyLine::kBad:
          return NoAnswer("unexpected answer from wchost: \"" + reply_line + "\"");
      }
    }
    if (!WaitReady(fd.get(), POLLIN, deadline)) return NoAnswer(timed_out);
    char buf[4096];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    // Interrupted, or nothing there after all: go round and wait again under the same deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // This test comes before the two below so that a failed send is reported as the cause, not the
    // closed connection that follows from it.
    if (n <= 0 && !sent) {
      return NoAnswer("send to " + socket_path + ": " + std::strerror(send_errno));
    }
    if (n < 0) return NoAnswer("receive from " + socket_path + ": " + std::strerror(errno));
    if (n == 0) return NoAnswer(socket_path + ": wchost closed the connection without answering");
    buffer.append(buf, static_cast<size_t>(n));
  }

  // Notices go to standard error, which leaves standard output to the value alone, and they are
  // printed even when the call failed.
  bool warned = false;
  for (const host::ReplyNotice& n : reply.notices) {
    std::fprintf(stderr, "%s: %s\n", NoticeLabel(n.type), n.text.c_str());
    warned = warned || n.type == 1 || n.type == 2;
  }
  if (!reply.ok) {
    std::fprintf(stderr, "Run-time error '%d': %s\n", reply.number, reply.text.c_str());
    return kExitFailedCall;
  }
  // An empty text still prints its line break, while a reply without text prints nothing. fwrite
  // takes the length, so a NUL inside the text does not cut it short.
  if (reply.has_text) {
    std::fwrite(reply.text.data(), 1, reply.text.size(), stdout);
    std::fputc('\n', stdout);
  }
  // Flushed here because a write error, such as a full disk, could no longer change the exit
  // status after main returns.
  if (std::fflush(stdout) != 0) return kExitNoAnswer;
  return warned ? kExitFailedCall : 0;
}
