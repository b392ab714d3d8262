/*
 * Maps stored codes to a State, and a State to the word and CSS class shown for it. Unlisted
 * device and group icons become kUnknown, while port codes that match no test count as up.
 */
#include "web/pages/states.h"

#include "platform/base/variant.h"

namespace web::pages {

StateText TextOf(State s, Level level) {
  const bool port = level == Level::kPort;
  switch (s) {
    case State::kDown:
      return {port ? "down" : "problems", "st-down"};
    case State::kRecovered:
      return {"recovered", "st-recovered"};
    case State::kNoStatusRow:
      return {"no status row", "st-warn"};
    case State::kNotChecked:
      return {"not checked yet", "st-unchecked"};
    case State::kUp:
      return {port ? "up" : "ok", "st-up"};
    case State::kNotTracked:
      return {"not tracked", "st-grey"};
    case State::kNotMonitored:
      return {"not monitored", "st-grey"};
    case State::kUnknown:
      break;
  }
  return {"unknown", "st-warn"};
}

State PortState(const PortCodes& port, bool device_monitored) {
  // The first match wins, so the order of these tests matters. A device out of monitoring hides
  // its ports' codes, and without a status row the codes are only defaults, which would otherwise
  // read as up.
  if (!device_monitored) return State::kNotMonitored;
  if (!port.has_status_row) return State::kNoStatusRow;
  if (port.icon == kPortIconNotTracked) return State::kNotTracked;
  // Mode or icon alone is enough, and down goes before recovered: mode -1 with icon 6 is down,
  // mode 0 with icon 6 is recovered.
  if (port.mode < 0 || port.icon == kPortIconDown) return State::kDown;
  if (port.mode >= 1 || port.icon == kPortIconRecovered) return State::kRecovered;
  if (port.status == kNotCheckedStatus) return State::kNotChecked;
  return State::kUp;
}

State DeviceState(int32_t icon, const std::string& status) {
  switch (icon) {
    case kDeviceIconProblems:
      return State::kDown;
    case kDeviceIconRecovered:
      return State::kRecovered;
    case kDeviceIconOk:
      // The status text refines only the ok icon; a device with problems stays down whatever its
      // text says.
      return status == kNotCheckedStatus ? State::kNotChecked : State::kUp;
    case kDeviceIconNotMonitored:
      return State::kNotMonitored;
    default:
      return State::kUnknown;
  }
}

State GroupState(int32_t icon) {
  switch (icon) {
    case kGroupIconProblems:
      return State::kDown;
    case kGroupIconRecovered:
      return State::kRecovered;
    case kGroupIconOk:
      return State::kUp;
    default:
      return State::kUnknown;
  }
}

bool IsIcmpType(const std::string& port_type) { return platform::UCase(port_type) == "ICMP"; }

std::string PortLabel(const std::string& port_type, int32_t port_num) {
  // The port number is ignored for ICMP.
  if (IsIcmpType(port_type)) return "ICMP ping";
  return "port " + std::to_string(port_num);
}

std::string DisplayName(const std::string& name, const std::string& alias, bool refer_by_name) {
  if (refer_by_name || alias.empty()) return name;
  return alias;
}

}  // namespace web::pages
