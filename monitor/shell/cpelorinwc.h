// The monitor control cPelorinWC: the object a host creates, configures through properties
// and queries. It owns the parts that do the work (the sweep, the status accounting, the
// mail queueing, the maintenance functions), the one-minute timer Timer1 that schedules the
// checks, and the per-instance property values.
//
// Public members follow the dispatch interface _cPelorinWC in slot order. A property is a
// pair of overloads: `int32_t Ping_Count()` reads it, `void Ping_Count(int32_t)` sets it.
// Members() lists every member by name with Variant accessors, for hosts that dispatch by
// name (wchost's control socket).
//
// Shared and per-instance state: Debugging, Monitoring, DB_OpenExclusive and DB_Filename
// live in the calling thread's monitor runtime (shared::Runtime::ForThread), so every
// monitor control on one thread sees the same values; the other properties belong to the
// instance.
//
// Errors: the property accessors, Get_Checking_State, Get_Version, DB_State, the forwarding
// DB_ functions, UserControl_Resize and the persistence handlers trap nothing: a run-time
// error reaches the caller as platform::RunTimeError. Everything else traps its own errors
// and reports them through the runtime's ReportError.
//
// Thread safety: the thread that created the control only; the site's loop must be that
// thread's loop. REQUIRES: the site outlives the control.
#ifndef MONITOR_SHELL_CPELORINWC_H_
#define MONITOR_SHELL_CPELORINWC_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "monitor/maintenance/maintenance.h"
#include "monitor/notify/acknowledgements.h"
#include "monitor/notify/mail_queueing.h"
#include "monitor/notify/maintenance_windows.h"
#include "monitor/probe/sweep.h"
#include "monitor/shell/control_context.h"
#include "monitor/status/status_accounting.h"
#include "platform/base/variant.h"
#include "platform/container/container.h"
#include "platform/container/control_members.h"
#include "platform/loop/message_loop.h"
#include "shared/runtime.h"

namespace monitor {

// What a host may choose when it creates a control.
struct ControlOptions {
  // Out of line: ProbeFactory is complete only where the sweep defines it.
  ControlOptions();
  ~ControlOptions();
  ControlOptions(ControlOptions&&) noexcept;
  ControlOptions& operator=(ControlOptions&&) noexcept;

  // Interval of Timer1, the scheduler's one-minute tick. Hosts shorten it for tests and
  // demonstrations; nothing else depends on it.
  int32_t timer1_interval_ms = 60000;
  // The probe components; nullptr means the real ones (MakeRealProbeFactory()).
  std::unique_ptr<ProbeFactory> probes;
  // With the real components: the certificate authorities the application checks trust
  // (PEM file); empty: the system's store.
  std::string check_ca_file;
  // The front end's address, for the links of webhook messages; empty: no links.
  std::string public_url;
  // How a check reads its work lists and writes its results and roll-up
  // (control_context.h); the row-by-row work is there to compare against.
  DatabaseWork database_work = DatabaseWork::kSetBased;
};

class cPelorinWC;

// The member table and the saved set's table of _cPelorinWC (platform/container/control_members.h).
using MemberEntry = platform::MemberEntry<cPelorinWC>;
using PersistedProperty = platform::PersistedProperty<cPelorinWC>;

class cPelorinWC {
 public:
  static constexpr platform::Version kVersion{3, 4, 3};
  // The size the control keeps whatever the host gives it, in twips.
  static constexpr int32_t kSizeTwips = 330;

  // Creation: sets the runtime's host services (application log, clock, folder) from the
  // site, then runs UserControl_Initialize, which starts Timer1. Properties are then set,
  // initialised (InitProperties) or restored (ReadProperties) by the host.
  explicit cPelorinWC(platform::ControlSite& site, ControlOptions options = {});
  // Teardown: runs UserControl_Terminate unless the host already did.
  ~cPelorinWC();
  cPelorinWC(const cPelorinWC&) = delete;
  cPelorinWC& operator=(const cPelorinWC&) = delete;

  // ---- _cPelorinWC, in slot order ----
  int32_t Debugging();
  void Debugging(int32_t New_Debugging);
  int32_t Port_Timeout();
  void Port_Timeout(int32_t New_Port_Timeout);
  int32_t Monitoring();
  void Monitoring(int32_t New_Monitoring);
  int32_t Ping_Timeout();
  void Ping_Timeout(int32_t New_Ping_Timeout);
  int32_t Ping_Count();
  void Ping_Count(int32_t New_Ping_Count);
  int32_t Ping_Packet_Size();
  void Ping_Packet_Size(int32_t New_Ping_Packet_Size);
  // 1 while a check is in progress, else 0.
  int32_t Get_Checking_State();
  // "3.4.3".
  std::string Get_Version();
  int32_t Failure_Count();
  void Failure_Count(int32_t New_Failure_Count);
  int32_t Recovered_Icon_Reset();
  void Recovered_Icon_Reset(int32_t New_Recovered_Icon_Reset);
  int32_t Min_Between_Checks();
  void Min_Between_Checks(int32_t New_Min_Between_Checks);
  int32_t Event_History();
  void Event_History(int32_t New_Event_History);
  int32_t Results_History();
  void Results_History(int32_t New_Results_History);
  int32_t SendOnActivity();
  void SendOnActivity(int32_t New_SendOnActivity);
  std::string ResetCounters();
  std::string ClearEventLog();
  std::string ClearPortLog();
  std::string ClearSMTPQueue();
  // "Monitoring is off.", "Check is currenly in progress." or "Less than N minute(s).";
  // empty after an error.
  std::string Get_Next_Check();
  int32_t DB_OpenExclusive();
  void DB_OpenExclusive(int32_t New_DB_OpenExclusive);
  std::string DB_Filename();
  void DB_Filename(const std::string& New_DB_Filename);
  bool DB_Initialize();
  bool DB_Close();
  bool DB_Compact();
  int32_t Enable_Results_History();
  void Enable_Results_History(int32_t New_Enable_Results_History);
  // -1 while the database is open, else 0.
  int32_t DB_State();
  // The pacing of the sweep (taken at the start of each check): milliseconds between two
  // probe starts, 0..1000; ICMP hosts probed at once, 1..1024; TCP attempts at once,
  // 11..1024. More at once than the process may open descriptors for is cut down to what
  // it may, with one notice in the application log.
  int32_t Probe_Pause();
  void Probe_Pause(int32_t New_Probe_Pause);
  int32_t Ping_Parallel();
  void Ping_Parallel(int32_t New_Ping_Parallel);
  int32_t Port_Parallel();
  void Port_Parallel(int32_t New_Port_Parallel);
  // Milliseconds an unanswered echo job of the fast ICMP phase (Ping_Parallel 2 or more)
  // counts against Ping_Parallel before it waits out its time-out aside, 0..10000; 0 (the
  // default): it holds its place until it ends.
  int32_t Ping_Hold();
  void Ping_Hold(int32_t New_Ping_Hold);
  // When one check would queue more failure mails than this (or more recovery mails), one
  // digest per recipient list instead, with a Warning event; 0 (the default) is off,
  // 1..100000.
  int32_t Storm_Limit();
  void Storm_Limit(int32_t New_Storm_Limit);
  // Alarm quality, each 0 (off) by default. Renotify_Checks, 0..10000: the failure mail
  // again every so many checks while a port stays failed, unacknowledged and outside
  // maintenance. Flap_High, 0..100 and above Flap_Low unless 0: the percent state change
  // at which a port starts flapping; Flap_Low, 0..100 and below Flap_High: the percent at
  // or below which it stops.
  int32_t Renotify_Checks();
  void Renotify_Checks(int32_t New_Renotify_Checks);
  int32_t Flap_High();
  void Flap_High(int32_t New_Flap_High);
  int32_t Flap_Low();
  void Flap_Low(int32_t New_Flap_Low);
  // Latency and loss samples, each 0 (off) by default. Ping_Samples, 0 or 2..20: echo
  // requests per ICMP check, 20 ms apart, each given Ping_Timeout; Port_Samples, 0 or
  // 2..10: connection attempts in a row per TCP check. An accepted value whose samples
  // would outlast the check interval is kept with a warning: the check then takes longer
  // and the next one starts that much later (checks never overlap).
  int32_t Ping_Samples();
  void Ping_Samples(int32_t New_Ping_Samples);
  int32_t Port_Samples();
  void Port_Samples(int32_t New_Port_Samples);
  // The groups this control checks (taken at the start of each check): Group_IDs separated
  // by commas, blanks around them allowed; empty for every group. The getter gives the
  // stored form, sorted and each id once ("3,7,12"). A list that does not parse is refused
  // with a warning, as a value out of range is. A host with a list says which groups it
  // checks in an "Information" event ("Monitor host <machine>:<folder> checks groups 3,7.")
  // at each DB_Initialize and at the first check of each day; a changed list is said while
  // the database is open, an emptied one as "... checks all groups.". With the list empty
  // from the start nothing is written: the default writes the events it always wrote.
  std::string Monitor_Groups();
  void Monitor_Groups(const std::string& New_Monitor_Groups);

  // Every member above by name, in slot order.
  static const std::vector<MemberEntry>& Members();
  // The member named `name`, or nullptr. The comparison is exact.
  static const MemberEntry* FindMember(const std::string& name);

  // ---- Property persistence, driven by the host ----
  // The saved set's keys in the order they are restored and saved.
  static const std::vector<PersistedProperty>& PersistedProperties();
  // A new control without a saved set: every value back to its initial value, the shared
  // Debugging, Monitoring and DB_Filename included (DB_OpenExclusive keeps its value).
  void InitProperties();
  // Restores every key; a missing key restores the initial value. Values are taken as they
  // are: no range test, no warning, no notice. A value that does not convert raises, a
  // Monitor_Groups that is no list of ids included (kErrTypeMismatch, after every key was
  // read; Monitor_Groups then keeps its earlier value).
  void ReadProperties(const platform::PropertyBag& PropBag);
  void WriteProperties(platform::PropertyBag& PropBag);

  // True when minimum <= value <= maximum.
  bool IsValid(int32_t value, int32_t minimum, int32_t maximum);

  // ---- Scheduler and lifecycle ----
  // Timer1's tick: lets the retention check run, counts the minutes down and runs a check
  // when the count has run out.
  void Timer1_Timer();
  void UserControl_Initialize();
  // The host gave the control a size; the control takes its fixed size back.
  void UserControl_Resize();
  // Stops Timer1, gives the stop notice, unloads the probe instances and releases the
  // database connection. Runs once; later calls do nothing.
  void UserControl_Terminate();

  // The size the host sets (twips); the control answers with UserControl_Resize.
  void Resize(int32_t width, int32_t height);
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }

  // For the parts and for tests.
  ControlContext& context() { return ctx_; }
  shared::Runtime& runtime() { return rt_; }
  const platform::Timer& timer1() const { return timer1_; }

 private:
  int32_t GetLong(const char* property, int32_t value);
  // The common setter: trace, range test, store and notify, or warn. Returns true when
  // the value was stored.
  bool LetLong(const char* property, int32_t value, int32_t minimum, int32_t maximum,
               const char* warning, int32_t& stored, int32_t trace_threshold = 4);
  void Monitor_Begin();
  // Writes the "Information" event that says which groups this host checks, naming the host
  // by machine and folder, while the database is open; a failure is skipped.
  void ClaimGroups();
  // Parses the restored Monitor_Groups text into its ids. False, with the earlier list
  // kept, when it does not parse.
  bool TakeRestoredGroups();
  std::string TimerTrace(const char* opening) const;
  // Lets the connection keep the pages of the whole database file, up to 64 MB: a check
  // reads every status row several times over (its results, its close), and with SQLite's
  // default of 2 MB a larger file is read from the kernel again at each pass. Nothing on a
  // server's database, which caches in the server. Skips its errors.
  void SizePageCache();

  platform::ControlSite& site_;
  shared::Runtime& rt_;
  int32_t timer1_interval_ms_;
  ControlContext ctx_;
  StatusAccounting status_;
  MailQueueing mail_;
  Maintenance maintenance_;
  MaintenanceWindows windows_;
  Acknowledgements acks_;
  Sweep sweep_;
  platform::Timer timer1_;
  int32_t width_ = kSizeTwips;
  int32_t height_ = kSizeTwips;
  bool terminated_ = false;
  int64_t claim_day_ = -1;  // the local day of the last claim
};

}  // namespace monitor

#endif  // MONITOR_SHELL_CPELORINWC_H_
