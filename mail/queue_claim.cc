/*
 * Ties one transaction on the runtime's connection to a scope: the constructor begins it, Commit
 * ends it, and the destructor rolls back what Held still finds open.
 */
#include "mail/queue_claim.h"

namespace mail {

bool QueueClaim::ClaimsRows(shared::Runtime& rt) {
  return rt.DBLoaded && rt.DBConnection != nullptr && rt.DBConnection->IsOpen() &&
         platform::IsServerDatabase(rt.DBConnection->path());
}

QueueClaim::QueueClaim(shared::Runtime& rt, bool claiming)
    : rt_(rt), claiming_(claiming), open_(false) {
  if (!claiming_) return;
  rt_.Db().BeginTrans();
  open_ = true;
}

QueueClaim::~QueueClaim() {
  if (!Held()) return;
  open_ = false;
  shared::SkipOnError([&] { rt_.Db().RollbackTrans(); });
}

bool QueueClaim::Held() const {
  return open_ && rt_.DBLoaded && rt_.DBConnection != nullptr && rt_.DBConnection->IsOpen() &&
         rt_.DBConnection->InTransaction();
}

bool QueueClaim::Commit() {
  if (!claiming_) return true;
  const bool held = Held();
  // Cleared before CommitTrans, so if that raises, the destructor finds Held false and tries no
  // rollback.
  open_ = false;
  if (!held) return false;
  rt_.Db().CommitTrans();
  return true;
}

}  // namespace mail
