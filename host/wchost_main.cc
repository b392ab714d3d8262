// wchost: the container of the device monitor's controls. See --help and host/README.md.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/control_socket.h"
#include "host/file_release.h"
#include "host/hosted_control.h"
#include "host/mail_binding.h"
#include "host/monitor_binding.h"
#include "host/property_reference.h"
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

void Warn(const std::string& message) {
  std::fprintf(stderr, "wchost: warning: %s\n", message.c_str());
}

// The controls this wchost can host, one option each. A kind without a factory is not
// built into this program.
struct ControlSlot {
  const char* option;
  const std::optional<std::string>* props;
  host::ControlKind (*kind)();
};

// SIGTERM and SIGINT, taken from the first moment by a thread of their own. Until the start
// has reached anything that needs a stop (a socket file, a control), a signal ends wchost
// at once, whatever the start is waiting for; afterwards it asks for the graceful stop.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    // Blocked before any other thread exists, so every thread inherits the mask and the
    // signals reach only this thread, never a control's thread in the middle of a check.
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this] { Wait(); });
    thread_.detach();  // it ends with the process
  }

  // From now on a signal stops gracefully.
  void StartingControls() {
    std::lock_guard<std::mutex> lock(mu_);
    graceful_ = true;
  }
  bool Requested() {
    std::lock_guard<std::mutex> lock(mu_);
    return requested_;
  }
  void WaitForStop() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return requested_; });
  }

 private:
  void Wait() {
    int signal_number = 0;
    while (sigwait(&set_, &signal_number) != 0) {
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (!graceful_) {
      std::fprintf(stderr, "wchost: stopped by signal %d during the start\n", signal_number);
      std::fflush(stderr);
      _exit(0);
    }
    requested_ = true;
    cv_.notify_all();
  }

  sigset_t set_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool graceful_ = false;   // guarded by mu_
  bool requested_ = false;  // guarded by mu_
};

}  // namespace

int main(int argc, char** argv) {
  StopSignals stop;
  // A client that leaves, or a closed pipe on standard output, is an error to handle where
  // it happens, not a reason to die.
  signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args(argv + 1, argv + argc);
  host::WchostOptions options;
  std::string error;
  if (!host::ParseWchostOptions(args, &options, &error)) return Fail(kExitUsage, error);
  std::optional<gid_t> socket_group;
  if (options.socket_group) {
    gid_t gid = 0;
    if (!host::LookUpGroup(*options.socket_group, &gid, &error)) {
      return Fail(kExitUsage, "--socket-group: " + error);
    }
    socket_group = gid;
  }
  if (options.help) {
    std::fputs(host::kWchostUsage, stdout);
    return 0;
  }

  const ControlSlot slots[] = {
      {"--monitor", &options.monitor_props, host::MonitorControlKind},
      {"--mail", &options.mail_props, host::MailControlKind},
  };
  if (options.list_properties) {
    std::vector<host::ControlKind> kinds;
    for (const ControlSlot& slot : slots) {
      if (slot.kind != nullptr) kinds.push_back(slot.kind());
    }
    std::fputs(host::PropertyReference(kinds).c_str(), stdout);
    return 0;
  }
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
  if (options.check_ca && !platform::CheckCaFile(*options.check_ca, &error)) {
    return Fail(kExitUsage, "--check-ca: " + error);
  }
  platform::SystemAppLog* app_log = platform::SystemAppLog::Get();
  if (options.app_log && !app_log->OpenFile(*options.app_log, &error)) {
    return Fail(kExitUsage, "--app-log " + *options.app_log + ": " + error);
  }
  host::EventOutput events(stdout, options.status_lines.value_or("all") == "all");
  host::FileRelease file_release;
  host::HostSettings settings;
  settings.file_release = &file_release;
  settings.app_log = app_log;
  settings.events = &events;
  settings.folder = folder;
  settings.tick_ms = options.tick_ms;
  settings.smtp_ca_file = options.smtp_ca.value_or("");
  settings.smtp_credentials_file = options.smtp_credentials.value_or("");
  settings.smtp_allow_plain_auth = options.smtp_allow_plain_auth;
  settings.check_ca_file = options.check_ca.value_or("");

  // Every saved set is checked before any control is created, so a bad file leaves every
  // database untouched.
  std::vector<std::unique_ptr<host::HostedControl>> controls;
  std::vector<std::string> warnings;
  for (const ControlSlot& slot : slots) {
    if (!slot.props->has_value()) continue;
    auto control = std::make_unique<host::HostedControl>(slot.kind(), **slot.props, settings);
    if (!control->LoadProperties(&error, &warnings)) {
      // Held by another wchost: a start failure, not a fault of the file.
      const bool in_use = error.find(" is in use: ") != std::string::npos;
      return Fail(in_use ? kExitStartFailed : kExitUsage, error);
    }
    file_release.Add(control.get());
    controls.push_back(std::move(control));
  }
  for (const std::string& w : warnings) Warn(w);

  stop.StartingControls();
  // The socket is made before the controls' threads start: it sets the process's umask
  // for a moment.
  std::unique_ptr<host::ControlSocketServer> server;
  if (options.socket_path) {
    std::map<std::string, host::HostedControl*> by_name;
    for (auto& c : controls) by_name[c->name()] = c.get();
    host::SocketLimits limits;
    limits.idle_timeout_ms = int64_t{options.socket_timeout_s} * 1000;
    server = std::make_unique<host::ControlSocketServer>(*options.socket_path, by_name, limits,
                                                         socket_group);
    std::string warning;
    if (!server->Listen(&error, &warning)) return Fail(kExitStartFailed, error);
    if (!warning.empty()) Warn(warning);
  }

  for (auto& c : controls) {
    if (stop.Requested()) break;
    if (!c->Start(&error)) {
      // The controls already running are stopped by their destructors, before the server.
      return Fail(kExitStartFailed, error);
    }
  }
  if (server && !stop.Requested()) server->Start();

  stop.WaitForStop();

  for (auto& c : controls) c->RequestStop();
  for (auto& c : controls) c->Join();
  // Last: the controls post their answers to the server until their threads end.
  server.reset();
  return 0;
}
