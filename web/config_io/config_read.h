// The configuration as the database holds it now, keyed by names (config_model.h), with the
// ids those names have in this database.
//
// What is configuration: groups, devices (their monitoring switch, Device_Icon 12,
// included), ports with their application checks (tblPortCheck's kind, target, expect,
// keyword, record and certificate days), mail templates and the webhooks they post to,
// SMTP servers, webhooks without their secrets, device parents, maintenance windows and
// status pages. What is not: the status, result, event, queue, acknowledgement,
// flapping and unreachability rows, and the columns the monitor writes (Group_Icon,
// Device_Status, the last results of the application checks, Maint_Open).
//
// A row that a name cannot key (an empty or repeated label, a port that names a template
// that is gone) cannot be exported faithfully: ReadConfig raises ConfigError saying which
// and why. Links to rows that are gone (a parent deleted with its device, a status page's
// group that was deleted) are left out, as the pages and the monitor ignore them too.
//
// Failure: ConfigError as above; platform::RunTimeError from the database layer.
//
// Thread safety: one connection, the caller's thread.
#ifndef WEB_CONFIG_IO_CONFIG_READ_H_
#define WEB_CONFIG_IO_CONFIG_READ_H_

#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/database/database.h"
#include "web/config_io/config_model.h"

namespace web::config_io {

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The ids of the keys of the configuration just read.
struct ConfigIds {
  std::map<std::string, int32_t> groups, templates, smtp_servers, webhooks, maintenance;
  std::map<DeviceKey, int32_t> devices;
  std::map<std::pair<DeviceKey, std::string>, int32_t> ports;  // by PortName
  std::map<std::string, bool> hook_has_secret;
};

// The configuration, normalized. `ids` may be nullptr.
Config ReadConfig(platform::Connection& conn, ConfigIds* ids = nullptr);

}  // namespace web::config_io

#endif  // WEB_CONFIG_IO_CONFIG_READ_H_
