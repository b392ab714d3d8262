/*
 * Turns the argument list into a WcwebOptions, or into one sentence that says why it cannot. A
 * loop takes the arguments in order and stores each value as text, then checks across options
 * follow, which need the whole line to have been read. The runs that add a user or a token return
 * before the checks on the database and the listen address, as they use neither. No file or
 * database is opened here, so a path is only known to be non-empty.
 */
#include "web/site/wcweb_options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

namespace web::site {

// The defaults and limits in this text are typed out by hand. A change to kDefaultListen, to the
// default of threads or to the range accepted for --threads has to be made here as well.
const char kWcwebUsage[] =
    "Usage: wcweb --db FILE|URI [--listen ADDR:PORT] [--socket PATH] [--users FILE]\n"
    "             [--read-only] [--threads N] [--tls-cert FILE --tls-key FILE]\n"
    "             [--metrics-token-file FILE] [--server-name NAME]... [--hook-ca FILE]\n"
    "             [--api-tokens FILE] [--trusted-header NAME --trusted-proxy ADDR[,ADDR]]\n"
    "       wcweb --add-user NAME [--role ROLE] --users FILE\n"
    "       wcweb --add-token NAME --role ROLE --api-tokens FILE\n"
    "       wcweb --db FILE|URI --export FILE\n"
    "       wcweb --db FILE|URI --import FILE [--dry-run] [--prune]\n"
    "\n"
    "The web front end of the device monitor: status, events, mail queue, configuration\n"
    "and control actions in a browser.\n"
    "\n"
    "  --db FILE|URI      the monitoring database: an SQLite file (opened in shared mode,\n"
    "                     never created) or a PostgreSQL database, postgresql://... (give\n"
    "                     its password in ~/.pgpass rather than in the URI)\n"
    "  --listen ADDR:PORT where to listen (default 127.0.0.1:8080; [::1]:8080 for IPv6;\n"
    "                     port 0 takes a free one). Without --users only a loopback\n"
    "                     address is accepted.\n"
    "  --socket PATH      wchost's control socket; without it the control actions are\n"
    "                     hidden and the rest works\n"
    "  --users FILE       require a login: a file of name:hash:role lines (crypt(3)\n"
    "                     yescrypt; role viewer, operator or admin, a line without one is\n"
    "                     an admin); /metrics and /api/ then take HTTP basic authentication\n"
    "  --api-tokens FILE  bearer tokens of the API, name:role:hash lines (only its owner\n"
    "                     may read the file); /api/ then takes \"Authorization: Bearer\"\n"
    "  --trusted-header NAME\n"
    "                     single sign-on: a request from a --trusted-proxy address carrying\n"
    "                     this header is logged in as the user of the users file it names\n"
    "  --trusted-proxy ADDR[,ADDR]\n"
    "                     the literal addresses of the proxies whose header is believed\n"
    "  --read-only        show everything, change nothing\n"
    "  --threads N        requests handled at once (1 to 64, default 2)\n"
    "  --tls-cert FILE    serve HTTPS with this PEM certificate (chain) ...\n"
    "  --tls-key FILE     ... and this PEM private key\n"
    "  --metrics-token-file FILE\n"
    "                     a token that Prometheus sends as \"Authorization: Bearer TOKEN\" to\n"
    "                     read /metrics (the file's first line; only its owner may read the\n"
    "                     file). Without --users, /metrics then needs it too.\n"
    "  --server-name NAME a name by which browsers reach wcweb (as in the address bar, or\n"
    "                     as a proxy in front sends it); may be given several times.\n"
    "                     Requests whose Host names anything but these, \"localhost\" and\n"
    "                     the address listened on are refused (421)\n"
    "  --hook-ca FILE     PEM file of a private certificate authority that signs webhook\n"
    "                     receivers' certificates, for the test messages of the\n"
    "                     Notifications page (default: the system's trust store)\n"
    "  --add-user NAME    add NAME to the users file (or give it a new password), reading\n"
    "                     the password from standard input; the file is written with\n"
    "                     mode 0600. With --role the user gets that role; without, an\n"
    "                     existing user keeps its role and a new one is an admin\n"
    "  --add-token NAME   make a random token for NAME with --role in --api-tokens FILE,\n"
    "                     store its hash and print the token once\n"
    "  --role ROLE        viewer, operator or admin\n"
    "  --export FILE      write the configuration (groups, devices, ports, templates, SMTP\n"
    "                     servers, webhooks without secrets, maintenance windows, status\n"
    "                     pages) as YAML to FILE (- for standard output) and exit\n"
    "  --import FILE      read such a file (- for standard input), print what changes\n"
    "                     (+ added, ~ changed, - removed) and apply it in one transaction\n"
    "  --dry-run          with --import: print the plan and change nothing\n"
    "  --prune            with --import: also remove what the file does not name\n"
    "\n"
    "Exit status: 0 stopped by SIGTERM or SIGINT, or the user was saved; 1 cannot serve\n"
    "(the address is in use, a file cannot be read); 2 usage error, or a users file or\n"
    "metrics token file that is refused; for --export and --import, 1 also when the\n"
    "configuration cannot be written or the file is refused (nothing is changed then).\n";

// The first problem found is the one returned, so the order of the checks decides which message a
// line with several mistakes gets. *out is reset at the start and filled on the way: after a
// returned reason it holds only what was read until then.
std::optional<std::string> ParseWcwebOptions(const std::vector<std::string>& args,
                                             WcwebOptions* out) {
  *out = WcwebOptions();
  // Both stay text until the loop is done. The default address then passes through the same parser
  // as a given one, and an empty threads means the option was not given.
  std::string listen = kDefaultListen;
  std::string threads;
  // Holds only the options that take a single value. The flags and --server-name leave the loop
  // body earlier, so they may be repeated.
  std::set<std::string> seen;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inline_value;
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    // Help ends the parsing with success and without the checks below, so --help works without
    // --db. The caller has to look at help before it uses any other field.
    if (arg == "--help" || arg == "-h") {
      out->help = true;
      return std::nullopt;
    }
    if (arg == "--server-name") {
      std::string name;
      if (inline_value) {
        name = *inline_value;
      } else if (i + 1 < args.size()) {
        name = args[++i];
      }
      // Covers both a missing next argument and an empty value after '='.
      if (name.empty()) return "--server-name needs a value";
      for (char& c : name) {
        // tolower() is undefined for negative values other than EOF, which a plain char can hold,
        // hence the cast to unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return "--server-name " + name + ": a host name without port or scheme";
      }
      // The absolute form of a DNS name and the usual one become the same entry: Monitor.Example.
      // is stored as monitor.example.
      if (name.back() == '.') name.pop_back();
      out->server_names.push_back(name);
      continue;
    }
    if (arg == "--read-only" || arg == "--dry-run" || arg == "--prune") {
      // --read-only=no would otherwise switch read-only on, since only the presence of a flag
      // counts.
      if (inline_value) return arg + " takes no value";
      (arg == "--read-only" ? out->read_only : arg == "--dry-run" ? out->dry_run : out->prune) = true;
      continue;
    }
    // Points at the string the value goes to. It stays null when no name below matches, which is
    // how an unknown option is told.
    std::string* target = nullptr;
    if (arg == "--db") target = &out->db;
    if (arg == "--listen") target = &listen;
    if (arg == "--socket") target = &out->socket;
    if (arg == "--users") target = &out->users;
    if (arg == "--threads") target = &threads;
    if (arg == "--tls-cert") target = &out->tls_cert;
    if (arg == "--tls-key") target = &out->tls_key;
    if (arg == "--add-user") target = &out->add_user;
    if (arg == "--metrics-token-file") target = &out->metrics_token_file;
    if (arg == "--hook-ca") target = &out->hook_ca_file;
    if (arg == "--api-tokens") target = &out->api_tokens;
    if (arg == "--add-token") target = &out->add_token;
    if (arg == "--role") target = &out->role;
    if (arg == "--trusted-header") target = &out->trusted_header;
    // Holds the raw list for this one argument. Its address also marks the option further down,
    // where the list is split before the string goes out of scope.
    std::string proxies;
    if (arg == "--trusted-proxy") target = &proxies;
    if (arg == "--export") target = &out->export_file;
    if (arg == "--import") target = &out->import_file;
    if (target == nullptr) return "unknown option " + arg;
    // A repeated option is refused instead of letting the last value win silently.
    if (!seen.insert(arg).second) return arg + " is given twice";
    if (inline_value) {
      *target = *inline_value;
    } else {
      if (i + 1 >= args.size()) return arg + " needs a value";
      *target = args[++i];
    }
    // An empty value is refused for all of these options, so from here on an empty field means
    // that the option was not given.
    if (target->empty()) return arg + " needs a value";
    if (target == &proxies) {
      size_t at = 0;
      while (at <= proxies.size()) {
        const size_t comma = std::min(proxies.find(',', at), proxies.size());
        const std::string address = proxies.substr(at, comma - at);
        http::ListenAddress parsed;
        const std::string text =
            address.find(':') != std::string::npos ? "[" + address + "]:0" : address + ":0";
        // The parser returns a reason when it fails, so a result here means refusal. The host it
        // read must also equal the text given, so only an address spelled as the parser holds it
        // is kept. localhost is a name, not a literal address, and is turned away by itself.
        if (address.empty() || address == "localhost" || http::ParseListenAddress(text, &parsed) ||
            parsed.host != address) {
          return "--trusted-proxy " + address + ": a literal IPv4 or IPv6 address";
        }
        out->trusted_proxies.push_back(address);
        at = comma + 1;
      }
    }
  }

  // Checked ahead of the two runs that use a role, so a misspelt one is reported before either
  // returns.
  if (!out->role.empty() && out->role != "viewer" && out->role != "operator" &&
      out->role != "admin") {
    return "--role " + out->role + ": viewer, operator or admin";
  }
  // A run that adds a user needs only the users file. It returns before --listen and --threads are
  // parsed, so those fields keep their defaults. The role may stay empty.
  if (!out->add_user.empty()) {
    if (!out->add_token.empty()) return "--add-user and --add-token go one at a time";
    if (out->users.empty()) return "--add-user needs --users FILE";
    return std::nullopt;
  }
  if (!out->add_token.empty()) {
    if (out->api_tokens.empty()) return "--add-token needs --api-tokens FILE";
    // Unlike a user, a token has no default role, so one must be named.
    if (out->role.empty()) return "--add-token needs --role viewer|operator|admin";
    return std::nullopt;
  }
  if (!out->role.empty()) return "--role goes with --add-user or --add-token";
  // Differs when just one of the two was given. Either alone would be of no use: a header believed
  // from nobody, or proxies without a header to read.
  if (out->trusted_header.empty() != out->trusted_proxies.empty()) {
    return "--trusted-header and --trusted-proxy go together";
  }
  for (char c : out->trusted_header) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
      return "--trusted-header " + out->trusted_header + ": a header name (letters, digits, -)";
    }
  }
  if (!out->trusted_header.empty() && out->users.empty()) {
    return "--trusted-header needs --users FILE: the users and their roles come from it";
  }
  // Serving, --export and --import all come past this line, so each of them needs a database.
  if (out->db.empty()) return "--db FILE is required";
  if (!out->export_file.empty() && !out->import_file.empty()) {
    return "--export and --import are separate runs";
  }
  if ((out->dry_run || out->prune) && out->import_file.empty()) {
    return std::string(out->dry_run ? "--dry-run" : "--prune") + " goes with --import FILE";
  }
  // Also fills out->listen, whose loopback flag the last check depends on.
  if (auto why = http::ParseListenAddress(listen, &out->listen)) {
    return "--listen " + listen + ": " + *why;
  }
  if (!threads.empty()) {
    unsigned n = 0;
    const auto r = std::from_chars(threads.data(), threads.data() + threads.size(), n);
    // from_chars stops at the first character that is no digit, so the end pointer is compared
    // too: "8x" reads 8 but is refused. "-1" gives an error for an unsigned, and a number too
    // large for it does as well.
    if (r.ec != std::errc() || r.ptr != threads.data() + threads.size() || n < 1 || n > 64) {
      return "--threads must be a number from 1 to 64";
    }
    out->threads = n;
  }
  if (out->tls_cert.empty() != out->tls_key.empty()) {
    return "--tls-cert and --tls-key go together";
  }
  // Must come after the address is parsed. Neither --read-only nor --api-tokens lifts this; only
  // --users does.
  if (!out->listen.loopback && out->users.empty()) {
    return "refusing to listen on " + out->listen.ToString() +
           " without --users: anyone who reaches it could change the monitor's "
           "configuration. Give --users FILE (made with --add-user), or listen on a loopback "
           "address such as 127.0.0.1";
  }
  return std::nullopt;
}

}  // namespace web::site
