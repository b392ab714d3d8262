// The few file operations the controls need: test, delete, and replace a file atomically.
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
// file systems the new file is first copied beside `to`.
void ReplaceFile(const std::string& from, const std::string& to);
// The folder part of a path: "." for a bare name, "/" for a name in the root.
std::string FolderOf(const std::string& path);
// Joins a folder and a file name with one slash.
std::string JoinPath(const std::string& folder, const std::string& name);
// The folder of the running executable.
std::string ExecutableFolder();

}  // namespace platform

#endif  // PLATFORM_BASE_FILE_SYSTEM_H_
