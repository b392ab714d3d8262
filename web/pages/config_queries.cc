/*
 * Reads and writes the rows behind the configuration pages: groups, devices, ports, mail templates
 * and SMTP servers. Each function that changes rows opens one transaction and commits it as its
 * last database step, while the helpers it calls (InsertRow, Run, InsertPortRow, DeletePortsWhere)
 * open none and rely on the caller's. Updates and deletes return whether the row existed, which
 * the pages turn into a 404. A port is inserted together with its status row and deleted with its
 * results and status. The reading functions take columns by position, so a changed SELECT list
 * means changed indexes below it.
 */
#include "web/pages/config_queries.h"

#include "web/pages/dependency_queries.h"

#include "platform/base/variant.h"
#include "web/pages/row_values.h"
#include "web/pages/states.h"
#include "web/store/database.h"

namespace web::pages {
namespace {

using platform::Connection;
using platform::Variant;
using store::QueryCount;
using store::Transaction;

// The spellings written to Port_Type. SamePort compares in upper case instead, because rows from
// elsewhere may spell the type differently.
constexpr const char* kIcmp = "ICMP";
constexpr const char* kTcp = "TCP";

// For text that may be missing, such as a group's label or a device's alias: an empty string is
// stored as NULL, so the database holds one form of "none" from here.
Variant TextOrNull(const std::string& s) { return s.empty() ? Variant::MakeNull() : Variant(s); }
// An unset id becomes NULL rather than 0, so a port without a template does not seem to name
// template 0.
Variant OptionalId(const std::optional<int32_t>& id) {
  return id ? Variant(*id) : Variant::MakeNull();
}

// Runs `insert` and returns the key `key` it gave the new row.
int32_t InsertRow(Connection& conn, const std::string& insert, const std::vector<Variant>& params,
                  const char* key) {
  // Narrowed to 32 bits, the width in which ids are passed around in these functions.
  return static_cast<int32_t>(store::InsertReturningKey(conn, insert, params, key));
}

// Returns the number of rows the statement changed. The updates and deletes rely on it to tell
// whether the id was there.
int32_t Run(Connection& conn, const std::string& sql, const std::vector<Variant>& params) {
  int32_t n = 0;
  conn.Execute(sql, params, &n);
  return n;
}

// The status row a port starts with: the schema's defaults, written out so that a database
// made by another tool without those defaults gets the same row.
void InsertStatusRow(Connection& conn, int32_t port_id, int32_t device_id) {
  // A new port starts with the up icon but the status "not checked", and with its counters and
  // times at 0. The four parameters fill the ids, the icon and the status, in the order of the
  // column list.
  Run(conn,
      "INSERT INTO tblPortStatus (Port_ID, Device_ID, Port_Mode, Port_Icon, Port_Icon_Flag, "
      "Port_Status, Port_Last_Error, Port_Success, Port_Failure, Port_Cur, Port_Min, Port_Max, "
      "Port_Avg) VALUES (?, ?, 0, ?, 0, ?, '', 0, 0, 0, 0, 0, 0)",
      {Variant(port_id), Variant(device_id), Variant(kPortIconUp), Variant(kNotCheckedStatus)});
}

// Opens no transaction: InsertDevice calls it once per port within its own, and InsertPort wraps a
// single call. An ICMP port is stored with number 0, whatever in.num holds.
int32_t InsertPortRow(Connection& conn, int32_t device_id, const PortInput& in) {
  const int32_t port_id =
      InsertRow(conn,
                "INSERT INTO tblPortMain (Device_ID, Port_Type, Port_Num, Port_Email_Notify, "
                "Email_Template_ID) VALUES (?, ?, ?, ?, ?)",
                {Variant(device_id), Variant(in.icmp ? kIcmp : kTcp), Variant(in.icmp ? 0 : in.num),
                 Variant(platform::ToVbBool(in.notify)), OptionalId(in.template_id)},
                "Port_ID");
  // Comes second because it needs the key just given to the port. A port without this row is one
  // that ReadLackingPorts reports.
  InsertStatusRow(conn, port_id, device_id);
  return port_id;
}

// Deletes the ports chosen by `where` (a condition on tblPortMain with its parameters), with
// their status rows and results.
void DeletePortsWhere(Connection& conn, const std::string& where, const std::vector<Variant>& p) {
  // Each DELETE evaluates this subselect afresh, so the rows of tblPortMain must go last: once
  // they are gone, it finds no ports and the results and status rows would stay behind. `where`
  // becomes part of the SQL text, so it has to be fixed text from the code, with the values in
  // `p`; the same `p` serves every statement.
  const std::string ports = "(SELECT Port_ID FROM tblPortMain WHERE " + where + ")";
  Run(conn, "DELETE FROM tblPortResults WHERE Port_ID IN " + ports, p);
  Run(conn, "DELETE FROM tblPortStatus WHERE Port_ID IN " + ports, p);
  // This table and the two below need not exist in every database. A DELETE on a missing table
  // would fail and take the whole deletion with it, hence the look first.
  if (conn.HasColumn("tblPortCheck", "Port_ID")) {
    Run(conn, "DELETE FROM tblPortCheck WHERE Port_ID IN " + ports, p);
  }
  for (const char* table : {"tblPortSamples", "tblPortDegraded"}) {
    if (conn.HasColumn(table, "Port_ID")) {
      Run(conn, std::string("DELETE FROM ") + table + " WHERE Port_ID IN " + ports, p);
    }
  }
  Run(conn, "DELETE FROM tblPortMain WHERE " + where, p);
}

}  // namespace

// Table and column names cannot be bound as parameters, so they are joined into the SQL; pass only
// names fixed in the code. The id is bound.
bool Exists(Connection& conn, const char* table, const char* key, int32_t id) {
  return QueryCount(conn, std::string("SELECT count(*) FROM ") + table + " WHERE " + key + " = ?",
                    {Variant(id)}) > 0;
}

// Returns the id of the new group. An empty label is accepted here and stored as NULL; any demand
// for a label belongs to the form's check.
int32_t InsertGroup(Connection& conn, const GroupInput& in) {
  Transaction t(conn);
  const int32_t id = InsertRow(conn, "INSERT INTO tblGroup (Group_Label, Group_Icon) VALUES (?, ?)",
                               {TextOrNull(in.label), Variant(kGroupIconOk)}, "Group_ID");
  t.Commit();
  return id;
}

bool UpdateGroup(Connection& conn, int32_t id, const GroupInput& in) {
  Transaction t(conn);
  const int32_t n = Run(conn, "UPDATE tblGroup SET Group_Label = ? WHERE Group_ID = ?",
                        {TextOrNull(in.label), Variant(id)});
  t.Commit();
  // False when no group has this id.
  return n > 0;
}

// Counts what DeleteGroup would take with it, for the question asked before deleting. It changes
// nothing, and the counts can be out of date by the time the answer comes.
Dependents GroupDependents(Connection& conn, int32_t id) {
  Dependents d;
  const std::vector<Variant> p = {Variant(id)};
  d.devices = QueryCount(conn, "SELECT count(*) FROM tblDevices WHERE Group_ID = ?", p);
  // Used inside both counts below; it holds one placeholder, so the same single parameter fits
  // each of them.
  const std::string ports =
      "SELECT Port_ID FROM tblPortMain WHERE Device_ID IN (SELECT Device_ID FROM tblDevices WHERE "
      "Group_ID = ?)";
  d.ports = QueryCount(conn, "SELECT count(*) FROM (" + ports + ") AS ports", p);
  d.results =
      QueryCount(conn, "SELECT count(*) FROM tblPortResults WHERE Port_ID IN (" + ports + ")", p);
  return d;
}

bool DeleteGroup(Connection& conn, int32_t id) {
  Transaction t(conn);
  const std::vector<Variant> p = {Variant(id)};
  // Must come before the devices are deleted: the condition finds the ports through tblDevices,
  // and with those rows gone it would match none and leave the ports orphaned.
  DeletePortsWhere(conn, "Device_ID IN (SELECT Device_ID FROM tblDevices WHERE Group_ID = ?)", p);
  Run(conn, "DELETE FROM tblDevices WHERE Group_ID = ?", p);
  const int32_t n = Run(conn, "DELETE FROM tblGroup WHERE Group_ID = ?", p);
  t.Commit();
  return n > 0;
}

// Device, ports and their status rows are committed together, so a failure halfway does not commit
// a device with only some of its ports. An empty `ports` gives a device without any.
int32_t InsertDevice(Connection& conn, const DeviceInput& in, const std::vector<PortInput>& ports) {
  Transaction t(conn);
  const int32_t id = InsertRow(
      conn,
      "INSERT INTO tblDevices (Group_ID, Device_Name, Device_Alias, MSAgent_Referr_Device, "
      "Device_Icon, Device_Status) VALUES (?, ?, ?, ?, ?, ?)",
      {Variant(in.group_id), Variant(in.name), TextOrNull(in.alias),
       Variant(platform::ToVbBool(in.refer_by_name)), Variant(kDeviceIconOk),
       Variant(kNotCheckedStatus)},
      "Device_ID");
  for (const PortInput& p : ports) InsertPortRow(conn, id, p);
  t.Commit();
  return id;
}

// The device's columns and its parents change in one transaction. `parents` unset leaves the
// parents as they are, while a vector, even an empty one, is handed to ReplaceParents as the new
// set.
bool UpdateDevice(Connection& conn, int32_t id, const DeviceInput& in,
                  const std::optional<std::vector<int32_t>>& parents) {
  Transaction t(conn);
  const int32_t n = Run(conn,
                        "UPDATE tblDevices SET Group_ID = ?, Device_Name = ?, Device_Alias = ?, "
                        "MSAgent_Referr_Device = ? WHERE Device_ID = ?",
                        {Variant(in.group_id), Variant(in.name), TextOrNull(in.alias),
                         Variant(platform::ToVbBool(in.refer_by_name)), Variant(id)});
  // Guarded by n > 0 so that an id without a device does not get parents stored for it.
  if (n > 0 && parents) ReplaceParents(conn, id, *parents);
  t.Commit();
  return n > 0;
}

Dependents DeviceDependents(Connection& conn, int32_t id) {
  Dependents d;
  const std::vector<Variant> p = {Variant(id)};
  // Set without a look at tblDevices: an id that does not exist also gives 1, so the caller has to
  // know that the device is there.
  d.devices = 1;
  d.ports = QueryCount(conn, "SELECT count(*) FROM tblPortMain WHERE Device_ID = ?", p);
  d.results = QueryCount(conn,
                         "SELECT count(*) FROM tblPortResults WHERE Port_ID IN (SELECT Port_ID "
                         "FROM tblPortMain WHERE Device_ID = ?)",
                         p);
  return d;
}

bool DeleteDevice(Connection& conn, int32_t id) {
  Transaction t(conn);
  const std::vector<Variant> p = {Variant(id)};
  DeletePortsWhere(conn, "Device_ID = ?", p);
  // Only this count decides the result. Ports left under an id that has no device row are still
  // removed, although the function then returns false.
  const int32_t n = Run(conn, "DELETE FROM tblDevices WHERE Device_ID = ?", p);
  t.Commit();
  return n > 0;
}

int32_t InsertPort(Connection& conn, int32_t device_id, const PortInput& in) {
  Transaction t(conn);
  const int32_t id = InsertPortRow(conn, device_id, in);
  t.Commit();
  return id;
}

// Changes the port's settings only: its status row and its results are left as they are. Turning
// TCP 443 into ICMP stores number 0, so the old number is not kept.
bool UpdatePort(Connection& conn, int32_t port_id, const PortInput& in) {
  Transaction t(conn);
  const int32_t n =
      Run(conn,
          "UPDATE tblPortMain SET Port_Type = ?, Port_Num = ?, Port_Email_Notify = ?, "
          "Email_Template_ID = ? WHERE Port_ID = ?",
          {Variant(in.icmp ? kIcmp : kTcp), Variant(in.icmp ? 0 : in.num),
           Variant(platform::ToVbBool(in.notify)), OptionalId(in.template_id), Variant(port_id)});
  t.Commit();
  return n > 0;
}

Dependents PortDependents(Connection& conn, int32_t port_id) {
  Dependents d;
  // Assumed, as in DeviceDependents, not looked up.
  d.ports = 1;
  d.results =
      QueryCount(conn, "SELECT count(*) FROM tblPortResults WHERE Port_ID = ?", {Variant(port_id)});
  return d;
}

bool DeletePort(Connection& conn, int32_t port_id) {
  Transaction t(conn);
  const std::vector<Variant> p = {Variant(port_id)};
  // Asked before deleting, because DeletePortsWhere returns no count and afterwards the answer
  // would be no in every case.
  const bool existed =
      QueryCount(conn, "SELECT count(*) FROM tblPortMain WHERE Port_ID = ?", p) > 0;
  DeletePortsWhere(conn, "Port_ID = ?", p);
  t.Commit();
  return existed;
}

// Finds another port of the device that would check the same thing: for ICMP any other ICMP port,
// for TCP one with the same number. `except` is the port being edited, so that it does not clash
// with itself; an id that no port has excludes nothing. If port 12 is TCP 443, then asking for TCP
// 443 with except 12 finds only a second such port.
std::optional<int32_t> SamePort(Connection& conn, int32_t device_id, const PortInput& in,
                                int32_t except) {
  platform::Recordset rs;
  // A port with no type counts as TCP, as does any type other than ICMP. The NULL test is needed
  // because NULL <> 'ICMP' is not true in SQL and such rows would be passed over.
  const std::string sql =
      in.icmp ? "SELECT Port_ID FROM tblPortMain WHERE Device_ID = ? AND Port_ID <> ? AND "
                "upper(Port_Type) = 'ICMP'"
              : "SELECT Port_ID FROM tblPortMain WHERE Device_ID = ? AND Port_ID <> ? AND "
                "(Port_Type IS NULL OR upper(Port_Type) <> 'ICMP') AND Port_Num = ?";
  std::vector<Variant> p = {Variant(device_id), Variant(except)};
  // Only the TCP query has a third placeholder; the number of values must match it.
  if (!in.icmp) p.push_back(Variant(in.num));
  rs.Open(sql, conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly, p);
  if (rs.Eof()) return std::nullopt;
  // One clash is enough for the caller. With several, it is whichever row the database returns
  // first, since the query sets no order.
  return rs.Field(int32_t{0}).ToLong();
}

// Works in two steps: status rows that name another device are pointed at the port's own, then
// ports without a status row get one. Both steps are committed together. With 2 rows corrected and
// 3 added it returns 5.
int32_t RepairStatusRows(Connection& conn) {
  Transaction t(conn);
  // IS DISTINCT FROM treats NULL as a value, so a status row without a device is mended too, which
  // <> would miss. Status rows whose port no longer exists are left alone; without that condition
  // the subselect would set their device to NULL.
  int32_t n = Run(conn,
                  "UPDATE tblPortStatus SET Device_ID = (SELECT Device_ID FROM tblPortMain WHERE "
                  "tblPortMain.Port_ID = tblPortStatus.Port_ID) WHERE Port_ID IN (SELECT Port_ID "
                  "FROM tblPortMain) AND Device_ID IS DISTINCT FROM (SELECT Device_ID FROM "
                  "tblPortMain WHERE tblPortMain.Port_ID = tblPortStatus.Port_ID)",
                  {});
  platform::Recordset rs;
  // The IS NOT NULL inside matters: a single NULL in the list makes NOT IN true for no row, and
  // then no missing status row would ever be found.
  rs.Open(
      "SELECT Port_ID, Device_ID FROM tblPortMain WHERE Port_ID NOT IN (SELECT Port_ID FROM "
      "tblPortStatus WHERE Port_ID IS NOT NULL)",
      conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
  // Collected first and inserted only after the recordset is closed, because the inserts write to
  // the very table that the query reads.
  std::vector<std::pair<int32_t, int32_t>> missing;
  for (; !rs.Eof(); rs.MoveNext()) {
    missing.emplace_back(rs.Field(int32_t{0}).ToLong(), rs.Field(int32_t{1}).ToLong());
  }
  rs.Close();
  for (const auto& [port, device] : missing) InsertStatusRow(conn, port, device);
  t.Commit();
  return n + static_cast<int32_t>(missing.size());
}

// The five texts are stored as they come: an empty one stays an empty string and does not become
// NULL as a group's label does.
int32_t InsertTemplate(Connection& conn, const TemplateInput& in) {
  Transaction t(conn);
  const int32_t id = InsertRow(
      conn,
      "INSERT INTO tblPortEmailTemplate (Email_From, Email_Address, Email_Subject, Email_Failure, "
      "Email_Recovery) VALUES (?, ?, ?, ?, ?)",
      {Variant(in.from), Variant(in.address), Variant(in.subject), Variant(in.failure),
       Variant(in.recovery)},
      "Email_Template_ID");
  t.Commit();
  return id;
}

bool UpdateTemplate(Connection& conn, int32_t id, const TemplateInput& in) {
  Transaction t(conn);
  const int32_t n = Run(conn,
                        "UPDATE tblPortEmailTemplate SET Email_From = ?, Email_Address = ?, "
                        "Email_Subject = ?, Email_Failure = ?, Email_Recovery = ? WHERE "
                        "Email_Template_ID = ?",
                        {Variant(in.from), Variant(in.address), Variant(in.subject),
                         Variant(in.failure), Variant(in.recovery), Variant(id)});
  t.Commit();
  return n > 0;
}

// Counts every port that names the template, also those that have notification switched off, since
// they still hold its id.
int64_t TemplateUsers(Connection& conn, int32_t id) {
  return QueryCount(conn, "SELECT count(*) FROM tblPortMain WHERE Email_Template_ID = ?",
                    {Variant(id)});
}

// Does not look whether ports still name the template; TemplateDeletePost asks TemplateUsers
// first. Any new caller has to do the same.
bool DeleteTemplate(Connection& conn, int32_t id) {
  Transaction t(conn);
  const int32_t n =
      Run(conn, "DELETE FROM tblPortEmailTemplate WHERE Email_Template_ID = ?", {Variant(id)});
  t.Commit();
  return n > 0;
}

// The statement is put together from the fields in use, because a database may lack the security
// column and naming it there would make the insert fail. `security` must therefore be unset for
// such a database.
int32_t InsertSmtp(Connection& conn, const SmtpInput& in) {
  Transaction t(conn);
  std::string columns = "SMTPServer_Name, SMTPServer_Timeout, SMTPServer_Port, SMTP_Status";
  std::string values = "?, ?, ?, ?";
  std::vector<Variant> p = {Variant(in.name), Variant(in.timeout_ms), Variant(in.port),
                            Variant(platform::ToVbBool(in.in_use))};
  // Column, placeholder and value are added together; the three lists must keep the same length
  // and order.
  if (in.security) {
    columns += ", SMTPServer_Security";
    values += ", ?";
    p.push_back(Variant(*in.security));
  }
  const int32_t id = InsertRow(
      conn, "INSERT INTO tblSMTPServers (" + columns + ") VALUES (" + values + ")", p, "SMTP_ID");
  t.Commit();
  return id;
}

bool UpdateSmtp(Connection& conn, int32_t id, const SmtpInput& in) {
  Transaction t(conn);
  std::string sets =
      "SMTPServer_Name = ?, SMTPServer_Timeout = ?, SMTPServer_Port = ?, SMTP_Status = ?";
  std::vector<Variant> p = {Variant(in.name), Variant(in.timeout_ms), Variant(in.port),
                            Variant(platform::ToVbBool(in.in_use))};
  // An unset security leaves the stored mode untouched; it does not reset it.
  if (in.security) {
    sets += ", SMTPServer_Security = ?";
    p.push_back(Variant(*in.security));
  }
  // The id goes last because its placeholder stands in the WHERE, after those of the SET. That
  // makes five values without security (name, time-out, port, status, id) and six with it.
  p.push_back(Variant(id));
  const int32_t n = Run(conn, "UPDATE tblSMTPServers SET " + sets + " WHERE SMTP_ID = ?", p);
  t.Commit();
  return n > 0;
}

bool DeleteSmtp(Connection& conn, int32_t id) {
  Transaction t(conn);
  const int32_t n = Run(conn, "DELETE FROM tblSMTPServers WHERE SMTP_ID = ?", {Variant(id)});
  t.Commit();
  return n > 0;
}

namespace {

// Shared by the list and the single read so that both fill a row alike. `where` is either empty or
// a whole WHERE clause of fixed text, with its values in `p`.
std::vector<TemplateRow> TemplatesWhere(Connection& conn, const std::string& where,
                                        const std::vector<Variant>& p) {
  std::vector<TemplateRow> out;
  platform::Recordset rs;
  rs.Open(
      "SELECT Email_Template_ID, Email_From, Email_Address, Email_Subject, Email_Failure, "
      "Email_Recovery, (SELECT count(*) FROM tblPortMain WHERE tblPortMain.Email_Template_ID = "
      "tblPortEmailTemplate.Email_Template_ID) FROM tblPortEmailTemplate " +
          where + " ORDER BY Email_Template_ID",
      conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly, p);
  for (; !rs.Eof(); rs.MoveNext()) {
    TemplateRow r;
    r.id = LongAt(rs, 0);
    // Filled by position: sender, address, subject, failure and recovery text. The order of the
    // SELECT, of this list and of the struct's members must agree, and since all of them are
    // strings the compiler would not notice a swap.
    r.text = {TextAt(rs, 1), TextAt(rs, 2), TextAt(rs, 3), TextAt(rs, 4), TextAt(rs, 5)};
    // The subselect counts the ports that name the template, so a template in no use gives 0 and
    // is still listed.
    r.users = LongAt(rs, 6);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<SmtpRow> SmtpWhere(Connection& conn, bool has_security, const std::string& where,
                               const std::vector<Variant>& p) {
  std::vector<SmtpRow> out;
  platform::Recordset rs;
  // The security column is added at the end of the list, so columns 0 to 4 keep their places
  // whether it is there or not.
  rs.Open(std::string("SELECT SMTP_ID, SMTPServer_Name, SMTPServer_Timeout, SMTPServer_Port, "
                      "SMTP_Status") +
              (has_security ? ", SMTPServer_Security" : "") + " FROM tblSMTPServers " + where +
              " ORDER BY SMTPServer_Name, SMTP_ID",
          conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly, p);
  for (; !rs.Eof(); rs.MoveNext()) {
    SmtpRow r;
    r.id = LongAt(rs, 0);
    r.server.name = TextAt(rs, 1);
    r.server.timeout_ms = LongAt(rs, 2);
    r.server.port = LongAt(rs, 3);
    r.server.in_use = AsBool(rs.Field(4));
    // Stays unset when the column was not read, so a caller can tell "no such column" from mode 0.
    if (has_security) r.server.security = LongAt(rs, 5);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::vector<TemplateRow> ReadTemplates(Connection& conn) { return TemplatesWhere(conn, "", {}); }

// Returns nothing when no row has this id; the pages answer that with a 404.
std::optional<TemplateRow> ReadTemplate(Connection& conn, int32_t id) {
  std::vector<TemplateRow> rows =
      TemplatesWhere(conn, "WHERE Email_Template_ID = ?", {Variant(id)});
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

std::vector<SmtpRow> ReadSmtpServers(Connection& conn, bool has_security) {
  return SmtpWhere(conn, has_security, "", {});
}

// `has_security` must not be true on a database without the column, or the SELECT fails. Passing
// false is fine wherever the mode is not needed.
std::optional<SmtpRow> ReadSmtp(Connection& conn, int32_t id, bool has_security) {
  std::vector<SmtpRow> rows = SmtpWhere(conn, has_security, "WHERE SMTP_ID = ?", {Variant(id)});
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

bool HasSecurityColumn(Connection& conn) {
  return store::HasColumn(conn, "tblSMTPServers", "SMTPServer_Security");
}

// The LEFT JOIN keeps devices whose group row is gone, with group_exists false and an empty label.
// In SQLite NULL sorts first, so they come at the head of the list, together with the devices of
// groups that have no label.
std::vector<ConfigDevice> ReadConfigDevices(Connection& conn) {
  std::vector<ConfigDevice> out;
  platform::Recordset rs;
  rs.Open(
      "SELECT d.Device_ID, d.Group_ID, d.Device_Name, d.Device_Alias, d.MSAgent_Referr_Device, "
      "d.Device_Icon, g.Group_Label, g.Group_ID IS NOT NULL, (SELECT count(*) FROM tblPortMain p "
      "WHERE p.Device_ID = d.Device_ID) FROM tblDevices d LEFT JOIN tblGroup g ON g.Group_ID = "
      "d.Group_ID ORDER BY g.Group_Label COLLATE NOCASE, d.Device_Name, d.Device_ID",
      conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
  for (; !rs.Eof(); rs.MoveNext()) {
    ConfigDevice d;
    d.id = LongAt(rs, 0);
    d.group_id = LongAt(rs, 1);
    d.name = TextAt(rs, 2);
    d.alias = TextAt(rs, 3);
    d.refer_by_name = AsBool(rs.Field(4));
    // The icon column doubles as the monitoring switch: only the "not monitored" icon turns it
    // off, and any other value, the fallback given here included, counts as monitored.
    d.monitored = LongAt(rs, 5, kDeviceIconOk) != kDeviceIconNotMonitored;
    d.group_label = TextAt(rs, 6);
    d.group_exists = AsBool(rs.Field(7));
    d.ports = LongAt(rs, 8);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<GroupCount> ReadGroupCounts(Connection& conn) {
  std::vector<GroupCount> out;
  platform::Recordset rs;
  // Counting in a subselect keeps a group without devices in the list, with 0. The id as last sort
  // key gives groups with equal labels a steady order.
  rs.Open(
      "SELECT g.Group_ID, g.Group_Label, (SELECT count(*) FROM tblDevices d WHERE d.Group_ID = "
      "g.Group_ID) FROM tblGroup g ORDER BY g.Group_Label COLLATE NOCASE, g.Group_ID",
      conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
  for (; !rs.Eof(); rs.MoveNext()) out.push_back({LongAt(rs, 0), TextAt(rs, 1), LongAt(rs, 2)});
  return out;
}

// Lists the ports that RepairStatusRows is there for: those with no status row and those whose
// status row names a device other than the port's own.
std::vector<LackingPort> ReadLackingPorts(Connection& conn) {
  std::vector<LackingPort> out;
  platform::Recordset rs;
  // Joins only the status row with the lowest rowid, so a port with several of them still appears
  // at most once and is judged by the first. The device is joined with LEFT JOIN as well, so a
  // port whose device is gone is not dropped from the list.
  rs.Open(
      "SELECT p.Port_ID, p.Device_ID, p.Port_Type, p.Port_Num, d.Device_Name, d.Device_Alias, "
      "d.MSAgent_Referr_Device, s.Device_ID FROM tblPortMain p LEFT JOIN tblDevices d ON "
      "d.Device_ID = p.Device_ID LEFT JOIN tblPortStatus s ON s.rowid = (SELECT rowid FROM "
      "tblPortStatus WHERE Port_ID = p.Port_ID ORDER BY rowid LIMIT 1) WHERE s.rowid IS NULL OR "
      "s.Device_ID IS DISTINCT FROM p.Device_ID ORDER BY p.Device_ID, p.Port_ID",
      conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
  for (; !rs.Eof(); rs.MoveNext()) {
    LackingPort l;
    l.port_id = LongAt(rs, 0);
    l.device_id = LongAt(rs, 1);
    l.label = PortLabel(TextAt(rs, 2), LongAt(rs, 3));
    l.device = DisplayName(TextAt(rs, 4), TextAt(rs, 5), AsBool(rs.Field(6)));
    const Variant sd = rs.Field(7);
    // Left unset when the join found no status row; RenderConfig chooses the text of the problem
    // by that.
    if (!sd.IsNull()) l.status_device_id = AsLong(sd);
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace web::pages
