// The configuration rows the front end keeps: groups, devices, ports (each with its
// tblPortStatus row), mail templates and SMTP servers. Each change is one transaction, so a
// failure leaves nothing half-written; deleting a group or a device deletes what hangs on
// it (devices, ports, their status rows and results), never the events, which stay as
// history.
//
// Values arrive checked (config_forms.h); everything travels as a bound parameter.
//
// Failure: platform::RunTimeError from the database layer; the transaction is rolled back.
//
// Thread safety: one connection, the caller's thread.
#ifndef WEB_PAGES_CONFIG_QUERIES_H_
#define WEB_PAGES_CONFIG_QUERIES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/database/database.h"

namespace web::pages {

struct GroupInput {
  std::string label;
};

struct DeviceInput {
  int32_t group_id = 0;
  std::string name, alias;
  bool refer_by_name = false;
};

struct PortInput {
  bool icmp = false;
  int32_t num = 0;  // 0 for ICMP
  bool notify = false;
  std::optional<int32_t> template_id;
};

struct TemplateInput {
  std::string from, address, subject, failure, recovery;
};

struct SmtpInput {
  std::string name;
  int32_t timeout_ms = 30000;
  int32_t port = 25;
  bool in_use = false;
  std::optional<int32_t> security;  // written only where the column exists
};

// What a deletion takes with it, for the question asked first.
struct Dependents {
  int64_t devices = 0, ports = 0, results = 0;
};

int32_t InsertGroup(platform::Connection& conn, const GroupInput& in);
bool UpdateGroup(platform::Connection& conn, int32_t id, const GroupInput& in);
Dependents GroupDependents(platform::Connection& conn, int32_t id);
bool DeleteGroup(platform::Connection& conn, int32_t id);

// A new device with its first ports (each with its status row), in one transaction.
int32_t InsertDevice(platform::Connection& conn, const DeviceInput& in,
                     const std::vector<PortInput>& ports);
// With `parents`, the device's parents are replaced in the same transaction.
bool UpdateDevice(platform::Connection& conn, int32_t id, const DeviceInput& in,
                  const std::optional<std::vector<int32_t>>& parents = std::nullopt);
Dependents DeviceDependents(platform::Connection& conn, int32_t id);
bool DeleteDevice(platform::Connection& conn, int32_t id);

// A new port of `device_id` and its status row with the schema's defaults.
int32_t InsertPort(platform::Connection& conn, int32_t device_id, const PortInput& in);
bool UpdatePort(platform::Connection& conn, int32_t port_id, const PortInput& in);
Dependents PortDependents(platform::Connection& conn, int32_t port_id);
bool DeletePort(platform::Connection& conn, int32_t port_id);
// The id of a port of `device_id` that already checks the same thing (ICMP, or that TCP
// port), other than `except`; nullopt when there is none.
std::optional<int32_t> SamePort(platform::Connection& conn, int32_t device_id, const PortInput& in,
                                int32_t except = 0);

// Adds the missing status rows and gives every status row the Device_ID of its port.
// Returns the number of rows added and mended.
int32_t RepairStatusRows(platform::Connection& conn);

int32_t InsertTemplate(platform::Connection& conn, const TemplateInput& in);
bool UpdateTemplate(platform::Connection& conn, int32_t id, const TemplateInput& in);
// The number of ports that name the template.
int64_t TemplateUsers(platform::Connection& conn, int32_t id);
bool DeleteTemplate(platform::Connection& conn, int32_t id);

int32_t InsertSmtp(platform::Connection& conn, const SmtpInput& in);
bool UpdateSmtp(platform::Connection& conn, int32_t id, const SmtpInput& in);
bool DeleteSmtp(platform::Connection& conn, int32_t id);

// What the configuration page lists of each device: the row and how many ports it has.
struct ConfigDevice {
  int32_t id = 0, group_id = 0;
  std::string name, alias, group_label;
  bool group_exists = false;
  bool refer_by_name = false;
  bool monitored = true;
  int64_t ports = 0;
};
// Every device with its group's label and its number of ports, by group label and name.
std::vector<ConfigDevice> ReadConfigDevices(platform::Connection& conn);

struct GroupCount {
  int32_t id = 0;
  std::string label;
  int64_t devices = 0;
};
// Every group with its number of devices, by label.
std::vector<GroupCount> ReadGroupCounts(platform::Connection& conn);

// A port whose first status row is missing, or names another device than the port's.
struct LackingPort {
  int32_t port_id = 0, device_id = 0;
  std::string device;                       // display name
  std::string label;                        // "port 80"
  std::optional<int32_t> status_device_id;  // nullopt: no status row
};
std::vector<LackingPort> ReadLackingPorts(platform::Connection& conn);

// REQUIRES: `table` and `key` are names of this program, never outside input.
bool Exists(platform::Connection& conn, const char* table, const char* key, int32_t id);

struct TemplateRow {
  int32_t id = 0;
  TemplateInput text;
  int64_t users = 0;  // ports that name it
};
std::vector<TemplateRow> ReadTemplates(platform::Connection& conn);
std::optional<TemplateRow> ReadTemplate(platform::Connection& conn, int32_t id);

struct SmtpRow {
  int32_t id = 0;
  SmtpInput server;
};
// With has_security, SMTPServer_Security is read too (a database made before the column
// was added lacks it).
std::vector<SmtpRow> ReadSmtpServers(platform::Connection& conn, bool has_security);
std::optional<SmtpRow> ReadSmtp(platform::Connection& conn, int32_t id, bool has_security);
bool HasSecurityColumn(platform::Connection& conn);

}  // namespace web::pages

#endif  // WEB_PAGES_CONFIG_QUERIES_H_
