// The audit trail in tblAudit: who changed what through the front end, and when. A row is
// written on the connection of the change, inside its transaction, so that a change and its
// row land together or not at all. Rows older than kAuditKeepDays are deleted by the first
// write of each day, in the same transaction.
//
// Failure: platform::RunTimeError from the database layer.
//
// Thread safety: one connection, the caller's thread.
#ifndef WEB_PAGES_AUDIT_AUDIT_QUERIES_H_
#define WEB_PAGES_AUDIT_AUDIT_QUERIES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/variant.h"
#include "platform/database/database.h"

namespace web::pages {

inline constexpr int kAuditKeepDays = 400;

struct AuditEntry {
  std::string user;    // a user of the users file, or an API token's name
  std::string action;  // add, change, delete, control, login failed
  std::string object;  // "tblGroup 4", "monitor Monitoring"
  std::string before;  // JSON objects of the changed columns; "" when there is nothing
  std::string after;
};

// Writes `entry` dated `now`; with the table missing (a database the front end may not
// alter) nothing is written.
void WriteAudit(platform::Connection& conn, const AuditEntry& entry, const platform::DateTime& now);

struct AuditFilter {
  std::string user, action, object;  // exact user and action; object: a prefix ("tblGroup")
  std::optional<platform::DateTime> from, to;  // Audit_Date within, both included
};

struct AuditRow {
  int64_t id = 0;
  std::optional<platform::DateTime> date;
  AuditEntry entry;
};

// The newest rows that pass `filter`, at most `limit`, newest first.
std::vector<AuditRow> ReadAudit(platform::Connection& conn, const AuditFilter& filter, int limit);
bool HasAuditTable(platform::Connection& conn);

}  // namespace web::pages

#endif  // WEB_PAGES_AUDIT_AUDIT_QUERIES_H_
