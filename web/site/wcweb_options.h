// The command line of wcweb.
//
//   wcweb --db FILE|URI [--listen ADDR:PORT] [--socket PATH] [--users FILE] [--read-only]
//         [--threads N] [--tls-cert FILE --tls-key FILE] [--metrics-token-file FILE]
//         [--server-name NAME]... [--api-tokens FILE]
//         [--trusted-header NAME --trusted-proxy ADDR[,ADDR]...]
//   wcweb --add-user NAME [--role ROLE] --users FILE
//   wcweb --add-token NAME --role ROLE --api-tokens FILE
//   wcweb --db FILE|URI --export FILE
//   wcweb --db FILE|URI --import FILE [--dry-run] [--prune]
//
// Thread safety: pure functions.
#ifndef WEB_SITE_WCWEB_OPTIONS_H_
#define WEB_SITE_WCWEB_OPTIONS_H_

#include <optional>
#include <string>
#include <vector>

#include "web/http/server.h"

namespace web::site {

inline constexpr const char* kDefaultListen = "127.0.0.1:8080";

struct WcwebOptions {
  bool help = false;
  std::string db;
  http::ListenAddress listen;
  std::string socket;
  std::string users;
  bool read_only = false;
  unsigned threads = 2;
  std::string tls_cert, tls_key;
  std::string metrics_token_file;  // the bearer token /metrics takes
  std::string add_user;            // --add-user NAME: write the users file and exit
  std::vector<std::string> server_names;  // --server-name, lower case, without a final dot
  std::string hook_ca_file;        // --hook-ca FILE: for the webhooks' test messages
  std::string api_tokens;          // --api-tokens FILE: the API's bearer tokens
  std::string add_token;           // --add-token NAME: make a token and exit
  std::string role;                // --role ROLE: of --add-user or --add-token
  std::string trusted_header;      // --trusted-header NAME: the user a trusted proxy names
  std::vector<std::string> trusted_proxies;  // --trusted-proxy ADDR[,ADDR]: literal addresses
  std::string export_file;         // --export FILE ("-": standard output): write and exit
  std::string import_file;         // --import FILE ("-": standard input): import and exit
  bool dry_run = false;            // --dry-run: with --import, print the plan only
  bool prune = false;              // --prune: with --import, remove what the file lacks
};

extern const char kWcwebUsage[];

// Parses argv (without the program name). Returns the problem, for exit status 2, when the
// command line is not one wcweb runs with: an unknown or repeated option, a missing value,
// no --db, or a listen address other than loopback without --users (anyone who reaches the
// port could then change the monitor's configuration). --db is an SQLite file's path or a
// PostgreSQL URI; neither is examined here.
std::optional<std::string> ParseWcwebOptions(const std::vector<std::string>& args,
                                             WcwebOptions* out);

}  // namespace web::site

#endif  // WEB_SITE_WCWEB_OPTIONS_H_
