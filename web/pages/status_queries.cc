#include "web/pages/status_queries.h"

#include <algorithm>
#include <unordered_map>

#include "web/pages/dependency_queries.h"
#include "web/pages/alarm_states.h"
#include "web/pages/row_values.h"
#include "web/store/database.h"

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
// The same columns in the same places; what the summary leaves out reads as Null.
constexpr const char* kStatusSummarySelect =
    "SELECT Port_ID, Device_ID, Port_Mode, Port_Icon, Port_Icon_Flag, Port_Status, "
    "CASE WHEN Port_Mode <> 0 OR Port_Icon IN (6, 7) THEN Port_Last_Error END, NULL, NULL, "
    "Port_Cur, NULL, NULL, NULL, "
    "CASE WHEN Port_Mode <> 0 OR Port_Icon IN (6, 7) THEN Port_Fail_Date END, "
    "CASE WHEN Port_Mode <> 0 OR Port_Icon IN (6, 7) THEN Port_Rec_Date END FROM tblPortStatus ";
constexpr const char* kDeviceSelect =
    "SELECT Device_ID, Group_ID, Device_Name, Device_Alias, MSAgent_Referr_Device, Device_Icon, "
    "Device_Status FROM tblDevices ";
constexpr const char* kGroupSelect = "SELECT Group_ID, Group_Label, Group_Icon FROM tblGroup ";

void Open(Recordset& rs, Connection& conn, const std::string& sql,
          const std::vector<Variant>& params = {}) {
  rs.Open(sql, conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly, params);
}

// Rows are read this many at a time, so that a page over 10,000 ports never holds more than
// a slice of the table as raw values.
constexpr int kChunkRows = 1000;

// Calls `row` for each row of `select` (whose first column is Port_ID) with Port_ID above the
// last one read, in Port_ID order, `cond` (with `params`) further restricting them.
template <typename RowFn>
void ReadInChunks(Connection& conn, const std::string& select, const std::string& cond,
                  const std::vector<Variant>& params, RowFn row) {
  Variant after(INT32_MIN);
  for (;;) {
    std::vector<Variant> p = {after};
    p.insert(p.end(), params.begin(), params.end());
    Recordset rs;
    // No row read has a Null Port_ID, so where Nulls would go changes nothing; saying "last"
    // matches the order PostgreSQL keeps its indexes in, so that each slice is a walk of the
    // index rather than a sort of the table.
    Open(rs, conn,
         select + "WHERE Port_ID > ?" + (cond.empty() ? "" : " AND " + cond) +
             " ORDER BY Port_ID NULLS LAST LIMIT " + std::to_string(kChunkRows),
         p);
    int n = 0;
    for (; !rs.Eof(); rs.MoveNext(), ++n) {
      after = rs.Field(int32_t{0});
      row(rs);
    }
    if (n < kChunkRows) return;
  }
}

PortRow ReadPortRow(const Recordset& rs) {
  PortRow p;
  p.port_id = LongAt(rs, 0);
  p.device_id = LongAt(rs, 1);
  p.type = TextAt(rs, 2);
  p.num = LongAt(rs, 3);
  p.notify = AsBool(rs.Field(4));
  const Variant tmpl = rs.Field(5);
  if (!tmpl.IsNull()) p.template_id = AsLong(tmpl);
  return p;
}

// Fills each port's status from its first status row; `find` gives the port of a Port_ID
// (nullptr: a status row without its port).
//
// The rows are ordered by Port_ID alone, the status table's key, so that the order of the
// answer never rests on where a row is stored. Of several rows of one port the first the
// engine returns is taken: on SQLite, whose index keeps the rows of one Port_ID by rowid,
// the first written, which is the one the monitor updates. PostgreSQL has no such order:
// a row moves to another place in the table when it is updated, and the monitor's own read
// of such a port may take either row from one check to the next.
template <typename FindFn>
void ReadStatusRows(Connection& conn, const std::string& cond, const std::vector<Variant>& params,
                    StatusDetail detail, FindFn find) {
  const char* select = detail == StatusDetail::kFull ? kStatusSelect : kStatusSummarySelect;
  ReadInChunks(conn, select, cond, params, [&](const Recordset& st) {
    PortRow* port = find(LongAt(st, 0));
    if (port == nullptr || port->has_status) return;  // no such port, or not its first row
    PortRow& p = *port;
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
  });
}

// Marks the ports of `by_id` the monitor holds back for.
void MarkAlarmStates(Connection& conn, const std::unordered_map<int32_t, PortRow*>& by_id) {
  const AlarmStates states = ReadAlarmStates(conn);
  if (states.empty()) return;
  const auto mark = [&](const std::unordered_set<int32_t>& ids, bool PortRow::*flag) {
    for (int32_t id : ids) {
      if (const auto it = by_id.find(id); it != by_id.end()) it->second->*flag = true;
    }
  };
  mark(states.in_maintenance, &PortRow::in_maintenance);
  mark(states.acknowledged, &PortRow::acknowledged);
  mark(states.flapping, &PortRow::flapping);
  for (const auto& [id, note] : states.ack_notes) {
    if (const auto it = by_id.find(id); it != by_id.end()) it->second->ack_note = note;
  }
}

// The ports of one device, in Port_ID order, each with its first status row.
std::vector<PortRow> ReadDevicePorts(Connection& conn, int32_t device_id) {
  const std::vector<Variant> params = {Variant(device_id)};
  std::vector<PortRow> ports;
  ReadInChunks(conn, kPortSelect, "Device_ID = ?", params,
               [&](const Recordset& rs) { ports.push_back(ReadPortRow(rs)); });
  ReadStatusRows(conn, "Port_ID IN (SELECT Port_ID FROM tblPortMain WHERE Device_ID = ?)", params,
                 StatusDetail::kFull, [&](int32_t id) -> PortRow* {
                   const auto it =
                       std::lower_bound(ports.begin(), ports.end(), id,
                                        [](const PortRow& p, int32_t v) { return p.port_id < v; });
                   return it != ports.end() && it->port_id == id ? &*it : nullptr;
                 });
  std::unordered_map<int32_t, PortRow*> by_id;
  for (PortRow& p : ports) by_id.emplace(p.port_id, &p);
  MarkAlarmStates(conn, by_id);
  return ports;
}

// Every port, in vectors per device of their exact size, each with its first status row.
std::unordered_map<int32_t, std::vector<PortRow>> ReadAllPorts(Connection& conn,
                                                               StatusDetail detail) {
  std::unordered_map<int32_t, std::vector<PortRow>> ports_of;
  size_t total = 0;
  {
    Recordset rs;
    Open(rs, conn, "SELECT Device_ID, count(*) FROM tblPortMain GROUP BY Device_ID");
    for (; !rs.Eof(); rs.MoveNext()) {
      const int64_t n = LongAt(rs, 1);
      ports_of[LongAt(rs, 0)].reserve(static_cast<size_t>(n));
      total += static_cast<size_t>(n);
    }
  }
  ReadInChunks(conn, kPortSelect, "", {}, [&](const Recordset& rs) {
    PortRow p = ReadPortRow(rs);
    ports_of[p.device_id].push_back(std::move(p));
  });
  // Reserved above, the vectors no longer move: their elements can be found by Port_ID.
  std::unordered_map<int32_t, PortRow*> by_id;
  by_id.reserve(total);
  for (auto& [device, ports] : ports_of) {
    for (PortRow& p : ports) by_id.emplace(p.port_id, &p);
  }
  ReadStatusRows(conn, "", {}, detail, [&](int32_t id) -> PortRow* {
    const auto it = by_id.find(id);
    return it != by_id.end() ? it->second : nullptr;
  });
  MarkAlarmStates(conn, by_id);
  return ports_of;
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

std::vector<GroupRow> ReadStatusTree(Connection& conn, StatusDetail detail) {
  // One snapshot of the file for every read of the tree, so that a check writing meanwhile
  // is seen whole or not at all.
  store::ReadTransaction snapshot(conn);
  std::unordered_map<int32_t, std::vector<PortRow>> ports_of = ReadAllPorts(conn, detail);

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
  rs.Close();
  ReadDependencies(conn, groups);
  return groups;
}

std::optional<DeviceRow> ReadDevice(Connection& conn, int32_t device_id) {
  Recordset rs;
  Open(rs, conn, std::string(kDeviceSelect) + "WHERE Device_ID = ?", {Variant(device_id)});
  if (rs.Eof()) return std::nullopt;
  DeviceRow d = ReadDeviceRow(rs);
  rs.Close();
  d.ports = ReadDevicePorts(conn, device_id);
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
