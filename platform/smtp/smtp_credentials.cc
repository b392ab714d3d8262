#include "platform/smtp/smtp_credentials.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/base/scoped_fd.h"

namespace platform {
namespace {

// Opens `path` for reading, as the TLS library or libcurl will, and describes it in *st.
// False with *error ("<what> <path>: <reason>") when it cannot be opened or is not a
// regular file. O_NONBLOCK keeps a FIFO put in its place from blocking the caller.
bool OpenRegularFile(const char* what, const std::string& path, struct stat* st,
                     std::string* error) {
  const std::string name = std::string(what) + " " + path;
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    const int e = errno;
    *error = e == EACCES || e == EPERM ? name + " cannot be read: " + std::strerror(e)
                                       : name + ": " + std::strerror(e);
    return false;
  }
  if (::fstat(fd.get(), st) != 0) {
    *error = name + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st->st_mode)) {
    *error = name + " is not a regular file";
    return false;
  }
  return true;
}

}  // namespace

bool CheckCredentialsFile(const std::string& path, std::string* error) {
  struct stat st {};
  if (!OpenRegularFile("credentials file", path, &st, error)) return false;
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *error =
        "credentials file " + path + " can be read by others than its owner (mode " + mode + ")";
    return false;
  }
  return true;
}

bool CheckCaFile(const std::string& path, std::string* error) {
  struct stat st {};
  return OpenRegularFile("CA file", path, &st, error);
}

}  // namespace platform
