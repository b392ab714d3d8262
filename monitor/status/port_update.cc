// Applying probe results to tblPortStatus row by row, each row through an updating result
// set of its own (port_state.h moves the row), and the result history.
#include <cstdint>
#include <string>

#include "monitor/status/flapping.h"
#include "monitor/status/port_state.h"
#include "monitor/status/row_batch.h"
#include "monitor/status/status_accounting.h"
#include "platform/base/variant.h"
#include "platform/database/database.h"

namespace monitor {
namespace {

using platform::Int16;
using platform::Int32;
using platform::Str;
using platform::Variant;
using port_state::ApplyOwed;
using port_state::ApplyResult;
using port_state::kConnected;

}  // namespace

bool EnsureAnnounceColumn(platform::Connection& db) {
  if (db.HasColumn("tblPortStatus", "Port_Announce")) return true;
  try {
    db.Execute("ALTER TABLE tblPortStatus ADD COLUMN Port_Announce INTEGER DEFAULT 0");
    db.Execute(
        "CREATE INDEX IF NOT EXISTS idxPortStatusAnnounce ON tblPortStatus (Port_ID) "
        "WHERE Port_Announce <> 0");
  } catch (const platform::RunTimeError&) {
    db.Errors().Clear();
  }
  return db.HasColumn("tblPortStatus", "Port_Announce");
}

void EnsureFirstCheckColumn(platform::Connection& db) {
  if (db.HasColumn("tblPortStatus", "Port_First_Check")) return;
  // SQLite's date type, else PostgreSQL's: the one the engine takes.
  for (const char* type : {"DATETIME", "timestamp(0) without time zone"}) {
    try {
      db.Execute(std::string("ALTER TABLE tblPortStatus ADD COLUMN Port_First_Check ") + type);
      return;
    } catch (const platform::RunTimeError&) {
      db.Errors().Clear();
    }
  }
}

bool KeepsAnnouncements(shared::Runtime& rt) {
  return rt.DBConnection != nullptr && rt.DBConnection->IsOpen() &&
         rt.DBConnection->HasColumn("tblPortStatus", "Port_Announce");
}

void ClearOwed(shared::Runtime& rt, const char* source, int32_t port_id, int32_t owed) {
  shared::Guard(rt, source, [&] {
    rt.Db().Execute("UPDATE tblPortStatus SET Port_Announce = Port_Announce & ? WHERE Port_ID = ?",
                    {Variant(~owed), Variant(port_id)});
    rt.CheckDbErrors();
  });
}

void StatusAccounting::WritePingResults(ResultTable& PingResults) {
  WriteResults(PingResults, "WritePingResults", &StatusAccounting::DBPingUpdate);
}

void StatusAccounting::WritePortResults(ResultTable& PortResults) {
  WriteResults(PortResults, "WritePortResults", &StatusAccounting::DBPortUpdate);
}

void StatusAccounting::WriteResults(ResultTable& results, const char* name, UpdateFn update) {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, name, [&] {
    rt.Trace(5, [&] { return std::string("Entered ") + name + " Sub."; });
    // The loop's bounds are fixed here, before the first row: a table without rows has no
    // upper bound, and a last index beyond the 32-bit counter overflows it.
    if (results.empty()) platform::RaiseError(platform::kErrSubscriptOutOfRange);
    const Int32 last = Int32::From(static_cast<int64_t>(results.size()) - 1);
    owed_kept_ = KeepsAnnouncements(rt);
    flaps_kept_ = ctx_.props.Flap_High > 0 && rt.Db().HasColumn("tblPortFlap", "Flap_State");
    if (ctx_.StatusWork == DatabaseWork::kSetBased) {
      WriteResultSets(results, last.value(), name, update,
                      update == &StatusAccounting::DBPingUpdate ? "DBPingUpdate" : "DBPortUpdate");
    } else {
      WriteResultRows(results, last.value(), name, update);
    }
    results.clear();
  });
}

void StatusAccounting::WriteResultRows(ResultTable& results, int32_t last, const char* name,
                                       UpdateFn update) {
  RowBatch batch(ctx_.rt(), ctx_.loop(), name);
  for (Int32 i = 0; i <= last; ++i) {
    ctx_.loop().DoEvents();
    // The yield may have run handlers that touched the table; index it checked.
    if (static_cast<size_t>(i.value()) >= results.size()) {
      platform::RaiseError(platform::kErrSubscriptOutOfRange);
    }
    const ResultRow row = results[static_cast<size_t>(i.value())];
    const int32_t port_id = Variant(row.port_id).ToLong();
    const int32_t rtt = Variant(row.rtt).ToLong();
    batch.Row();
    (this->*update)(port_id, row.outcome, rtt, row.error);
  }
  batch.Commit();
}

void StatusAccounting::DBPingUpdate(int32_t PortID, const std::string& Status, int32_t RTT,
                                    const std::string& ErrText) {
  UpdateStatusRow("DBPingUpdate", PortID, Status, RTT, ErrText);
}

void StatusAccounting::DBPortUpdate(int32_t PortID, const std::string& Status, int32_t RTT,
                                    const std::string& ErrText) {
  UpdateStatusRow("DBPortUpdate", PortID, Status, RTT, ErrText);
}

void StatusAccounting::UpdateStatusRow(const char* name, int32_t PortID, const std::string& Status,
                                       int32_t RTT, const std::string& ErrText) {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, name, [&] {
    rt.Trace(5, [&] { return std::string("Entered ") + name + " Sub."; });
    if (std::string(name) == "DBPingUpdate") {
      rt.Trace(8, [&] { return "DBPingUpdate - PortID" + Str(PortID) + "Status: " + Status; });
    }
    const Int16 failure_count = Variant(ctx_.props.Failure_Count).ToInteger();
    const Int16 recovered_reset = Variant(ctx_.props.Recovered_Icon_Reset).ToInteger();

    // The row stays locked from the read to the write, so a concurrent writer of the same
    // row waits rather than losing its change or having ours lost. A set closed without
    // Update() stores nothing of this row.
    platform::Recordset rs;
    rs.Open("SELECT * FROM tblPortStatus WHERE Port_ID = ? AND Port_Icon <> 13", rt.Db(),
            platform::CursorType::kStatic, platform::LockType::kPessimistic, {Variant(PortID)});
    rt.CheckDbErrors();
    if (rs.Eof()) {
      rs.Close();
      return;
    }
    // The history row goes in under the row's lock; closing the set commits it also when
    // this row's update fails, as an insert of its own would have been kept.
    if (ctx_.props.Enable_Results_History != 0) UpdatePort(PortID, RTT);

    ApplyResult(rs, Status, RTT, ErrText, failure_count, recovered_reset, ctx_.clock().LocalNow());
    if (flaps_kept_) RecordFlapResult(ctx_, PortID, Status == kConnected);
    if (owed_kept_) {
      ApplyOwed(rs, failure_count, ctx_.Maintenance.Mutes(PortID), ctx_.Flapping.Flaps(PortID));
    }
    rs.Update();
    rs.Close();
  });
}

void StatusAccounting::UpdatePort(int32_t PortID, int32_t RTT) {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "UpdatePort", [&] {
    rt.Trace(5, "Entered UpdatePort Sub.");
    rt.Db().Execute("INSERT INTO tblPortResults (Port_ID, Port_Date, Port_RTT) VALUES (?, ?, ?)",
                    {Variant(PortID), Variant(ctx_.clock().LocalNow()), Variant(RTT)});
    rt.CheckDbErrors();
  });
}

}  // namespace monitor
