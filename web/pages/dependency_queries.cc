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
    const auto behind = devices.find(LongAt(rs, 1));
    it->second->unreachable_behind_name = behind != devices.end()
                                              ? behind->second->display()
                                              : "device " + std::to_string(LongAt(rs, 1));
    it->second->unreachable_since = AsDate(rs.Field(2));
  }
}

namespace {

std::vector<DeviceLink> ReadLinks(platform::Connection& conn, const std::string& sql,
                                  int32_t device_id) {
  std::vector<DeviceLink> links;
  platform::Recordset rs;
  rs.Open(sql, conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
          {platform::Variant(device_id)});
  for (; !rs.Eof(); rs.MoveNext()) {
    links.push_back({LongAt(rs, 0), DisplayName(TextAt(rs, 1), TextAt(rs, 2), AsBool(rs.Field(3)))});
  }
  std::stable_sort(links.begin(), links.end(), [](const DeviceLink& a, const DeviceLink& b) {
    return platform::LCase(a.display) < platform::LCase(b.display);
  });
  return links;
}

constexpr const char* kLinkColumns =
    "SELECT d.Device_ID, d.Device_Name, d.Device_Alias, d.MSAgent_Referr_Device FROM ";

}  // namespace

DeviceFamily ReadFamily(platform::Connection& conn, int32_t device_id) {
  DeviceFamily f;
  if (!conn.HasColumn("tblDeviceParent", "Parent_Device_ID") ||
      !conn.HasColumn("tblDeviceUnreachable", "Behind_Device_ID")) {
    return f;
  }
  f.parents = ReadLinks(conn,
                        std::string(kLinkColumns) +
                            "tblDeviceParent p INNER JOIN tblDevices d ON d.Device_ID = "
                            "p.Parent_Device_ID WHERE p.Device_ID = ?",
                        device_id);
  f.children = ReadLinks(conn,
                         std::string(kLinkColumns) +
                             "tblDeviceParent p INNER JOIN tblDevices d ON d.Device_ID = "
                             "p.Device_ID WHERE p.Parent_Device_ID = ?",
                         device_id);
  const std::vector<DeviceLink> behind =
      ReadLinks(conn,
                std::string(kLinkColumns) +
                    "tblDeviceUnreachable u INNER JOIN tblDevices d ON d.Device_ID = "
                    "u.Behind_Device_ID WHERE u.Device_ID = ?",
                device_id);
  if (!behind.empty()) {
    f.behind = behind.front();
    platform::Recordset rs;
    rs.Open("SELECT Unreachable_Since FROM tblDeviceUnreachable WHERE Device_ID = ?", conn,
            platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
            {platform::Variant(device_id)});
    if (!rs.Eof()) f.since = AsDate(rs.Field(0));
  }
  return f;
}

}  // namespace web::pages
