// The file of a Unix-domain listening socket, made and removed so that nobody else can
// steer either: wchost often runs as root, and the socket's folder may be shared.
//
//   - The folder must not be writable by other users, unless it has the sticky bit (then
//     they cannot rename or delete our entry; a warning still names the folder), and it
//     must belong to this user or to root.
//   - A file already at the path is replaced only when it is a socket of this user on
//     which nothing answers (left by a wchost that was killed).
//   - The file is created with mode 0600 by the umask at bind() itself (0660 when it is
//     shared with a group): no mode is ever changed by path afterwards, since the path may
//     by then name something else. The group is given to the file through the folder's
//     descriptor (fchownat, not following a link), before anyone can connect: the socket
//     listens only after BindSocketFile returns.
//   - Removal unlinks the path only while it is still the file bound (same device and
//     inode).
//
// Thread safety: BindSocketFile changes the process's umask for the moment of the bind:
// call it before other threads create files.
#ifndef HOST_SOCKET_FILE_H_
#define HOST_SOCKET_FILE_H_

#include <sys/types.h>

#include <optional>
#include <string>

namespace host {

struct BoundSocketFile {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  bool bound = false;
};

// Binds the socket `fd` to `path` after the checks above; with `group`, the file is made
// 0660 and given that group. False with `error` when the folder or the file at the path is
// refused, the bind fails, or the group cannot be given (this user is neither root nor a
// member of it; the file is then removed again). `warning` is set (and the bind done) for a
// shared folder with the sticky bit, and for a group that cannot enter the folder.
bool BindSocketFile(int fd, const std::string& path, std::optional<gid_t> group,
                    BoundSocketFile* bound, std::string* error, std::string* warning);

// The id of the group `name`, or of a number given as such. False with `error` when there
// is no such group.
bool LookUpGroup(const std::string& name, gid_t* gid, std::string* error);

// Removes the socket file if the path still names it; does nothing otherwise.
void RemoveSocketFile(BoundSocketFile* bound);

}  // namespace host

#endif  // HOST_SOCKET_FILE_H_
