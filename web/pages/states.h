// The words and colours for the codes the monitor stores. The codes come from the status
// columns (Port_Mode, Port_Icon, Port_Status, Device_Icon, Device_Status, Group_Icon); the
// words are what the pages show, always with the colour, never the colour alone.
//
// Thread safety: pure functions.
#ifndef WEB_PAGES_STATES_H_
#define WEB_PAGES_STATES_H_

#include <cstdint>
#include <string>

namespace web::pages {

// Codes of the database.
inline constexpr int32_t kDeviceIconOk = 2;
inline constexpr int32_t kDeviceIconRecovered = 3;
inline constexpr int32_t kDeviceIconProblems = 4;
inline constexpr int32_t kDeviceIconNotMonitored = 12;
inline constexpr int32_t kGroupIconOk = 14;
inline constexpr int32_t kGroupIconRecovered = 15;
inline constexpr int32_t kGroupIconProblems = 16;
inline constexpr int32_t kPortIconUp = 5;
inline constexpr int32_t kPortIconRecovered = 6;
inline constexpr int32_t kPortIconDown = 7;
inline constexpr int32_t kPortIconNotTracked = 13;
inline constexpr const char* kNotCheckedStatus = "Not checked";

// States in the order a list shows them, worst first.
enum class State {
  kDown,          // port failed; device or group with problems
  kRecovered,     // back up after a failure
  kNoStatusRow,   // a port without its tblPortStatus row: checked, results dropped
  kNotChecked,    // never checked since it was made or since the counters were reset
  kUp,            // up; device or group without problems
  kNotTracked,    // port icon 13: left alone by the monitor
  kNotMonitored,  // device icon 12: taken out of monitoring
  kUnknown,       // a code this front end does not know
};

struct StateText {
  const char* word;       // "down"
  const char* css_class;  // "st-down"
};
// Ports are "up" and "down"; devices and groups, which sum up ports, are "ok" and
// "problems".
enum class Level { kPort, kDevice };
StateText TextOf(State s, Level level = Level::kPort);
// The rank for sorting: the worse, the lower.
inline int Rank(State s) { return static_cast<int>(s); }

struct PortCodes {
  bool has_status_row = false;
  int32_t mode = 0;
  int32_t icon = kPortIconUp;
  std::string status;  // Port_Status
};
// A port's state; `device_monitored` false for a device with icon 12.
State PortState(const PortCodes& port, bool device_monitored);
// A device's state from Device_Icon and Device_Status.
State DeviceState(int32_t icon, const std::string& status);
// A group's state from Group_Icon.
State GroupState(int32_t icon);

// "ICMP" in any letter case makes an ICMP port; every other value, Null included, TCP.
bool IsIcmpType(const std::string& port_type);
// "ICMP ping" for an ICMP port, else "port 80".
std::string PortLabel(const std::string& port_type, int32_t port_num);
// The display name of a device: the name when refer_by_name, else the alias when not
// empty, else the name.
std::string DisplayName(const std::string& name, const std::string& alias, bool refer_by_name);

}  // namespace web::pages

#endif  // WEB_PAGES_STATES_H_
