// What one probe of a check costs: the CPU time and the system calls of the control's
// thread for a check of 1,000 ICMP ports and for one of 1,000 TCP ports on loopback, the
// status write and the close of the check included, each divided by the ports; side by
// side with fping on the same ICMP targets and with a bare non-blocking connect loop on the
// same TCP targets, measured in the same run, and printed as ratios to them.
//
// A plain program, run as root: `check_cost_bench [--ports N] [--runs N] [--pause MS]
// [--per-row 1]` (--per-row 1: the row-by-row database work, to compare against).
// Everything runs in a network namespace of its own (loopback only), so the listener can
// take every 127.x address and no traffic leaves the machine. The devices are 127.1.a.b,
// one port each; the TCP ports go to one listener on its own thread, whose work is not
// counted. --pause is Probe_Pause (default 0; a pause costs wall time, and on a virtual
// machine the first work after each pause costs more CPU); the parallelism is the default
// (1 ICMP host, 11 TCP attempts at once). fping and the bare connect loop keep the same
// pause between their probes. Figures are the median over the runs, with the range.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_probes.h"
#include "monitor/probe/probe_factory.h"
#include "monitor/probe/sweep.h"
#include "monitor/shell/control_context.h"
#include "monitor/status/status_accounting.h"
#include "platform/loop/message_loop.h"
#include "shared/runtime.h"
#include "tests/support/fakes.h"
#include "tests/support/net_test_util.h"
#include "tests/support/test_db.h"

namespace {

struct Options {
  int ports = 1000;
  int runs = 3;
  int pause_ms = 0;
  int per_row = 0;  // 1: the row-by-row database work, to compare against
};

std::string Address(int k) {
  return "127.1." + std::to_string(1 + k / 250) + "." + std::to_string(1 + k % 250);
}

// One device per port, every port of the given type; TCP ports all on `tcp_port`.
void Seed(const wctest::TempDatabase& db, int ports, bool icmp, int tcp_port) {
  const std::string n = std::to_string(ports);
  db.Exec(
      "BEGIN;"
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < " +
      n +
      " - 1) INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) SELECT i + 1, i % 10,"
      " '127.1.' || (1 + i / 250) || '.' || (1 + i % 250) FROM k;"
      "INSERT INTO tblGroup (Group_ID, Group_Label) SELECT DISTINCT Group_ID, 'G' || Group_ID"
      " FROM tblDevices;"
      "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) SELECT Device_ID,"
      " Device_ID, " +
      std::string(icmp ? "'ICMP', 0" : "'TCP', " + std::to_string(tcp_port)) +
      " FROM tblDevices;"
      "INSERT INTO tblPortStatus (Port_ID, Device_ID) SELECT Port_ID, Device_ID FROM"
      " tblPortMain; COMMIT;");
}

struct Cost {
  double cpu_ms_per_probe = 0;
  double syscalls_per_probe = -1;
  double wall_s = 0;
  bool complete = false;
};

// One check of the database's ports by the real components, on this thread.
Cost MeasureCheck(int ports, bool icmp, int tcp_port, const Options& o) {
  wctest::TempDatabase db;
  Seed(db, ports, icmp, tcp_port);
  platform::MessageLoop loop;
  wctest::FakeSite site(loop);
  shared::Runtime rt(shared::Deliverable::kMonitor);
  rt.SetAppLog(&site.log());
  rt.DBFilename = db.path();
  Cost cost;
  if (!rt.InitializeDB()) return cost;
  rt.MonitoringState = 1;
  monitor::ControlContext ctx(site, rt);
  ctx.props.Ping_Timeout = 1000;
  ctx.props.Port_Timeout = 40000;
  ctx.props.Probe_Pause = o.pause_ms;
  ctx.StatusWork =
      o.per_row != 0 ? monitor::DatabaseWork::kPerRow : monitor::DatabaseWork::kSetBased;
  monitor::StatusAccounting status(ctx);
  monitor::Sweep sweep(ctx, status, monitor::MakeRealProbeFactory());

  wcbench::SyscallCounter calls;
  ctx.CheckInProgress = true;
  const double wall0 = wcbench::WallSeconds();
  const double cpu0 = wcbench::ThreadCpuSeconds();
  calls.Start();
  sweep.Monitor_Devices();
  const int64_t n_calls = calls.Read();
  cost.cpu_ms_per_probe = (wcbench::ThreadCpuSeconds() - cpu0) * 1000 / ports;
  cost.wall_s = wcbench::WallSeconds() - wall0;
  if (n_calls >= 0) cost.syscalls_per_probe = static_cast<double>(n_calls) / ports;
  cost.complete =
      db.QueryInt("SELECT count(*) FROM tblPortStatus WHERE Port_Status = 'Connected'") == ports &&
      site.log().Count("Un unexpected error") == 0;
  rt.ReleaseConnection();
  return cost;
}

// The least a prober can do per port: one non-blocking connect at a time, waited for with
// poll, "quit" sent, closed; with the check's pause before each, since on a virtual machine
// the first work after a pause costs several times what it costs back to back.
Cost MeasureBareConnects(int ports, int tcp_port, int pause_ms) {
  wcbench::SyscallCounter calls;
  const double cpu0 = wcbench::ThreadCpuSeconds();
  calls.Start();
  int ok = 0;
  for (int k = 0; k < ports; ++k) {
    if (pause_ms > 0) {
      const timespec pause{pause_ms / 1000, static_cast<long>(pause_ms % 1000) * 1'000'000};
      ::nanosleep(&pause, nullptr);
    }
    platform::ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(tcp_port));
    ::inet_pton(AF_INET, Address(k).c_str(), &sin.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 &&
        errno != EINPROGRESS) {
      continue;
    }
    pollfd p{fd.get(), POLLOUT, 0};
    ::poll(&p, 1, 5000);
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) continue;
    ::send(fd.get(), "quit\r\n\r\n", 8, MSG_NOSIGNAL);
    ++ok;
  }
  Cost cost;
  const int64_t n_calls = calls.Read();
  cost.cpu_ms_per_probe = (wcbench::ThreadCpuSeconds() - cpu0) * 1000 / ports;
  if (n_calls >= 0) cost.syscalls_per_probe = static_cast<double>(n_calls) / ports;
  cost.complete = ok == ports;
  return cost;
}

// fping, one echo request to each target, the check's pause apart (at least 1 ms, fping's
// least).
Cost MeasureFping(int ports, const std::string& targets_file, int pause_ms) {
  const wcbench::ChildCost c =
      wcbench::RunMeasured({"fping", "-q", "-c", "1", "-t", "1000", "-i",
                            std::to_string(std::max(1, pause_ms)), "-f", targets_file});
  Cost cost;
  cost.cpu_ms_per_probe = c.cpu_s * 1000 / ports;
  if (c.syscalls >= 0) cost.syscalls_per_probe = static_cast<double>(c.syscalls) / ports;
  cost.complete = c.status == 0;
  return cost;
}

struct Series {
  std::vector<double> cpu, calls, wall;
  bool complete = true;
  void Add(const Cost& c) {
    cpu.push_back(c.cpu_ms_per_probe);
    calls.push_back(c.syscalls_per_probe);
    wall.push_back(c.wall_s);
    complete = complete && c.complete;
  }
};

std::string Range(const std::vector<double>& v, const char* format) {
  char a[32], b[32], m[32];
  std::snprintf(m, sizeof m, format, wcbench::Median(v));
  std::snprintf(a, sizeof a, format, *std::min_element(v.begin(), v.end()));
  std::snprintf(b, sizeof b, format, *std::max_element(v.begin(), v.end()));
  return std::string(m) + " (" + a + " to " + b + ")";
}

// Run by run, a figure over the reference measured in the same run.
std::vector<double> Ratios(const std::vector<double>& of, const std::vector<double>& to) {
  std::vector<double> r;
  for (size_t i = 0; i < of.size() && i < to.size(); ++i) r.push_back(of[i] / to[i]);
  return r;
}

void Print(const char* label, const std::string& value) {
  std::printf("  %-44s  %s\n", label, value.c_str());
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (name == "--ports" && v >= 1 && v <= 60000) {
      o->ports = v;
    } else if (name == "--runs" && v >= 1) {
      o->runs = v;
    } else if (name == "--pause" && v >= 0 && v <= 1000) {
      o->pause_ms = v;
    } else if (name == "--per-row" && (v == 0 || v == 1)) {
      o->per_row = v;
    } else {
      return false;
    }
  }
  return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: check_cost_bench [--ports N] [--runs N] [--pause MS] [--per-row 0|1]\n");
    return 2;
  }
  const std::string unavailable = platform::nettest::NetnsUnavailableReason();
  if (!unavailable.empty()) {
    std::fprintf(stderr, "check_cost_bench: %s\n", unavailable.c_str());
    return 1;
  }
  if (::system("command -v fping >/dev/null") != 0) {
    std::fprintf(stderr, "check_cost_bench: needs fping (Debian package fping)\n");
    return 1;
  }

  platform::nettest::TestNetns ns;
  Series icmp, tcp, fping, bare;
  bool ran = ns.ok() && ns.Run([&] {
    wcbench::ClosingListener listener;
    if (!listener.ok()) return;
    wctest::TempDatabase files;
    const std::string targets = files.dir() + "/targets";
    {
      std::ofstream out(targets);
      for (int k = 0; k < o.ports; ++k) out << Address(k) << "\n";
    }
    for (int r = 0; r < o.runs; ++r) {
      icmp.Add(MeasureCheck(o.ports, true, 0, o));
      fping.Add(MeasureFping(o.ports, targets, o.pause_ms));
      tcp.Add(MeasureCheck(o.ports, false, listener.port(), o));
      bare.Add(MeasureBareConnects(o.ports, listener.port(), o.pause_ms));
    }
  });
  if (!ran || icmp.cpu.empty()) {
    std::fprintf(stderr, "check_cost_bench: the network namespace could not be used\n");
    return 1;
  }

  std::printf("one check of %d ports on loopback, per probe, median of %d runs (range)\n", o.ports,
              o.runs);
  std::printf("  Probe_Pause %d ms, Ping_Parallel 1, Port_Parallel 11\n", o.pause_ms);
  Print("ICMP: CPU ms per probe", Range(icmp.cpu, "%.4f"));
  Print("ICMP: fping CPU ms per probe", Range(fping.cpu, "%.4f"));
  Print("ICMP: ratio to fping", Range(Ratios(icmp.cpu, fping.cpu), "%.2f"));
  Print("ICMP: system calls per probe", Range(icmp.calls, "%.1f"));
  Print("ICMP: fping system calls per probe", Range(fping.calls, "%.1f"));
  Print("ICMP: check wall time s", Range(icmp.wall, "%.2f"));
  Print("TCP: CPU ms per probe", Range(tcp.cpu, "%.4f"));
  Print("TCP: bare connect loop CPU ms per probe", Range(bare.cpu, "%.4f"));
  Print("TCP: ratio to the bare connect loop", Range(Ratios(tcp.cpu, bare.cpu), "%.2f"));
  Print("TCP: ratio to fping's ICMP probe", Range(Ratios(tcp.cpu, fping.cpu), "%.2f"));
  Print("TCP: system calls per probe", Range(tcp.calls, "%.1f"));
  Print("TCP: bare connect loop system calls per probe", Range(bare.calls, "%.1f"));
  Print("TCP: check wall time s", Range(tcp.wall, "%.2f"));
  const bool complete = icmp.complete && tcp.complete && fping.complete && bare.complete;
  if (!complete) std::printf("  (not every probe connected: the figures are not comparable)\n");
  return complete ? 0 : 1;
}
