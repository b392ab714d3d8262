// The bulk CSV of devices: one line per device, "group,device,alias,ports", the ports as
// "icmp;22;443" (ICMP echo and TCP port numbers, separated by ";"). A first line
// "group,device,alias,ports" is taken as the heading; blank lines are skipped; a field may be
// quoted as RFC 4180 quotes it ("Core, west" with a comma, "" for a quote).
//
// The lines become a configuration (config_model.h) that adds: groups and devices that do
// not exist yet are added, each listed port that a device lacks is added, an existing
// device takes the alias of its line; nothing is removed, and a device's other settings and
// ports stay as they are. Its plan and its application are those of config_import.h.
//
// Thread safety: pure functions.
#ifndef WEB_CONFIG_IO_BULK_CSV_H_
#define WEB_CONFIG_IO_BULK_CSV_H_

#include <string>
#include <vector>

#include "web/config_io/config_model.h"
#include "web/config_io/config_yaml.h"

namespace web::config_io {

inline constexpr size_t kMaxCsvBytes = 1024 * 1024;

// The configuration of `text`, normalized; `errors` not empty (each with its line and
// column) when the text cannot be taken.
Config ReadBulkCsv(const std::string& text, std::vector<InputError>* errors);

}  // namespace web::config_io

#endif  // WEB_CONFIG_IO_BULK_CSV_H_
