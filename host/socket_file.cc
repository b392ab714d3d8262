#include "host/socket_file.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/base/file_system.h"
#include "platform/base/scoped_fd.h"

namespace host {
namespace {

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool MakeAddress(const std::string& path, sockaddr_un* addr, std::string* error) {
  *addr = {};
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) {
    *error = "socket path \"" + path + "\" is empty or longer than " +
             std::to_string(sizeof addr->sun_path - 1) + " bytes";
    return false;
  }
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// True when a server answers on the socket file.
bool SomeoneListens(const sockaddr_un& addr) {
  platform::ScopedFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return false;
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

bool CheckFolder(const std::string& folder, std::string* error, std::string* warning) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    *error = SystemError("socket folder " + folder);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "socket folder " + folder + " is not a folder";
    return false;
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    *error = "socket folder " + folder + " belongs to user " + std::to_string(st.st_uid) +
             ", who could replace the socket: use a folder of this user's or root's";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  if ((st.st_mode & S_ISVTX) == 0) {
    *error = "socket folder " + folder + " (mode " + Octal(st.st_mode) +
             ") may be written by other users, who could replace the socket: use a folder "
             "only this user can write to";
    return false;
  }
  *warning = "socket folder " + folder + " (mode " + Octal(st.st_mode) +
             ") may be written by other users; its sticky bit keeps them from replacing the "
             "socket, but a folder of wchost's own is safer";
  return true;
}

// Clears the path for the bind: nothing there, or a stale socket of ours that is removed.
bool ClearPath(const std::string& path, const sockaddr_un& addr, std::string* error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    *error = SystemError(path);
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    *error = path + " exists and is not a socket";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    *error = path + " is a socket of user " + std::to_string(st.st_uid) + ", not replaced";
    return false;
  }
  if (SomeoneListens(addr)) {
    *error = path + " is in use by another server";
    return false;
  }
  if (::unlink(path.c_str()) != 0) {
    *error = SystemError("remove stale socket " + path);
    return false;
  }
  return true;
}

}  // namespace

bool BindSocketFile(int fd, const std::string& path, BoundSocketFile* bound, std::string* error,
                    std::string* warning) {
  sockaddr_un addr;
  if (!MakeAddress(path, &addr, error)) return false;
  if (!CheckFolder(platform::FolderOf(path), error, warning)) return false;
  if (!ClearPath(path, addr, error)) return false;
  // The file is 0600 from the moment it exists: a mode set afterwards would leave a moment
  // in which others could connect, and a call by path could be turned onto another file.
  const mode_t old_mask = ::umask(0177);
  const int result = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (result != 0) {
    errno = bind_errno;
    *error = SystemError("bind " + path);
    return false;
  }
  struct stat st {};
  bound->path = path;
  bound->bound = true;
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    bound->dev = st.st_dev;
    bound->ino = st.st_ino;
  } else {
    // Gone already: nothing of ours to remove later.
    bound->bound = false;
  }
  return true;
}

void RemoveSocketFile(BoundSocketFile* bound) {
  if (!bound->bound) return;
  bound->bound = false;
  struct stat st {};
  if (::lstat(bound->path.c_str(), &st) != 0) return;
  if (!S_ISSOCK(st.st_mode) || st.st_dev != bound->dev || st.st_ino != bound->ino) return;
  ::unlink(bound->path.c_str());
}

}  // namespace host
