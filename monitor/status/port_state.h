// The per-port state machine of the status update: how one probe result moves a status
// row's mode, icon, flag, counters, round-trip statistics and owed announcements. Written
// over any row type with the updating result set's Field, SetField and HasField, so that
// the row-by-row update (an updating result set per row) and the set-based one (rows read
// and written many at a time, kept in memory between) move a row in exactly the same way.
//
// Each function reads the values it compares against before it writes any, and a value
// written is what a later Field of the row returns. Raises the language's overflow when a
// counter would pass 32 bits.
#ifndef MONITOR_STATUS_PORT_STATE_H_
#define MONITOR_STATUS_PORT_STATE_H_

#include <cstdint>
#include <limits>
#include <string>

#include "monitor/notify/maintenance_windows.h"
#include "monitor/status/flapping.h"
#include "monitor/status/status_accounting.h"
#include "platform/base/variant.h"

namespace monitor {
namespace port_state {

using platform::Int16;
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
inline int32_t AddLong(const Variant& v, int64_t delta) {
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

template <typename Row>
StoredMode ReadMode(const Row& rs) {
  return {rs.Field("Port_Mode").ToLong(), rs.Field("Port_Icon_Flag").ToLong()};
}

// 0 in a statistics column means no value yet, so the first sample replaces it outright.
// Each column is read before any is written.
template <typename Row>
void ApplyRtt(Row& rs, int32_t rtt) {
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

template <typename Row>
void ApplySuccess(Row& rs, int32_t rtt, Int16 failure_count, Int16 recovered_reset,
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

template <typename Row>
void ApplyFailure(Row& rs, const std::string& err_text, platform::DateTime now) {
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
template <typename Row>
void MarkOwed(Row& rs, Int16 failure_count) {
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
template <typename Row>
void NoteFirstCheck(Row& rs, platform::DateTime now) {
  if (!rs.HasField("Port_First_Check") || !rs.Field("Port_First_Check").IsNull()) return;
  const std::string status = rs.Field("Port_Status").ToTextOrEmpty();
  if (status != "Not checked" && !status.empty()) return;
  rs.SetField("Port_First_Check", now);
}

// A muted port back up before its failure mail went out: the mail is held for good, and so
// its recovery is not mailed either.
template <typename Row>
void HoldMutedFailure(Row& rs) {
  const int32_t owed = rs.Field("Port_Announce").ToLong();
  const int32_t held = MaintenanceWindows::HoldMutedFailure(owed, rs.Field("Port_Mode").ToLong());
  if (held != owed) rs.SetField("Port_Announce", held);
}

// The result itself: the status text, the first-check date, and the success or failure
// step of the state machine.
template <typename Row>
void ApplyResult(Row& rs, const std::string& status, int32_t rtt, const std::string& err_text,
                 Int16 failure_count, Int16 recovered_reset, platform::DateTime now) {
  NoteFirstCheck(rs, now);
  rs.SetField("Port_Status", status);
  if (status == kConnected) {
    ApplySuccess(rs, rtt, failure_count, recovered_reset, now);
  } else {
    ApplyFailure(rs, err_text, now);
  }
}

// What the result made owed, and what a maintenance window's mute or the port's flapping
// holds back of it. REQUIRES: the row has Port_Announce.
template <typename Row>
void ApplyOwed(Row& rs, Int16 failure_count, bool muted, bool flapping) {
  MarkOwed(rs, failure_count);
  if (muted) HoldMutedFailure(rs);
  if (flapping) {
    const int32_t owed = rs.Field("Port_Announce").ToLong();
    if (HoldFlappingMails(owed) != owed) rs.SetField("Port_Announce", HoldFlappingMails(owed));
  }
}

}  // namespace port_state
}  // namespace monitor

#endif  // MONITOR_STATUS_PORT_STATE_H_
