// Running the real wchost from a benchmark until its first check is complete: when the
// lines of interest first appeared on its standard output, and its CPU time and peak memory
// over the check (from /proc). Benchmark code only.
#ifndef BENCH_WCHOST_RUN_H_
#define BENCH_WCHOST_RUN_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_probes.h"

extern char** environ;

namespace wcbench {

// A process's CPU time so far (user and system), in seconds; -1 when it cannot be read.
inline double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) {
      stime = std::stol(f);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A process's peak resident memory (VmHWM) in KiB; -1 when it cannot be read.
inline long PeakKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Marks {
  std::map<std::string, double> at;  // first time each line was seen
  double cpu_begin = 0, cpu_end = 0;
  long peak_kb = -1;
  bool complete = false;
};

// Runs `argv` (wchost, or a command that runs it) with its standard error into `err_file`
// until "cPelorinWC CheckComplete" appears (at most limit_s), noting when each of `keys`
// first appeared in a line; the CPU time is taken at "cPelorinWC CheckBegin" and at the end.
inline Marks RunUntilCheckComplete(std::vector<std::string> argv, const std::string& err_file,
                                   std::vector<std::string> keys, int limit_s) {
  static const std::string kBegin = "cPelorinWC CheckBegin", kEnd = "cPelorinWC CheckComplete";
  keys.push_back(kBegin);
  keys.push_back(kEnd);
  Marks m;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return m;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return m;
  }
  const double start = WallSeconds();
  std::string buffer;
  char chunk[65536];
  while (!m.complete && WallSeconds() - start < limit_s) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    const double now = WallSeconds();
    buffer.append(chunk, static_cast<size_t>(n));
    for (size_t eol; (eol = buffer.find('\n')) != std::string::npos; buffer.erase(0, eol + 1)) {
      const std::string line = buffer.substr(0, eol);
      for (const std::string& key : keys) {
        if (line.find(key) == std::string::npos || m.at.count(key) != 0) continue;
        m.at[key] = now;
        if (key == kBegin) m.cpu_begin = ProcessCpuSeconds(pid);
        if (key == kEnd) {
          m.cpu_end = ProcessCpuSeconds(pid);
          m.peak_kb = PeakKb(pid);
          m.complete = true;
        }
      }
    }
  }
  ::kill(pid, SIGTERM);
  // Drain while it stops, so that a full pipe never holds it up.
  for (int i = 0; i < 600; ++i) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0 && ::read(out[0], chunk, sizeof chunk) <= 0) break;
  }
  ::close(out[0]);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  return m;
}

// One figure of a plain benchmark program: "  label   value", as bench/run reads them.
inline void Print(const char* label, const std::string& value) {
  std::printf("  %-40s  %s\n", label, value.c_str());
}

inline std::string Fixed(double v, const char* unit, int digits = 2) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f %s", digits, v, unit);
  return b;
}

}  // namespace wcbench

#endif  // BENCH_WCHOST_RUN_H_
