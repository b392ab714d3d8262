// The bounded transactions in which the status accounting writes a loop of rows: the
// results of a phase, the events and the devices and groups of the roll-up. A loop pays one
// commit per batch of kRowsPerBatch rows instead of one per row. A row's updating result set
// joins the batch, so each row is still read and written under its lock.
//
// Another writer of the database (the front end, the mail control) must get its turn: on
// SQLite a writer that finds the file held sleeps and tries again later (1, 2, 5, 10, 15, 20,
// 25, 25 ms, then longer), so a loop that commits and begins again at once would keep it out
// until the loop ends, however small its batches. So after kMsPerRun milliseconds of writing
// the loop commits and leaves the database free for kGapMs, letting the message loop run
// meanwhile: a writer that came during the run has waited at most kMsPerRun, tries again
// every 25 ms or sooner by then, and so gets in during the gap. Loops shorter than kMsPerRun
// (most checks) never pause.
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

#include "platform/database/database.h"
#include "platform/loop/message_loop.h"
#include "shared/runtime.h"

namespace monitor {

// Rows per batch: PostgreSQL runs each statement of a transaction under a savepoint of its
// own and keeps 64 of them per transaction in shared memory; a row is up to three
// statements. On SQLite a batch of 20 already costs as little per row as one of 200.
constexpr int32_t kRowsPerBatch = 20;
// The longest run of back-to-back batches, and the pause after it.
constexpr int64_t kMsPerRun = 100;
constexpr int64_t kGapMs = 25;

class RowBatch {
 public:
  // `name` is the procedure a failing begin or commit is reported under; `rows` the rows a
  // transaction holds at most. REQUIRES: the loop outlives the batch; rows >= 1.
  RowBatch(shared::Runtime& rt, platform::MessageLoop& loop, const char* name,
           int32_t rows = kRowsPerBatch);
  // Commits what is held (a loop that ended early keeps the rows it wrote).
  ~RowBatch();
  RowBatch(const RowBatch&) = delete;
  RowBatch& operator=(const RowBatch&) = delete;

  // Before each row: begins a batch, or commits a full one and begins the next, after the
  // gap once the run is kMsPerRun long. Does nothing while the database is closed.
  void Row();
  // Commits what is held.
  void Commit();

 private:
  // Lets the message loop run, the database free, for kGapMs.
  void Gap();

  shared::Runtime& rt_;
  platform::MessageLoop& loop_;
  const char* name_;
  std::optional<platform::TransactionBatch> batch_;  // none without a connection
  int64_t run_began_ms_ = 0;
};

}  // namespace monitor

#endif  // MONITOR_STATUS_ROW_BATCH_H_
