// wcctl: reads or sets a property of a control hosted by wchost, or calls one of its
// functions, through wchost's control socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/protocol.h"
#include "host/unique_fd.h"

namespace {

constexpr int kExitFailedCall = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoAnswer = 3;

constexpr char kUsage[] =
    "Usage: wcctl --socket PATH CONTROL MEMBER\n"
    "       wcctl --socket PATH CONTROL MEMBER = VALUE\n"
    "\n"
    "Reads a property or calls a function without arguments (first form), or sets a\n"
    "property (second form), of the control CONTROL (monitor or mail) hosted by the wchost\n"
    "that listens on PATH. MEMBER is any public member by its name, e.g. Ping_Count,\n"
    "Get_Next_Check, DB_State.\n"
    "\n"
    "A value read is printed on one line as the language writes it as text: numbers in\n"
    "decimal, Booleans as True or False, texts as they are; a set prints nothing.\n"
    "\n"
    "Exit status: 0 done; 1 the call failed (the run-time error's number and description\n"
    "are printed on standard error); 2 usage error; 3 no answer from wchost.\n";

int Usage(const std::string& message) {
  std::fprintf(stderr, "wcctl: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

int NoAnswer(const std::string& message) {
  std::fprintf(stderr, "wcctl: %s\n", message.c_str());
  return kExitNoAnswer;
}

bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--socket") {
      if (++i >= argc) return Usage("--socket needs a path");
      socket_path = argv[i];
    } else if (arg.starts_with("--socket=")) {
      socket_path = arg.substr(9);
    } else {
      words.push_back(arg);
    }
  }
  if (socket_path.empty()) return Usage("--socket PATH is required");
  if (!(words.size() == 2 || (words.size() == 4 && words[2] == "="))) {
    return Usage("expected CONTROL MEMBER or CONTROL MEMBER = VALUE");
  }

  host::Request request{words[0], words[1], std::nullopt};
  if (words.size() == 4) {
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
  if (line.size() - 1 > host::kMaxRequestBytes) return Usage("the request is too long");

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) return Usage("the socket path is too long");
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  host::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return NoAnswer("connect " + socket_path + ": " + std::strerror(errno));
  }
  // A server that refuses the connection answers at once and closes; its answer is still
  // there to read even when the send then fails.
  const bool sent = SendAll(fd.get(), line);
  const int send_errno = errno;

  std::string reply;
  for (;;) {
    char buf[4096];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !sent) {
      return NoAnswer("send to " + socket_path + ": " + std::strerror(send_errno));
    }
    if (n < 0) return NoAnswer("receive from " + socket_path + ": " + std::strerror(errno));
    if (n == 0 && !sent) {
      return NoAnswer("send to " + socket_path + ": " + std::strerror(send_errno));
    }
    if (n == 0) return NoAnswer(socket_path + ": wchost closed the connection without answering");
    reply.append(buf, static_cast<size_t>(n));
    if (const size_t lf = reply.find('\n'); lf != std::string::npos) {
      reply.resize(lf);
      break;
    }
  }

  const std::optional<host::Reply> r = host::ParseReply(reply);
  if (!r) return NoAnswer("unexpected answer from wchost: \"" + reply + "\"");
  if (!r->ok) {
    std::fprintf(stderr, "Run-time error '%d': %s\n", r->number, r->text.c_str());
    return kExitFailedCall;
  }
  if (r->has_text) {
    std::fwrite(r->text.data(), 1, r->text.size(), stdout);
    std::fputc('\n', stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : kExitNoAnswer;
}
