#include "monitor/status/row_batch.h"

namespace monitor {

RowBatch::RowBatch(shared::Runtime& rt, const platform::Clock& clock, const char* name)
    : rt_(rt), name_(name) {
  if (rt_.DBConnection != nullptr) {
    batch_.emplace(*rt_.DBConnection, kRowsPerBatch, &clock, kMsPerBatch);
  }
}

RowBatch::~RowBatch() { Commit(); }

void RowBatch::Row() {
  if (!batch_ || !rt_.DBConnection->IsOpen()) return;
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

}  // namespace monitor
