// Reading the configuration and the status the monitor keeps: groups, their devices, the
// devices' ports, each port with its status row. The overview, the device page and the
// configuration pages read through here.
//
// A port can have no status row (made by another tool) or, in a file edited by hand,
// several; the first the engine returns is read here (on SQLite the lowest rowid, the row
// the monitor updates; on PostgreSQL no order of such rows holds across updates). A device whose Group_ID names no group is kept, in a group of its own with
// id 0, so that nothing configured is hidden.
//
// Failure: platform::RunTimeError from the database layer.
//
// Thread safety: one connection, the caller's thread.
#ifndef WEB_PAGES_STATUS_QUERIES_H_
#define WEB_PAGES_STATUS_QUERIES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/variant.h"
#include "platform/database/database.h"
#include "web/pages/states.h"

namespace web::pages {

struct PortRow {
  // tblPortMain
  int32_t port_id = 0;
  int32_t device_id = 0;
  std::string type;  // Port_Type as stored; "" for Null
  int32_t num = 0;
  bool notify = false;
  std::optional<int32_t> template_id;
  // The first tblPortStatus row of the port
  bool has_status = false;
  int32_t status_device_id = 0;  // must equal device_id: the roll-up joins on it
  int32_t mode = 0, icon = kPortIconUp, flag = 0;
  std::string status, last_error;
  int32_t success = 0, failure = 0, cur = 0, min = 0, max = 0;
  double avg = 0;
  std::optional<platform::DateTime> fail_date, rec_date;
  // What the monitor holds back for the port (alarm_states.h).
  bool in_maintenance = false, acknowledged = false, flapping = false;
  std::string ack_note;  // who acknowledged, when, and the text

  PortCodes codes() const { return {has_status, mode, icon, status}; }
  std::string label() const { return PortLabel(type, num); }
};

struct DeviceRow {
  int32_t id = 0;
  int32_t group_id = 0;
  std::string name, alias;
  bool refer_by_name = false;
  int32_t icon = kDeviceIconOk;
  std::string status;
  std::vector<PortRow> ports;
  // Its parents by id (tblDeviceParent); while the monitor holds it unreachable, the down
  // device it is held behind and since when (tblDeviceUnreachable).
  std::vector<int32_t> parents;
  std::optional<int32_t> unreachable_behind;
  std::string unreachable_behind_name;  // its display name
  std::optional<platform::DateTime> unreachable_since;

  std::string display() const { return DisplayName(name, alias, refer_by_name); }
  bool monitored() const { return icon != kDeviceIconNotMonitored; }
};

struct GroupRow {
  int32_t id = 0;  // 0: the devices whose group does not exist
  std::string label;
  int32_t icon = kGroupIconOk;
  std::vector<DeviceRow> devices;
};

// How much of a status row to read. kSummary leaves out the counters and the round-trip
// statistics but Port_Cur, and reads the last error and the dates only for ports that are
// down or back up: what the overview shows, at a fraction of the cost for 10,000 ports.
enum class StatusDetail { kFull, kSummary };

// Every group with its devices and their ports, groups by id, devices by id, ports by id.
std::vector<GroupRow> ReadStatusTree(platform::Connection& conn,
                                     StatusDetail detail = StatusDetail::kFull);
// One device with its ports; nullopt when there is no such device.
std::optional<DeviceRow> ReadDevice(platform::Connection& conn, int32_t device_id);
// The group row alone (no devices); nullopt when there is none.
std::optional<GroupRow> ReadGroup(platform::Connection& conn, int32_t group_id);
// Every group, by label, without devices: for the choice of a device's group.
std::vector<GroupRow> ReadGroups(platform::Connection& conn);

struct DeviceName {
  int32_t id = 0;
  std::string display;
};
// Every device's id and display name, by display name: for choosing a device.
std::vector<DeviceName> ReadDeviceNames(platform::Connection& conn);

}  // namespace web::pages

#endif  // WEB_PAGES_STATUS_QUERIES_H_
