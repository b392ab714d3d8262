// The few file operations the controls need: test, delete, replace a file atomically, and
// carry a file's permissions over to its replacement.
// Each failing call raises RunTimeError naming the operation, the file and the system's
// reason ("rename /db/Temp.mdb: Permission denied").
//
// Thread safety: stateless.
#ifndef PLATFORM_BASE_FILE_SYSTEM_H_
#define PLATFORM_BASE_FILE_SYSTEM_H_

#include <string>

namespace platform {

bool FileExists(const std::string& path);
// Deleting a file that does not exist is not an error.
void DeleteFile(const std::string& path);
// Makes `from` durable and puts it in place of `to` in one atomic step: at every moment
// `to` names either the old or the new file, never nothing. When the two are on different
// file systems the new file is first copied beside `to`, with the permissions, owner and
// group of `from` as CopyPermissions gives them.
void ReplaceFile(const std::string& from, const std::string& to);
// The folder part of a path: "." for a bare name, "/" for a name in the root.
std::string FolderOf(const std::string& path);
// Gives `to` the permission bits of `from`, and its owner and group as far as this process
// may set them: a change the system refuses for want of privilege (EPERM) is left out, so an
// unprivileged process keeps its own user and sets the group only to one it belongs to.
void CopyPermissions(const std::string& from, const std::string& to);
// Joins a folder and a file name with one slash.
std::string JoinPath(const std::string& folder, const std::string& name);
// The folder of the running executable.
std::string ExecutableFolder();

}  // namespace platform

#endif  // PLATFORM_BASE_FILE_SYSTEM_H_
