// The tokens of programs that use the API: a file of "name:role:hash" lines, one per token,
// where the hash is the lower-case hex SHA-256 of the token. A token is 32 random bytes from
// the kernel (64 hex digits), so a plain hash is as strong as a slow one would be; the
// token itself is shown once, when it is made, and stored nowhere. Blank lines and lines
// starting with "#" are ignored.
//
// The file must be readable by its owner only (as the mail credentials file): one that
// others can read is refused. It is read again when it changes, so a token added while
// wcweb runs works at once; a file that no longer reads keeps the tokens read last.
//
// Failure: Load and AddToken raise std::runtime_error naming the file (and the line) and the
// reason.
//
// Thread safety: ApiTokens may be used from any thread (a mutex guards the table).
#ifndef WEB_AUTH_API_TOKENS_H_
#define WEB_AUTH_API_TOKENS_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "web/auth/roles.h"

namespace web::auth {

// Makes a token for `name` with `role`, adds its line to the file `path` (made with mode
// 0600 when missing; a line of the same name is replaced) and returns the token. Raises
// std::runtime_error for an invalid name (as user names), a file others can read, or a
// file that cannot be written.
std::string AddToken(const std::string& path, const std::string& name, Role role);

// The hash stored for `token`.
std::string TokenHash(const std::string& token);

struct TokenHolder {
  std::string name;
  Role role = Role::kViewer;
};

class ApiTokens {
 public:
  explicit ApiTokens(std::string path);
  void Load();
  // Who `token` belongs to; nullopt for a token that is in no line. Every line is compared,
  // each in constant time, so the answer's timing tells nothing of the hashes.
  std::optional<TokenHolder> Find(const std::string& token);

 private:
  struct Entry {
    TokenHolder holder;
    std::string hash;
  };
  std::vector<Entry> Read(int64_t* stamp) const;

  const std::string path_;
  std::mutex mutex_;
  std::vector<Entry> entries_;
  int64_t stamp_ = 0;
};

}  // namespace web::auth

#endif  // WEB_AUTH_API_TOKENS_H_
