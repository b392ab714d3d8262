#include "host/hosted_control.h"

#include <future>

namespace host {

void EventOutput::Write(const std::string& title, const std::string& event,
                        const std::vector<platform::Variant>& args) {
  std::string line = title + " " + event;
  for (const platform::Variant& arg : args) {
    line += ' ';
    for (char c : arg.ToTextOrEmpty()) {
      switch (c) {
        case '\n':
          line += "\\n";
          break;
        case '\r':
          line += "\\r";
          break;
        case '\t':
          line += "\\t";
          break;
        default:
          line += c;
      }
    }
  }
  line += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  // A closed pipe on standard output must not stop the control; its events are then lost.
  std::fputs(line.c_str(), out_);
  std::fflush(out_);
}

// The container services of one hosted control, on its thread.
class HostedControl::Site final : public platform::ControlSite {
 public:
  Site(HostedControl& owner, platform::MessageLoop& loop) : owner_(owner), loop_(loop) {}
  platform::MessageLoop& Loop() override { return loop_; }
  platform::AppLog& Log() override { return *owner_.settings_.app_log; }
  void PropertyChanged(const std::string& /*name*/) override {
    // During the stop the set has been saved already, and switching the control off must
    // not overwrite it: a restart resumes with the values from before the stop.
    if (owner_.stopping_ || owner_.object_ == nullptr) return;
    owner_.Save(*owner_.object_);
  }
  void RaiseEvent(const std::string& name, const std::vector<platform::Variant>& args) override {
    owner_.settings_.events->Write(owner_.kind_.title, name, args);
  }
  std::string Folder() override { return owner_.settings_.folder; }

 private:
  HostedControl& owner_;
  platform::MessageLoop& loop_;
};

HostedControl::HostedControl(ControlKind kind, std::string property_file, HostSettings settings)
    : kind_(std::move(kind)),
      property_file_(std::move(property_file)),
      settings_(std::move(settings)) {}

HostedControl::~HostedControl() {
  if (thread_.joinable()) {
    RequestStop();
    thread_.join();
  }
}

bool HostedControl::LoadProperties(std::string* error) {
  platform::PropertyBag bag;
  switch (ReadPropertyFile(property_file_, kind_.keys, &bag, error)) {
    case ReadResult::kLoaded:
      saved_ = std::move(bag);
      return true;
    case ReadResult::kMissing:
      saved_.reset();
      return true;
    case ReadResult::kRefused:
      return false;
  }
  return false;
}

bool HostedControl::Start(std::string* error) {
  std::promise<std::string> started;
  std::future<std::string> outcome = started.get_future();
  thread_ = std::thread([this, p = std::move(started)]() mutable {
    ThreadMain([&p](std::string failure) { p.set_value(std::move(failure)); });
  });
  std::string failure = outcome.get();
  if (failure.empty()) return true;
  thread_.join();
  *error = failure;
  return false;
}

void HostedControl::ThreadMain(std::function<void(std::string)> started) {
  platform::MessageLoop loop;
  Site site(*this, loop);
  std::unique_ptr<HostedObject> object;
  try {
    object = kind_.create(site, settings_);
    object_ = object.get();
    if (saved_) {
      object->ReadProperties(*saved_);
    } else {
      object->InitProperties();
    }
    object->OpenDatabase();
  } catch (const platform::RunTimeError& e) {
    object_ = nullptr;
    object.reset();
    started("create the " + kind_.name + " control: error " + std::to_string(e.number()) + ": " +
            e.description());
    return;
  } catch (const std::exception& e) {
    object_ = nullptr;
    object.reset();
    started("create the " + kind_.name + " control: " + e.what());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    loop_ = &loop;
  }
  started("");

  loop.Run();

  {
    std::lock_guard<std::mutex> lock(mu_);
    loop_ = nullptr;
  }
  RunStep("save the property set", [&] { Save(*object); });
  stopping_ = true;
  RunStep("switch the control off", [&] { object->SwitchOff(); });
  RunStep("close the database", [&] { object->CloseDatabase(); });
  object_ = nullptr;
  RunStep("destroy the control", [&] { object.reset(); });
}

void HostedControl::RunStep(const char* what, const std::function<void()>& step) {
  try {
    step();
  } catch (const platform::RunTimeError& e) {
    std::fprintf(stderr, "wchost: %s control: %s: error %d: %s\n", kind_.name.c_str(), what,
                 e.number(), e.description().c_str());
  }
}

void HostedControl::Save(HostedObject& object) {
  platform::PropertyBag bag;
  object.WriteProperties(bag);
  std::string error;
  if (!WritePropertyFile(property_file_, kind_.keys, bag, &error)) {
    std::fprintf(stderr, "wchost: %s\n", error.c_str());
  }
}

bool HostedControl::Submit(std::function<void(HostedObject&)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (loop_ == nullptr) return false;
  loop_->Post([this, fn = std::move(fn)] {
    if (object_ != nullptr && !stopping_) fn(*object_);
  });
  return true;
}

void HostedControl::RequestStop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (loop_ != nullptr) loop_->Quit();
}

void HostedControl::Join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace host
