/*
 * Runs programs as child processes with their output sent to files, and reads and checks such
 * text. The ChildProcess constructor spawns the program, and Wait collects its exit status and
 * keeps it in status_. Once that is set, no method signals or waits on the process id again, since
 * the system may have given it to another process. RunProgram joins the pieces: a temporary
 * folder, a child, a wait with a time limit, then the output read back.
 */
#include "tests/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace wctest {
namespace {

// The pointers refer to the caller's strings, which must stay alive and unchanged until the spawn.
// The null at the end marks the end of the list.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// An exit code stays as it is and a signal becomes negative: exit 3 gives 3, death by SIGKILL
// gives -9.
int DecodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
  return -999;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& stdout_path,
                           const std::string& stderr_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<char*> args = Argv(argv);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so rc and not errno is turned into text.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  }
}

// Kills and reaps a child that has not been waited for, so no process or zombie outlives the
// object.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
}

void ChildProcess::Signal(int signal_number) {
  if (pid_ > 0 && !status_) ::kill(pid_, signal_number);
}

bool ChildProcess::Running() { return !Wait(0).has_value(); }

std::optional<int> ChildProcess::Wait(int timeout_ms) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int raw = 0;
    // Asked before the deadline is checked, so Wait(0) still polls once; Running depends on that.
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = DecodeStatus(raw);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int ChildProcess::SignalAndWait(int signal_number, int timeout_ms) {
  Signal(signal_number);
  // -1000 means a timeout and cannot be confused with a value from DecodeStatus.
  return Wait(timeout_ms).value_or(-1000);
}

RunResult RunProgram(const std::vector<std::string>& argv, int timeout_ms) {
  char dir_template[] = "/tmp/wcrun-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp");
  const std::string dir = dir_template;
  RunResult result;
  {
    // The inner block ends the child, by force after a timeout, before its output is read.
    ChildProcess child(argv, dir + "/out", dir + "/err");
    const std::optional<int> status = child.Wait(timeout_ms);
    if (status) result.status = *status;
  }
  result.out = ReadFileText(dir + "/out");
  result.err = ReadFileText(dir + "/err");
  ::unlink((dir + "/out").c_str());
  ::unlink((dir + "/err").c_str());
  ::rmdir(dir.c_str());
  return result;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Compares whole lines: "a" occurs twice in "a\nab\na". A last line without a newline counts, and
// a final newline adds no empty line.
int CountLines(const std::string& text, const std::string& line) {
  int n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    n += text.compare(start, end - start, line) == 0;
    start = end + 1;
  }
  return n;
}

bool HasLine(const std::string& text, const std::string& line) {
  return CountLines(text, line) > 0;
}

}  // namespace wctest
