#include "platform/base/owner_only_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/base/file_system.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/variant.h"

namespace platform {
namespace {

// Opens `path` for reading and describes it in *st. An invalid descriptor with *error
// ("<what> <path>: <reason>") when it cannot be opened or is not a regular file. O_NONBLOCK
// keeps a FIFO put in its place from blocking the caller.
ScopedFd OpenRegularFile(const std::string& what, const std::string& path, struct stat* st,
                         std::string* error) {
  const std::string name = what + " " + path;
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    // Saved at once, since building the message allocates and may change errno.
    const int e = errno;
    *error = e == EACCES || e == EPERM ? name + " cannot be read: " + std::strerror(e)
                                       : name + ": " + std::strerror(e);
    return ScopedFd();
  }
  if (::fstat(fd.get(), st) != 0) {
    *error = name + ": " + std::strerror(errno);
    return ScopedFd();
  }
  if (!S_ISREG(st->st_mode)) {
    *error = name + " is not a regular file";
    return ScopedFd();
  }
  return fd;
}

ScopedFd OpenOwnerOnlyFile(const std::string& what, const std::string& path, struct stat* st,
                           std::string* error) {
  ScopedFd fd = OpenRegularFile(what, path, st, error);
  // Validity comes first because *st is filled in only for a file that was opened. Only read bits
  // count: mode 0640 is refused, 0620 passes.
  if (fd.valid() && (st->st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st->st_mode & 07777));
    *error = what + " " + path + " can be read by others than its owner (mode " + mode + ")";
    return ScopedFd();
  }
  return fd;
}

}  // namespace

bool CheckReadableFile(const std::string& what, const std::string& path, std::string* error) {
  struct stat st {};
  return OpenRegularFile(what, path, &st, error).valid();
}

bool CheckOwnerOnlyFile(const std::string& what, const std::string& path, std::string* error) {
  struct stat st {};
  return OpenOwnerOnlyFile(what, path, &st, error).valid();
}

bool ReadOwnerOnlyFile(const std::string& what, const std::string& path, size_t max_bytes,
                       std::string* content, std::string* error) {
  struct stat st {};
  const ScopedFd fd = OpenOwnerOnlyFile(what, path, &st, error);
  if (!fd.valid()) return false;
  // Collected here and moved to *content only at end of file, so a failure leaves the caller's
  // string untouched.
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = what + " " + path + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    // Tested before appending, so `text` never exceeds the limit, and a file of exactly max_bytes
    // passes. Counting the bytes read, not st_size, also covers a file that grows meanwhile.
    if (text.size() + static_cast<size_t>(n) > max_bytes) {
      *error = what + " " + path + " is larger than " + std::to_string(max_bytes) + " bytes";
      return false;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  *content = std::move(text);
  return true;
}

void WriteOwnerOnlyFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".new." + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error(tmp + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::runtime_error(tmp + ": " + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  // The umask may have taken bits away, never added them; fchmod makes it exactly 0600.
  ::fchmod(fd, 0600);
  ::close(fd);
  try {
    ReplaceFile(tmp, path);
  } catch (const RunTimeError& e) {
    ::unlink(tmp.c_str());
    throw std::runtime_error(e.description());
  }
}

}  // namespace platform
