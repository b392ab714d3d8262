// Reading the connection string of the database layer, and naming a PostgreSQL source
// without its password. Internal to the layer.
#ifndef PLATFORM_DATABASE_CONNECTION_STRING_H_
#define PLATFORM_DATABASE_CONNECTION_STRING_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::database_internal {

struct ConnectionSettings {
  std::string source;  // the Data Source: a file's path or a connection URI
  bool exclusive = false;
  bool read_only = false;
};

// "Provider=...;Data Source=<source>;Mode=<n>": keys in any letter case, in any order; a
// value may be quoted with " or ' to carry a ';'. The provider names the engine the string
// was written for and is not checked. Mode 12 (share exclusive: deny read and write) and the
// modes that include it are exclusive; every other mode is shared. A mode that reads
// without writing (1 plus share flags only) is read-only. Returns the reason when
// the string cannot be used.
std::optional<std::string> ParseConnectionString(const std::string& text, ConnectionSettings* out);

// True for a libpq connection URI: "postgresql://" or "postgres://", in any letter case.
bool IsPostgresUri(std::string_view source);

// The URI with every password replaced by "***": the one after the user name
// ("postgresql://monitor:***@db1/monitoring") and a "password" parameter of the query part.
std::string MaskPassword(std::string_view uri);

// The passwords a URI carries, as written and percent-decoded, so that they can be wiped
// from texts that quote the URI back (libpq's messages about a malformed one do).
std::vector<std::string> PasswordsOf(std::string_view uri);

// `text` with every occurrence of each of `secrets` replaced by "***".
std::string Wipe(std::string text, const std::vector<std::string>& secrets);

}  // namespace platform::database_internal

#endif  // PLATFORM_DATABASE_CONNECTION_STRING_H_
