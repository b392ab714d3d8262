// What wchost tells an operator about the hosted controls' properties: the reference table
// (wchost --list-properties, and the README's copy of it), and the start-up warnings for
// saved values outside their property's range. Both are made from each kind's
// PropertyInfo, that is from the controls' own member and saved-set tables and the
// bindings' notes, so a property added to a control shows up in both without a second
// hand-written list.
//
// Thread safety: pure functions.
#ifndef HOST_PROPERTY_REFERENCE_H_
#define HOST_PROPERTY_REFERENCE_H_

#include <string>
#include <vector>

#include "host/hosted_control.h"
#include "platform/container/container.h"

namespace host {

// One line for each value of `saved` that lies outside its property's accepted range:
// "Monitoring=7 is outside 0..1: no check will run".
std::vector<std::string> OutOfRangeWarnings(const ControlKind& kind,
                                            const platform::PropertyBag& saved);

// The reference table of every property of `kinds`, one Markdown table per control under a
// heading naming it: property, meaning, unit, accepted values, initial value, and what a
// restored value outside the range does.
std::string PropertyReference(const std::vector<ControlKind>& kinds);

}  // namespace host

#endif  // HOST_PROPERTY_REFERENCE_H_
