// What the probe benchmarks share: the CPU time and the system calls of one thread, a
// listener that takes connections and closes them on a thread of its own, and a child
// program (fping) measured by its own resource use and system calls. Benchmark code only.
#ifndef BENCH_BENCH_PROBES_H_
#define BENCH_BENCH_PROBES_H_

#include <fcntl.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/scoped_fd.h"

namespace wcbench {

inline double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline double WallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Counts the system calls a task enters (the raw_syscalls:sys_enter trace point): the
// calling thread for pid 0, or a child from its next exec on. Invalid where the kernel
// does not let this process count (no tracefs, perf_event_paranoid too strict).
class SyscallCounter {
 public:
  explicit SyscallCounter(pid_t pid = 0, bool from_exec = false) {
    int64_t id = -1;
    for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                             "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
      std::ifstream in(path);
      if (in >> id) break;
    }
    if (id < 0) return;
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = static_cast<uint64_t>(id);
    attr.disabled = 1;
    attr.enable_on_exec = from_exec ? 1 : 0;
    fd_.Reset(static_cast<int>(::syscall(SYS_perf_event_open, &attr, pid, -1, -1, 0)));
  }
  bool valid() const { return fd_.valid(); }
  void Start() {
    if (valid()) ::ioctl(fd_.get(), PERF_EVENT_IOC_RESET, 0);
    if (valid()) ::ioctl(fd_.get(), PERF_EVENT_IOC_ENABLE, 0);
  }
  // The count so far; -1 when invalid.
  int64_t Read() const {
    uint64_t n = 0;
    if (!valid() || ::read(fd_.get(), &n, sizeof n) != sizeof n) return -1;
    return static_cast<int64_t>(n);
  }

 private:
  platform::ScopedFd fd_;
};

// A TCP listener on every address of the namespace it is made in (port chosen by the
// system), served by a thread of its own that accepts each connection and closes it once
// the peer has closed its end, as a service that reads the "quit" does. Its work is not the
// prober's: measure the prober's thread, not the process.
class ClosingListener {
 public:
  ClosingListener() {
    fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    socklen_t len = sizeof sin;
    if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        ::listen(fd_.get(), 4096) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
      fd_.Reset();
      return;
    }
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ClosingListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ClosingListener(const ClosingListener&) = delete;
  ClosingListener& operator=(const ClosingListener&) = delete;

  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  int64_t accepted() const { return accepted_; }

 private:
  void Serve() {
    std::vector<pollfd> fds{{fd_.get(), POLLIN, 0}};
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = fds.size(); i-- > 1;) {
        if (fds[i].revents == 0) continue;
        char buf[256];
        if (::read(fds[i].fd, buf, sizeof buf) > 0) continue;  // until the peer's end
        ::close(fds[i].fd);
        fds[i] = fds.back();
        fds.pop_back();
      }
      if (fds[0].revents != 0) {
        for (int c;
             (c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          fds.push_back({c, POLLIN, 0});
          ++accepted_;
        }
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
  }

  platform::ScopedFd fd_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> accepted_{0};
};

// What a child program cost: its CPU time (user and system), the system calls it made
// (-1 when they could not be counted) and its exit status.
struct ChildCost {
  double cpu_s = 0;
  int64_t syscalls = -1;
  int status = -1;
};

// Runs `argv` (searched in PATH) to its end with its output thrown away, in the calling
// thread's network namespace. REQUIRES: a program that ends by itself.
inline ChildCost RunMeasured(const std::vector<std::string>& argv) {
  ChildCost cost;
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return cost;
  const pid_t pid = ::fork();
  if (pid == 0) {
    char c;
    if (::read(go[0], &c, 1) != 1) _exit(126);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  ::close(go[0]);
  SyscallCounter counter(pid, /*from_exec=*/true);
  [[maybe_unused]] ssize_t w = ::write(go[1], "x", 1);
  ::close(go[1]);
  int raw = 0;
  rusage ru{};
  ::wait4(pid, &raw, 0, &ru);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  cost.cpu_s = s(ru.ru_utime) + s(ru.ru_stime);
  cost.syscalls = counter.Read();
  cost.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return cost;
}

// The median of the figures (their mean for an even count).
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace wcbench

#endif  // BENCH_BENCH_PROBES_H_
