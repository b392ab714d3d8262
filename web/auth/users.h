// The users of the front end: a file of "name:hash:role" lines, one per user, where the hash
// is a crypt(3) yescrypt hash from libxcrypt ("$y$...") and the role viewer, operator or
// admin (roles.h). A line without a role ("name:hash", as files written before roles had)
// is an admin. Nothing else is stored: no password. Blank lines and lines starting with "#"
// are kept as they are and otherwise ignored.
//
// The file is made and changed by `wcweb --add-user NAME --users FILE` (AddUser), which
// writes a new file beside the old one with mode 0600 and renames it into place, so a
// reader sees the old file or the new one, never a half-written one.
//
// Failure: Load and AddUser raise std::runtime_error naming the file (and the line) and the
// reason: "users.txt:3: expected NAME:HASH[:ROLE]".
//
// Thread safety: Users may be used from any thread (a mutex guards the table); it notices a
// changed file at the next Verify and reads it again, so a user added while wcweb runs can
// log in at once.
#ifndef WEB_AUTH_USERS_H_
#define WEB_AUTH_USERS_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "web/auth/roles.h"

namespace web::auth {

// 1 to 64 of ASCII letters, digits, ".", "_", "-", not starting with "-".
bool IsValidUserName(const std::string& name);

// A new yescrypt hash of `password` with a fresh random salt and libxcrypt's default cost.
// Raises std::runtime_error when libxcrypt cannot make one.
std::string HashPassword(const std::string& password);
// True when `password` hashes to `hash`. False for a hash that is not a valid crypt(3)
// hash. The comparison takes the same time wherever the hashes differ.
bool CheckPassword(const std::string& password, const std::string& hash);

// Adds the user `name`, or gives an existing user a new hash, in the users file `path`
// (made when missing), with `role`; without one an existing user keeps its role and a new
// user is an admin. REQUIRES: IsValidUserName(name), a non-empty password.
void AddUser(const std::string& path, const std::string& name, const std::string& password,
             std::optional<Role> role = std::nullopt);

class Users {
 public:
  explicit Users(std::string path);
  // Reads the file. Raises std::runtime_error for a missing or unreadable file, or a line
  // that is not NAME:HASH with a valid name and a crypt(3) hash.
  void Load();
  // True when `name` is a user and `password` is theirs. An unknown name costs a hash
  // check too, so that the answer's timing does not tell which names exist. When the file
  // has changed since it was read and no longer reads, the users read last stay.
  // *hash, when given, receives the hash the password was checked against.
  bool Verify(const std::string& name, const std::string& password, std::string* hash = nullptr);
  // The hash of `name` in the file as it is now (read again when it changed); empty for a
  // name that is not a user. A session is only as good as the line it was made from: a
  // removed user or a changed password ends it.
  std::string HashOf(const std::string& name);
  // The role of `name` in the file as it is now; nullopt for a name that is not a user.
  std::optional<Role> RoleOf(const std::string& name);
  size_t size();
  const std::string& path() const { return path_; }

 private:
  struct Stamp {
    int64_t mtime_ns = 0, size = 0, inode = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp StampOf(const std::string& path);
  struct Entry {
    std::string hash;
    Role role = Role::kAdmin;
  };
  std::map<std::string, Entry> Read(Stamp* stamp) const;
  // REQUIRES: mutex_ held.
  void ReloadIfChanged();

  const std::string path_;
  std::mutex mutex_;
  std::map<std::string, Entry> users_;
  Stamp stamp_;
};

}  // namespace web::auth

#endif  // WEB_AUTH_USERS_H_
