/*
 * Row() runs before the caller writes its row, checking the run's age here and leaving the row
 * count to the transaction batch.
 */
#include "monitor/status/row_batch.h"

namespace monitor {

RowBatch::RowBatch(shared::Runtime& rt, platform::MessageLoop& loop, const char* name,
                   int32_t rows)
    : rt_(rt), loop_(loop), name_(name) {
  if (rt_.DBConnection != nullptr) batch_.emplace(*rt_.DBConnection, rows);
}

RowBatch::~RowBatch() { Commit(); }

void RowBatch::Row() {
  if (!batch_ || !rt_.DBConnection->IsOpen()) return;
  if (batch_->IsOpen() && loop_.clock().NowMs() - run_began_ms_ >= kMsPerRun) {
    Commit();
    Gap();
    if (!rt_.DBConnection->IsOpen()) return;  // closed by a host call during the gap
  }
  // A full batch is replaced inside batch_->Row() and is still open at the next call, so the run's
  // start survives it.
  if (!batch_->IsOpen()) run_began_ms_ = loop_.clock().NowMs();
  shared::Guard(rt_, name_, [&] { batch_->Row(); });
}

void RowBatch::Commit() {
  if (!batch_ || !batch_->IsOpen()) return;
  if (!rt_.DBConnection->IsOpen()) {
    // The close committed it.
    batch_->Rollback();
    return;
  }
  shared::Guard(rt_, name_, [&] { batch_->Commit(); });
}

void RowBatch::Gap() {
  const int64_t until = loop_.clock().NowMs() + kGapMs;
  // An event can end the wait early, so the remainder is recomputed: one after 10 ms leaves 15.
  for (int64_t left = kGapMs; left > 0; left = until - loop_.clock().NowMs()) {
    loop_.WaitForEvent(left);
  }
}

}  // namespace monitor
