/*
 * Stores the public status pages and decides which devices and ports the public may read. A page's
 * groups are kept as comma-separated text, which ParseGroupList turns into ids and GroupListText
 * writes back. The published reads build on each other: a port leads to its device, the device to
 * its group, and the group must be on some page's list. The page reads give nothing when the table
 * is missing, but the writes go straight to it, so EnsureStatusPageTable has to have run before
 * them.
 */
#include "web/pages/status_page/status_page_queries.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "web/pages/page.h"
#include "web/pages/row_values.h"
#include "web/store/database.h"

namespace web::pages {

using platform::Connection;
using platform::Recordset;
using platform::Variant;

namespace {

// ReadPageRow takes the columns by position, so the order here and its indexes 0 to 3 must change
// together. The trailing space lets callers append their clause.
constexpr const char* kPageSelect =
    "SELECT Page_Slug, Page_Title, Page_Groups, Page_Note FROM tblStatusPage ";

void Open(Recordset& rs, Connection& conn, const std::string& sql,
          const std::vector<Variant>& params = {}) {
  rs.Open(sql, conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly, params);
}

StatusPageRow ReadPageRow(const Recordset& rs) {
  StatusPageRow p;
  p.slug = TextAt(rs, 0);
  p.title = TextAt(rs, 1);
  // A list edited by hand into something else publishes nothing rather than a guess.
  p.groups = ParseGroupList(TextAt(rs, 2)).value_or(std::vector<int32_t>{});
  p.note = TextAt(rs, 3);
  return p;
}

// Brackets as in "[::1]" are taken off first, since inet_pton accepts only the bare form. The 16
// bytes hold either kind of address; only the return value is used.
bool IsIpAddress(const std::string& text) {
  unsigned char buf[16];
  std::string host = text;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

bool IsValidSlug(const std::string& slug) {
  if (slug.empty() || slug.size() > kMaxSlugBytes) return false;
  // Plain ranges keep the answer independent of the locale, which isalnum would not.
  return std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::optional<std::vector<int32_t>> ParseGroupList(const std::string& text) {
  std::vector<int32_t> out;
  size_t at = 0;
  // Runs while at equals the size too, so that empty text and a trailing comma reach the
  // empty-item test: "1," gives {1} and "" gives {}, while "1,,4" fails on its empty middle item.
  // After a last item without a comma, at is size + 1 and the loop ends.
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(at, comma - at);
    const size_t b = item.find_first_not_of(" \t");
    const size_t e = item.find_last_not_of(" \t");
    item = b == std::string::npos ? "" : item.substr(b, e - b + 1);
    at = comma + 1;
    if (item.empty()) {
      if (comma == text.size()) break;  // a trailing comma, or nothing at all
      return std::nullopt;
    }
    const std::optional<int32_t> id = ParseId(item);
    if (!id) return std::nullopt;
    // A repeated id keeps its first place: "4,1,4" gives {4, 1}.
    if (std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(*id);
  }
  return out;
}

std::string GroupListText(const std::vector<int32_t>& groups) {
  std::string s;
  for (int32_t g : groups) s += (s.empty() ? "" : ",") + std::to_string(g);
  return s;
}

bool HasStatusPageTable(Connection& conn) {
  return store::HasColumn(conn, "tblStatusPage", "Page_Slug");
}

bool EnsureStatusPageTable(Connection& conn) {
  if (HasStatusPageTable(conn)) return false;
  // The statement of both schema files; text is TEXT on either engine.
  conn.Execute(
      "CREATE TABLE IF NOT EXISTS tblStatusPage (Page_Slug TEXT PRIMARY KEY NOT NULL, "
      "Page_Title TEXT, Page_Groups TEXT, Page_Note TEXT)");
  return true;
}

std::vector<StatusPageRow> ReadStatusPages(Connection& conn) {
  std::vector<StatusPageRow> out;
  if (!HasStatusPageTable(conn)) return out;
  Recordset rs;
  Open(rs, conn, std::string(kPageSelect) + "ORDER BY Page_Slug");
  for (; !rs.Eof(); rs.MoveNext()) out.push_back(ReadPageRow(rs));
  return out;
}

std::optional<StatusPageRow> ReadStatusPage(Connection& conn, const std::string& slug) {
  // A malformed slug is turned away before any query is made.
  if (!IsValidSlug(slug) || !HasStatusPageTable(conn)) return std::nullopt;
  Recordset rs;
  Open(rs, conn, std::string(kPageSelect) + "WHERE Page_Slug = ?", {Variant(slug)});
  if (rs.Eof()) return std::nullopt;
  return ReadPageRow(rs);
}

std::set<int32_t> PublishedGroups(Connection& conn) {
  std::set<int32_t> out;
  for (const StatusPageRow& p : ReadStatusPages(conn)) out.insert(p.groups.begin(), p.groups.end());
  return out;
}

std::optional<DeviceRow> ReadPublishedDevice(Connection& conn, int32_t device_id) {
  std::optional<DeviceRow> d = ReadDevice(conn, device_id);
  // The group is looked up among all pages' lists on each call, so a page edited or deleted takes
  // effect at the next read.
  if (!d || !PublishedGroups(conn).contains(d->group_id)) return std::nullopt;
  // A device whose group is gone is in no published group, whatever its Group_ID says.
  if (!ReadGroup(conn, d->group_id)) return std::nullopt;
  return d;
}

std::optional<DeviceRow> ReadPublishedPort(Connection& conn, int32_t port_id) {
  Recordset rs;
  Open(rs, conn, "SELECT Device_ID FROM tblPortMain WHERE Port_ID = ?", {Variant(port_id)});
  if (rs.Eof()) return std::nullopt;
  const int32_t device_id = LongAt(rs, 0);
  rs.Close();
  std::optional<DeviceRow> d = ReadPublishedDevice(conn, device_id);
  if (!d) return std::nullopt;
  // Takes out the device's other ports, so a caller asking for one port cannot show its siblings.
  std::erase_if(d->ports, [port_id](const PortRow& p) { return p.port_id != port_id; });
  // Empty when the port was not among those read with the device, for instance because it was
  // deleted between the two reads.
  if (d->ports.empty()) return std::nullopt;
  return d;
}

bool InsertStatusPage(Connection& conn, const StatusPageRow& page) {
  // Check and insert share a transaction, and the early return leaves it uncommitted with nothing
  // written. The slug is also the primary key, so the table itself cannot hold it twice.
  store::Transaction t(conn);
  if (store::QueryCount(conn, "SELECT count(*) FROM tblStatusPage WHERE Page_Slug = ?",
                        {Variant(page.slug)}) > 0) {
    return false;
  }
  conn.Execute(
      "INSERT INTO tblStatusPage (Page_Slug, Page_Title, Page_Groups, Page_Note) VALUES (?, ?, "
      "?, ?)",
      {Variant(page.slug), Variant(page.title), Variant(GroupListText(page.groups)),
       Variant(page.note)});
  t.Commit();
  return true;
}

// The slug only selects the row, so a page cannot be renamed here; false means no row was updated.
bool UpdateStatusPage(Connection& conn, const StatusPageRow& page) {
  int32_t n = 0;
  conn.Execute(
      "UPDATE tblStatusPage SET Page_Title = ?, Page_Groups = ?, Page_Note = ? WHERE Page_Slug = ?",
      {Variant(page.title), Variant(GroupListText(page.groups)), Variant(page.note),
       Variant(page.slug)},
      &n);
  return n > 0;
}

bool DeleteStatusPage(Connection& conn, const std::string& slug) {
  int32_t n = 0;
  conn.Execute("DELETE FROM tblStatusPage WHERE Page_Slug = ?", {Variant(slug)}, &n);
  return n > 0;
}

std::optional<platform::DateTime> OldestEventDate(Connection& conn) {
  Recordset rs;
  Open(rs, conn, "SELECT min(Event_Date) FROM tblEventLog");
  // An aggregate without GROUP BY gives one row even for an empty table, so an empty log gets past
  // this test and reaches AsDate as a null.
  if (rs.Eof()) return std::nullopt;
  return AsDate(rs.Field(0));
}

std::string PublicDeviceName(const DeviceRow& device) {
  if (!device.alias.empty()) return device.alias;
  if (!device.name.empty() && !IsIpAddress(device.name)) return device.name;
  return "unnamed device";
}

}  // namespace web::pages
