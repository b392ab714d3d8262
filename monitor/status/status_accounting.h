// Applies probe results to the port status rows and the result history, and closes a
// check: the failure and recovery events, the device and group roll-up, CheckComplete.
// With a Monitor_Groups list the roll-up covers only those groups and their devices, and
// the events only the ports of the devices this check's sweep read (ctx.CheckDevices), also
// when a device changed group meanwhile; the other groups are other hosts' to close.
//
// Every procedure traps its own run-time errors and reports them under its own name; none
// reaches the caller. Each status row is read and written under the database layer's
// pessimistic lock (an immediate transaction), so a front end writing the same row at the
// same time waits for the update instead of losing its write or having it lost. The rows of
// a phase, the events and the roll-up are written in bounded batches of such transactions
// (row_batch.h), which others see committed a batch at a time.
//
// What is owed: the status update that makes a failure or recovery due (the port's flag
// reaching -1 or 1, or -Failure_Count and back for a mailed failure) records it in the
// row's Port_Announce, in the same transaction; the close writes each owed event and clears
// its mark in the event's transaction, and the mail queueing does the same with the mail.
// A check cut short after its status rows committed (the host killed, the database gone)
// so leaves its announcements owed, and the next check that gets that far makes them, once:
// choosing by where the flags stand would find those ports already moved on. A database
// without the column (one the monitor may not alter) is announced from the flags, as before.
//
// Thread safety: the control's thread only. Each result and each device of the roll-up is
// preceded by one DoEvents(), so host calls may run in between. REQUIRES: the context
// outlives this object.
#ifndef MONITOR_STATUS_STATUS_ACCOUNTING_H_
#define MONITOR_STATUS_STATUS_ACCOUNTING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "monitor/shell/control_context.h"
#include "shared/runtime.h"

namespace monitor {

// The bits of tblPortStatus.Port_Announce: the announcements a port is owed.
enum AnnounceOwed : int32_t {
  kOwedFailureEvent = 1,
  kOwedRecoveryEvent = 2,
  kOwedFailureMail = 4,
  kOwedRecoveryMail = 8,
  // Not owed but remembered: the failure mail of the port's current outage was held back
  // (by a rule that holds mails back: a parent down, a digest, maintenance, flapping), so
  // its recovery is not mailed either. Cleared when a new outage begins and when the
  // recovery mail is passed over.
  kFailureMailHeld = 16,
  // Held behind an unreachable parent (reachability.h): the Failure event, and the failure
  // mail (with kFailureMailHeld), of a port whose device cannot be reached. Made owed again
  // when the device is reachable while the port still fails; dropped when the port answers.
  kFailureEventHeldBehindParent = 32,
  kFailureMailHeldBehindParent = 64,
};

// tblPortDegraded.Degraded_Announce: the announcement a port is owed.
constexpr int32_t kDegradedOwed = 1;
constexpr int32_t kNormalOwed = 2;

// True when the monitoring database keeps Port_Announce. Adds the column (and its index)
// to a database made before it, where the connection may alter the table; a database it
// may not alter goes on without. Raises on a closed connection.
bool EnsureAnnounceColumn(platform::Connection& db);
bool KeepsAnnouncements(shared::Runtime& rt);
// Adds Port_First_Check (the date of a port's first result, which availability counts
// from) to a database made before it, where the connection may alter the table; the status
// update fills it where it exists. Raises on a closed connection.
void EnsureFirstCheckColumn(platform::Connection& db);
// Adds what the latency and loss samples need to a database made before them, where the
// connection may alter it: tblPortSamples, tblPortDegraded, tblPortStatus.Port_Loss and
// Port_Jitter, tblPortMain.Port_Warn_RTT and Port_Warn_Loss. Each piece that cannot be
// added is left out, and the samples are then not stored. Raises on a closed connection.
void EnsureSampleTables(platform::Connection& db);
// Clears the bits `owed` of the port's Port_Announce, in the transaction open on the
// connection, if any. A failure is reported under `source`; nothing raises.
void ClearOwed(shared::Runtime& rt, const char* source, int32_t port_id, int32_t owed);

class StatusAccounting {
 public:
  explicit StatusAccounting(ControlContext& ctx) : ctx_(ctx) {}

  // Write each row of the phase's results to its port and empty the table. An error in
  // the table itself (no rows, a Port_ID or RTT that is not a number, more rows than a
  // 32-bit counter holds) is reported and leaves the remaining rows unapplied and the
  // table as it is; an error in one row's update drops only that result.
  void WritePingResults(ResultTable& PingResults);
  void WritePortResults(ResultTable& PortResults);
  // After a phase's results: each sampled check's row in tblPortSamples, its loss and
  // jitter in tblPortStatus, and its port's degraded state in tblPortDegraded, in bounded
  // batches; a change of that state is recorded there as owed (Degraded_Announce) in the
  // same transaction, and announced by the mail queueing. A port whose thresholds are not
  // numbers of 0 or more is judged without them, with a Warning event per check. Empties
  // the table. A database without tblPortSamples stores nothing. Traps its own errors.
  void WritePortSamples(SampleTable& samples);
  // Closes the check: events, roll-up, CheckComplete and an empty CheckStatus, then
  // clears ctx.CheckInProgress, also when the roll-up failed. REQUIRES: ctx.CheckInProgress.
  void Monitor_Finish();
  // The name a device is shown by in events, mails and queue rows: the device name when
  // refer_by_name is set or the alias is empty, else the alias. Empty text on error.
  std::string GetDeviceAlias(const std::string& device_name, const std::string& alias,
                             bool refer_by_name);
  // Drops the marks `owed` (AnnounceOwed bits) of ports that are not announced: left alone
  // by the monitor or of a device out of monitoring. Traps its own errors.
  void ForgetUnannounceable(int32_t owed);

 private:
  // A row of the failure or recovery list, every value as text; a list that was never
  // given bounds is empty.
  using TextRow = std::vector<std::string>;
  using TextList = shared::DynamicArray<TextRow>;
  using UpdateFn = void (StatusAccounting::*)(int32_t, const std::string&, int32_t,
                                              const std::string&);

  void WriteResults(ResultTable& results, const char* name, UpdateFn update);
  void DBPingUpdate(int32_t PortID, const std::string& Status, int32_t RTT,
                    const std::string& ErrText);
  void DBPortUpdate(int32_t PortID, const std::string& Status, int32_t RTT,
                    const std::string& ErrText);
  // The shared body of the two updates; `name` is the procedure reported on error.
  void UpdateStatusRow(const char* name, int32_t PortID, const std::string& Status, int32_t RTT,
                       const std::string& ErrText);
  // Appends one row to the result history.
  void UpdatePort(int32_t PortID, int32_t RTT);
  // One sampled check's rows (port_samples.cc).
  void WritePortSample(const SampleSet& set, bool status_columns, bool degraded_kept);

  void Process_Results();
  void RollUpDevices(const std::vector<int32_t>& devices);
  void RollUpGroups(const std::vector<int32_t>& groups);
  TextList GetFailedDevices();
  TextList GetRecoveredDevices();
  // The failure list when `failed`, else the recovery list; `name` is reported on error.
  TextList ReadEventList(const char* name, bool failed);
  void RecordToLog(const TextList& failed, const TextList& recovered);

  ControlContext& ctx_;
  // Whether the database keeps Port_Announce, as the phase being written found it.
  bool owed_kept_ = false;
  // Whether this phase records results for flapping (Flap_High set, tblPortFlap there).
  bool flaps_kept_ = false;
};

}  // namespace monitor

#endif  // MONITOR_STATUS_STATUS_ACCOUNTING_H_
