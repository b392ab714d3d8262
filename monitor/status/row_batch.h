// The bounded transactions in which the status accounting writes a loop of rows: the
// results of a phase, the events and the devices and groups of the roll-up. A loop pays one
// commit per batch of kRowsPerBatch rows, or of kMsPerBatch milliseconds, whichever comes
// first, instead of one per row, and another writer of the database (the front end, the
// mail control) waits at most for one batch. A row's updating result set joins the batch,
// so each row is still read and written under its lock.
//
// The loops yield between rows, and a host call may then close the database (monitoring
// switched off, DB_Close): the close commits what the batch holds, and the rows after it
// fail each on its own, as they always could. A begin or a commit that fails is reported
// under the loop's name; the rows of a batch whose commit failed are lost with it.
//
// Thread safety: the control's thread only. REQUIRES: the runtime keeps its connection
// object while the batch lives (it does, across closes and opens, until teardown).
#ifndef MONITOR_STATUS_ROW_BATCH_H_
#define MONITOR_STATUS_ROW_BATCH_H_

#include <cstdint>
#include <optional>

#include "platform/base/clock.h"
#include "platform/database/database.h"
#include "shared/runtime.h"

namespace monitor {

// Rows per batch: PostgreSQL runs each statement of a transaction under a savepoint of its
// own and keeps 64 of them per transaction in shared memory; a row is up to three
// statements. On SQLite a batch of 20 already costs as little per row as one of 200.
constexpr int32_t kRowsPerBatch = 20;
// The longest a batch stays open before its next row commits it, yields included.
constexpr int64_t kMsPerBatch = 100;

class RowBatch {
 public:
  // `name` is the procedure a failing begin or commit is reported under.
  RowBatch(shared::Runtime& rt, const platform::Clock& clock, const char* name);
  // Commits what is held (a loop that ended early keeps the rows it wrote).
  ~RowBatch();
  RowBatch(const RowBatch&) = delete;
  RowBatch& operator=(const RowBatch&) = delete;

  // Before each row: begins a batch, or commits a full or old one and begins the next.
  // Does nothing while the database is closed.
  void Row();
  // Commits what is held.
  void Commit();

 private:
  shared::Runtime& rt_;
  const char* name_;
  std::optional<platform::TransactionBatch> batch_;  // none without a connection
};

}  // namespace monitor

#endif  // MONITOR_STATUS_ROW_BATCH_H_
