#include "web/pages/dependency_queries.h"

#include <algorithm>
#include <unordered_map>

#include "web/pages/row_values.h"

namespace web::pages {

void ReadDependencies(platform::Connection& conn, std::vector<GroupRow>& groups) {
  if (!conn.HasColumn("tblDeviceParent", "Parent_Device_ID") ||
      !conn.HasColumn("tblDeviceUnreachable", "Behind_Device_ID")) {
    return;
  }
  std::unordered_map<int32_t, DeviceRow*> devices;
  for (GroupRow& g : groups) {
    for (DeviceRow& d : g.devices) devices.emplace(d.id, &d);
  }
  {
    platform::Recordset rs;
    rs.Open("SELECT Device_ID, Parent_Device_ID FROM tblDeviceParent ORDER BY Device_ID, "
            "Parent_Device_ID",
            conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
    for (; !rs.Eof(); rs.MoveNext()) {
      const auto it = devices.find(LongAt(rs, 0));
      if (it != devices.end()) it->second->parents.push_back(LongAt(rs, 1));
    }
  }
  platform::Recordset rs;
  rs.Open("SELECT Device_ID, Behind_Device_ID, Unreachable_Since FROM tblDeviceUnreachable", conn,
          platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
  for (; !rs.Eof(); rs.MoveNext()) {
    const auto it = devices.find(LongAt(rs, 0));
    // A device out of monitoring is not held, whatever a stale row says.
    if (it == devices.end() || !it->second->monitored()) continue;
    it->second->unreachable_behind = LongAt(rs, 1);
    it->second->unreachable_since = AsDate(rs.Field(2));
  }
}

}  // namespace web::pages
