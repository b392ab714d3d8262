// The refused attempts of a queued mail, kept in its tblMailQueue row (Mail_Attempts,
// Mail_Last_Error, Mail_Last_Try) so that the front end can say per mail why it waits. The
// events the dispatcher writes stay exactly as they are; this is beside them.
//
// A database made before the columns gets them when the mail control opens it; where they
// cannot be added (a user without the right to alter the table) nothing is recorded and
// everything else works as before.
//
// Thread safety: the mail control's thread, as its connection.
#ifndef MAIL_QUEUE_ATTEMPTS_H_
#define MAIL_QUEUE_ATTEMPTS_H_

#include <cstdint>
#include <string>

#include "platform/base/variant.h"
#include "platform/database/database.h"

namespace mail {

// Adds the three columns to tblMailQueue where they are missing. Returns whether they are
// there afterwards; a refused ALTER is cleared from the connection's errors.
bool EnsureAttemptColumns(platform::Connection& db);

// Counts one refused attempt of mail `queue_id` with its reason and time. A row deleted
// meanwhile is left alone. Raises as Execute does. REQUIRES: the columns exist.
void RecordRefusedAttempt(platform::Connection& db, int32_t queue_id, const std::string& reason,
                          platform::DateTime when);

}  // namespace mail

#endif  // MAIL_QUEUE_ATTEMPTS_H_
