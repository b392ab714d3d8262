// wchost: the container of the device monitor's controls. See --help and host/README.md.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/control_socket.h"
#include "host/hosted_control.h"
#include "host/mail_binding.h"
#include "host/monitor_binding.h"
#include "host/wchost_options.h"
#include "platform/base/app_log.h"
#include "platform/base/file_system.h"
#include "platform/smtp/smtp_credentials.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitStartFailed = 1;

int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "wchost: %s\n", message.c_str());
  if (status == kExitUsage) std::fprintf(stderr, "Try 'wchost --help'.\n");
  return status;
}

// The controls this wchost can host, one option each. A kind without a factory is not
// built into this program.
struct ControlSlot {
  const char* option;
  const std::optional<std::string>* props;
  host::ControlKind (*kind)();
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  host::WchostOptions options;
  std::string error;
  if (!host::ParseWchostOptions(args, &options, &error)) return Fail(kExitUsage, error);
  if (options.help) {
    std::fputs(host::kWchostUsage, stdout);
    return 0;
  }

  const ControlSlot slots[] = {
      {"--monitor", &options.monitor_props, host::MonitorControlKind},
      {"--mail", &options.mail_props, host::MailControlKind},
  };
  bool any = false;
  for (const ControlSlot& slot : slots) {
    if (!slot.props->has_value()) continue;
    if (slot.kind == nullptr) {
      return Fail(kExitUsage,
                  std::string(slot.option) + ": that control is not built into this wchost");
    }
    any = true;
  }
  if (!any) return Fail(kExitUsage, "nothing to host: give --monitor PROPS or --mail PROPS");

  // Blocked before any thread exists, so every thread inherits the mask and the signals
  // reach only the sigwait below, never a control's thread in the middle of a check.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A client that leaves, or a closed pipe on standard output, is an error to handle where
  // it happens, not a reason to die.
  signal(SIGPIPE, SIG_IGN);

  const std::string folder = options.folder.value_or(platform::ExecutableFolder());
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(kExitUsage, "--folder " + folder + ": not a folder");
  }
  // A credentials file others can read has given its passwords away already: refuse it
  // before anything runs, rather than mail on with it.
  if (options.smtp_credentials &&
      !platform::CheckCredentialsFile(*options.smtp_credentials, &error)) {
    return Fail(kExitUsage, "--smtp-credentials: " + error);
  }
  if (options.smtp_ca && !platform::CheckCaFile(*options.smtp_ca, &error)) {
    return Fail(kExitUsage, "--smtp-ca: " + error);
  }
  platform::SystemAppLog* app_log = platform::SystemAppLog::Get();
  if (options.app_log && !app_log->OpenFile(*options.app_log, &error)) {
    return Fail(kExitUsage, "--app-log " + *options.app_log + ": " + error);
  }
  host::EventOutput events(stdout);
  host::HostSettings settings;
  settings.app_log = app_log;
  settings.events = &events;
  settings.folder = folder;
  settings.tick_ms = options.tick_ms;
  settings.smtp_ca_file = options.smtp_ca.value_or("");
  settings.smtp_credentials_file = options.smtp_credentials.value_or("");
  settings.smtp_allow_plain_auth = options.smtp_allow_plain_auth;

  // Every saved set is checked before any control is created, so a bad file leaves every
  // database untouched.
  std::vector<std::unique_ptr<host::HostedControl>> controls;
  for (const ControlSlot& slot : slots) {
    if (!slot.props->has_value()) continue;
    auto control = std::make_unique<host::HostedControl>(slot.kind(), **slot.props, settings);
    if (!control->LoadProperties(&error)) return Fail(kExitUsage, error);
    controls.push_back(std::move(control));
  }

  // The socket is made before the controls' threads start: it sets the process's umask
  // for a moment.
  std::unique_ptr<host::ControlSocketServer> server;
  if (options.socket_path) {
    std::map<std::string, host::HostedControl*> by_name;
    for (auto& c : controls) by_name[c->name()] = c.get();
    server = std::make_unique<host::ControlSocketServer>(*options.socket_path, by_name);
    if (!server->Listen(&error)) return Fail(kExitStartFailed, error);
  }

  for (auto& c : controls) {
    if (!c->Start(&error)) {
      // The controls already running are stopped by their destructors, before the server.
      return Fail(kExitStartFailed, error);
    }
  }
  if (server) server->Start();

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }

  for (auto& c : controls) c->RequestStop();
  for (auto& c : controls) c->Join();
  // Last: the controls post their answers to the server until their threads end.
  server.reset();
  return 0;
}
