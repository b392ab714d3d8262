// The fixture of the sweep tests: scripted fake probe components, a database made from the
// schema with a runtime open on it, a fake site with its message loop, and a peer that
// reaches the sweep's probe state. Rows are seeded and read back through the test
// database's own connection, never through the layer under test.
//
// The fakes deliver their events from loop timers, so they run only while the sweep
// yields; with the fixture's manual clock a whole sweep, time-outs included, runs at once.
#ifndef MONITOR_PROBE_SWEEP_TEST_FIXTURE_H_
#define MONITOR_PROBE_SWEEP_TEST_FIXTURE_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "monitor/probe/probe_factory.h"
#include "monitor/probe/sweep.h"
#include "monitor/shell/control_context.h"
#include "monitor/status/status_accounting.h"
#include "monitor/status/status_test_fixture.h"
#include "platform/base/clock.h"
#include "platform/loop/message_loop.h"
#include "platform/net/ping.h"
#include "platform/net/tcp_socket.h"
#include "shared/runtime.h"
#include "tests/support/fakes.h"
#include "tests/support/test_db.h"

namespace monitor {

// The sweep's private probe state, for tests.
class SweepTestPeer {
 public:
  using PingItem = Sweep::PingItem;
  using PortItem = Sweep::PortItem;

  static const ResultTable& PingResults(const Sweep& s) { return s.PingResults; }
  static int32_t PingResultCount(const Sweep& s) { return s.PingResultCount; }
  static const ResultTable& PortResults(const Sweep& s) { return s.PortResults; }
  static int32_t PortResultCount(const Sweep& s) { return s.PortResultCount; }
  static const SampleTable& PortSamples(const Sweep& s) { return s.PortSamples; }
  static const Sweep::PingSlot& PingSlot(const Sweep& s) { return s.PingSlots[0]; }
  static const Sweep::PortSlot& PortSlot(const Sweep& s, int k) {
    return s.PortSlots[static_cast<size_t>(k)];
  }
  static int32_t PortStartTick(const Sweep& s, int k) {
    return s.PortStartTicks[static_cast<size_t>(k)];
  }
  // Loaded instances of Winsock1, of PortTimer and of DPingCtl1, in index order.
  static std::vector<int16_t> LoadedSockets(const Sweep& s) { return Loaded(s.Winsock1); }
  static std::vector<int16_t> LoadedTimers(const Sweep& s) { return Loaded(s.PortTimer); }
  static std::vector<int16_t> LoadedPings(const Sweep& s) { return Loaded(s.DPingCtl1); }

  // One phase on its own, as Monitor_Devices runs it, without writing the results.
  static void PingPhase(Sweep& s, const std::vector<PingItem>& items) {
    s.Check_Ping(items);
    s.WaitPingSockets();
  }
  static void PortPhase(Sweep& s, const std::vector<PortItem>& items) {
    s.Check_Ports(items);
    s.WaitPortSockets();
  }
  static void LoadControls(Sweep& s) { s.LoadControls(); }

 private:
  template <typename T>
  static std::vector<int16_t> Loaded(const ControlArray<T>& a) {
    std::vector<int16_t> out;
    for (int16_t i = 0; i < a.Size(); ++i) {
      if (a.IsLoaded(i)) out.push_back(i);
    }
    return out;
  }
};

namespace fake {

// One event of a scripted echo job, delivered `after_ms` after the previous one (or the
// start). `index`, when set, is the instance index the event carries instead of its own.
struct PingStep {
  enum class Kind { kReply, kNoReply, kError };
  Kind kind;
  int32_t time = 0;
  std::string message;
  int64_t after_ms = 1;
  std::optional<int16_t> index;
};
inline PingStep Reply(int32_t rtt, int64_t after_ms = 1) {
  return {PingStep::Kind::kReply, rtt, "", after_ms, std::nullopt};
}
inline PingStep NoReply(int64_t after_ms = 1) {
  return {PingStep::Kind::kNoReply, 0, "", after_ms, std::nullopt};
}
inline PingStep Message(std::string message, int64_t after_ms = 1) {
  return {PingStep::Kind::kError, 0, std::move(message), after_ms, std::nullopt};
}

// How a scripted connection attempt ends, `after_ms` after Connect().
struct Attempt {
  enum class Kind { kAccept, kRefuse, kSilent };
  Kind kind;
  int64_t after_ms = 1;
  int32_t number = 0;
  std::string description;
};
inline Attempt Accept(int64_t after_ms = 1) { return {Attempt::Kind::kAccept, after_ms, 0, ""}; }
inline Attempt Refuse(std::string description = "Connection refused", int64_t after_ms = 1) {
  return {Attempt::Kind::kRefuse, after_ms, 10061, std::move(description)};
}
inline Attempt Silent() { return {Attempt::Kind::kSilent, 0, 0, ""}; }

// What the fakes are told to do and what they saw, shared by every fake of one sweep.
struct ProbeWorld {
  explicit ProbeWorld(platform::MessageLoop& loop) : loop(loop) {}

  platform::MessageLoop& loop;
  // Scripts by host; a host without one answers its first request after 1 ms with 1 ms.
  std::map<std::string, std::vector<PingStep>> ping_scripts;
  // Scripts by "host:port"; an attempt without one is accepted after 1 ms.
  std::map<std::string, Attempt> attempts;
  // Runs at every start, with its record ("ping alpha", "connect alpha:80").
  std::function<void(const std::string&)> on_start;

  // Every call that starts or configures a probe, in order: "timeout 1000", "size 64",
  // "count 1", "ping alpha", "connect alpha:80 #3" (instance 3).
  std::vector<std::string> calls;
  // Starts only, without the instance: "ping alpha", "connect alpha:80".
  std::vector<std::string> starts;
  // "alpha:80 <data>" for every SendData.
  std::vector<std::string> sent;
  int stops = 0;
  int live_sockets = 0;
  // Sockets not closed since their Connect(): the attempts out at once.
  int attempting = 0;
  int max_attempting = 0;
  // `attempting` just before each Connect().
  std::vector<int> attempting_before_connect;
  // Echo jobs running at once, and the most there were.
  int pinging = 0;
  int max_pinging = 0;
  // The clock at every start, in order.
  std::vector<int64_t> start_times;
  // What FreeDescriptors() answers: the room for descriptors the sweep is given.
  int64_t free_descriptors = int64_t{1} << 30;
  // What the ICMP sockets' kernel drop count says; each read of it takes the next entry
  // (the last one stays).
  std::vector<int64_t> icmp_drops = {0};
  size_t icmp_drop_reads = 0;
  class FakePing* ping = nullptr;

  std::vector<PingStep> PingScript(const std::string& host) const {
    auto it = ping_scripts.find(host);
    return it != ping_scripts.end() ? it->second : std::vector<PingStep>{Reply(1)};
  }
  Attempt AttemptFor(const std::string& target) const {
    auto it = attempts.find(target);
    return it != attempts.end() ? it->second : Accept();
  }
  int CountStarts(const std::string& prefix) const {
    return static_cast<int>(std::count_if(starts.begin(), starts.end(), [&](const std::string& s) {
      return s.rfind(prefix, 0) == 0;
    }));
  }
};

class FakePing final : public platform::PingComponent {
 public:
  explicit FakePing(ProbeWorld& world) : world_(world) {}
  ~FakePing() override {
    Cancel();
    SetBusy(false);
  }

  void Ping(const std::string& host) override {
    if (busy_) platform::RaiseError(platform::kErrInvalidProcedureCall);
    world_.calls.push_back("ping " + host);
    world_.starts.push_back("ping " + host);
    SetBusy(true);
    world_.start_times.push_back(world_.loop.clock().NowMs());
    host_ = host;
    steps_ = world_.PingScript(host);
    next_ = 0;
    ScheduleNext();
    if (world_.on_start) world_.on_start("ping " + host);
  }
  void SetPacketSize(int16_t bytes) override {
    world_.calls.push_back("size " + std::to_string(bytes));
  }
  void SetTimeout(int32_t ms) override {
    if (ms < 1) platform::RaiseError(380, "Invalid property value");
    world_.calls.push_back("timeout " + std::to_string(ms));
  }
  void SetCount(int16_t count) override {
    if (count < 1) platform::RaiseError(380, "Invalid property value");
    world_.calls.push_back("count " + std::to_string(count));
  }
  int32_t Busy() const override { return busy_ ? 1 : 0; }
  void Stop() override {
    ++world_.stops;
    SetBusy(false);
    Cancel();
  }

  // An event outside any job, delivered from the loop as a real one would be.
  void DeliverStray(PingStep step) {
    world_.loop.Post([this, step] { Fire(step); });
  }
  // Steps of the current script that were never delivered.
  size_t Undelivered() const { return steps_.size() - next_; }

 private:
  void ScheduleNext() {
    timer_ = world_.loop.StartTimer(steps_[next_].after_ms, false, [this] {
      timer_ = 0;
      Deliver();
    });
  }
  void Cancel() {
    if (timer_ != 0) world_.loop.StopTimer(timer_);
    timer_ = 0;
  }
  void SetBusy(bool busy) {
    if (busy == busy_) return;
    busy_ = busy;
    world_.pinging += busy ? 1 : -1;
    world_.max_pinging = std::max(world_.max_pinging, world_.pinging);
  }
  void Deliver() {
    const PingStep step = steps_[next_++];
    const bool last = next_ >= steps_.size();
    // As the real component: a job has ended before its last event runs.
    if (last) SetBusy(false);
    Fire(step);
    if (!last && busy_ && timer_ == 0) ScheduleNext();
  }
  void Fire(const PingStep& step) {
    const int16_t own = Index();
    if (step.index) SetIndex(*step.index);
    switch (step.kind) {
      case PingStep::Kind::kReply:
        FireOnPing(host_, 0, step.time, 32);
        break;
      case PingStep::Kind::kNoReply:
        FireOnPing(host_, -1, 0, 0);
        break;
      case PingStep::Kind::kError:
        FireOnPingError(step.message, 11010);
        break;
    }
    SetIndex(own);
  }

  ProbeWorld& world_;
  bool busy_ = false;
  std::string host_;
  std::vector<PingStep> steps_;
  size_t next_ = 0;
  platform::MessageLoop::TimerId timer_ = 0;
};

class FakeSocket final : public platform::SocketComponent {
 public:
  explicit FakeSocket(ProbeWorld& world) : world_(world) { ++world_.live_sockets; }
  ~FakeSocket() override {
    Close();
    --world_.live_sockets;
  }

  void SetProtocol(int32_t protocol) override {
    if (protocol != kTcpProtocol) platform::RaiseError(380, "Invalid property value");
  }
  void SetRemoteHost(const std::string& host) override { host_ = host; }
  void SetRemotePort(int32_t port) override {
    if (port < 0 || port > 65535) platform::RaiseError(380, "Invalid property value");
    port_ = port;
  }
  void Connect() override {
    if (state_ != kClosed) {
      platform::RaiseError(kErrInvalidOperation, "Invalid operation at current state");
    }
    const std::string target = host_ + ":" + std::to_string(port_);
    world_.calls.push_back("connect " + target + " #" + std::to_string(Index()));
    world_.starts.push_back("connect " + target);
    world_.attempting_before_connect.push_back(world_.attempting);
    world_.start_times.push_back(world_.loop.clock().NowMs());
    world_.max_attempting = std::max(world_.max_attempting, ++world_.attempting);
    state_ = kConnecting;
    const Attempt attempt = world_.AttemptFor(target);
    if (attempt.kind != Attempt::Kind::kSilent) {
      // As the real component notes it: the moment the connection completed, also when the
      // sweep slept through it and the event runs later.
      const int32_t due = static_cast<int32_t>(static_cast<uint32_t>(world_.loop.TickCount()) +
                                               static_cast<uint32_t>(attempt.after_ms));
      timer_ = world_.loop.StartTimer(attempt.after_ms, false, [this, attempt, due] {
        timer_ = 0;
        if (attempt.kind == Attempt::Kind::kAccept) {
          state_ = kConnected;
          SetConnectedTick(due);
          FireConnect();
        } else {
          state_ = kError;
          FireError(attempt.number, attempt.description);
        }
      });
    }
    if (world_.on_start) world_.on_start("connect " + target);
  }
  void SendData(const std::string& data) override {
    if (state_ != kConnected) platform::RaiseError(kErrWrongState, "Wrong state");
    world_.sent.push_back(host_ + ":" + std::to_string(port_) + " " + data);
  }
  void Close() override {
    if (timer_ != 0) world_.loop.StopTimer(timer_);
    timer_ = 0;
    if (state_ != kClosed) --world_.attempting;
    state_ = kClosed;
  }
  int16_t State() const override { return state_; }

 private:
  ProbeWorld& world_;
  std::string host_;
  int32_t port_ = 0;
  int16_t state_ = kClosed;
  platform::MessageLoop::TimerId timer_ = 0;
};

class FakeProbeFactory final : public ProbeFactory {
 public:
  explicit FakeProbeFactory(ProbeWorld& world) : world_(world) {}
  std::unique_ptr<platform::PingComponent> MakePing(platform::MessageLoop&) override {
    auto ping = std::make_unique<FakePing>(world_);
    world_.ping = ping.get();
    return ping;
  }
  std::unique_ptr<platform::SocketComponent> MakeSocket(platform::MessageLoop&) override {
    return std::make_unique<FakeSocket>(world_);
  }
  int64_t FreeDescriptors(int64_t) override { return world_.free_descriptors; }
  int64_t IcmpDatagramsDropped() const override {
    const size_t i = std::min(world_.icmp_drop_reads++, world_.icmp_drops.size() - 1);
    return world_.icmp_drops[i];
  }

 private:
  ProbeWorld& world_;
};

}  // namespace fake

inline bool operator==(const ResultRow& a, const ResultRow& b) {
  return a.port_id == b.port_id && a.outcome == b.outcome && a.rtt == b.rtt && a.error == b.error;
}
inline void PrintTo(const ResultRow& r, std::ostream* os) {
  *os << "{" << r.port_id << ", " << r.outcome << ", " << r.rtt << ", \"" << r.error << "\"}";
}

// A database and a runtime open on it, a site with its loop on `clock`, the context and
// the status accounting of one control.
class SweepHarness {
 public:
  explicit SweepHarness(platform::Clock* clock) : loop(clock) {
    rt.SetAppLog(&site.log());
    rt.SetClock(clock);
    rt.DBFilename = db.path();
    EXPECT_TRUE(rt.InitializeDB());
    rt.MonitoringState = 1;
    site.log().Clear();
  }
  ~SweepHarness() { rt.ReleaseConnection(); }

  void AddDevice(int id, const std::optional<std::string>& name, int icon = 2) {
    db.Exec("INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Icon) VALUES (" +
            std::to_string(id) + ", 1, " + Sql(name) + ", " + std::to_string(icon) + ")");
  }
  // A port and its status row. `port_num` is an SQL literal.
  void AddPort(int port_id, int device_id, const std::optional<std::string>& type,
               const std::string& port_num = "0") {
    db.Exec("INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES (" +
            std::to_string(port_id) + ", " + std::to_string(device_id) + ", " + Sql(type) + ", " +
            port_num + ");" + "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (" +
            std::to_string(port_id) + ", " + std::to_string(device_id) + ")");
  }
  void AddIcmpPort(int port_id, int device_id) { AddPort(port_id, device_id, "ICMP"); }
  void AddTcpPort(int port_id, int device_id, int port_num) {
    AddPort(port_id, device_id, "TCP", std::to_string(port_num));
  }

  // A column of a port's status row.
  std::string Column(int port_id, const std::string& column) const {
    return db.QueryText("SELECT " + column +
                        " FROM tblPortStatus WHERE Port_ID = " + std::to_string(port_id));
  }
  std::string PortStatus(int port_id) const { return Column(port_id, "Port_Status"); }
  std::string LastError(int port_id) const { return Column(port_id, "Port_Last_Error"); }
  int64_t PortCur(int port_id) const {
    return db.QueryInt("SELECT Port_Cur FROM tblPortStatus WHERE Port_ID = " +
                       std::to_string(port_id));
  }

  // Runs one sweep as Monitor_Begin does.
  void RunSweep(Sweep& sweep) {
    ctx.CheckInProgress = true;
    sweep.Monitor_Devices();
  }

  // Lets the loop run for `ms`, whatever happens meanwhile.
  void RunFor(int64_t ms) {
    bool over = false;
    platform::MessageLoop::TimerId t = loop.StartTimer(ms, false, [&] { over = true; });
    while (!over) loop.WaitForEvent();
    loop.StopTimer(t);
  }

  // The texts of the CheckStatus events, in order.
  std::vector<std::string> StatusTexts() const {
    std::vector<std::string> out;
    for (const wctest::RaisedEvent& e : site.events) {
      if (e.name == "CheckStatus") out.push_back(e.args.at(0).ToText());
    }
    return out;
  }
  int EventCount(const std::string& name) const {
    return static_cast<int>(
        std::count_if(site.events.begin(), site.events.end(),
                      [&](const wctest::RaisedEvent& e) { return e.name == name; }));
  }
  // Texts of the application event log entries of type 1 (the errors reported).
  std::vector<std::string> ReportedErrors() {
    std::vector<std::string> out;
    for (const wctest::LogEntry& e : site.log().entries()) {
      if (e.type == platform::kLogError) out.push_back(e.text);
    }
    return out;
  }
  // The "Debug" events, in the order they were written.
  std::vector<std::string> Traces() const {
    std::vector<std::string> out;
    const int64_t n = db.QueryInt("SELECT count(*) FROM tblEventLog WHERE Event_Type = 'Debug'");
    for (int64_t i = 0; i < n; ++i) {
      out.push_back(db.QueryText(
          "SELECT Event FROM tblEventLog WHERE Event_Type = 'Debug' ORDER BY Event_ID LIMIT 1 "
          "OFFSET " +
          std::to_string(i)));
    }
    return out;
  }

  // The text ReportError gives for an error.
  static std::string ErrorText(int number, const std::string& description,
                               const std::string& source) {
    return "Un unexpected error occured in cPelorinWC!  Error Number: " + std::to_string(number) +
           "  Error Description: " + description + "  Error Source: " + source;
  }

  wctest::TempDatabase db;
  platform::MessageLoop loop;
  shared::Runtime rt{shared::Deliverable::kMonitor};
  wctest::FakeSite site{loop};
  ControlContext ctx{site, rt};
  StatusAccounting status{ctx};
};

// A sweep over fake probes on a manual clock, with everything it works on.
struct FakeSweep {
  explicit FakeSweep(int64_t start_ms = 1'000'000) : clock(start_ms) {}

  platform::ManualClock clock;
  SweepHarness h{&clock};
  fake::ProbeWorld world{h.loop};
  Sweep sweep{h.ctx, h.status, std::make_unique<fake::FakeProbeFactory>(world)};
};

class SweepTest : public ::testing::Test {
 protected:
  FakeSweep f_;
  platform::ManualClock& clock_ = f_.clock;
  SweepHarness& h_ = f_.h;
  fake::ProbeWorld& world_ = f_.world;
  Sweep& sweep_ = f_.sweep;
};

}  // namespace monitor

#endif  // MONITOR_PROBE_SWEEP_TEST_FIXTURE_H_
