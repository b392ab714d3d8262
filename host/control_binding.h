// The part of a control's binding to wchost that is the same for every control class: the
// dispatch by name through the class's member table, the persistence handlers, DB_Close,
// the options every control takes from the host (Timer1's interval), and the ControlKind
// built from the class's saved set. A binding derives from ControlBinding and writes what
// differs: how the database is opened after creation, how the control is switched off, and
// any options of its own.
//
// A Control here has a constructor (ControlSite&, Options), static FindMember and
// PersistedProperties, InitProperties, ReadProperties, WriteProperties and DB_Close, as
// both controls do. Thread safety: as HostedObject, the control's thread only.
#ifndef HOST_CONTROL_BINDING_H_
#define HOST_CONTROL_BINDING_H_

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/hosted_control.h"
#include "platform/base/variant.h"
#include "platform/container/container.h"

namespace host {

template <class Control, class Options>
class ControlBinding : public HostedObject {
 public:
  using BoundControl = Control;

  ControlBinding(platform::ControlSite& site, const HostSettings& settings)
      : control_(site, MakeOptions(settings)) {}
  ControlBinding(platform::ControlSite& site, Options options)
      : control_(site, std::move(options)) {}

  std::optional<platform::Variant> Invoke(const std::string& member,
                                          const std::optional<std::string>& value) final {
    return InvokeMember(control_, Control::FindMember(member), member, value);
  }
  void InitProperties() final { control_.InitProperties(); }
  void ReadProperties(const platform::PropertyBag& bag) final { control_.ReadProperties(bag); }
  void WriteProperties(platform::PropertyBag& bag) final { control_.WriteProperties(bag); }
  void CloseDatabase() final { control_.DB_Close(); }

 protected:
  Control control_;

  // The control's own components (the real ones); the tick is the host's to choose.
  static Options MakeOptions(const HostSettings& settings) {
    Options options;
    options.timer1_interval_ms = settings.tick_ms;
    return options;
  }
};

// The kind `name` with `title`: the saved set of Binding's control, created as a Binding.
template <class Binding>
ControlKind BindControlKind(std::string name, std::string title) {
  using Control = typename Binding::BoundControl;
  ControlKind kind;
  kind.name = std::move(name);
  kind.title = std::move(title);
  for (const auto& p : Control::PersistedProperties()) {
    kind.keys.push_back({p.key, p.initial.type() != platform::Variant::Type::kString});
  }
  kind.create = [](platform::ControlSite& site, const HostSettings& settings) {
    return std::make_unique<Binding>(site, settings);
  };
  return kind;
}

}  // namespace host

#endif  // HOST_CONTROL_BINDING_H_
