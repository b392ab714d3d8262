#include "host/socket_file.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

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

// Adds `more` to the warnings in `warning`.
void AddWarning(std::string* warning, const std::string& more) {
  *warning += (warning->empty() ? "" : "; ") + more;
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

// `dir` is the folder's descriptor; `st` receives what it is.
bool CheckFolder(int dir, const std::string& folder, struct stat* folder_st, std::string* error,
                 std::string* warning) {
  struct stat& st = *folder_st;
  if (::fstat(dir, &st) != 0) {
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
  AddWarning(warning, "socket folder " + folder + " (mode " + Octal(st.st_mode) +
                          ") may be written by other users; its sticky bit keeps them from "
                          "replacing the socket, but a folder of wchost's own is safer");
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

// Whether members of `group` can reach a file in the folder `st` describes (its search
// permission), as far as the folder itself decides it.
bool GroupCanEnter(const struct stat& st, gid_t group) {
  return (st.st_gid == group ? (st.st_mode & S_IXGRP) : (st.st_mode & S_IXOTH)) != 0;
}

std::string GroupName(gid_t gid) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

}  // namespace

bool BindSocketFile(int fd, const std::string& path, std::optional<gid_t> group,
                    BoundSocketFile* bound, std::string* error, std::string* warning) {
  sockaddr_un addr;
  if (!MakeAddress(path, &addr, error)) return false;
  // The folder is checked and the file's group given through this descriptor, so that
  // both concern the folder that was checked whatever the path names meanwhile.
  const std::string folder = platform::FolderOf(path);
  platform::ScopedFd dir(::open(folder.c_str(), O_PATH | O_CLOEXEC));
  if (!dir.valid()) {
    *error = SystemError("socket folder " + folder);
    return false;
  }
  struct stat folder_st {};
  if (!CheckFolder(dir.get(), folder, &folder_st, error, warning)) return false;
  if (!ClearPath(path, addr, error)) return false;
  const std::string name = path.substr(path.rfind('/') + 1);
  // The file has its mode from the moment it exists: a mode set afterwards would leave a
  // moment in which others could connect, and a call by path could be turned onto another
  // file.
  const mode_t old_mask = ::umask(group ? 0117 : 0177);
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
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) {
    // Gone already: nothing of ours to remove later.
    bound->bound = false;
    return true;
  }
  bound->dev = st.st_dev;
  bound->ino = st.st_ino;
  if (!group) return true;
  // Nobody can connect before the socket listens, and the peers' credentials are checked
  // for every connection all the same.
  if (st.st_gid != *group && ::fchownat(dir.get(), name.c_str(), static_cast<uid_t>(-1), *group,
                                        AT_SYMLINK_NOFOLLOW) != 0) {
    const int chown_errno = errno;
    const std::string what = "give socket " + path + " to group " + GroupName(*group);
    errno = chown_errno;
    *error = SystemError(what) + " (wchost must run as root or as a member of the group)";
    RemoveSocketFile(bound);
    return false;
  }
  if (!GroupCanEnter(folder_st, *group)) {
    AddWarning(warning, "socket folder " + folder + " (mode " + Octal(folder_st.st_mode) +
                            ", group " + GroupName(folder_st.st_gid) +
                            ") cannot be entered by group " + GroupName(*group) +
                            ": its members will not reach the socket");
  }
  return true;
}

bool LookUpGroup(const std::string& name, gid_t* gid, std::string* error) {
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
      name.size() <= 9) {
    *gid = static_cast<gid_t>(std::stoul(name));
    return true;
  }
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  const int rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr) {
    *error = "no group \"" + name + "\"" + (rc != 0 ? std::string(": ") + std::strerror(rc) : "");
    return false;
  }
  *gid = found->gr_gid;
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
