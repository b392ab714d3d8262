#include "host/hosted_control.h"

#include <future>

#include "host/property_reference.h"

namespace host {
namespace {

// A text of "a", a line feed and "b" is appended as four characters: a, backslash, n, b.
void AppendEscaped(std::string* line, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '\n':
        *line += "\\n";
        break;
      case '\r':
        *line += "\\r";
        break;
      case '\t':
        *line += "\\t";
        break;
      default:
        *line += c;
    }
  }
}

}  // namespace

void EventOutput::Write(const std::string& title, const std::string& event,
                        const std::vector<platform::Variant>& args) {
  if (!probe_status_lines_ && event == "CheckStatus" && args.size() == 1) {
    // The texts the monitor's ping and connection phases raise as each probe starts.
    const std::string text = args[0].ToTextOrEmpty();
    if (text.starts_with("Check in progress.  Pinging...(") ||
        text.starts_with("Check in progress... (")) {
      return;
    }
  }
  std::string line = title + " " + event;
  for (const platform::Variant& arg : args) {
    line += ' ';
    AppendEscaped(&line, arg.ToTextOrEmpty());
  }
  WriteLine(std::move(line));
}

void EventOutput::WriteRow(const std::string& title, const std::string& event_type,
                           const std::string& text) {
  std::string line = title + " Event ";
  // The type is escaped like the text, since a line break in either would split the row in two.
  AppendEscaped(&line, event_type);
  line += ": ";
  AppendEscaped(&line, text);
  WriteLine(std::move(line));
}

void EventOutput::WriteLine(std::string line) {
  line += '\n';
  // The line is complete before the lock is taken; holding the lock over both the write and the
  // flush keeps lines from different control threads whole.
  std::lock_guard<std::mutex> lock(mu_);
  // A closed pipe on standard output must not stop the control; its events are then lost.
  std::fputs(line.c_str(), out_);
  std::fflush(out_);
}

// The application log as the control sees it: every entry goes to the host's log, and
// the entries made during a call are also kept as that call's notices.
class HostedControl::NoticeLog final : public platform::AppLog {
 public:
  explicit NoticeLog(HostedControl& owner) : owner_(owner) {}
  void LogEvent(const std::string& title, const std::string& text, int32_t type) override {
    owner_.settings_.app_log->LogEvent(title, text, type);
    // Only the innermost call receives the entry. Outside a call, in a timer handler for instance,
    // frame_ is null and the host's log alone has it.
    if (owner_.frame_ != nullptr) owner_.frame_->notices->push_back({type, text});
  }

 private:
  HostedControl& owner_;
};

// The container services of one hosted control, on its thread.
class HostedControl::Site final : public platform::ControlSite {
 public:
  Site(HostedControl& owner, platform::MessageLoop& loop) : owner_(owner), loop_(loop) {}
  platform::MessageLoop& Loop() override { return loop_; }
  platform::AppLog& Log() override { return *owner_.log_; }
  void PropertyChanged(const std::string& /*name*/) override {
    // During the stop the set has been saved already, and switching the control off must
    // not overwrite it: a restart resumes with the values from before the stop.
    if (owner_.stopping_ || owner_.object_ == nullptr) return;
    // The control changes properties of its own accord too (the mail control switches
    // itself off): the published values follow every change it reports.
    owner_.Publish(*owner_.object_);
    std::string error;
    if (owner_.Save(*owner_.object_, &error)) return;
    std::fprintf(stderr, "wchost: %s\n", error.c_str());
    // A later successful save during the same call does not clear this, so RunCall still reports
    // the call as failed.
    if (owner_.frame_ != nullptr) owner_.frame_->save_error = error;
  }
  void RaiseEvent(const std::string& name, const std::vector<platform::Variant>& args) override {
    owner_.settings_.events->Write(owner_.kind_.title, name, args);
  }
  std::string Folder() override { return owner_.settings_.folder; }
  void EventWritten(const std::string& event_type, const std::string& text) override {
    // Trace events are for the event table alone; at a high debug level they would bury
    // the failures and recoveries the journal is read for.
    if (event_type == "Debug") return;
    owner_.settings_.events->WriteRow(owner_.kind_.title, event_type, text);
  }

 private:
  HostedControl& owner_;
  platform::MessageLoop& loop_;
};

HostedControl::HostedControl(ControlKind kind, std::string property_file, HostSettings settings)
    : kind_(std::move(kind)),
      property_file_(std::move(property_file)),
      settings_(std::move(settings)),
      log_(std::make_unique<NoticeLog>(*this)) {}

// Destroying a joinable std::thread ends the process, so a control still running is stopped and
// waited for here. After a failed Start the thread has been joined already.
HostedControl::~HostedControl() {
  if (thread_.joinable()) {
    RequestStop();
    thread_.join();
  }
}

bool HostedControl::LoadProperties(std::string* error, std::vector<std::string>* warnings) {
  // Locked before reading, so that the set read is the one this host goes on to own. lock_ is a
  // member and outlives this method.
  if (!lock_.Acquire(property_file_, error)) return false;
  platform::PropertyBag bag;
  switch (ReadPropertyFile(property_file_, kind_.keys, &bag, error)) {
    case ReadResult::kLoaded:
      for (const std::string& w : OutOfRangeWarnings(kind_, bag)) {
        warnings->push_back(property_file_ + ": " + w);
      }
      saved_ = std::move(bag);
      return true;
    case ReadResult::kMissing:
      saved_.reset();
      return true;
    case ReadResult::kRefused:
      return false;
  }
  // Reached only by a result outside the three cases, which counts as unusable.
  return false;
}

bool HostedControl::Start(std::string* error) {
  std::promise<std::string> started;
  std::future<std::string> outcome = started.get_future();
  thread_ = std::thread([this, p = std::move(started)]() mutable {
    // ThreadMain reports exactly once on either path, because a second set_value would throw. An
    // empty text means success.
    ThreadMain([&p](std::string failure) { p.set_value(std::move(failure)); });
  });
  std::string failure = outcome.get();
  if (failure.empty()) return true;
  // ThreadMain returns right after reporting a failure, so this wait is short, and it leaves the
  // destructor nothing to stop.
  thread_.join();
  *error = failure;
  return false;
}

void HostedControl::ThreadMain(std::function<void(std::string)> started) {
  // Declared before the object, the loop and the site are destroyed after it; the control keeps
  // using both up to its end.
  platform::MessageLoop loop;
  Site site(*this, loop);
  std::unique_ptr<HostedObject> object;
  std::string failure;
  try {
    object = kind_.create(site, settings_);
    // Changes reported while create is still running find object_ null in Site and are neither
    // published nor saved.
    object_ = object.get();
    if (saved_) {
      object->ReadProperties(*saved_);
    } else {
      object->InitProperties();
    }
    // The text completes a sentence that begins "the mail control ", so it has to start with the
    // verb.
    std::string open_error;
    if (!object->OpenDatabase(&open_error))
      failure = "the " + kind_.name + " control " + open_error;
  } catch (const platform::RunTimeError& e) {
    failure = "create the " + kind_.name + " control: error " + std::to_string(e.number()) + ": " +
              e.description();
  } catch (const std::exception& e) {
    failure = "create the " + kind_.name + " control: " + e.what();
  }
  if (!failure.empty()) {
    // Nothing was saved yet, and nothing needs to be: the file is as it was read.
    stopping_ = true;
    // Cleared first, so that nothing the control reports while being destroyed leads back to it.
    object_ = nullptr;
    RunStep("destroy the control", [&] { object.reset(); });
    started(failure);
    return;
  }
  // Published before loop_ is set, so the first read that finds the control running can already be
  // answered. Start is released last, so a Call made right after it is accepted.
  Publish(*object);
  {
    std::lock_guard<std::mutex> lock(mu_);
    loop_ = &loop;
  }
  started("");

  loop.Run();

  {
    // Submit posts under this lock too, so once loop_ is null nobody can reach the loop that is
    // about to go out of scope.
    std::lock_guard<std::mutex> lock(mu_);
    loop_ = nullptr;
    published_.reset();
  }
  RunStep("save the property set", [&] {
    std::string error;
    if (!Save(*object, &error)) std::fprintf(stderr, "wchost: %s\n", error.c_str());
  });
  // Set after the save and before the switch-off. Queued work is dropped from here on as well,
  // should a later step dispatch the loop.
  stopping_ = true;
  RunStep("switch the control off", [&] { object->SwitchOff(); });
  RunStep("close the database", [&] { object->CloseDatabase(); });
  object_ = nullptr;
  RunStep("destroy the control", [&] { object.reset(); });
}

// A run-time error is printed and swallowed so that the remaining steps of a stop still run; other
// exceptions pass through.
void HostedControl::RunStep(const char* what, const std::function<void()>& step) {
  try {
    step();
  } catch (const platform::RunTimeError& e) {
    std::fprintf(stderr, "wchost: %s control: %s: error %d: %s\n", kind_.name.c_str(), what,
                 e.number(), e.description().c_str());
  }
}

bool HostedControl::Save(HostedObject& object, std::string* error) {
  // A fresh bag each time: the file is written from the whole set, not from the one property that
  // changed.
  platform::PropertyBag bag;
  object.WriteProperties(bag);
  return WritePropertyFile(property_file_, kind_.keys, bag, error);
}

bool HostedControl::IsSavedKey(const std::string& member) const {
  for (const PropertyKey& k : kind_.keys) {
    if (k.key == member) return true;
  }
  return false;
}

void HostedControl::RunCall(HostedObject& object, const std::string& member,
                            const std::optional<std::string>& value, CallOutcome* out) {
  // Frames live on the stack and link outwards, so a call dispatched while another waits collects
  // its own notices.
  CallFrame frame{&out->notices, std::nullopt, frame_};
  frame_ = &frame;
  try {
    // Tested before Invoke, because a control that had already taken the value would then differ
    // from a file that cannot store it.
    if (value && IsSavedKey(member)) {
      if (const auto problem = PropertyValueProblem(*value)) {
        throw platform::RunTimeError(platform::kErrInvalidPropertyValue,
                                     "Invalid property value: the value for " + member + " " +
                                         *problem + ", which the saved property set cannot hold");
      }
    }
    out->value = object.Invoke(member, value);
    // Site recorded this during Invoke. The control keeps the new value; only the file is behind.
    if (frame.save_error) {
      throw platform::RunTimeError(platform::kErrPathFileAccess,
                                   "Path/File access error: " + member +
                                       " was set, but the saved property set was "
                                       "not written (" +
                                       *frame.save_error + ")");
    }
  } catch (const platform::RunTimeError& e) {
    out->ok = false;
    // Invoke may have returned a value before the failed save was noticed.
    out->value.reset();
    out->number = e.number();
    out->description = e.description();
  }
  // Run after success and run-time error alike, so later entries go to the outer call again.
  frame_ = frame.outer;
}

bool HostedControl::Call(std::string member, std::optional<std::string> value,
                         std::function<void(CallOutcome)> done) {
  return Submit([this, member = std::move(member), value = std::move(value),
                 done = std::move(done)](HostedObject& object) {
    CallOutcome out;
    RunCall(object, member, value, &out);
    // Published before the answer goes out, so that a read the same client sends next
    // sees what this call did.
    Publish(object);
    done(std::move(out));
  });
}

void HostedControl::Publish(HostedObject& object) {
  std::optional<std::map<std::string, std::string>> values;
  try {
    // Gathered before taking the lock, so that readers on other threads do not wait for the
    // control.
    values = object.PublishedValues();
  } catch (const platform::RunTimeError&) {
    values.reset();  // then every read goes to the control's thread
  }
  std::lock_guard<std::mutex> lock(mu_);
  // An empty result replaces the earlier values too, so no reader is given outdated ones.
  published_ = std::move(values);
}

std::optional<std::string> HostedControl::ReadPublished(const std::string& member) {
  std::lock_guard<std::mutex> lock(mu_);
  if (loop_ == nullptr || !published_) return std::nullopt;
  auto it = published_->find(member);
  if (it == published_->end()) return std::nullopt;
  // Copied while the lock is held, as Publish may replace the map right afterwards.
  return it->second;
}

bool HostedControl::Submit(std::function<void(HostedObject&)> fn) {
  // Held across Post so that the loop cannot end between the test and the posting. The queued work
  // runs without the lock, which Publish needs to take itself.
  std::lock_guard<std::mutex> lock(mu_);
  if (loop_ == nullptr) return false;
  loop_->Post([this, fn = std::move(fn)] {
    // Tested again when the work runs, since a stop may have begun after it was queued.
    if (object_ != nullptr && !stopping_) fn(*object_);
  });
  return true;
}

void HostedControl::RequestStop() {
  std::lock_guard<std::mutex> lock(mu_);
  // Does nothing before the start has succeeded or once the loop has ended.
  if (loop_ != nullptr) loop_->Quit();
}

void HostedControl::Join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace host
