/*
 * Wraps POSIX file calls so that failures surface as run-time errors carrying the call, the path
 * and the system's reason. Replacing a file is the central operation: the new content is synced
 * first, then renamed over the target, then the folder is synced. When the rename cannot cross
 * file systems, the content and permissions are copied to a neighbour of the target and that copy
 * is renamed instead.
 */
#include "platform/base/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/base/variant.h"

namespace platform {
namespace {

// The one place where errno becomes a run-time error.
[[noreturn]] void RaiseSystemError(const std::string& call, const std::string& path, int err) {
  // Errors not singled out below, such as ENOSPC, keep this general number; the message still
  // tells them apart.
  int32_t number = kErrPathFileAccess;
  if (err == ENOENT) number = kErrFileNotFound;
  if (err == EACCES || err == EPERM) number = kErrPermissionDenied;
  RaiseError(number, call + " " + path + ": " + std::strerror(err));
}

// Owns one descriptor and closes it on scope exit, also when RaiseSystemError throws. Copying is
// deleted because two owners would close the same number twice. A negative value, from a failed
// open, is held but not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void SyncFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) RaiseSystemError("open", path, errno);
  if (::fsync(fd.get()) != 0) RaiseSystemError("fsync", path, errno);
}

// A rename is recorded in the folder, not in the file, so the folder needs its own sync for the
// new name to survive a crash.
void SyncFolder(const std::string& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());  // Best effort: some file systems refuse it.
}

// Owner and group first: a change of owner may clear the set-user-id and set-group-id bits,
// which the mode then sets again.
void ApplyPermissions(int fd, const struct stat& of, const std::string& path) {
  if (::fchown(fd, of.st_uid, of.st_gid) != 0) {
    if (errno != EPERM) RaiseSystemError("chown", path, errno);
    // Not allowed to give the file away: the group alone may still be one of ours.
    if (::fchown(fd, static_cast<uid_t>(-1), of.st_gid) != 0 && errno != EPERM) {
      RaiseSystemError("chown", path, errno);
    }
  }
  // The mask keeps the permission, set-id and sticky bits and drops the file type that st_mode
  // also holds.
  if (::fchmod(fd, of.st_mode & 07777) != 0) RaiseSystemError("chmod", path, errno);
}

void CopyFile(const std::string& from, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) RaiseSystemError("open", from, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) RaiseSystemError("stat", from, errno);
  // A newly created copy starts readable by its owner alone until ApplyPermissions sets the final
  // mode. The descriptor stays writable even if that mode has no write bit.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) RaiseSystemError("create", to, errno);
  ApplyPermissions(out.get(), st, to);
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseSystemError("read", from, errno);
    if (n == 0) break;
    // write may take less than it is given: if 40,000 of 65,536 bytes go out, the next pass sends
    // the remaining 25,536 from where it stopped.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) RaiseSystemError("write", to, errno);
      done += w;
    }
  }
  if (::fsync(out.get()) != 0) RaiseSystemError("fsync", to, errno);
}

}  // namespace

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void DeleteFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) RaiseSystemError("delete", path, errno);
}

void ReplaceFile(const std::string& from, const std::string& to) {
  // Synced before the rename, so that after a crash the target's name cannot lead to content that
  // never reached the disk.
  SyncFile(from);
  if (::rename(from.c_str(), to.c_str()) == 0) {
    SyncFolder(FolderOf(to));
    return;
  }
  // EXDEV alone means two file systems; any other failure is final and leaves both files as they
  // were.
  if (errno != EXDEV) RaiseSystemError("rename", from, errno);
  // The copy must share the target's folder for the second rename to be atomic: "/data/db" is
  // prepared as "/data/db.new".
  const std::string beside = to + ".new";
  CopyFile(from, beside);
  if (::rename(beside.c_str(), to.c_str()) != 0) {
    // Saved first, because the unlink below may overwrite errno.
    const int err = errno;
    ::unlink(beside.c_str());
    RaiseSystemError("rename", beside, err);
  }
  // The source is deleted last, so a failure in the copy or the rename leaves it in place.
  SyncFolder(FolderOf(to));
  ::unlink(from.c_str());
}

void CopyPermissions(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) RaiseSystemError("stat", from, errno);
  // Read access is enough here: changing owner or mode depends on who owns the file, not on how it
  // was opened.
  Fd fd(::open(to.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) RaiseSystemError("open", to, errno);
  ApplyPermissions(fd.get(), st, to);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string ExecutableFolder() {
  std::vector<char> buf(4096);
  // readlink adds no terminator, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return ".";
  return FolderOf(std::string(buf.data(), static_cast<size_t>(n)));
}

}  // namespace platform
