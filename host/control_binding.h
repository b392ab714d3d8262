// The part of a control's binding to wchost that is the same for every control class: the
// dispatch by name through the class's member table, the persistence handlers, opening the
// database after creation, DB_Close, the published property values, the options every
// control takes from the host (Timer1's interval), and the ControlKind built from the
// class's tables and the binding's notes. A binding derives from ControlBinding and writes
// what differs: how the control is switched off, and any options of its own.
//
// A Control here has a constructor (ControlSite&, Options), static Members, FindMember and
// PersistedProperties, InitProperties, ReadProperties, WriteProperties, DB_Initialize,
// DB_Close and runtime(), as both controls do. Thread safety: as HostedObject, the
// control's thread only.
#ifndef HOST_CONTROL_BINDING_H_
#define HOST_CONTROL_BINDING_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/hosted_control.h"
#include "platform/base/variant.h"
#include "platform/container/container.h"
#include "platform/database/database.h"

namespace host {

// What a binding says of a property beyond the control's tables.
struct PropertyNotes {
  const char* name;
  const char* meaning;
  const char* unit;               // "" when it has none
  const char* outside;            // what a restored value outside the range does ("" for text)
  const char* accepts = "";       // text properties: what the setter takes
  const char* initial = nullptr;  // properties outside the saved set: the initial value
};

// What the host shows of a property's value read through the socket: DB_Filename names a
// PostgreSQL database with the URI's password masked, as the controls' notices name it.
// The control keeps the value as it was set, and its saved set holds it so.
inline platform::Variant ShownValue(const std::string& property, platform::Variant value) {
  if (property != "DB_Filename" || value.type() != platform::Variant::Type::kString) return value;
  return platform::Variant(platform::ShownDataSource(*value.AsString()));
}

template <class Control, class Options>
class ControlBinding : public HostedObject {
 public:
  using BoundControl = Control;

  ControlBinding(platform::ControlSite& site, const HostSettings& settings)
      : ControlBinding(site, settings, MakeOptions(settings)) {}
  ControlBinding(platform::ControlSite& site, const HostSettings& settings, Options options)
      : control_(site, std::move(options)), loop_(site.Loop()), settings_(settings) {}

  std::optional<platform::Variant> Invoke(const std::string& member,
                                          const std::optional<std::string>& value) override {
    std::optional<platform::Variant> result =
        InvokeMember(control_, Control::FindMember(member), member, value);
    if (result) result = ShownValue(member, std::move(*result));
    return result;
  }
  void InitProperties() final { control_.InitProperties(); }
  void ReadProperties(const platform::PropertyBag& bag) final { control_.ReadProperties(bag); }
  void WriteProperties(platform::PropertyBag& bag) final { control_.WriteProperties(bag); }
  void CloseDatabase() final { control_.DB_Close(); }

  bool OpenDatabase(std::string* error) final {
    const std::string file = control_.runtime().DBFilename;
    if (file.empty() || control_.DB_Initialize()) return true;
    // InitializeDB reports the provider's error through ReportError; the connection's
    // errors collection still holds it.
    std::string reason = "DB_Initialize returned False (see the application log)";
    const auto& connection = control_.runtime().DBConnection;
    if (connection != nullptr && connection->Errors().Count() > 0) {
      reason = connection->Errors().Item(connection->Errors().Count() - 1).description;
    }
    *error = "cannot open its database " + platform::ShownDataSource(file) + ": " + reason;
    return false;
  }

  std::optional<std::map<std::string, std::string>> PublishedValues() final {
    // From this debug level on, every getter writes a trace event: a read answered without
    // the control would leave it out.
    if (control_.runtime().DebugLevel >= kGetterTraceLevel) return std::nullopt;
    std::map<std::string, std::string> values;
    for (const auto& m : Control::Members()) {
      if (m.kind == std::decay_t<decltype(m)>::Kind::kProperty) {
        values[m.name] = ShownValue(m.name, m.get(control_)).ToTextOrEmpty();
      }
    }
    return values;
  }

 protected:
  static constexpr int32_t kGetterTraceLevel = 4;
  Control control_;
  platform::MessageLoop& loop_;  // the control's loop, on its thread
  const HostSettings settings_;

  // The control's own components (the real ones); the tick is the host's to choose.
  static Options MakeOptions(const HostSettings& settings) {
    Options options;
    options.timer1_interval_ms = settings.tick_ms;
    return options;
  }
};

// The kind `name` with `title`: the saved set and the properties of Binding's control,
// described with `notes`, created as a Binding.
template <class Binding>
ControlKind BindControlKind(std::string name, std::string title,
                            const std::vector<PropertyNotes>& notes) {
  using Control = typename Binding::BoundControl;
  ControlKind kind;
  kind.name = std::move(name);
  kind.title = std::move(title);
  for (const auto& p : Control::PersistedProperties()) {
    kind.keys.push_back({p.key, p.initial.type() != platform::Variant::Type::kString});
  }
  for (const auto& m : Control::Members()) {
    if (m.kind != std::decay_t<decltype(m)>::Kind::kProperty) continue;
    PropertyInfo info;
    info.name = m.name;
    info.range = m.range;
    info.numeric = m.range.has_value();
    for (const auto& p : Control::PersistedProperties()) {
      if (info.name != p.key) continue;
      info.saved = true;
      info.numeric = p.initial.type() != platform::Variant::Type::kString;
      info.initial = p.initial.ToTextOrEmpty();
    }
    for (const PropertyNotes& n : notes) {
      if (info.name != n.name) continue;
      info.meaning = n.meaning;
      info.unit = n.unit;
      info.outside = n.outside;
      info.accepts = n.accepts;
      if (n.initial != nullptr) info.initial = n.initial;
    }
    kind.properties.push_back(std::move(info));
  }
  kind.create = [](platform::ControlSite& site, const HostSettings& settings) {
    return std::make_unique<Binding>(site, settings);
  };
  return kind;
}

}  // namespace host

#endif  // HOST_CONTROL_BINDING_H_
