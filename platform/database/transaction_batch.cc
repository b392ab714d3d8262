// Bounded transactions over a connection (database.h).
#include "platform/base/clock.h"
#include "platform/database/database.h"

namespace platform {

TransactionBatch::TransactionBatch(Connection& conn, int32_t max_rows, const Clock* clock,
                                   int64_t max_ms)
    : conn_(conn), max_rows_(max_rows < 1 ? 1 : max_rows), clock_(clock), max_ms_(max_ms) {}

TransactionBatch::~TransactionBatch() {
  if (!open_) return;
  try {
    Commit();
  } catch (const RunTimeError&) {
    // In the connection's errors; a destructor has no one to raise to.
  }
}

// Call before writing the row, so that the write falls inside the open transaction. With max_rows
// 2, the third call commits the first two rows and begins again. Age is checked only here, so an
// idle batch stays open.
void TransactionBatch::Row() {
  if (open_) {
    const bool full = rows_ >= max_rows_;
    const bool old = clock_ != nullptr && max_ms_ > 0 && clock_->NowMs() - begun_ms_ >= max_ms_;
    if (full || old) Commit();
  }
  if (!open_) {
    conn_.BeginTrans();
    open_ = true;
    rows_ = 0;
    begun_ms_ = clock_ != nullptr ? clock_->NowMs() : 0;
  }
  ++rows_;
}

void TransactionBatch::Commit() {
  if (!open_) return;
  // Cleared first, so that if CommitTrans throws, the destructor does not commit again and the
  // next Row() begins a new transaction.
  open_ = false;
  if (conn_.InTransaction()) conn_.CommitTrans();
}

void TransactionBatch::Rollback() {
  if (!open_) return;
  open_ = false;
  if (conn_.InTransaction()) conn_.RollbackTrans();
}

}  // namespace platform
