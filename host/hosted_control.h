// How wchost holds a control: each on a thread of its own with its own message loop, with
// its saved property set in a file, its events written to standard output, and its public
// members reachable by name from other threads (the control socket).
//
// A kind of control (the monitor control, the mail control) plugs in through `ControlKind`:
// its name on the socket, its title, the keys of its saved set, what an operator needs to
// know of each property, and a factory for a `HostedObject`, the thin adapter between the
// generic host and the control class.
//
// Lifecycle of a HostedControl, all on the control's own thread:
//   Start:  create the control (its creation handler starts its timer), restore the saved
//           set when the file existed or initialise it as new, then DB_Initialize when
//           DB_Filename is set; a database that does not open fails the start. Then run
//           the loop.
//   Run:    every PropertyChanged writes the file again (atomically).
//   Stop:   after the handler that is running returns (a check in progress ends first):
//           save the set, switch the control off, close its database, destroy it.
//
// Calls (Call) run on the control's thread. The application log entries the control makes
// during a call are its notices, and come back with the call's outcome; a save of the set
// that fails during a call makes the call fail. After each call the control's property
// values are published, so that reads can be answered from another thread while the
// control is busy (ReadPublished); they are not published while the debug level makes
// reading a property write a trace event.
//
// Thread safety: Call, Submit, ReadPublished and RequestStop from any thread; the rest from
// the thread that owns the HostedControl.
#ifndef HOST_HOSTED_CONTROL_H_
#define HOST_HOSTED_CONTROL_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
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
#include "platform/container/control_members.h"
#include "platform/loop/message_loop.h"

namespace host {

// Writes the controls' events, one flushed line each. Line breaks and tabs inside a text are
// written as "\n", "\r" and "\t", so that a text can never forge a line. Safe from any
// thread.
class EventOutput {
 public:
  // `probe_status_lines` false leaves out the CheckStatus line that each probe's start
  // raises (a line per port, most of a fast check's output) and keeps every other line.
  explicit EventOutput(std::FILE* out, bool probe_status_lines = true)
      : out_(out), probe_status_lines_(probe_status_lines) {}
  // An event the control raised: "<title> <event>[ <argument>...]".
  void Write(const std::string& title, const std::string& event,
             const std::vector<platform::Variant>& args);
  // A row written to the event table: "<title> Event <type>: <text>".
  void WriteRow(const std::string& title, const std::string& event_type, const std::string& text);

 private:
  void WriteLine(std::string line);

  std::mutex mu_;
  std::FILE* out_;
  const bool probe_status_lines_;
};

class FileRelease;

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
  // For the monitor control's HTTPS and TLS checks (--check-ca); empty: the system's store.
  std::string check_ca_file;
  // The other controls of this host, asked to let go of a file the control compacts;
  // nullptr when there are none to ask.
  FileRelease* file_release = nullptr;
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
  // After creation and restore: DB_Initialize when DB_Filename is not empty. False, with
  // `error` naming the file and the reason, when the database did not open.
  virtual bool OpenDatabase(std::string* error) = 0;
  // The two first steps of a stop: the control's switch off, then DB_Close.
  virtual void SwitchOff() = 0;
  virtual void CloseDatabase() = 0;
  // Every property's value as text, read without any side effect; nullopt when reading
  // would have one (a trace event at the control's debug level).
  virtual std::optional<std::map<std::string, std::string>> PublishedValues() = 0;
  // For another control that needs the database file `path` to itself for a moment (a
  // compaction): closes this control's connection to that file, once a run it has under
  // way has ended, and then calls `done(true)` on this thread; calls `done(false)` at once
  // when it holds no connection to that file. The default holds nothing.
  virtual void ReleaseFile(const std::string& path, std::function<void(bool released)> done) {
    static_cast<void>(path);
    done(false);
  }
  // Opens the connection again that ReleaseFile closed.
  virtual void ReopenFile() {}
};

// What an operator needs to know of one property. Name, type, range and initial value come
// from the control's own tables; meaning, unit and the rest from the binding's notes.
struct PropertyInfo {
  std::string name;                              // also its key in the saved set
  bool numeric = false;                          // Long; otherwise text
  bool saved = false;                            // part of the saved set
  std::string initial;                           // the initial value, as the saved set writes it
  std::optional<platform::AcceptedRange> range;  // what the setter accepts (Long)
  std::string accepts;                           // what the setter accepts (text)
  std::string meaning;
  std::string unit;
  std::string outside;  // what a restored value outside the range does
};

struct ControlKind {
  std::string name;                      // the control's name on the socket: "monitor", "mail"
  std::string title;                     // the first word of its event lines: "cPelorinWC"
  std::vector<PropertyKey> keys;         // its saved set, in order
  std::vector<PropertyInfo> properties;  // every property, in slot order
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

// An application log entry the control made during a call.
struct Notice {
  int32_t type = platform::kLogInformation;  // 1 error, 2 warning, 4 information
  std::string text;
};

struct CallOutcome {
  bool ok = true;
  std::optional<platform::Variant> value;  // ok: the value read; nullopt after a set
  int32_t number = 0;                      // !ok: the run-time error
  std::string description;
  std::vector<Notice> notices;  // in the order the control made them
};

class HostedControl {
 public:
  HostedControl(ControlKind kind, std::string property_file, HostSettings settings);
  // REQUIRES: never started, or stopped with RequestStop() and Join().
  ~HostedControl();
  HostedControl(const HostedControl&) = delete;
  HostedControl& operator=(const HostedControl&) = delete;

  const std::string& name() const { return kind_.name; }
  const ControlKind& kind() const { return kind_; }

  // Locks the property file against other users and reads the saved set when the file
  // exists. False, with a message that names the file (and the line), when it cannot be
  // used; nothing else has been touched then. `warnings` receives one line for each saved
  // value outside its property's range (taken as it is all the same).
  bool LoadProperties(std::string* error, std::vector<std::string>* warnings);
  // Starts the control's thread and waits until the control is created, restored or
  // initialised, and its database opened. False with `error` when that failed; the control
  // has been destroyed and the thread has ended then.
  bool Start(std::string* error);

  // Any thread. Runs a read, a set or a function call on the control's thread, between the
  // control's own handlers or while a check lets the loop run, and hands its outcome to
  // `done` there. A set of a saved property to a value the property file cannot hold is
  // refused (error 5) without reaching the control. False when the control is not running;
  // `done` is never called then.
  bool Call(std::string member, std::optional<std::string> value,
            std::function<void(CallOutcome)> done);
  // Any thread. The value of property `member` as last published, as text; nullopt when
  // there is none to give (not a property, not published, or the control not running).
  std::optional<std::string> ReadPublished(const std::string& member);
  // Any thread. Queues `fn` to run on the control's thread. False when the control is not
  // running.
  bool Submit(std::function<void(HostedObject&)> fn);
  // Any thread. Asks the control to stop after the handler it is running returns.
  void RequestStop();
  // Waits for the stop to finish. REQUIRES: RequestStop() was called.
  void Join();

 private:
  class Site;
  class NoticeLog;
  // What is collected while one call runs; calls may nest when a call lets the loop run.
  struct CallFrame {
    std::vector<Notice>* notices = nullptr;
    std::optional<std::string> save_error;
    CallFrame* outer = nullptr;
  };

  void ThreadMain(std::function<void(std::string)> started);
  void RunCall(HostedObject& object, const std::string& member,
               const std::optional<std::string>& value, CallOutcome* out);
  bool Save(HostedObject& object, std::string* error);
  void Publish(HostedObject& object);
  void RunStep(const char* what, const std::function<void()>& step);
  bool IsSavedKey(const std::string& member) const;

  ControlKind kind_;
  std::string property_file_;
  HostSettings settings_;
  std::unique_ptr<NoticeLog> log_;
  PropertyFileLock lock_;
  std::optional<platform::PropertyBag> saved_;
  std::thread thread_;

  std::mutex mu_;
  platform::MessageLoop* loop_ = nullptr;  // guarded by mu_: set while accepting requests
  std::optional<std::map<std::string, std::string>> published_;  // guarded by mu_
  HostedObject* object_ = nullptr;                               // control thread only
  bool stopping_ = false;                                        // control thread only
  CallFrame* frame_ = nullptr;  // control thread only: the innermost call running
};

}  // namespace host

#endif  // HOST_HOSTED_CONTROL_H_
