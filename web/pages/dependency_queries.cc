/*
 * Reads the stored parent links and unreachable rows, for a whole status tree or for one device,
 * and checks and stores a new choice of parents. A form's choice goes through CheckParents first
 * and then ReplaceParents, which writes the ids as it gets them. The links form a graph in which a
 * device may have several parents, and the check follows it upwards to keep a device from becoming
 * its own ancestor. The reading functions and the check test for the tables' columns before they
 * query them, so an older database does not raise here.
 */
#include "web/pages/dependency_queries.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "web/pages/form_check.h"
#include "web/pages/row_values.h"
#include "web/store/database.h"

namespace web::pages {

void ReadDependencies(platform::Connection& conn, std::vector<GroupRow>& groups) {
  if (!conn.HasColumn("tblDeviceParent", "Parent_Device_ID") ||
      !conn.HasColumn("tblDeviceUnreachable", "Behind_Device_ID")) {
    return;
  }
  // The map points into the groups' own device vectors, so these must not grow or be reordered
  // while it is in use. Rows are then attached by id in one pass instead of a query for each
  // device.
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
      // A row for a device outside these groups is skipped. The query's order leaves each device's
      // parents in ascending id.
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
    // The name is looked up among the loaded groups only; a device 17 that is not there is shown
    // as "device 17".
    const auto behind = devices.find(LongAt(rs, 1));
    it->second->unreachable_behind_name = behind != devices.end()
                                              ? behind->second->display()
                                              : "device " + std::to_string(LongAt(rs, 1));
    it->second->unreachable_since = AsDate(rs.Field(2));
  }
}

namespace {

// Shared by the three queries of ReadFamily. The SQL must take the device id as its one parameter
// and return id, name, alias and the alias flag in the order of kLinkColumns, because the fields
// are read by position.
std::vector<DeviceLink> ReadLinks(platform::Connection& conn, const std::string& sql,
                                  int32_t device_id) {
  std::vector<DeviceLink> links;
  platform::Recordset rs;
  rs.Open(sql, conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
          {platform::Variant(device_id)});
  for (; !rs.Eof(); rs.MoveNext()) {
    links.push_back({LongAt(rs, 0), DisplayName(TextAt(rs, 1), TextAt(rs, 2), AsBool(rs.Field(3)))});
  }
  // Sorted here and not in SQL because the display name is worked out from three columns by
  // DisplayName. Letter case is ignored, and equal names keep the order the query gave.
  std::stable_sort(links.begin(), links.end(), [](const DeviceLink& a, const DeviceLink& b) {
    return platform::LCase(a.display) < platform::LCase(b.display);
  });
  return links;
}

// Ends in FROM: each caller appends its own tables and must join tblDevices under the alias d.
constexpr const char* kLinkColumns =
    "SELECT d.Device_ID, d.Device_Name, d.Device_Alias, d.MSAgent_Referr_Device FROM ";

}  // namespace

// Nullopt has two meanings, field not shown or choice refused, and only the refusal recorded in
// the FormCheck tells them apart. An empty vector is a valid result: the field was shown and no
// parent was chosen, so the stored ones are to go. The cheap checks of each value come first, the
// walk through the ancestors last.
std::optional<std::vector<int32_t>> CheckParents(FormCheck& f, const http::Params& form,
                                                 platform::Connection& conn, int32_t device_id) {
  // Without this marker, a form that lacks the field would look the same as one with no parent
  // chosen, and saving it would wipe the parents.
  if (form.Find("Parents_Shown") == nullptr) return std::nullopt;
  if (!conn.HasColumn("tblDeviceParent", "Parent_Device_ID")) {
    f.Refuse("Parent_Device_ID", "This database has no table of parents yet; start the monitor "
                                 "on it once.");
    return std::nullopt;
  }
  std::vector<int32_t> parents;
  for (const auto& [name, value] : form.items()) {
    if (name != "Parent_Device_ID") continue;
    int32_t id = 0;
    // The value must be a number to its last character before the database is asked, so "12x" is
    // refused and not read as 12.
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
    if (ec != std::errc() || end != value.data() + value.size() ||
        store::QueryCount(conn, "SELECT count(*) FROM tblDevices WHERE Device_ID = ?",
                          {platform::Variant(id)}) == 0) {
      f.Refuse("Parent_Device_ID", "There is no device " + value + ".");
      return std::nullopt;
    }
    if (id == device_id) {
      f.Refuse("Parent_Device_ID", "A device cannot be its own parent.");
      return std::nullopt;
    }
    // A parent sent twice is kept once, so ReplaceParents inserts one row for it.
    if (std::find(parents.begin(), parents.end(), id) == parents.end()) parents.push_back(id);
  }
  // A parent that stands behind this device (it, or one of its ancestors, has this device
  // as parent) would make the device its own ancestor. The ancestors of every chosen parent
  // are followed through the stored rows, each device once.
  std::unordered_map<int32_t, std::vector<int32_t>> up;
  {
    platform::Recordset rs;
    rs.Open("SELECT Device_ID, Parent_Device_ID FROM tblDeviceParent", conn,
            platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
    for (; !rs.Eof(); rs.MoveNext()) up[LongAt(rs, 0)].push_back(LongAt(rs, 1));
  }
  // Say device 5 is given parent 8, and the stored rows say 8 has parent 7 and 7 has parent 5. The
  // walk starts at 8, queues 7, and at 7 meets 5: refused. The device's own stored parents never
  // matter, as the walk stops on reaching it.
  for (const int32_t start : parents) {
    std::vector<int32_t> to_visit = {start};
    // Keeps the walk finite even if the stored rows already contain a loop, and visits a shared
    // ancestor once.
    std::unordered_set<int32_t> seen = {start};
    while (!to_visit.empty()) {
      const int32_t at = to_visit.back();
      to_visit.pop_back();
      for (const int32_t p : up[at]) {
        if (p == device_id) {
          const std::vector<DeviceName> names = ReadDeviceNames(conn);
          const auto n = std::find_if(names.begin(), names.end(),
                                      [&](const DeviceName& d) { return d.id == start; });
          // The message names the parent the operator chose, not the ancestor at which the loop
          // was found.
          f.Refuse("Parent_Device_ID",
                   (n != names.end() ? n->display : "device " + std::to_string(start)) +
                       " stands behind this device already: a device cannot be its own "
                       "ancestor.");
          return std::nullopt;
        }
        if (seen.insert(p).second) to_visit.push_back(p);
      }
    }
  }
  return parents;
}

// The old rows go before the new ones come, so a failure between the two would leave the device
// with fewer parents than either choice; the caller's transaction prevents that. An empty list
// just removes them. Ids are not checked here.
void ReplaceParents(platform::Connection& conn, int32_t device_id,
                    const std::vector<int32_t>& parents) {
  conn.Execute("DELETE FROM tblDeviceParent WHERE Device_ID = ?", {platform::Variant(device_id)});
  for (const int32_t p : parents) {
    conn.Execute("INSERT INTO tblDeviceParent (Device_ID, Parent_Device_ID) VALUES (?, ?)",
                 {platform::Variant(device_id), platform::Variant(p)});
  }
}

DeviceFamily ReadFamily(platform::Connection& conn, int32_t device_id) {
  DeviceFamily f;
  if (!conn.HasColumn("tblDeviceParent", "Parent_Device_ID") ||
      !conn.HasColumn("tblDeviceUnreachable", "Behind_Device_ID")) {
    return f;
  }
  // Parents and children come from the same table read in opposite directions: here the device is
  // the row's Device_ID, below it is the Parent_Device_ID.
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
  // The inner join drops a row whose blocking device no longer exists; behind and since then both
  // stay empty. Whether the device is monitored is not tested here, so the caller must do it.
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
