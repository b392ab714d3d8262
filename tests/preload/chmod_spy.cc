// A library loaded into a program under test (LD_PRELOAD) that writes one line for every
// mode change the program makes by path, "chmod PATH" or "fchmodat PATH", to the file
// named by WC_CHMOD_SPY_LOG, and then makes the call. Changes through a descriptor
// (fchmod) are not recorded: those are the safe ones.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Record(const char* call, const char* path) {
  const char* log = std::getenv("WC_CHMOD_SPY_LOG");
  if (log == nullptr || path == nullptr) return;
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = std::string(call) + " " + path + "\n";
  [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int chmod(const char* path, mode_t mode) {
  Record("chmod", path);
  static const auto next = Next<int (*)(const char*, mode_t)>("chmod");
  return next(path, mode);
}

extern "C" int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  Record("fchmodat", path);
  static const auto next = Next<int (*)(int, const char*, mode_t, int)>("fchmodat");
  return next(dirfd, path, mode, flags);
}
