// The command line of wchost.
#ifndef HOST_WCHOST_OPTIONS_H_
#define HOST_WCHOST_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct WchostOptions {
  std::optional<std::string> monitor_props;     // --monitor PROPS
  std::optional<std::string> mail_props;        // --mail PROPS
  std::optional<std::string> socket_path;       // --socket PATH
  std::optional<std::string> socket_group;      // --socket-group GROUP
  std::optional<std::string> app_log;           // --app-log FILE
  std::optional<std::string> folder;            // --folder DIR
  int32_t tick_ms = 60000;                      // --tick-ms N
  int32_t socket_timeout_s = 30;                // --socket-timeout SECONDS
  std::optional<std::string> smtp_ca;           // --smtp-ca FILE
  std::optional<std::string> smtp_credentials;  // --smtp-credentials FILE
  bool smtp_allow_plain_auth = false;           // --smtp-allow-plain-auth
  std::optional<std::string> status_lines;      // --status-lines all|phases
  std::optional<std::string> check_ca;          // --check-ca FILE
  bool help = false;
  bool list_properties = false;  // --list-properties
};

// Parses argv[1..]; each option takes its value as the next argument or after "=", except
// the switches --help, --list-properties and --smtp-allow-plain-auth, which take none.
// Returns false with `error` naming the option for an unknown option, a missing or repeated
// value, a value given to a switch, a --tick-ms that is not a whole number from 1 to
// 2147483647, a --socket-timeout that is not a whole number of seconds from 1 to 86400, or
// a --socket-group without --socket, or a --status-lines other than "all" or "phases". The
// files and the group are not examined.
bool ParseWchostOptions(const std::vector<std::string>& args, WchostOptions* options,
                        std::string* error);

extern const char kWchostUsage[];

}  // namespace host

#endif  // HOST_WCHOST_OPTIONS_H_
