// Files that hold secrets (the passwords of mail logins, the token of a scraper): regular
// files that no one but their owner may read. A secret in a file that others can read is
// no longer a secret, so such a file is refused instead of used.
//
// Every check opens the file once and examines what it opened, so the file that was checked
// is the file that is read. Nothing of the content ever appears in an error.
//
// Thread safety: stateless.
#ifndef PLATFORM_BASE_OWNER_ONLY_FILE_H_
#define PLATFORM_BASE_OWNER_ONLY_FILE_H_

#include <cstddef>
#include <string>

namespace platform {

// True when `path` is a regular file this process can read; otherwise false with *error
// naming it as `what` and the reason: "CA file /etc/wchost/ca.pem: No such file or
// directory", "... cannot be read: Permission denied", "... is not a regular file".
bool CheckReadableFile(const std::string& what, const std::string& path, std::string* error);

// CheckReadableFile, and no read bit for group or others (ACLs are not examined); otherwise
// "credentials file /etc/wchost/smtp.netrc can be read by others than its owner (mode 0644)".
bool CheckOwnerOnlyFile(const std::string& what, const std::string& path, std::string* error);

// CheckOwnerOnlyFile, then the whole content into *content; a file larger than `max_bytes`
// is refused ("... is larger than 4096 bytes").
bool ReadOwnerOnlyFile(const std::string& what, const std::string& path, size_t max_bytes,
                       std::string* content, std::string* error);

// Replaces `path` with `text` as a file of mode 0600, all or nothing: written to a new file
// beside it (O_EXCL, never through a file or link someone else put there), then renamed over
// it. Throws std::runtime_error naming the file and the reason; the new file is then removed.
void WriteOwnerOnlyFile(const std::string& path, const std::string& text);

}  // namespace platform

#endif  // PLATFORM_BASE_OWNER_ONLY_FILE_H_
