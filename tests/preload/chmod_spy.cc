// A library loaded into a program under test (LD_PRELOAD) that writes one line for every
// mode or owner change the program makes by path, "chmod PATH", "fchmodat PATH", "chown
// PATH", "lchown PATH" or "fchownat PATH", to the file named by WC_CHMOD_SPY_LOG, and then
// makes the call. Changes through a descriptor (fchmod, fchown, and fchownat of a name
// relative to a folder's descriptor) are not recorded: those are the safe ones.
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

extern "C" int chown(const char* path, uid_t owner, gid_t group) {
  Record("chown", path);
  static const auto next = Next<int (*)(const char*, uid_t, gid_t)>("chown");
  return next(path, owner, group);
}

extern "C" int lchown(const char* path, uid_t owner, gid_t group) {
  Record("lchown", path);
  static const auto next = Next<int (*)(const char*, uid_t, gid_t)>("lchown");
  return next(path, owner, group);
}

extern "C" int fchownat(int dirfd, const char* path, uid_t owner, gid_t group, int flags) {
  if (dirfd == AT_FDCWD || (path != nullptr && path[0] == '/')) Record("fchownat", path);
  static const auto next = Next<int (*)(int, const char*, uid_t, gid_t, int)>("fchownat");
  return next(dirfd, path, owner, group, flags);
}
