/*
 * Scores how often a port's results change and keeps the stored flapping state in step. The status
 * updates call RecordFlapResult before they settle owed mails, since that step asks ctx.Flapping
 * about the port and then applies HoldFlappingMails. The history travels as a string of '1' and
 * '0', newest last, so appending and trimming at the front keep its order.
 */
#include "monitor/status/flapping.h"

#include <cstdio>

#include "monitor/status/status_accounting.h"
#include "platform/base/variant.h"
#include "platform/database/database.h"

namespace monitor {

using platform::Variant;

double FlapPercent(std::string_view results) {
  if (results.size() > kFlapResults) results = results.substr(results.size() - kFlapResults);
  // Change j lies between results j-1 and j; the newest change is the 20th of 20.
  constexpr int kChanges = kFlapResults - 1;
  const int n = static_cast<int>(results.size());
  double sum = 0;
  for (int j = 1; j < n; ++j) {
    if (results[j] == results[j - 1]) continue;
    // Counted back from the newest result: for "10", n is 2 and j is 1, so the position is 20 and
    // the weight 1.25.
    const int position = kChanges - (n - 1 - j);  // 1 (oldest) .. 20 (newest)
    sum += 0.75 + (position - 1) * 0.5 / (kChanges - 1);
  }
  // The 20 weights average 1, so a change at every step gives 100. The divisor stays 20 for a
  // short history: "101" gives about 12.37.
  return sum * 100.0 / kChanges;
}

std::string FlapPercentText(double percent) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", percent);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  // The point stops the loop above, so "100.00" becomes "100." and then "100", keeping its
  // whole-number zeros.
  if (s.back() == '.') s.pop_back();
  return s;
}

int32_t HoldFlappingMails(int32_t owed) {
  if (owed & kOwedFailureMail) owed = (owed & ~kOwedFailureMail) | kFailureMailHeld;
  return owed & ~kOwedRecoveryMail;
}

void RecordFlapResult(ControlContext& ctx, int32_t port_id, bool answered) {
  platform::Connection& db = ctx.rt().Db();
  platform::Recordset rs;
  rs.Open("SELECT Flap_Results, Flap_State, Flap_Announce FROM tblPortFlap WHERE Port_ID = ?", db,
          platform::CursorType::kForwardOnly, platform::LockType::kReadOnly, {Variant(port_id)});
  ctx.rt().CheckDbErrors();
  const bool known = !rs.Eof();
  std::string results = known ? rs.Field("Flap_Results").ToTextOrEmpty() : "";
  // A null or non-numeric state counts as not flapping.
  bool flapping = known && rs.Field("Flap_State").IsNumeric() &&
                  rs.Field("Flap_State").ToLong() != 0;
  int32_t owed = known && rs.Field("Flap_Announce").IsNumeric() ? rs.Field("Flap_Announce").ToLong() : 0;
  rs.Close();
  results += answered ? '1' : '0';
  // A 22nd result pushes out the oldest one.
  if (results.size() > kFlapResults) results.erase(0, results.size() - kFlapResults);
  const double percent = FlapPercent(results);
  // A change that undoes one not yet announced leaves nothing to announce: the receivers
  // never heard of the first.
  if (!flapping && percent >= ctx.props.Flap_High) {
    flapping = true;
    owed = owed == kFlapStopOwed ? 0 : kFlapStartOwed;
  } else if (flapping && percent <= ctx.props.Flap_Low) {
    flapping = false;
    owed = owed == kFlapStartOwed ? 0 : kFlapStopOwed;
  }
  const Variant state(flapping ? platform::kTrue : platform::kFalse);
  if (known) {
    db.Execute("UPDATE tblPortFlap SET Flap_Results = ?, Flap_State = ?, Flap_Announce = ?"
               " WHERE Port_ID = ?",
               {Variant(results), state, Variant(owed), Variant(port_id)});
  } else {
    db.Execute("INSERT INTO tblPortFlap (Port_ID, Flap_Results, Flap_State, Flap_Announce)"
               " VALUES (?, ?, ?, ?)",
               {Variant(port_id), Variant(results), state, Variant(owed)});
  }
  ctx.rt().CheckDbErrors();
  if (flapping) ctx.Flapping.flapping.insert(port_id);
}

}  // namespace monitor
