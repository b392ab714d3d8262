/*
 * Records audited changes as rows of tblAudit and reads them back through optional filters.
 * WriteAudit and ReadAudit both use the caller's connection and leave its transaction to the
 * caller. The write path also prunes: the first write that this process makes on a database path
 * on a given day deletes the rows past the keep limit. The map that remembers those days is shared
 * by all threads, so it is touched only under its mutex.
 */
#include "web/pages/audit/audit_queries.h"

#include <map>
#include <mutex>

#include "web/pages/row_values.h"

namespace web::pages {
namespace {

using platform::Variant;

// The day (days since 1970) each database was last pruned on by this process; another
// process prunes again on the same day, which deletes nothing.
std::mutex pruned_mutex;
std::map<std::string, int64_t> pruned_day;

// True the first time it is asked for `database` on `day`.
bool FirstOfTheDay(const std::string& database, int64_t day) {
  std::lock_guard<std::mutex> lock(pruned_mutex);
  // A path not seen before starts at 0, which differs from today's day number and so counts as
  // new. Compare and store happen under one lock, so of several writers at once just one is told
  // to prune.
  int64_t& last = pruned_day[database];
  if (last == day) return false;
  last = day;
  return true;
}

Variant TextOrNull(const std::string& s) { return s.empty() ? Variant::MakeNull() : Variant(s); }

}  // namespace

bool HasAuditTable(platform::Connection& conn) { return conn.HasColumn("tblAudit", "Audit_ID"); }

void WriteAudit(platform::Connection& conn, const AuditEntry& e, const platform::DateTime& now) {
  if (!HasAuditTable(conn)) return;
  conn.Execute(
      "INSERT INTO tblAudit (Audit_Date, Audit_User, Audit_Action, Audit_Object, Audit_Before, "
      "Audit_After) VALUES (?, ?, ?, ?, ?, ?)",
      {Variant(now), Variant(e.user), Variant(e.action), Variant(e.object), TextOrNull(e.before),
       TextOrNull(e.after)});
  const int64_t day = now.Date().seconds() / 86400;
  if (FirstOfTheDay(conn.path(), day)) {
    conn.Execute("DELETE FROM tblAudit WHERE Audit_Date < ?",
                 {Variant(now.AddDays(-kAuditKeepDays))});
  }
}

std::vector<AuditRow> ReadAudit(platform::Connection& conn, const AuditFilter& f, int limit) {
  std::string where;
  std::vector<Variant> p;
  // Adds a condition and its value together, which keeps the placeholders and `p` in the same
  // order. With no filter set, `where` stays empty and the whole table qualifies.
  const auto add = [&](const std::string& condition, Variant v) {
    where += where.empty() ? " WHERE " : " AND ";
    where += condition;
    p.push_back(std::move(v));
  };
  if (!f.user.empty()) add("Audit_User = ?", Variant(f.user));
  if (!f.action.empty()) add("Audit_Action = ?", Variant(f.action));
  // A prefix without LIKE's wildcards: the object as typed, never a pattern.
  if (!f.object.empty()) {
    // For "tblGroup" this compares the first 8 characters, so "tblGroup 4" passes as well. Only
    // the length goes into the SQL text; the value itself is bound.
    add("substr(Audit_Object, 1, " + std::to_string(f.object.size()) + ") = ?",
        Variant(f.object));
  }
  if (f.from) add("Audit_Date >= ?", Variant(*f.from));
  if (f.to) add("Audit_Date <= ?", Variant(*f.to));
  platform::Recordset rs;
  rs.Open(
      "SELECT Audit_ID, Audit_Date, Audit_User, Audit_Action, Audit_Object, Audit_Before, "
      "Audit_After FROM tblAudit" +
          where + " ORDER BY Audit_ID DESC LIMIT " + std::to_string(limit),
      conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly, p);
  std::vector<AuditRow> out;
  for (; !rs.Eof(); rs.MoveNext()) {
    AuditRow r;
    r.id = static_cast<int64_t>(AsDouble(rs.Field(0)));
    r.date = AsDate(rs.Field(1));
    r.entry = {TextAt(rs, 2), TextAt(rs, 3), TextAt(rs, 4), TextAt(rs, 5), TextAt(rs, 6)};
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace web::pages
