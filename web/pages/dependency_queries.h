// The device parents and the devices the monitor holds unreachable, read beside the status
// tree: tblDeviceParent and tblDeviceUnreachable. A database without the tables (made
// before them, not yet opened by a monitor) reads as one without rows.
//
// Thread safety: the caller's connection only.
#ifndef WEB_PAGES_DEPENDENCY_QUERIES_H_
#define WEB_PAGES_DEPENDENCY_QUERIES_H_

#include <optional>
#include <string>
#include <vector>

#include "platform/database/database.h"
#include "web/http/request.h"
#include "web/pages/status_queries.h"

namespace web::pages {

// Fills each device's parents (by id) and, for one held unreachable, since when and behind
// which device. Raises on a provider error.
void ReadDependencies(platform::Connection& conn, std::vector<GroupRow>& groups);

struct DeviceLink {
  int32_t id = 0;
  std::string display;
};
struct DeviceFamily {
  std::vector<DeviceLink> parents, children;  // each by display name
  std::optional<DeviceLink> behind;           // held unreachable behind it
  std::optional<platform::DateTime> since;
};
// The parents and children of one device, and whether the monitor holds it unreachable.
// Raises on a provider error.
DeviceFamily ReadFamily(platform::Connection& conn, int32_t device_id);

// The parents chosen for a device in its form (the values of Parent_Device_ID), checked:
// each a device, not the device itself, none standing behind it already (which would make
// the device its own ancestor). Refuses the field with the reason otherwise. Nullopt when
// the form did not show the field (Parents_Shown absent): the parents stay as they are.
class FormCheck;
std::optional<std::vector<int32_t>> CheckParents(FormCheck& f, const http::Params& form,
                                                 platform::Connection& conn, int32_t device_id);
// Replaces the device's parents. REQUIRES: inside the caller's transaction.
void ReplaceParents(platform::Connection& conn, int32_t device_id,
                    const std::vector<int32_t>& parents);

}  // namespace web::pages

#endif  // WEB_PAGES_DEPENDENCY_QUERIES_H_
