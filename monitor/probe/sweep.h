// One sweep over every monitored device: reads the devices and ports, runs the ICMP phase
// and then the TCP phase with the probe components, hands the results to the status
// accounting and closes the check. With a Monitor_Groups list, only the devices of those
// groups are read, as their groups stand when the sweep begins.
//
// The probe instances are component arrays: DPingCtl1, the ping components; Winsock1, the
// TCP sockets; PortTimer, the time-out of the socket with the same index. Instance 0 of each
// lives as long as the sweep object; the others exist from LoadControls to UnloadControls.
// Probe events run only while the sweep yields to the message loop (DoEvents,
// WaitForEvent), never in the middle of one of its steps.
//
// Pacing, from the control's properties: every probe start is preceded by a real pause of
// Probe_Pause ms (classic: 100); Ping_Parallel ICMP jobs run at once (classic: 1, the one
// instance DPingCtl1(0)) and Port_Parallel TCP attempts (classic: 11, Winsock1(0..10)). The
// instance counts are fixed by LoadControls for the sweep, and cut down to what the
// process's open-file limit leaves room for, with one notice in the application log. The
// pacing changes when probes start, never what is probed, in which order the phases run,
// or what is written. Waits for a probe to end block in the message loop until the next
// event, so a sweep never spins a core.
//
// Errors: every procedure traps its own run-time errors and reports them through the
// runtime's ReportError under its own name; none reaches the caller.
//
// Thread safety: the control's thread only. REQUIRES: the context and the status
// accounting outlive this object.
#ifndef MONITOR_PROBE_SWEEP_H_
#define MONITOR_PROBE_SWEEP_H_

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitor/probe/app_checkers.h"
#include "monitor/probe/control_array.h"
#include "monitor/shell/control_context.h"
#include "monitor/status/status_accounting.h"
#include "platform/loop/message_loop.h"
#include "platform/net/ping.h"
#include "platform/net/tcp_socket.h"
#include "shared/port_check.h"

namespace monitor {

// Makes the probe components (the ping component and the TCP sockets); tests pass
// scripted fakes. Defined in probe_factory.h.
class ProbeFactory;
std::unique_ptr<ProbeFactory> MakeRealProbeFactory();

class Sweep {
 public:
  // Creates instance 0 of each probe array through `factory`.
  Sweep(ControlContext& ctx, StatusAccounting& status, std::unique_ptr<ProbeFactory> factory);
  ~Sweep();
  Sweep(const Sweep&) = delete;
  Sweep& operator=(const Sweep&) = delete;

  // One complete sweep; yields to the message loop while probes are out. An error ends it
  // where it happens: Monitor_Finish and UnloadControls then do not run.
  // REQUIRES: ctx.CheckInProgress.
  void Monitor_Devices();
  // Releases the probe instances above index 0 (also at teardown).
  void UnloadControls();

 private:
  friend class SweepTestPeer;

  // The classic count of TCP instances, Winsock1(0..10).
  static constexpr int16_t kPortInstances = 11;
  // With Ping_Hold, the echo jobs out at once (those holding a place of Ping_Parallel and
  // those waiting aside) per place of Ping_Parallel.
  static constexpr int32_t kPingJobsPerPlace = 8;

  // How many instances of each array a sweep loads.
  struct Instances {
    int16_t ping;
    int16_t port;
  };

  // The work lists, in the order the database returns the ports.
  struct PingItem {
    std::string host;
    std::string port_id;
  };
  struct PortItem {
    std::string host;
    std::string port_num;
    std::string port_id;
  };
  // A port with a tblPortCheck row: checked in the application phase instead of by a
  // connection attempt.
  struct AppItem {
    std::string host;
    std::string port_num;
    std::string port_id;
    shared::PortCheck check;
  };
  struct WorkLists {
    std::vector<PingItem> PingList;
    std::vector<PortItem> PortList;
    std::vector<AppItem> AppList;
  };
  // What one application check found beyond up or down, for tblPortCheck's Check_Last_
  // and Check_Cert_ columns.
  struct AppDetails {
    std::string port_id;
    shared::CheckKind kind = shared::CheckKind::kHttp;
    int32_t http_status = 0;
    std::optional<std::string> answer;
    platform::CertificateInfo cert;
  };
  // One application check out.
  struct AppSlot {
    std::string port_id;
    std::unique_ptr<platform::WebChecker::Check> web;
    std::unique_ptr<platform::DnsChecker::Check> dns;
  };

  // PingSlots: 0 remaining attempts of the running job (empty or "0": no job), 1 host,
  // 2 Port_ID. PortSlots: 0 Port_ID of the running attempt, 1 empty = free, "0" = running.
  using PingSlot = std::array<std::string, 3>;
  using PortSlot = std::array<std::string, 2>;

  void LoadControls();
  // The instances Ping_Parallel and Port_Parallel ask for, as far as the open-file limit
  // allows; gives the notice when it does not (once until the figures change).
  Instances AffordableInstances();
  WorkLists ReadWorkLists();

  void Check_Ping(const std::vector<PingItem>& PingList);
  void WaitPingSockets();
  void ReportDroppedDatagrams(int64_t dropped);
  void DPingCtl1_OnPing(int16_t Index, const std::string& Text, int32_t Status, int32_t Time,
                        int32_t Extra);
  void DPingCtl1_OnPingError(int16_t Index, const std::string& Message, int32_t Extra);
  // A job of instance `index` ended: its place, if it still held one, is free.
  void PingJobEnded(int16_t index);
  // Ends the holds older than Ping_Hold; returns the milliseconds until the next one ends
  // (-1: none held).
  int64_t ReleaseHolds();
  // A sampling job's end (Ping_Samples): one result row from its samples, and the samples
  // beside it.
  void DPingCtl1_OnSamples(int16_t Index, const std::vector<int32_t>& rtts,
                           const std::string& error);

  void Check_Ports(const std::vector<PortItem>& PortList);
  void WaitPortSockets();
  void Winsock1_Connect(int16_t Index);
  void Winsock1_Error(int16_t Index, int32_t Number, const std::string& Description);
  void PortTimer_Timer(int16_t Index);
  // With Port_Samples, an attempt of instance k that ended (rtt -1: without connection,
  // `error` why) is one of a series: starts the next attempt, or after the last records
  // the series' row and samples and frees the instance. `last` ends the series now (a
  // time-out: the attempts not made count as lost). False when the phase does not sample.
  bool PortSampleEnded(int16_t k, int32_t rtt, const std::string& error, bool last);

  // The application phase (app_phase.cc): up to Port_Parallel checks at once, each bounded
  // by Port_Timeout; the details of each go to its tblPortCheck row.
  void Check_Apps(const std::vector<AppItem>& AppList);
  void WaitAppChecks();
  void StartAppCheck(size_t slot, const AppItem& item);
  void AppCheck_Done(size_t slot, const AppItem& item, bool up, const std::string& error,
                     int64_t elapsed_ms, AppDetails details);
  void WriteAppDetails();
  // The tblPortCheck rows by Port_ID; empty when the database has no such table.
  std::map<std::string, shared::PortCheckRow> ReadPortChecks();

  std::unique_ptr<platform::PingComponent> NewPing(int16_t index);
  std::unique_ptr<platform::SocketComponent> NewSocket(int16_t index);
  std::unique_ptr<platform::Timer> NewPortTimer(int16_t index);
  // The index of an instance that may start the next probe, after the start pause.
  int16_t FindFreePing(int32_t pause_ms);
  int16_t FindFreePort(int32_t pause_ms);
  // The slot of an instance; raises Subscript out of range for any other index.
  PingSlot& PingSlotAt(int16_t index);
  PortSlot& PortSlotAt(int16_t index);
  int32_t& PortStartTickAt(int16_t index);
  // Stores a row at index count and increments count; rows beyond it that an earlier
  // phase left are dropped.
  static void AppendRow(ResultTable& table, int32_t& count, ResultRow row);
  // Ends the attempt of instance k once its row is recorded: socket closed, timer off,
  // slot free.
  void EndPortAttempt(int16_t k);

  ControlContext& ctx_;
  StatusAccounting& status_;
  std::unique_ptr<ProbeFactory> factory_;

  ControlArray<platform::PingComponent> DPingCtl1{1};
  ControlArray<platform::SocketComponent> Winsock1{kPortInstances};
  ControlArray<platform::Timer> PortTimer{kPortInstances};

  // One slot per index of the arrays, grown with them.
  std::vector<PingSlot> PingSlots = std::vector<PingSlot>(1);
  std::vector<PortSlot> PortSlots = std::vector<PortSlot>(kPortInstances);
  std::vector<int32_t> PortStartTicks = std::vector<int32_t>(kPortInstances);
  ResultTable PingResults;
  int32_t PingResultCount = 0;
  ResultTable PortResults;
  int32_t PortResultCount = 0;
  ResultTable AppResults;
  int32_t AppResultCount = 0;
  // The samples of the phase's sampled probes, beside their result rows; empty while the
  // samples are off.
  SampleTable PingSamples;
  SampleTable PortSamples;
  // Attempts per TCP check in this phase (0: the classic single attempt), and the series
  // running on each instance: the times so far and the last failure's reason.
  int32_t port_samples_ = 0;
  struct PortSeries {
    std::vector<int32_t> rtts;
    std::string error;
  };
  std::map<int16_t, PortSeries> port_series_;
  std::vector<AppDetails> app_details_;
  // The checkers before the slots, so that no check outlives its checker.
  std::unique_ptr<AppCheckers> app_checkers_;
  std::vector<AppSlot> app_slots_;
  int32_t app_running_ = 0;
  // Checks out at once: Port_Parallel as LoadControls cut it to the open-file limit.
  int16_t app_parallel_ = kPortInstances;
  // The ICMP phase's places (Ping_Parallel, as far as the instances loaded allow) and how
  // long a job holds one (Ping_Hold; 0: until it ends). A job started less than the hold
  // ago and not yet ended is in holding, with the generation of its instance's job; older
  // entries leave from the front, as the starts are in time order.
  struct HeldPing {
    int32_t started;
    int16_t index;
    uint32_t generation;
  };
  int16_t ping_places_ = 1;
  int32_t ping_hold_ms_ = 0;
  std::deque<HeldPing> held_pings_;
  int32_t holding_ = 0;
  std::vector<uint32_t> ping_generation_ = std::vector<uint32_t>(1);
  std::vector<bool> ping_holds_ = std::vector<bool>(1);
  int16_t ping_cursor_ = 0;
  // Why tblPortCheck could not be read at the last check that tried; empty when it could.
  std::string port_check_read_error_;

  // The last cut of each count that was given notice of (wanted, used); {0, 0} when none.
  std::array<int32_t, 2> ping_cut_noticed_{};
  std::array<int32_t, 2> port_cut_noticed_{};
};

}  // namespace monitor

#endif  // MONITOR_PROBE_SWEEP_H_
