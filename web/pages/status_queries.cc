#include "web/pages/status_queries.h"

#include <algorithm>
#include <unordered_map>

#include "web/pages/row_values.h"

namespace web::pages {
namespace {

using platform::Connection;
using platform::Recordset;
using platform::Variant;

constexpr const char* kPortSelect =
    "SELECT Port_ID, Device_ID, Port_Type, Port_Num, Port_Email_Notify, Email_Template_ID "
    "FROM tblPortMain ";
constexpr const char* kStatusSelect =
    "SELECT Port_ID, Device_ID, Port_Mode, Port_Icon, Port_Icon_Flag, Port_Status, "
    "Port_Last_Error, Port_Success, Port_Failure, Port_Cur, Port_Min, Port_Max, Port_Avg, "
    "Port_Fail_Date, Port_Rec_Date FROM tblPortStatus ";
constexpr const char* kDeviceSelect =
    "SELECT Device_ID, Group_ID, Device_Name, Device_Alias, MSAgent_Referr_Device, Device_Icon, "
    "Device_Status FROM tblDevices ";
constexpr const char* kGroupSelect = "SELECT Group_ID, Group_Label, Group_Icon FROM tblGroup ";

void Open(Recordset& rs, Connection& conn, const std::string& sql,
          const std::vector<Variant>& params = {}) {
  rs.Open(sql, conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly, params);
}

// Ports in Port_ID order, each with its first status row.
std::vector<PortRow> ReadPorts(Connection& conn, const std::string& port_where,
                               const std::string& status_where,
                               const std::vector<Variant>& params) {
  std::vector<PortRow> ports;
  Recordset rs;
  Open(rs, conn, kPortSelect + port_where + " ORDER BY Port_ID", params);
  for (; !rs.Eof(); rs.MoveNext()) {
    PortRow p;
    p.port_id = LongAt(rs, 0);
    p.device_id = LongAt(rs, 1);
    p.type = TextAt(rs, 2);
    p.num = LongAt(rs, 3);
    p.notify = AsBool(rs.Field(4));
    const Variant tmpl = rs.Field(5);
    if (!tmpl.IsNull()) p.template_id = AsLong(tmpl);
    ports.push_back(std::move(p));
  }
  rs.Close();

  Recordset st;
  Open(st, conn, kStatusSelect + status_where + " ORDER BY Port_ID, rowid", params);
  size_t i = 0;
  for (; !st.Eof(); st.MoveNext()) {
    const Variant id = st.Field(0);
    if (id.IsNull()) continue;
    const int32_t port_id = AsLong(id);
    while (i < ports.size() && ports[i].port_id < port_id) ++i;
    if (i == ports.size()) break;
    PortRow& p = ports[i];
    if (p.port_id != port_id || p.has_status) continue;  // a status row without its port
    p.has_status = true;
    p.status_device_id = LongAt(st, 1);
    p.mode = LongAt(st, 2);
    p.icon = LongAt(st, 3, kPortIconUp);
    p.flag = LongAt(st, 4);
    p.status = TextAt(st, 5);
    p.last_error = TextAt(st, 6);
    p.success = LongAt(st, 7);
    p.failure = LongAt(st, 8);
    p.cur = LongAt(st, 9);
    p.min = LongAt(st, 10);
    p.max = LongAt(st, 11);
    p.avg = AsDouble(st.Field(12));
    p.fail_date = AsDate(st.Field(13));
    p.rec_date = AsDate(st.Field(14));
  }
  return ports;
}

DeviceRow ReadDeviceRow(const Recordset& rs) {
  DeviceRow d;
  d.id = LongAt(rs, 0);
  d.group_id = LongAt(rs, 1);
  d.name = TextAt(rs, 2);
  d.alias = TextAt(rs, 3);
  d.refer_by_name = AsBool(rs.Field(4));
  d.icon = LongAt(rs, 5, kDeviceIconOk);
  d.status = TextAt(rs, 6);
  return d;
}

GroupRow ReadGroupRow(const Recordset& rs) {
  GroupRow g;
  g.id = LongAt(rs, 0);
  g.label = TextAt(rs, 1);
  g.icon = LongAt(rs, 2, kGroupIconOk);
  return g;
}

}  // namespace

std::vector<GroupRow> ReadStatusTree(Connection& conn) {
  std::unordered_map<int32_t, std::vector<PortRow>> ports_of;
  for (PortRow& p : ReadPorts(conn, "", "", {})) ports_of[p.device_id].push_back(std::move(p));

  std::vector<GroupRow> groups;
  std::unordered_map<int32_t, size_t> group_index;
  {
    Recordset rs;
    Open(rs, conn, std::string(kGroupSelect) + "ORDER BY Group_ID");
    for (; !rs.Eof(); rs.MoveNext()) {
      GroupRow g = ReadGroupRow(rs);
      group_index.emplace(g.id, groups.size());
      groups.push_back(std::move(g));
    }
  }
  GroupRow orphans;
  Recordset rs;
  Open(rs, conn, std::string(kDeviceSelect) + "ORDER BY Device_ID");
  for (; !rs.Eof(); rs.MoveNext()) {
    DeviceRow d = ReadDeviceRow(rs);
    if (auto it = ports_of.find(d.id); it != ports_of.end()) d.ports = std::move(it->second);
    auto g = group_index.find(d.group_id);
    (g == group_index.end() ? orphans : groups[g->second]).devices.push_back(std::move(d));
  }
  if (!orphans.devices.empty()) {
    orphans.label = "Devices without a group";
    groups.push_back(std::move(orphans));
  }
  return groups;
}

std::optional<DeviceRow> ReadDevice(Connection& conn, int32_t device_id) {
  Recordset rs;
  Open(rs, conn, std::string(kDeviceSelect) + "WHERE Device_ID = ?", {Variant(device_id)});
  if (rs.Eof()) return std::nullopt;
  DeviceRow d = ReadDeviceRow(rs);
  rs.Close();
  d.ports = ReadPorts(conn, "WHERE Device_ID = ?",
                      "WHERE Port_ID IN (SELECT Port_ID FROM tblPortMain WHERE Device_ID = ?)",
                      {Variant(device_id)});
  return d;
}

std::optional<GroupRow> ReadGroup(Connection& conn, int32_t group_id) {
  Recordset rs;
  Open(rs, conn, std::string(kGroupSelect) + "WHERE Group_ID = ?", {Variant(group_id)});
  if (rs.Eof()) return std::nullopt;
  return ReadGroupRow(rs);
}

std::vector<GroupRow> ReadGroups(Connection& conn) {
  std::vector<GroupRow> groups;
  Recordset rs;
  Open(rs, conn, std::string(kGroupSelect) + "ORDER BY Group_Label COLLATE NOCASE, Group_ID");
  for (; !rs.Eof(); rs.MoveNext()) groups.push_back(ReadGroupRow(rs));
  return groups;
}

std::vector<DeviceName> ReadDeviceNames(Connection& conn) {
  std::vector<DeviceName> out;
  Recordset rs;
  Open(rs, conn, std::string(kDeviceSelect));
  for (; !rs.Eof(); rs.MoveNext()) {
    const DeviceRow d = ReadDeviceRow(rs);
    out.push_back({d.id, d.display()});
  }
  std::sort(out.begin(), out.end(), [](const DeviceName& a, const DeviceName& b) {
    const std::string la = platform::LCase(a.display), lb = platform::LCase(b.display);
    return la != lb ? la < lb : a.id < b.id;
  });
  return out;
}

}  // namespace web::pages
