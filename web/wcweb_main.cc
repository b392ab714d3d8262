// wcweb: the web front end of the device monitor. Serves the pages until SIGTERM or SIGINT;
// with --add-user, writes the users file and exits.
#include <malloc.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/database/database.h"
#include "shared/audit_table.h"
#include "shared/port_check.h"
#include "web/auth/api_tokens.h"
#include "web/auth/users.h"
#include "web/config_io/config_import.h"
#include "web/config_io/config_read.h"
#include "web/http/server.h"
#include "web/metrics/metrics_page.h"
#include "web/pages/availability.h"
#include "web/pages/event_queries.h"
#include "web/pages/status_page/status_page_queries.h"
#include "web/pages/notifications/notifications_queries.h"
#include "web/site/site.h"
#include "web/site/wcweb_options.h"
#include "web/store/database.h"
#include "web/view/templates.h"

namespace {

constexpr int kExitCannotServe = 1;
constexpr int kExitUsage = 2;

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return !in.bad();
}

// One line from standard input; on a terminal, asked for without echo.
bool ReadPassword(const char* prompt, std::string* out) {
  const bool tty = ::isatty(STDIN_FILENO) != 0;
  termios saved{};
  if (tty) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    ::tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const bool got = static_cast<bool>(std::getline(std::cin, *out));
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputc('\n', stderr);
  }
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return got;
}

int AddUser(const web::site::WcwebOptions& o) {
  if (!web::auth::IsValidUserName(o.add_user)) {
    std::fprintf(stderr,
                 "wcweb: \"%s\" is not a valid user name (1 to 64 letters, digits, '.', '_', "
                 "'-')\n",
                 o.add_user.c_str());
    return kExitUsage;
  }
  std::string password, again;
  if (!ReadPassword("Password: ", &password) || password.empty()) {
    std::fprintf(stderr, "wcweb: no password on standard input\n");
    return kExitUsage;
  }
  if (::isatty(STDIN_FILENO) && (!ReadPassword("Again: ", &again) || again != password)) {
    std::fprintf(stderr, "wcweb: the passwords differ; nothing was changed\n");
    return kExitUsage;
  }
  try {
    web::auth::AddUser(o.users, o.add_user, password, web::auth::ParseRole(o.role));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wcweb: %s\n", e.what());
    return kExitCannotServe;
  }
  std::printf("wcweb: user %s saved in %s\n", o.add_user.c_str(), o.users.c_str());
  return 0;
}

// Makes a token and prints it: the only time it is shown, since the file keeps its hash.
int AddToken(const web::site::WcwebOptions& o) {
  std::string token;
  try {
    token = web::auth::AddToken(o.api_tokens, o.add_token,
                                web::auth::ParseRole(o.role).value_or(web::auth::Role::kViewer));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wcweb: %s\n", e.what());
    return kExitCannotServe;
  }
  std::fprintf(stderr, "wcweb: token %s (%s) saved in %s; it is shown only now:\n",
               o.add_token.c_str(), o.role.c_str(), o.api_tokens.c_str());
  std::printf("%s\n", token.c_str());
  return 0;
}

// --export FILE: the configuration as YAML, written to a new file that then takes the
// name, so that a failed export never leaves half a file under it.
int ExportConfiguration(const web::site::WcwebOptions& o) {
  std::string yaml;
  try {
    platform::Connection conn;
    conn.Open(web::store::SharedConnectionString(o.db, /*read_only=*/true));
    yaml = web::config_io::ExportConfigYaml(conn);
  } catch (const web::config_io::ConfigError& e) {
    std::fprintf(stderr, "wcweb: cannot export: %s\n", e.what());
    return kExitCannotServe;
  } catch (const platform::RunTimeError& e) {
    std::fprintf(stderr, "wcweb: cannot export: %s\n", e.description().c_str());
    return kExitCannotServe;
  }
  if (o.export_file == "-") {
    std::fwrite(yaml.data(), 1, yaml.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : kExitCannotServe;
  }
  const std::string partial = o.export_file + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << yaml;
    out.close();
    if (!out) {
      std::fprintf(stderr, "wcweb: cannot write %s: %s\n", partial.c_str(), std::strerror(errno));
      std::remove(partial.c_str());
      return kExitCannotServe;
    }
  }
  if (std::rename(partial.c_str(), o.export_file.c_str()) != 0) {
    std::fprintf(stderr, "wcweb: cannot rename %s to %s: %s\n", partial.c_str(),
                 o.export_file.c_str(), std::strerror(errno));
    std::remove(partial.c_str());
    return kExitCannotServe;
  }
  std::printf("wcweb: configuration written to %s\n", o.export_file.c_str());
  return 0;
}

// --import FILE [--dry-run] [--prune]: the plan on standard output, then, unless a dry
// run, the plan applied in one transaction.
int ImportConfiguration(const web::site::WcwebOptions& o) {
  std::string text;
  if (o.import_file == "-") {
    std::stringstream ss;
    ss << std::cin.rdbuf();
    text = ss.str();
  } else if (!ReadFile(o.import_file, &text)) {
    std::fprintf(stderr, "wcweb: cannot read %s: %s\n", o.import_file.c_str(),
                 std::strerror(errno));
    return kExitCannotServe;
  }
  try {
    platform::Connection conn;
    conn.Open(web::store::SharedConnectionString(o.db));
    if (!o.dry_run) {
      // The import's audit row is written with it; a database made before the audit trail
      // gets the table first, as wcweb's start would make it.
      try {
        if (shared::EnsureAuditTable(conn)) std::printf("wcweb: made table tblAudit\n");
      } catch (const platform::RunTimeError& e) {
        std::fprintf(stderr, "wcweb: tblAudit could not be made (%s); the import is not recorded\n",
                     e.description().c_str());
      }
    }
    web::config_io::ImportPlan plan = web::config_io::PlanImport(conn, text, o.prune);
    if (!plan.ok()) {
      for (const auto& e : plan.errors) {
        std::fprintf(stderr, "wcweb: %s: %s\n", o.import_file.c_str(),
                     web::config_io::ErrorText(e).c_str());
      }
      std::fprintf(stderr, "wcweb: nothing was changed\n");
      return kExitCannotServe;
    }
    std::fputs(web::config_io::PlanText(plan).c_str(), stdout);
    if (o.dry_run) {
      std::printf("wcweb: dry run: nothing was changed\n");
      return 0;
    }
    if (plan.changes.empty()) return 0;
    const auto errors = web::config_io::ApplyPlanAudited(conn, plan, "wcweb --import",
                                                         platform::SystemClock::Get()->LocalNow());
    for (const auto& e : errors) {
      std::fprintf(stderr, "wcweb: %s: %s\n", o.import_file.c_str(),
                   web::config_io::ErrorText(e).c_str());
    }
    if (!errors.empty()) return kExitCannotServe;
    std::printf("wcweb: %zu changes applied\n", plan.changes.size());
    return 0;
  } catch (const platform::RunTimeError& e) {
    std::fprintf(stderr, "wcweb: cannot import: %s; nothing was changed\n",
                 e.description().c_str());
    return kExitCannotServe;
  }
}

// Makes the tables of the status pages and of the ports' application checks in a database
// made before they were in the schema, and the event indexes the pages walk and the webhook
// tables in such an SQLite file, when the database can be opened now. (A PostgreSQL
// database has the indexes and the webhook tables from its schema file, which came with
// them.) Adds the date of each port's first check, which the availability figures count
// from, to a database of either engine made before it; without it (no right to alter the
// table) the figures count as they did.
void PrepareDatabase(web::site::Site& site) {
  try {
    web::store::Database::Lease lease = site.db().Acquire();
    if (site.options().read_only) return;
    try {
      if (web::pages::EnsurePortFirstCheck(lease.conn(), site.db().on_server())) {
        std::printf("wcweb: made column Port_First_Check in tblPortStatus\n");
      }
    } catch (const platform::RunTimeError& e) {
      std::fprintf(stderr, "wcweb: cannot add Port_First_Check to tblPortStatus: %s\n",
                   e.description().c_str());
    }
    try {
      if (web::pages::EnsureStatusPageTable(lease.conn())) {
        std::printf("wcweb: made table tblStatusPage\n");
      }
    } catch (const platform::RunTimeError& e) {
      // A database user without the right to make tables still gets every other page.
      std::fprintf(stderr,
                   "wcweb: cannot make table tblStatusPage: %s (no status pages until it "
                   "exists)\n",
                   e.description().c_str());
    }
    // The ports' application checks came after the first databases, on either engine. A
    // database where this role may not make tables goes on without them.
    try {
      if (shared::EnsurePortCheckTable(lease.conn())) {
        std::printf("wcweb: made table tblPortCheck\n");
      }
    } catch (const platform::RunTimeError& e) {
      lease.conn().Errors().Clear();
      std::fprintf(stderr,
                   "wcweb: tblPortCheck could not be made (%s); ports have no application "
                   "checks until it is (the schema files make it)\n",
                   e.description().c_str());
    }
    // The audit trail of every change made here, on either engine.
    try {
      if (shared::EnsureAuditTable(lease.conn())) std::printf("wcweb: made table tblAudit\n");
    } catch (const platform::RunTimeError& e) {
      lease.conn().Errors().Clear();
      std::fprintf(stderr,
                   "wcweb: tblAudit could not be made (%s); changes are not recorded until it "
                   "is (the schema files make it)\n",
                   e.description().c_str());
    }
    if (site.db().on_server()) return;
    for (const std::string& name : web::pages::EnsureEventIndexes(lease.conn())) {
      std::printf("wcweb: made index %s on tblEventLog\n", name.c_str());
    }
    for (const std::string& name : web::pages::EnsureHookTables(lease.conn())) {
      std::printf("wcweb: made %s\n", name.c_str());
    }
  } catch (const platform::RunTimeError& e) {
    std::fprintf(stderr, "wcweb: %s (pages answer 503 until it can be used)\n",
                 e.description().c_str());
  }
}

// A password in a database URI on the command line would show to every user of the machine
// in the process list: the arguments are overwritten with the URI as the logs name it (the
// list still showed it for the moment before; a ~/.pgpass file avoids even that).
void MaskPasswordsInArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.rfind("--db=", 0) == 0 ? 5 : 0;
    const std::string source = arg.substr(eq);
    if (!platform::IsServerDatabase(source)) continue;
    const std::string masked = arg.substr(0, eq) + platform::ShownDataSource(source);
    if (masked == arg) continue;
    const size_t room = arg.size();
    std::memset(argv[i], 0, room);
    std::memcpy(argv[i], masked.data(), std::min(room, masked.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  web::site::WcwebOptions o;
  const std::vector<std::string> args(argv + 1, argv + argc);
  MaskPasswordsInArguments(argc, argv);
  if (auto why = web::site::ParseWcwebOptions(args, &o)) {
    std::fprintf(stderr, "wcweb: %s\n%s", why->c_str(), web::site::kWcwebUsage);
    return kExitUsage;
  }
  if (o.help) {
    std::fputs(web::site::kWcwebUsage, stdout);
    return 0;
  }
  if (!o.add_user.empty()) return AddUser(o);
  if (!o.add_token.empty()) return AddToken(o);
  if (!o.export_file.empty()) return ExportConfiguration(o);
  if (!o.import_file.empty()) return ImportConfiguration(o);

  // Two malloc arenas for every thread: a page's memory freed by one thread is used again by
  // the next page on another, instead of each thread keeping its own high-water mark.
  mallopt(M_ARENA_MAX, 1);
  // Large buffers (the metrics exposition of a big site, its gzip form) always in mappings
  // of their own, given back when freed: glibc otherwise raises the threshold after the
  // first such free, and the next ones come from the heap, which keeps its high-water mark.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  for (const std::string& problem : web::view::CheckTemplates()) {
    std::fprintf(stderr, "wcweb: template %s\n", problem.c_str());
    return kExitCannotServe;
  }

  // Blocked before any thread starts, so that every thread inherits the mask and the
  // signals are taken here only.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  web::site::SiteOptions so;
  so.db_path = o.db;
  so.socket_path = o.socket;
  so.users_path = o.users;
  so.api_tokens_path = o.api_tokens;
  so.trusted_header = o.trusted_header;
  so.trusted_proxies = o.trusted_proxies;
  so.read_only = o.read_only;
  so.hook_ca_file = o.hook_ca_file;
  so.secure_cookies = !o.tls_cert.empty();
  so.server_names = o.server_names;
  so.metrics_share_ms = web::metrics::kMetricsShareMs;
  so.listen_host = o.listen.host;
  so.listen_any = o.listen.host == "0.0.0.0" || o.listen.host == "::";
  if (!o.metrics_token_file.empty()) {
    std::string why;
    const std::optional<std::string> token =
        web::site::LoadMetricsToken(o.metrics_token_file, &why);
    if (!token) {
      std::fprintf(stderr, "wcweb: %s\n", why.c_str());
      return kExitUsage;
    }
    so.metrics_token = *token;
  }
  std::unique_ptr<web::site::Site> site;
  try {
    site = std::make_unique<web::site::Site>(so, *platform::SystemClock::Get());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wcweb: %s\n", e.what());
    return kExitUsage;
  }
  PrepareDatabase(*site);

  web::http::ServerOptions server_options;
  server_options.listen = o.listen;
  server_options.threads = o.threads;
  server_options.common_headers = web::site::Site::CommonHeaders();
  if (!o.tls_cert.empty()) {
    if (!ReadFile(o.tls_cert, &server_options.tls_certificate) ||
        !ReadFile(o.tls_key, &server_options.tls_key)) {
      std::fprintf(stderr, "wcweb: cannot read %s or %s: %s\n", o.tls_cert.c_str(),
                   o.tls_key.c_str(), std::strerror(errno));
      return kExitCannotServe;
    }
  }
  std::string error;
  auto server = web::http::Server::Start(
      server_options, [&site](const web::http::Request& r) { return site->Handle(r); }, &error);
  if (!server) {
    std::fprintf(stderr, "wcweb: %s\n", error.c_str());
    return kExitCannotServe;
  }
  web::http::ListenAddress bound = o.listen;
  bound.port = server->port();
  std::printf("wcweb: serving %s://%s/ (database %s%s%s%s%s)\n",
              o.tls_cert.empty() ? "http" : "https", bound.ToString().c_str(),
              site->db().name().c_str(),
              o.socket.empty() ? ", no control socket" : (", control socket " + o.socket).c_str(),
              o.users.empty() ? ", no logins" : ", logins required",
              o.read_only ? ", read-only" : "",
              o.metrics_token_file.empty() ? "" : ", metrics token required");
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  std::printf("wcweb: stopping (signal %d)\n", sig);
  std::fflush(stdout);
  server.reset();
  return 0;
}
