// The audit trail's table, tblAudit (schema/monitoring.sql): made in a database that was
// made before it, by the front end at its start and by the monitor control's
// DB_Initialize, on either engine.
//
// Failure: platform::RunTimeError from the database layer (a role without the right to make
// tables).
//
// Thread safety: the connection's thread.
#ifndef SHARED_AUDIT_TABLE_H_
#define SHARED_AUDIT_TABLE_H_

#include "platform/database/database.h"

namespace shared {

// Makes tblAudit and its date index when the table is missing; true when it made them.
bool EnsureAuditTable(platform::Connection& conn);

}  // namespace shared

#endif  // SHARED_AUDIT_TABLE_H_
