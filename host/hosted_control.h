// How wchost holds a control: each on a thread of its own with its own message loop, with
// its saved property set in a file, its events written to standard output, and its public
// members reachable by name from other threads (the control socket).
//
// A kind of control (the monitor control, the mail control) plugs in through `ControlKind`:
// its name on the socket, its title, the keys of its saved set, and a factory for a
// `HostedObject`, the thin adapter between the generic host and the control class.
//
// Lifecycle of a HostedControl, all on the control's own thread:
//   Start:  create the control (its creation handler starts its timer), restore the saved
//           set when the file existed or initialise it as new, then DB_Initialize when
//           DB_Filename is set; then run the loop.
//   Run:    every PropertyChanged writes the file again (atomically).
//   Stop:   after the handler that is running returns (a check in progress ends first):
//           save the set, switch the control off, close its database, destroy it.
//
// Thread safety: Submit and RequestStop from any thread; the rest from the thread that
// owns the HostedControl.
#ifndef HOST_HOSTED_CONTROL_H_
#define HOST_HOSTED_CONTROL_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/property_file.h"
#include "platform/base/app_log.h"
#include "platform/base/variant.h"
#include "platform/container/container.h"
#include "platform/loop/message_loop.h"

namespace host {

// Writes the controls' events, one flushed line each: "<title> <event>[ <argument>...]".
// Line breaks and tabs inside an argument are written as "\n", "\r" and "\t", so that an
// argument can never forge a line. Safe from any thread.
class EventOutput {
 public:
  explicit EventOutput(std::FILE* out) : out_(out) {}
  void Write(const std::string& title, const std::string& event,
             const std::vector<platform::Variant>& args);

 private:
  std::mutex mu_;
  std::FILE* out_;
};

// What every hosted control is given.
struct HostSettings {
  platform::AppLog* app_log = nullptr;
  EventOutput* events = nullptr;
  std::string folder;       // the deliverable's folder
  int32_t tick_ms = 60000;  // interval of the control's Timer1
  // For the mail control's SMTP sender (--smtp-ca, --smtp-credentials,
  // --smtp-allow-plain-auth); empty: the system's trust store, no login.
  std::string smtp_ca_file;
  std::string smtp_credentials_file;
  bool smtp_allow_plain_auth = false;
};

// One control instance as the host drives it. Every call is made on the control's thread.
// Errors are platform::RunTimeError.
class HostedObject {
 public:
  virtual ~HostedObject() = default;
  // Reads a property or calls a function without arguments (no value), or sets a property.
  // Returns the value read, or nullopt after a set. Raises the member's own error, 438 for
  // an unknown member and 450 for a value given to a function.
  virtual std::optional<platform::Variant> Invoke(const std::string& member,
                                                  const std::optional<std::string>& value) = 0;
  virtual void InitProperties() = 0;
  virtual void ReadProperties(const platform::PropertyBag& bag) = 0;
  virtual void WriteProperties(platform::PropertyBag& bag) = 0;
  // After creation and restore: DB_Initialize when DB_Filename is not empty.
  virtual void OpenDatabase() = 0;
  // The two first steps of a stop: the control's switch off, then DB_Close.
  virtual void SwitchOff() = 0;
  virtual void CloseDatabase() = 0;
};

struct ControlKind {
  std::string name;               // the control's name on the socket: "monitor", "mail"
  std::string title;              // the first word of its event lines: "cPelorinWC"
  std::vector<PropertyKey> keys;  // its saved set, in order
  std::function<std::unique_ptr<HostedObject>(platform::ControlSite&, const HostSettings&)> create;
};

// Dispatch through a control's member table: entries with `name`, `kind` (kProperty or
// kFunction), `get` and `let`, as the controls publish them.
template <typename Control, typename Entry>
std::optional<platform::Variant> InvokeMember(Control& control, const Entry* member,
                                              const std::string& name,
                                              const std::optional<std::string>& value) {
  if (member == nullptr) {
    throw platform::RunTimeError(438, "Object doesn't support this property or method: " + name);
  }
  if (!value) return member->get(control);
  if (member->let == nullptr) {
    throw platform::RunTimeError(450, "Wrong number of arguments or invalid property assignment: " +
                                          name + " is a function");
  }
  member->let(control, platform::Variant(*value));
  return std::nullopt;
}

class HostedControl {
 public:
  HostedControl(ControlKind kind, std::string property_file, HostSettings settings);
  // REQUIRES: never started, or stopped with RequestStop() and Join().
  ~HostedControl();
  HostedControl(const HostedControl&) = delete;
  HostedControl& operator=(const HostedControl&) = delete;

  const std::string& name() const { return kind_.name; }

  // Reads the saved set when the file exists. False, with a message that names the file
  // and the line, when it cannot be used; nothing else has been touched then.
  bool LoadProperties(std::string* error);
  // Starts the control's thread and waits until the control is created, restored or
  // initialised, and its database opened. False with `error` when that failed; the thread
  // has ended then.
  bool Start(std::string* error);

  // Any thread. Queues `fn` to run on the control's thread, between the control's own
  // handlers or while a check lets the loop run. False when the control is not running.
  bool Submit(std::function<void(HostedObject&)> fn);
  // Any thread. Asks the control to stop after the handler it is running returns.
  void RequestStop();
  // Waits for the stop to finish. REQUIRES: RequestStop() was called.
  void Join();

 private:
  class Site;
  void ThreadMain(std::function<void(std::string)> started);
  void Save(HostedObject& object);
  void RunStep(const char* what, const std::function<void()>& step);

  ControlKind kind_;
  std::string property_file_;
  HostSettings settings_;
  std::optional<platform::PropertyBag> saved_;
  std::thread thread_;

  std::mutex mu_;
  platform::MessageLoop* loop_ = nullptr;  // guarded by mu_: set while accepting requests
  HostedObject* object_ = nullptr;         // control thread only
  bool stopping_ = false;                  // control thread only
};

}  // namespace host

#endif  // HOST_HOSTED_CONTROL_H_
