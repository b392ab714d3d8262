// Applying probe results to tblPortStatus: the per-port state machine, the counters and
// round-trip statistics, and the result history.
#include <cstdint>
#include <limits>
#include <string>

#include "monitor/notify/maintenance_windows.h"
#include "monitor/status/flapping.h"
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

// Port_Mode values.
constexpr int32_t kModeUp = 0;
constexpr int32_t kModeFailed = -1;
constexpr int32_t kModeBackUpShort = 1;
constexpr int32_t kModeBackUpLong = 2;
// Port_Icon values.
constexpr int32_t kIconUp = 5;
constexpr int32_t kIconBackUp = 6;
constexpr int32_t kIconFailed = 7;

constexpr const char* kConnected = "Connected";

// A whole-number column of the row plus `delta`, as the language adds Longs: a sum beyond
// 32 bits is an overflow, not a wrap.
int32_t AddLong(const Variant& v, int64_t delta) {
  const int64_t sum = static_cast<int64_t>(v.ToLong()) + delta;
  if (sum < std::numeric_limits<int32_t>::min() || sum > std::numeric_limits<int32_t>::max()) {
    platform::RaiseError(platform::kErrOverflow);
  }
  return static_cast<int32_t>(sum);
}

// The mode and flag as stored before this result; every step below compares against these.
struct StoredMode {
  int32_t mode;
  int32_t flag;
};

StoredMode ReadMode(const platform::Recordset& rs) {
  return {rs.Field("Port_Mode").ToLong(), rs.Field("Port_Icon_Flag").ToLong()};
}

// 0 in a statistics column means no value yet, so the first sample replaces it outright.
// Each column is read before any is written.
void ApplyRtt(platform::Recordset& rs, int32_t rtt) {
  if (rtt <= -1) return;
  const double min = rs.Field("Port_Min").ToDouble();
  const double avg = rs.Field("Port_Avg").ToDouble();
  const double max = rs.Field("Port_Max").ToDouble();
  if (min == 0 || rtt < min) rs.SetField("Port_Min", rtt);
  if (avg == 0) {
    rs.SetField("Port_Avg", static_cast<double>(rtt));
  } else {
    rs.SetField("Port_Avg", (avg + static_cast<double>(rtt)) / 2.0);
  }
  if (max == 0 || rtt > max) rs.SetField("Port_Max", rtt);
  rs.SetField("Port_Cur", rtt);
}

void ApplySuccess(platform::Recordset& rs, int32_t rtt, Int16 failure_count, Int16 recovered_reset,
                  platform::DateTime now) {
  const StoredMode s = ReadMode(rs);
  ApplyRtt(rs, rtt);
  rs.SetField("Port_Success", AddLong(rs.Field("Port_Success"), 1));
  if (s.mode == kModeUp) {
    rs.SetField("Port_Icon", kIconUp);
  } else if (s.mode < kModeUp) {
    // The flag has counted the failed checks down; reaching -Failure_Count marks a failure
    // long enough to have been mailed.
    rs.SetField("Port_Rec_Date", now);
    rs.SetField("Port_Mode", s.flag <= -static_cast<int32_t>(failure_count) ? kModeBackUpLong
                                                                            : kModeBackUpShort);
    rs.SetField("Port_Icon", kIconBackUp);
    rs.SetField("Port_Icon_Flag", 1);
  } else {
    if (s.flag > recovered_reset) {
      rs.SetField("Port_Icon", kIconUp);
      rs.SetField("Port_Mode", kModeUp);
    }
    rs.SetField("Port_Icon_Flag", AddLong(Variant(s.flag), 1));
  }
}

void ApplyFailure(platform::Recordset& rs, const std::string& err_text, platform::DateTime now) {
  const StoredMode s = ReadMode(rs);
  rs.SetField("Port_Failure", AddLong(rs.Field("Port_Failure"), 1));
  if (s.mode >= kModeUp) {
    rs.SetField("Port_Fail_Date", now);
    rs.SetField("Port_Rec_Date", Variant::MakeNull());
    rs.SetField("Port_Mode", kModeFailed);
    rs.SetField("Port_Icon", kIconFailed);
    rs.SetField("Port_Icon_Flag", -1);
  } else {
    rs.SetField("Port_Icon", kIconFailed);
    rs.SetField("Port_Icon_Flag", AddLong(Variant(s.flag), -1));
  }
  if (!err_text.empty()) rs.SetField("Port_Last_Error", platform::LCase(err_text));
}

// Records in the row what this update made due, beside what an earlier update made due
// and no close or mail queueing has announced yet.
void MarkOwed(platform::Recordset& rs, Int16 failure_count) {
  const int32_t mode = rs.Field("Port_Mode").ToLong();
  const int32_t flag = rs.Field("Port_Icon_Flag").ToLong();
  const Variant stored = rs.Field("Port_Announce");
  int32_t owed = stored.IsNull() ? 0 : stored.ToLong();
  const int32_t before = owed;
  if (mode == kModeFailed && flag == -1) owed = (owed & ~kFailureMailHeld) | kOwedFailureEvent;
  if (mode >= kModeBackUpShort && flag == 1) owed |= kOwedRecoveryEvent;
  if (mode == kModeFailed && flag == -static_cast<int32_t>(failure_count)) {
    owed |= kOwedFailureMail;
  }
  if (mode == kModeBackUpLong && flag == 1) owed |= kOwedRecoveryMail;
  if (owed != before) rs.SetField("Port_Announce", owed);
}

// The date of the port's first result, kept for the availability figures: set by the result
// that finds the row never checked (its status "Not checked", or none), and never again. A
// database made before the column has no such field and is left as it is.
void NoteFirstCheck(platform::Recordset& rs, platform::DateTime now) {
  if (!rs.HasField("Port_First_Check") || !rs.Field("Port_First_Check").IsNull()) return;
  const std::string status = rs.Field("Port_Status").ToTextOrEmpty();
  if (status != "Not checked" && !status.empty()) return;
  rs.SetField("Port_First_Check", now);
}

// A muted port back up before its failure mail went out: the mail is held for good, and so
// its recovery is not mailed either.
void HoldMutedFailure(platform::Recordset& rs) {
  const int32_t owed = rs.Field("Port_Announce").ToLong();
  const int32_t held =
      MaintenanceWindows::HoldMutedFailure(owed, rs.Field("Port_Mode").ToLong());
  if (held != owed) rs.SetField("Port_Announce", held);
}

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
    RowBatch batch(rt, ctx_.loop(), name);
    owed_kept_ = KeepsAnnouncements(rt);
    flaps_kept_ = ctx_.props.Flap_High > 0 && rt.Db().HasColumn("tblPortFlap", "Flap_State");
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
    results.clear();
  });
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

    const platform::DateTime now = ctx_.clock().LocalNow();
    NoteFirstCheck(rs, now);
    rs.SetField("Port_Status", Status);
    if (Status == kConnected) {
      ApplySuccess(rs, RTT, failure_count, recovered_reset, now);
    } else {
      ApplyFailure(rs, ErrText, now);
    }
    if (flaps_kept_) RecordFlapResult(ctx_, PortID, Status == kConnected);
    if (owed_kept_) {
      MarkOwed(rs, failure_count);
      if (ctx_.Maintenance.Mutes(PortID)) HoldMutedFailure(rs);
      if (ctx_.Flapping.Flaps(PortID)) {
        const int32_t owed = rs.Field("Port_Announce").ToLong();
        if (HoldFlappingMails(owed) != owed) rs.SetField("Port_Announce", HoldFlappingMails(owed));
      }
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
