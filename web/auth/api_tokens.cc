/*
 * Keeps API tokens in a text file as hashes and finds the holder of a presented token. AddToken
 * rewrites the file with a fresh token's hash, while an ApiTokens object holds a parsed copy in
 * memory. The two meet only through the file: Find compares a stamp of it with the one remembered
 * from the last good read, and reads again when they differ. The mutex covers the entries and
 * their stamp, which have to change together.
 */
#include "web/auth/api_tokens.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "platform/base/file_system.h"
#include "platform/base/owner_only_file.h"
#include "platform/base/variant.h"
#include "web/auth/sessions.h"
#include "web/auth/users.h"

namespace web::auth {
namespace {

constexpr size_t kMaxFileBytes = 1 << 20;

// The blank test comes first, so line[0] is read only on a line that has text. A "#" after leading
// spaces does not make a note.
bool IsNote(const std::string& line) {
  return line.find_first_not_of(" \t") == std::string::npos || line[0] == '#';
}

// Modification time, size and inode folded into one number that changes when the file does.
int64_t StampOf(const std::string& path) {
  struct stat st;
  // A file that cannot be examined gets 0, which differs from the stamp of a loaded file and so
  // makes Find try a read.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return (static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec) ^
         (static_cast<int64_t>(st.st_size) << 20) ^ static_cast<int64_t>(st.st_ino);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Accepts files saved with CRLF line ends; otherwise the '\r' would count as a 65th character
    // of the hash.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::string TokenHash(const std::string& token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two digits per byte, high half first, so 0xAF becomes "af" and the 32-byte digest 64
  // characters. Read accepts lower case only, so the alphabet here must match.
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string AddToken(const std::string& path, const std::string& name, Role role) {
  // Valid names contain no colon or newline, either of which would break the line format.
  if (!IsValidUserName(name)) throw std::runtime_error("\"" + name + "\" is not a valid token name");
  std::string text, error;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!platform::ReadOwnerOnlyFile("tokens file", path, kMaxFileBytes, &text, &error)) {
      throw std::runtime_error(error);
    }
  } else if (errno != ENOENT) {
    // Only a missing file counts as empty. Any other failure stops here, before the rewrite below
    // could drop the tokens already stored.
    throw std::runtime_error(path + ": " + std::strerror(errno));
  }
  const std::string token = RandomToken(32);
  const std::string entry = name + ":" + RoleName(role) + ":" + TokenHash(token);
  std::string out;
  bool replaced = false;
  for (const std::string& line : SplitLines(text)) {
    // The colon is part of the comparison, so "ci" does not match a line for "cib". Notes and
    // other holders' lines are copied and keep their places.
    if (!IsNote(line) && line.compare(0, name.size() + 1, name + ":") == 0) {
      out += entry + "\n";
      replaced = true;
    } else {
      out += line + "\n";
    }
  }
  if (!replaced) out += entry + "\n";
  platform::WriteOwnerOnlyFile(path, out);
  return token;
}

ApiTokens::ApiTokens(std::string path) : path_(std::move(path)) {}

// The stamp is taken before the text is read: if the file changes in between, the older stamp no
// longer matches and the next Find reads again. The reverse order could pair old entries with a
// new stamp.
std::vector<ApiTokens::Entry> ApiTokens::Read(int64_t* stamp) const {
  *stamp = StampOf(path_);
  std::string text, error;
  if (!platform::ReadOwnerOnlyFile("tokens file", path_, kMaxFileBytes, &text, &error)) {
    throw std::runtime_error(error);
  }
  std::vector<Entry> out;
  const std::vector<std::string> lines = SplitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (IsNote(lines[i])) continue;
    const std::string where = path_ + ":" + std::to_string(i + 1) + ": ";
    const size_t a = lines[i].find(':');
    // In "ci:admin:HASH" a is 2 and b is 8, so the role is the five characters from 3. A further
    // colon would land in the hash and be refused there.
    const size_t b = a == std::string::npos ? a : lines[i].find(':', a + 1);
    if (b == std::string::npos) throw std::runtime_error(where + "expected NAME:ROLE:HASH");
    Entry e;
    e.holder.name = lines[i].substr(0, a);
    const std::string role = lines[i].substr(a + 1, b - a - 1);
    e.hash = lines[i].substr(b + 1);
    if (!IsValidUserName(e.holder.name)) throw std::runtime_error(where + "invalid token name");
    const std::optional<Role> r = ParseRole(role);
    if (!r) throw std::runtime_error(where + "unknown role \"" + role + "\"");
    e.holder.role = *r;
    if (e.hash.size() != 64 || e.hash.find_first_not_of("0123456789abcdef") != std::string::npos) {
      throw std::runtime_error(where + "not a SHA-256 hash in hex");
    }
    for (const Entry& seen : out) {
      if (seen.holder.name == e.holder.name) {
        throw std::runtime_error(where + "token " + e.holder.name + " is given twice");
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

void ApiTokens::Load() {
  int64_t stamp = 0;
  // Read outside the lock and before any member changes, so a failed load leaves the current table
  // as it was.
  std::vector<Entry> entries = Read(&stamp);
  std::lock_guard<std::mutex> lock(mutex_);
  entries_ = std::move(entries);
  stamp_ = stamp;
}

std::optional<TokenHolder> ApiTokens::Find(const std::string& token) {
  const std::string hash = TokenHash(token);
  std::lock_guard<std::mutex> lock(mutex_);
  if (StampOf(path_) != stamp_) {
    try {
      int64_t stamp = 0;
      // If Read throws, neither the entries nor the stamp have changed, so each later Find tries
      // again until the file reads.
      entries_ = Read(&stamp);
      stamp_ = stamp;
    } catch (const std::exception&) {
      // A file in the middle of an edit, or made readable by others: the tokens read last.
    }
  }
  std::optional<TokenHolder> found;
  for (const Entry& e : entries_) {
    // SameSecret stands first so that && cannot skip the comparison once a holder has been found.
    if (SameSecret(hash, e.hash) && !found) found = e.holder;
  }
  return found;
}

}  // namespace web::auth
