// The claim of one tblMailQueue row for the time its mail is with the sender, on a database
// that several mail hosts share.
//
// On PostgreSQL the claim is a transaction on the mail control's own connection in which the
// row was read with FOR UPDATE SKIP LOCKED: the row's lock keeps every other mail control
// off it (they skip it, they do not wait), and a mail control that dies while it sends ends
// its session, so the server drops the lock and the row is there for the next one to take.
// The delete of a sent row and the events of the mail are written in the same transaction
// and count only once it commits, so a row goes only after its server accepted the mail:
// at least once, never lost.
//
// On an SQLite file nothing is claimed: the file belongs to the controls of one host, and a
// transaction held while a mail is sent would hold the whole file against the monitor
// control and the front end.
//
// The claim never keeps the connection object: the host may close the database (and open it
// again) while a mail is in flight, and the close ends the transaction with the connection.
// Commit and the destructor act only on a connection still in the claim's transaction.
//
// Thread safety: the mail control's thread, as its runtime.
#ifndef MAIL_QUEUE_CLAIM_H_
#define MAIL_QUEUE_CLAIM_H_

#include "platform/database/database.h"
#include "shared/runtime.h"

namespace mail {

class QueueClaim {
 public:
  // The statement that reads the next row under a claim: the dispatcher's own read with the
  // lock added (PostgreSQL only).
  static constexpr const char* kLockSuffix = " FOR UPDATE SKIP LOCKED";

  // True when the open database is one that rows are claimed on.
  static bool ClaimsRows(shared::Runtime& rt);

  // Begins the claim's transaction when `claiming`; otherwise the claim does nothing.
  // Raises as BeginTrans does. REQUIRES: the database is open, with no transaction.
  QueueClaim(shared::Runtime& rt, bool claiming);
  // A claim still open is rolled back: what it held is left as it was, for the next try.
  ~QueueClaim();
  QueueClaim(const QueueClaim&) = delete;
  QueueClaim& operator=(const QueueClaim&) = delete;

  // True while the claim's transaction is open on the runtime's connection.
  bool Held() const;
  // Ends the claim, keeping what was written in it. Returns true when that is committed
  // (also when nothing was claimed); false when the transaction had already ended with the
  // connection (the host closed the database meanwhile), so that whether it was kept is
  // not known. Raises when the commit fails; then nothing of it was kept.
  bool Commit();

 private:
  shared::Runtime& rt_;
  bool claiming_;
  bool open_;
};

}  // namespace mail

#endif  // MAIL_QUEUE_CLAIM_H_
