// The two tables through which a host reaches a control without knowing its class: the
// public members by name (properties and functions, for dispatch by name), and the saved
// property set (keys, initial values and where each value is kept). A control publishes
// both as static tables of its own; what is done with a table (the lookup, the loops over
// the saved set) is written here once, so every control does it the same way.
//
// Thread safety: a table is immutable once built and may be read from any thread; the
// accessors and loops run on the control's thread, as every call on the control does.
#ifndef PLATFORM_CONTAINER_CONTROL_MEMBERS_H_
#define PLATFORM_CONTAINER_CONTROL_MEMBERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/variant.h"
#include "platform/container/container.h"

namespace platform {

// The values a Long property's setter accepts, both ends included. Hosts read it to say
// what a property takes and to point out a restored value outside it; the setter itself
// tests its own range, and the control's tests check that the two agree.
struct AcceptedRange {
  int32_t minimum = 0;
  int32_t maximum = 0;
};

// One public member of a control, for dispatch by name. A property has `get` and `let`; a
// function has `get` only (it is called by reading it). `let` raises the conversion's
// run-time error (Type mismatch, Overflow) when the value does not fit the property's type.
// A Long property whose setter tests a range carries it in `range`.
template <class Control>
struct MemberEntry {
  enum class Kind { kProperty, kFunction };
  const char* name;
  Kind kind;
  Variant (*get)(Control&);
  void (*let)(Control&, const Variant&);
  std::optional<AcceptedRange> range = std::nullopt;
};

// The member named `name`, or nullptr. The comparison is exact: names are case-sensitive.
template <class Control>
const MemberEntry<Control>* FindMember(const std::vector<MemberEntry<Control>>& members,
                                       const std::string& name) {
  for (const MemberEntry<Control>& m : members) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

// Entries over the control's own accessors. A Long property converts the value as the
// language does (CLng), which raises Type mismatch or Overflow; a text property takes the
// value's text (CStr). The macros below name each member once.
template <class Control, int32_t (Control::*Get)(), void (Control::*Let)(int32_t)>
MemberEntry<Control> LongProperty(const char* name, int32_t minimum, int32_t maximum) {
  return {
      name, MemberEntry<Control>::Kind::kProperty, [](Control& c) { return Variant((c.*Get)()); },
      [](Control& c, const Variant& v) { (c.*Let)(v.ToLong()); }, AcceptedRange{minimum, maximum}};
}

template <class Control, std::string (Control::*Get)(), void (Control::*Let)(const std::string&)>
MemberEntry<Control> TextProperty(const char* name) {
  return {name, MemberEntry<Control>::Kind::kProperty,
          [](Control& c) { return Variant((c.*Get)()); },
          [](Control& c, const Variant& v) { (c.*Let)(v.ToText()); }};
}

// A function without arguments; its result (Long, Boolean or text) becomes the value read.
template <class Control, auto Fn>
MemberEntry<Control> FunctionMember(const char* name) {
  return {name, MemberEntry<Control>::Kind::kFunction,
          [](Control& c) { return Variant((c.*Fn)()); }, nullptr};
}

// A Long property whose setter accepts minimum..maximum.
#define WC_LONG_PROPERTY(Control, Name, minimum, maximum) \
  ::platform::LongProperty<Control, &Control::Name, &Control::Name>(#Name, minimum, maximum)
#define WC_TEXT_PROPERTY(Control, Name) \
  ::platform::TextProperty<Control, &Control::Name, &Control::Name>(#Name)
#define WC_FUNCTION(Control, Name) ::platform::FunctionMember<Control, &Control::Name>(#Name)

// One value of the saved property set: its key, its initial value (which is also the
// default written with it and what a missing key restores; its type, Long or String, is
// the type of the value), and the slot where the control keeps it. Exactly one of
// `long_slot` and `text_slot` is set, matching the initial value's type. The slot is the
// raw value, not the accessor: a restored value is taken as it is, without the accessors'
// traces, range tests and notices.
template <class Control>
struct PersistedProperty {
  const char* key;
  Variant initial;
  int32_t& (*long_slot)(Control&) = nullptr;
  std::string& (*text_slot)(Control&) = nullptr;
};

template <class Control>
PersistedProperty<Control> PersistedLong(const char* key, int32_t initial,
                                         int32_t& (*slot)(Control&)) {
  return {key, Variant(initial), slot, nullptr};
}

template <class Control>
PersistedProperty<Control> PersistedText(const char* key, std::string initial,
                                         std::string& (*slot)(Control&)) {
  return {key, Variant(std::move(initial)), nullptr, slot};
}

// A new control without a saved set: every value of the set back to its initial value.
template <class Control>
void InitPersisted(const std::vector<PersistedProperty<Control>>& keys, Control& control) {
  for (const PersistedProperty<Control>& p : keys) {
    if (p.long_slot != nullptr) {
      p.long_slot(control) = p.initial.ToLong();
    } else {
      p.text_slot(control) = p.initial.ToText();
    }
  }
}

// Restores every key in the table's order; a missing key restores the initial value.
// Failure: a value that does not convert raises its run-time error; the keys before it
// have been restored by then, the rest keep their values.
template <class Control>
void ReadPersisted(const std::vector<PersistedProperty<Control>>& keys, Control& control,
                   const PropertyBag& bag) {
  for (const PersistedProperty<Control>& p : keys) {
    const Variant value = bag.ReadProperty(p.key, p.initial);
    if (p.long_slot != nullptr) {
      p.long_slot(control) = value.ToLong();
    } else {
      p.text_slot(control) = value.ToText();
    }
  }
}

// Writes every key in the table's order with the current value and the initial value as
// the default.
template <class Control>
void WritePersisted(const std::vector<PersistedProperty<Control>>& keys, Control& control,
                    PropertyBag& bag) {
  for (const PersistedProperty<Control>& p : keys) {
    const Variant value =
        p.long_slot != nullptr ? Variant(p.long_slot(control)) : Variant(p.text_slot(control));
    bag.WriteProperty(p.key, value, p.initial);
  }
}

}  // namespace platform

#endif  // PLATFORM_CONTAINER_CONTROL_MEMBERS_H_
