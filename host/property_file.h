// The file that holds a control's saved property set: one "Key=Value" line per
// persistence key, in the control's key order. Blank lines and lines that start with "#"
// are ignored when reading, so a hand-written file may carry notes.
//
// Reading checks every line before anything is taken: a line without "=", a key the
// control does not save, a key given twice, or a numeric key whose value is not a 32-bit
// whole number (an optional "-" and digits) refuses the whole file, with a message that
// names the file and the line ("monitor.props:3: ...").
//
// Writing is atomic: a new file beside the old one, flushed to disk, then renamed over it,
// so the file is always either the old set or the new one. The new file keeps the old
// one's permissions (0600 for a file that did not exist).
//
// Thread safety: stateless.
#ifndef HOST_PROPERTY_FILE_H_
#define HOST_PROPERTY_FILE_H_

#include <string>
#include <vector>

#include "platform/container/container.h"

namespace host {

struct PropertyKey {
  std::string key;
  bool numeric = false;  // Long; otherwise text
};

enum class ReadResult { kLoaded, kMissing, kRefused };

// kMissing when the file does not exist; kRefused with `error` set when it cannot be read
// or a line is malformed (then `bag` is left unchanged).
ReadResult ReadPropertyFile(const std::string& path, const std::vector<PropertyKey>& keys,
                            platform::PropertyBag* bag, std::string* error);

// Writes the values of `bag` under `keys`, in that order (keys missing from the bag are left
// out). Returns false with `error` set when the file cannot be written; the old file then
// stays as it was. A value containing a line break cannot be written and is refused.
bool WritePropertyFile(const std::string& path, const std::vector<PropertyKey>& keys,
                       const platform::PropertyBag& bag, std::string* error);

}  // namespace host

#endif  // HOST_PROPERTY_FILE_H_
