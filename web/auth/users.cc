/*
 * Two paths share the line parsing here: AddUser rewrites the users file, and Users keeps a parsed
 * copy of it in memory. Verify, HashOf and RoleOf each lock the mutex, let ReloadIfChanged compare
 * the file's stamp with the one last read, and then look in the table. Read is strict and throws
 * at the first bad line; Load passes that on to its caller, while a reload swallows it and keeps
 * the old table. Password hashing is slow by design, so Verify does it after letting go of the
 * mutex.
 */
#include "web/auth/users.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/base/file_system.h"
#include "platform/base/owner_only_file.h"
#include "platform/base/variant.h"

namespace web::auth {
namespace {

// The hash an unknown name is checked against, so that a wrong name costs as much as a
// wrong password. Made once, from a random salt.
const std::string& DummyHash() {
  // Threads that arrive together wait for the one initialization; if HashPassword throws, the next
  // call tries again.
  static const std::string hash = HashPassword("no such user");
  return hash;
}

bool LooksLikeCryptHash(const std::string& hash) {
  // The '$' shuts out traditional DES hashes, which have no prefix.
  return hash.size() > 3 && hash[0] == '$' && crypt_checksalt(hash.c_str()) == CRYPT_SALT_OK;
}

std::vector<std::string> ReadLines(const std::string& path, bool must_exist) {
  std::ifstream in(path);
  if (!in) {
    // With must_exist false only a missing file reads as empty; a file that exists but cannot be
    // opened still throws, so AddUser does not replace it with a single user.
    if (!must_exist && errno == ENOENT) return {};
    throw std::runtime_error(path + ": " + std::strerror(errno));
  }
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // Accepts files with CRLF line ends; AddUser writes them back with LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  if (in.bad()) throw std::runtime_error(path + ": read error");
  return lines;
}

bool IsNote(const std::string& line) {
  // The first test also catches the empty line, so line[0] is there to read. A '#' after leading
  // blanks does not make a note.
  return line.find_first_not_of(" \t") == std::string::npos || line[0] == '#';
}

// The parts of a user's line: a crypt(3) hash holds no ':', so a second one starts the role.
struct Line {
  std::string name, hash, role;
  bool has_role = false;
};
// "ann:HASH:admin" gives ann, HASH and admin. "ann:HASH:" sets has_role with an empty role, which
// Read rejects, unlike "ann:HASH", where has_role stays false.
std::optional<Line> SplitLine(const std::string& line) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return std::nullopt;
  Line l;
  l.name = line.substr(0, colon);
  l.hash = line.substr(colon + 1);
  if (const size_t second = l.hash.find(':'); second != std::string::npos) {
    l.role = l.hash.substr(second + 1);
    l.hash.resize(second);
    l.has_role = true;
  }
  return l;
}

}  // namespace

bool IsValidUserName(const std::string& name) {
  // Neither ':' nor '#' passes, so a name can neither split its line in the wrong place nor turn
  // it into a note.
  if (name.empty() || name.size() > 64 || name[0] == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string HashPassword(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A NULL random source: libxcrypt takes the salt from the kernel's random generator.
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) == nullptr) {
    throw std::runtime_error(std::string("crypt_gensalt: ") + std::strerror(errno));
  }
  crypt_data data{};
  const char* out = crypt_rn(password.c_str(), salt, &data, sizeof data);
  // libxcrypt's failure strings start with '*', which no valid hash does.
  if (out == nullptr || out[0] == '*') {
    throw std::runtime_error(std::string("crypt: ") + std::strerror(errno));
  }
  return out;
}

bool CheckPassword(const std::string& password, const std::string& hash) {
  if (!LooksLikeCryptHash(hash)) return false;
  crypt_data data{};
  // The stored hash doubles as the setting: crypt reads method, cost and salt from it, so the
  // right password reproduces the whole string.
  const char* out = crypt_rn(password.c_str(), hash.c_str(), &data, sizeof data);
  if (out == nullptr || out[0] == '*') return false;
  const size_t n = std::strlen(out);
  if (n != hash.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(out[i] ^ hash[i]);
  return diff == 0;
}

void AddUser(const std::string& path, const std::string& name, const std::string& password,
             std::optional<Role> role) {
  if (!IsValidUserName(name)) throw std::runtime_error("\"" + name + "\" is not a valid user name");
  if (password.empty()) throw std::runtime_error("the password is empty");
  std::vector<std::string> lines = ReadLines(path, /*must_exist=*/false);
  const std::string hash = HashPassword(password);
  bool replaced = false;
  for (std::string& line : lines) {
    // The ':' is part of the comparison, so "ann" does not match the line of "anna".
    if (IsNote(line) || line.compare(0, name.size() + 1, name + ":") != 0) continue;
    // A line without a role counts as admin here as in Read; a role that does not parse falls to
    // viewer, the lowest. Both matter only when the caller gave no role.
    Role kept = Role::kAdmin;
    if (const std::optional<Line> old = SplitLine(line); old && old->has_role) {
      kept = ParseRole(old->role).value_or(Role::kViewer);
    }
    line = name + ":" + hash + ":" + RoleName(role.value_or(kept));
    replaced = true;
  }
  if (!replaced) lines.push_back(name + ":" + hash + ":" + RoleName(role.value_or(Role::kAdmin)));
  std::string text;
  for (const std::string& line : lines) text += line + "\n";

  platform::WriteOwnerOnlyFile(path, text);
}

Users::Users(std::string path) : path_(std::move(path)) {}

Users::Stamp Users::StampOf(const std::string& path) {
  struct stat st;
  // A missing file has the same all-zero stamp as a table never loaded.
  if (::stat(path.c_str(), &st) != 0) return Stamp{};
  return Stamp{static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
               static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_ino)};
}

std::map<std::string, Users::Entry> Users::Read(Stamp* stamp) const {
  *stamp = StampOf(path_);
  // Read after the stamp is taken: a change in between leaves an outdated stamp, and the next
  // lookup reads again. The other way round, that change could go unnoticed.
  const std::vector<std::string> lines = ReadLines(path_, /*must_exist=*/true);
  std::map<std::string, Entry> users;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& text = lines[i];
    if (IsNote(text)) continue;
    const std::string where = path_ + ":" + std::to_string(i + 1) + ": ";
    const std::optional<Line> line = SplitLine(text);
    if (!line) throw std::runtime_error(where + "expected NAME:HASH[:ROLE]");
    if (!IsValidUserName(line->name)) throw std::runtime_error(where + "invalid user name");
    if (!LooksLikeCryptHash(line->hash)) throw std::runtime_error(where + "not a crypt(3) hash");
    Entry e;
    e.hash = line->hash;
    if (line->has_role) {
      const std::optional<Role> role = ParseRole(line->role);
      if (!role) {
        throw std::runtime_error(where + "unknown role \"" + line->role +
                                 "\" (viewer, operator or admin)");
      }
      e.role = *role;
    }
    // emplace does not overwrite, so a repeated name shows up here instead of one line silently
    // winning.
    if (!users.emplace(line->name, std::move(e)).second) {
      throw std::runtime_error(where + "user " + line->name + " is given twice");
    }
  }
  return users;
}

void Users::Load() {
  Stamp stamp;
  // Parsed before locking, so lookups go on meanwhile and a throw leaves the old table in place.
  std::map<std::string, Entry> users = Read(&stamp);
  std::lock_guard<std::mutex> lock(mutex_);
  users_ = std::move(users);
  stamp_ = stamp;
}

void Users::ReloadIfChanged() {
  if (StampOf(path_) == stamp_) return;
  try {
    // users_ and stamp_ change only once Read has succeeded. After a failure the old stamp still
    // differs from the file's, so each later lookup tries again.
    Stamp stamp;
    users_ = Read(&stamp);
    stamp_ = stamp;
  } catch (const std::exception&) {
    // A file in the middle of an edit by hand: keep the users read last.
  }
}

bool Users::Verify(const std::string& name, const std::string& password, std::string* hash_out) {
  std::string hash;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ReloadIfChanged();
    const auto it = users_.find(name);
    if (it != users_.end()) hash = it->second.hash;
  }
  // Empty can only mean an unknown name, since Read accepts no hash of three characters or fewer.
  if (hash.empty()) {
    CheckPassword(password, DummyHash());
    return false;
  }
  // Set even when the password turns out wrong; left untouched for an unknown name.
  if (hash_out != nullptr) *hash_out = hash;
  return CheckPassword(password, hash);
}

std::string Users::HashOf(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  ReloadIfChanged();
  const auto it = users_.find(name);
  return it == users_.end() ? std::string() : it->second.hash;
}

std::optional<Role> Users::RoleOf(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  ReloadIfChanged();
  const auto it = users_.find(name);
  if (it == users_.end()) return std::nullopt;
  return it->second.role;
}

size_t Users::size() {
  // Does not look at the file: the count is from the last successful read.
  std::lock_guard<std::mutex> lock(mutex_);
  return users_.size();
}

}  // namespace web::auth
