/*
 * Turns the program's arguments into a WchostOptions and holds the help text. One pass over the
 * arguments splits off a value written after "=", handles the switches, then looks the name up in
 * two local tables whose entries point at the option fields, so a match writes straight into the
 * caller's struct. Rules that involve a finished option, such as --socket-group needing --socket,
 * wait until the pass is over. The first error ends the parse with a message; main prints it and
 * exits with status 2.
 */
#include "host/wchost_options.h"

#include <charconv>

namespace host {

// The header's extern declaration gives this const array external linkage; without that include it
// would be local to this file and main could not link to it. The defaults quoted here (60000 ms,
// 30 seconds) repeat the initialisers in WchostOptions and must be changed together with them.
const char kWchostUsage[] =
    "Usage: wchost [--monitor PROPS] [--mail PROPS] [--socket PATH [--socket-group GROUP]]\n"
    "              [--app-log FILE] [--folder DIR] [--tick-ms N] [--socket-timeout SECONDS]\n"
    "              [--smtp-ca FILE] [--smtp-credentials FILE] [--smtp-allow-plain-auth]\n"
    "              [--status-lines all|phases]\n"
    "              [--check-ca FILE]\n"
    "       wchost --list-properties\n"
    "\n"
    "Hosts the device monitor's controls, each on a thread of its own, until SIGTERM or\n"
    "SIGINT (Ctrl-C) stops it.\n"
    "\n"
    "  --monitor PROPS  create the monitor control cPelorinWC. PROPS is its saved property\n"
    "                   set, one Key=Value line per key: restored when the file exists,\n"
    "                   else the control starts as new; written again (atomically) after\n"
    "                   every property change and at the stop. A file with a malformed line\n"
    "                   is refused and nothing is started; a value outside its property's\n"
    "                   range is taken, with a warning. A second wchost on the same file is\n"
    "                   refused (PROPS.lock). After creation the database named by\n"
    "                   DB_Filename, if any, is opened; if it cannot be, wchost exits.\n"
    "  --mail PROPS     create the mail control cPelorinWCSMTP, the same way.\n"
    "  --socket PATH    offer a control socket at PATH (mode 0600, for this user and root),\n"
    "                   through which wcctl reads and sets properties and calls functions.\n"
    "                   Its folder must not be writable by other users (unless sticky).\n"
    "  --socket-group GROUP\n"
    "                   share the control socket with the group GROUP (a name or a number):\n"
    "                   the socket is made mode 0660 in that group, and a client whose\n"
    "                   primary or supplementary group it is, is served too (a front end\n"
    "                   running as a user of its own). wchost must run as root or as a\n"
    "                   member of the group, and the group must be able to enter the\n"
    "                   socket's folder.\n"
    "  --socket-timeout SECONDS\n"
    "                   close a socket connection on which nothing has moved for SECONDS\n"
    "                   (default 30).\n"
    "  --app-log FILE   besides syslog, append every application event log entry to FILE:\n"
    "                   local date and time, type (1 error, 2 warning, 4 information),\n"
    "                   application title and text, separated by tabs.\n"
    "  --folder DIR     the deliverable's folder, where compaction writes Temp.mdb\n"
    "                   (default: the folder of the wchost executable).\n"
    "  --tick-ms N      interval of the controls' one-minute timers in milliseconds\n"
    "                   (default 60000), for tests and demonstrations: every \"minute\" of a\n"
    "                   property (Min_Between_Checks) is then N ms.\n"
    "  --smtp-ca FILE   PEM file of a private certificate authority that signs mail\n"
    "                   servers' certificates. Certificates are always verified, host name\n"
    "                   included; without this option against the system's trust store.\n"
    "  --smtp-credentials FILE\n"
    "                   netrc file with the logins to the mail servers, one line each:\n"
    "                   machine NAME login USER password PASS, NAME as SMTPServer_Name\n"
    "                   holds it. Only its owner may read it (chmod 600): wchost refuses\n"
    "                   to start otherwise. Logins go only over TLS: SMTPServer_Security\n"
    "                   1 (STARTTLS) or 2 (implicit TLS).\n"
    "  --smtp-allow-plain-auth\n"
    "                   let servers whose SMTPServer_Security is 0 (plain) log in too; the\n"
    "                   password then crosses the network readable.\n"
    "  --status-lines all|phases\n"
    "                   which CheckStatus lines go to standard output: all (the default)\n"
    "                   or phases, which leaves out the line each probe's start writes and\n"
    "                   keeps the others; the controls raise every event either way.\n"
    "  --check-ca FILE  PEM file of the certificate authorities that the monitor's HTTPS and\n"
    "                   TLS checks (tblPortCheck) trust, instead of the system's store.\n"
    "  --list-properties\n"
    "                   print every property of both controls (meaning, unit, range,\n"
    "                   initial value) and exit.\n"
    "  --help           show this text.\n"
    "\n"
    "The monitor control's events are written to standard output, one line each:\n"
    "  cPelorinWC CheckBegin / cPelorinWC CheckStatus <text> / cPelorinWC CheckComplete\n"
    "and every row either control writes to the event table, except Debug rows:\n"
    "  <title> Event <type>: <text>\n"
    "\n"
    "On SIGTERM or SIGINT a check in progress ends first; then each control's property set\n"
    "is saved, the control is switched off, its database closed, and wchost exits with 0.\n"
    "Exit status 2: a usage or configuration error; 1: start-up failed (a socket or a\n"
    "database that cannot be used, a property file in use).\n";

// Fields are filled while the arguments are read, so after a false return `options` may already
// hold the values that preceded the bad argument. Pass a fresh struct: a text field that is set
// beforehand is reported as given twice.
bool ParseWchostOptions(const std::vector<std::string>& args, WchostOptions* options,
                        std::string* error) {
  // An option whose value is kept as text. `value` points into the caller's options, so a new text
  // option needs a field there and a row in the table below.
  struct Text {
    const char* name;
    std::optional<std::string>* value;
  };
  const Text texts[] = {
      {"--monitor", &options->monitor_props},
      {"--mail", &options->mail_props},
      {"--socket", &options->socket_path},
      {"--socket-group", &options->socket_group},
      {"--app-log", &options->app_log},
      {"--folder", &options->folder},
      {"--smtp-ca", &options->smtp_ca},
      {"--smtp-credentials", &options->smtp_credentials},
      {"--status-lines", &options->status_lines},
      {"--check-ca", &options->check_ca},
  };
  // An option with a whole-number value, accepted from `minimum` to `maximum` inclusive; `unit`
  // only words the error message.
  struct Number {
    const char* name;
    int32_t* value;
    const char* unit;
    int32_t minimum, maximum;
    // The target field already holds a default, so it cannot show whether the option was given;
    // this flag does.
    bool seen = false;
  };
  // Not const, because the parse sets `seen` in the rows. The table is built anew on each call, so
  // no flag carries over.
  Number numbers[] = {
      {"--tick-ms", &options->tick_ms, "milliseconds", 1, 2147483647},
      {"--socket-timeout", &options->socket_timeout_s, "seconds", 1, 86400},
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Splits at the first "=" only, so the value may contain more of them: "--folder=/a=b" gives
    // the name "--folder" and the value "/a=b". An argument without the leading "--" stays whole.
    if (const size_t eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // The parse goes on after this, so a bad argument later on still makes it fail instead of
    // showing the help.
    if (name == "--help" || name == "-h") {
      options->help = true;
      continue;
    }
    if (name == "--smtp-allow-plain-auth" || name == "--list-properties") {
      if (value) {
        *error = name + " takes no value";
        return false;
      }
      // Repeating a switch is harmless, since it just sets the same flag to true again.
      bool& on =
          name == "--list-properties" ? options->list_properties : options->smtp_allow_plain_auth;
      on = true;
      continue;
    }
    // Makes sure `value` is filled, from "=" or else from the next argument, which is taken
    // whatever it looks like: "--socket --help" makes "--help" the path.
    auto take_value = [&]() -> bool {
      if (value) return true;
      if (i + 1 >= args.size()) {
        *error = name + " needs a value";
        return false;
      }
      // Advancing `i` keeps the outer loop from reading the value as an option of its own.
      value = args[++i];
      return true;
    };
    bool known = false;
    for (const Text& t : texts) {
      if (name != t.name) continue;
      known = true;
      if (!take_value()) return false;
      // Text fields start out empty, so one that has a value was set by an earlier argument.
      if (t.value->has_value()) {
        *error = name + " given twice";
        return false;
      }
      // Reached by "--smtp-ca=" or an empty next argument. main turns an absent --smtp-ca,
      // --smtp-credentials or --check-ca into an empty string, so an empty value would pass for an
      // option not given.
      if (value->empty()) {
        *error = name + " needs a non-empty value";
        return false;
      }
      *t.value = *value;
    }
    for (Number& n : numbers) {
      if (name != n.name) continue;
      known = true;
      if (!take_value()) return false;
      if (n.seen) {
        *error = name + " given twice";
        return false;
      }
      n.seen = true;
      int32_t v = 0;
      const char* end = value->data() + value->size();
      const auto [stop, ec] = std::from_chars(value->data(), end, v);
      // from_chars skips no blanks and accepts no plus sign, and it stops at the first character
      // that is not part of the number. "30s" therefore leaves `stop` short of `end`, "2147483648"
      // sets `ec` because it overflows int32_t, and "99999" parses but exceeds the 86400 allowed
      // for --socket-timeout.
      if (ec != std::errc() || stop != end || v < n.minimum || v > n.maximum) {
        *error = name + " needs a whole number of " + n.unit + " from " +
                 std::to_string(n.minimum) + " to " + std::to_string(n.maximum) + ", not \"" +
                 *value + "\"";
        return false;
      }
      *n.value = v;
    }
    // No table row matched, so no value was taken and args[i] is still the argument as typed, with
    // its "=" part. A bare word that belongs to no option ends up here too.
    if (!known) {
      *error = "unknown option \"" + args[i] + "\"";
      return false;
    }
  }
  // Tested after the loop so that the two options may come in either order.
  if (options->socket_group && !options->socket_path) {
    *error = "--socket-group needs --socket PATH";
    return false;
  }
  // An absent option stays unset here; main then treats it as "all".
  if (options->status_lines && *options->status_lines != "all" &&
      *options->status_lines != "phases") {
    *error = "--status-lines needs all or phases, not \"" + *options->status_lines + "\"";
    return false;
  }
  return true;
}

}  // namespace host
