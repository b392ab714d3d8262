// The file that holds a control's saved property set: one "Key=Value" line per
// persistence key, in the control's key order. Blank lines and lines that start with "#"
// are ignored when reading, so a hand-written file may carry notes.
//
// Reading checks every line before anything is taken: a line without "=", a key the
// control does not save, a key given twice, a value longer than kMaxPropertyValueBytes, or
// a numeric key whose value is not a 32-bit whole number (an optional "-" and digits)
// refuses the whole file, with a message that names the file and the line
// ("monitor.props:3: ..."). Reading is linear in the size of the file and never holds more
// than one line in memory beyond the values taken.
//
// Writing is atomic: a new file beside the old one, flushed to disk, then renamed over it,
// so the file is always either the old set or the new one, and a hard link to the old file
// keeps the old set. When the path is a symbolic link, the file it leads to is the one
// replaced (the link stays a link). The new file keeps the old one's permissions, owner
// and group (0600 and the writer's own for a file that did not exist; owner and group only
// as far as the writer may set them, which root always may).
//
// Thread safety: stateless, apart from PropertyFileLock, which one thread owns.
#ifndef HOST_PROPERTY_FILE_H_
#define HOST_PROPERTY_FILE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/scoped_fd.h"
#include "platform/container/container.h"

namespace host {

// No real value comes near this: a path, a number. A longer one is a damaged or hostile
// file, refused before it costs anything.
inline constexpr size_t kMaxPropertyValueBytes = 65536;

struct PropertyKey {
  std::string key;
  bool numeric = false;  // Long; otherwise text
};

enum class ReadResult { kLoaded, kMissing, kRefused };

// kMissing when the file does not exist; kRefused with `error` set when it cannot be read,
// is not a regular file, or a line is malformed (then `bag` is left unchanged).
ReadResult ReadPropertyFile(const std::string& path, const std::vector<PropertyKey>& keys,
                            platform::PropertyBag* bag, std::string* error);

// Why the file cannot hold `value` (a line break, a CR, a NUL byte, or more than
// kMaxPropertyValueBytes), or nullopt when it can.
std::optional<std::string> PropertyValueProblem(const std::string& value);

// Writes the values of `bag` under `keys`, in that order (keys missing from the bag are left
// out). Returns false with `error` set when the file cannot be written or a value cannot be
// held (PropertyValueProblem); the old file then stays as it was and no temporary file is
// left behind.
bool WritePropertyFile(const std::string& path, const std::vector<PropertyKey>& keys,
                       const platform::PropertyBag& bag, std::string* error);

// The file that a save of `path` replaces: `path` itself, or the end of the chain of
// symbolic links it starts (which need not exist yet).
std::string PropertyFileTarget(const std::string& path);

// Keeps a second wchost off a saved set that this one owns: an exclusive lock on the file
// "<target>.lock" beside the set's file (the set itself cannot carry the lock, since every
// save replaces it by a new file). The lock file is created when missing and never removed;
// the lock ends with the process. In a folder this user may not write to, where no save
// can replace the set's file, the file itself carries the lock.
class PropertyFileLock {
 public:
  // False with `error` naming the file when another process holds the lock, or when the
  // lock file cannot be opened.
  bool Acquire(const std::string& path, std::string* error);

 private:
  platform::ScopedFd fd_;
};

}  // namespace host

#endif  // HOST_PROPERTY_FILE_H_
