// The fast sweep through the real program: wchost checks 10,000 ports in one check with
// Probe_Pause=0, Ping_Parallel=256 and Port_Parallel=256 (the defaults with --default
// pacing, or no pacing keys at all with --no-pacing-keys, for a build that has none). The
// figures are the check's wall time (CheckBegin to CheckComplete on wchost's standard
// output) and its phases, wchost's CPU time over the check per port, and its peak memory.
//
// The targets, 10,000 devices of one port each, in 100 groups:
//   5,000 ICMP hosts: 2,500 on loopback (127.2.a.b), 2,000 on a second network namespace
//     that answers for all of 10.80.0.0/16, 500 (a tenth) on 10.81.0.0/16, which that
//     namespace drops without a word; Ping_Timeout 500, Ping_Count 1;
//   5,000 TCP ports, half on loopback (127.3.a.b) and half on 10.80.a.b, every other one
//     open (a listener of this program takes the connection and closes it) and the others
//     refused; with --silent-tcp N, N of the refused ones are on 10.81.a.b instead and get
//     no answer, to show that they hold the phase for one Port_Timeout (40 s), not one each.
// wchost runs in a network namespace of its own, linked to the second by a veth pair;
// nothing leaves the machine. --scale N makes N times as many of each (10: 100,000 ports).
// Beside it, fping -c1 -i0 over the same ICMP targets from the same namespace, and the
// ICMP phase's ratio to it; --ping-parallel sets Ping_Parallel (default 256), --ping-hold
// Ping_Hold (default 0: a silent host holds its place for its time-out).
// Run as root: `fast_sweep_bench [--scale N] [--silent-tcp N] [--ping-parallel N]
// [--ping-hold MS] [--default-pacing | --no-pacing-keys] [--limit-s S]`.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_probes.h"
#include "bench/wchost_run.h"
#include "tests/support/net_test_util.h"
#include "tests/support/test_db.h"

namespace {

using wcbench::Fixed;
using wcbench::Print;

using platform::nettest::TestNetns;

// The targets of --scale 1; --scale N has N times as many of each.
constexpr int kIcmpLoopback = 2500;
constexpr int kIcmpRemote = 2000;
constexpr int kIcmpSilent = 500;
constexpr int kTcpPorts = 5000;

struct Options {
  int scale = 1;
  int silent_tcp = 0;
  bool default_pacing = false;
  bool pacing_keys = true;
  int limit_s = 300;
  int ping_parallel = 256;
  int ping_hold = 0;
};

// The last two parts of the k-th address of a /16: "0.1" to "0.250", "1.1", ...
std::string Low(int k) { return std::to_string(k / 250) + "." + std::to_string(1 + k % 250); }

// A TCP port number on which nothing listens in the namespace the socket is made in: the
// socket is bound and never listens, so connections are refused.
struct RefusedPort {
  platform::ScopedFd fd;
  int port = 0;
};
RefusedPort MakeRefusedPort() {
  RefusedPort r;
  r.fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  socklen_t len = sizeof sin;
  ::bind(r.fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  ::getsockname(r.fd.get(), reinterpret_cast<sockaddr*>(&sin), &len);
  r.port = ntohs(sin.sin_port);
  return r;
}

// The peers of one namespace: a listener that takes connections and one refused port.
struct Peers {
  std::unique_ptr<wcbench::ClosingListener> open;
  RefusedPort refused;
};
bool MakePeers(const TestNetns& ns, Peers* p) {
  return ns.Run([&] {
    p->open = std::make_unique<wcbench::ClosingListener>();
    p->refused = MakeRefusedPort();
  }) && p->open->ok() &&
         p->refused.port != 0;
}

struct Port {
  std::string host;
  std::string type;
  int number;
};

std::vector<Port> Targets(const Options& o, const Peers& here, const Peers& there) {
  std::vector<Port> ports;
  for (int k = 0; k < kIcmpLoopback * o.scale; ++k) ports.push_back({"127.2." + Low(k), "ICMP", 0});
  for (int k = 0; k < kIcmpRemote * o.scale; ++k) ports.push_back({"10.80." + Low(k), "ICMP", 0});
  for (int k = 0; k < kIcmpSilent * o.scale; ++k) ports.push_back({"10.81." + Low(k), "ICMP", 0});
  int silent = o.silent_tcp;
  const int tcp_ports = kTcpPorts * o.scale;
  for (int k = 0; k < tcp_ports; ++k) {
    const bool loopback = k < tcp_ports / 2;
    const bool open = k % 2 == 0;
    const std::string host = (loopback ? "127.3." : "10.80.") + Low(k);
    if (!open && silent > 0) {
      --silent;
      ports.push_back({"10.81." + Low(kIcmpSilent * o.scale + k), "TCP", 80});
      continue;
    }
    const Peers& peers = loopback ? here : there;
    ports.push_back({host, "TCP", open ? peers.open->port() : peers.refused.port});
  }
  return ports;
}

void Seed(const wctest::TempDatabase& db, const std::vector<Port>& ports) {
  std::string sql = "BEGIN;";
  for (int g = 0; g < 100; ++g) {
    sql += "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (" + std::to_string(g) + ", 'G" +
           std::to_string(g) + "');";
  }
  for (size_t i = 0; i < ports.size(); ++i) {
    const std::string id = std::to_string(i + 1);
    sql += "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (" + id + ", " +
           std::to_string(i % 100) + ", '" + ports[i].host + "');";
    sql += "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES (" + id +
           ", " + id + ", '" + ports[i].type + "', " + std::to_string(ports[i].number) + ");";
    sql += "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (" + id + ", " + id + ");";
  }
  db.Exec(sql + "COMMIT;");
}

// Runs wchost in `ns` until its first check is complete (at most limit_s), noting when the
// lines of interest appeared.
wcbench::Marks RunWchost(const TestNetns& ns, const std::string& props, const std::string& dir,
                         int limit_s) {
  return wcbench::RunUntilCheckComplete(
      {"/usr/bin/env", "ip", "netns", "exec", ns.name(), WCHOST_PATH, "--monitor", props,
       "--folder", dir, "--tick-ms", "1000", "--app-log", dir + "/app.log"},
      dir + "/wchost.err",
      {"Pinging...(", "(Closing Ping Sockets)", "Check in progress... (", "(Closing Port Sockets)"},
      limit_s);
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--scale" && i + 1 < argc) {
      o->scale = std::atoi(argv[++i]);
    } else if (a == "--silent-tcp" && i + 1 < argc) {
      o->silent_tcp = std::atoi(argv[++i]);
    } else if (a == "--limit-s" && i + 1 < argc) {
      o->limit_s = std::atoi(argv[++i]);
    } else if (a == "--ping-parallel" && i + 1 < argc) {
      o->ping_parallel = std::atoi(argv[++i]);
    } else if (a == "--ping-hold" && i + 1 < argc) {
      o->ping_hold = std::atoi(argv[++i]);
    } else if (a == "--default-pacing") {
      o->default_pacing = true;
    } else if (a == "--no-pacing-keys") {
      o->pacing_keys = false;
    } else {
      return false;
    }
  }
  return o->scale >= 1 && o->scale <= 20 && o->silent_tcp >= 0 && o->silent_tcp <= kTcpPorts / 2 &&
         o->limit_s > 0 && o->ping_parallel >= 1 && o->ping_parallel <= 1024 &&
         o->ping_hold >= 0 && o->ping_hold <= 10000;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: fast_sweep_bench [--scale 1..20] [--silent-tcp N] [--ping-parallel N] "
                 "[--ping-hold MS] [--default-pacing | --no-pacing-keys] [--limit-s S]\n");
    return 2;
  }
  const std::string unavailable = platform::nettest::NetnsUnavailableReason();
  if (!unavailable.empty()) {
    std::fprintf(stderr, "fast_sweep_bench: %s\n", unavailable.c_str());
    return 1;
  }
  // The prober's namespace (10.77.0.1) and the hosts' (10.77.0.2), which answers for all of
  // 10.80.0.0/16 and, forwarding nothing, drops what is sent to 10.81.0.0/16.
  TestNetns here, there;
  const std::string veth = "wcfs" + std::to_string(::getpid() % 100000);
  const bool linked = here.ok() && there.ok() &&
                      here.Exec("ip link add " + veth + "a type veth peer name " + veth +
                                "b netns " + there.name()) &&
                      here.Exec("ip addr add 10.77.0.1/24 dev " + veth + "a") &&
                      here.Exec("ip link set " + veth + "a up") &&
                      there.Exec("ip addr add 10.77.0.2/24 dev " + veth + "b") &&
                      there.Exec("ip link set " + veth + "b up") &&
                      there.Exec("ip route add local 10.80.0.0/16 dev lo") &&
                      here.Exec("ip route add 10.80.0.0/16 via 10.77.0.2") &&
                      here.Exec("ip route add 10.81.0.0/16 via 10.77.0.2");
  Peers here_peers, there_peers;
  if (!linked || !MakePeers(here, &here_peers) || !MakePeers(there, &there_peers)) {
    std::fprintf(stderr, "fast_sweep_bench: the network namespaces could not be set up\n");
    return 1;
  }

  wctest::TempDatabase db;
  const std::vector<Port> ports = Targets(o, here_peers, there_peers);
  Seed(db, ports);
  const std::string props = db.dir() + "/monitor.props";
  {
    std::ofstream out(props);
    out << "DB_Filename=" << db.path() << "\nMonitoring=1\nMin_Between_Checks=60\n"
        << "Ping_Timeout=500\nPing_Count=1\nPort_Timeout=40000\n";
    if (o.pacing_keys && !o.default_pacing) {
      out << "Probe_Pause=0\nPing_Parallel=" << o.ping_parallel << "\nPort_Parallel=256\n";
      if (o.ping_hold > 0) out << "Ping_Hold=" << o.ping_hold << "\n";
    }
  }
  const wcbench::Marks m = RunWchost(here, props, db.dir(), o.limit_s);
  if (!m.complete) {
    std::fprintf(stderr, "fast_sweep_bench: no complete check within %d s (see %s)\n", o.limit_s,
                 (db.dir() + "/wchost.err").c_str());
    return 1;
  }

  auto at = [&](const char* key) { return m.at.count(key) ? m.at.at(key) : 0.0; };
  const double begin = at("cPelorinWC CheckBegin");
  const double wall = at("cPelorinWC CheckComplete") - begin;
  const int64_t connected =
      db.QueryInt("SELECT count(*) FROM tblPortStatus WHERE Port_Status = 'Connected'");
  const int64_t timed_out = db.QueryInt(
      "SELECT count(*) FROM tblPortStatus WHERE Port_Last_Error IN ('request timed out.',"
      " 'connection exceeded custom time-out value')");
  const int64_t refused = db.QueryInt(
      "SELECT count(*) FROM tblPortStatus WHERE Port_Last_Error = 'connection refused'");
  const int64_t expected_connected = (kIcmpLoopback + kIcmpRemote + kTcpPorts / 2) * o.scale;

  // fping over the same ICMP targets from the same namespace, one request each, sent as
  // fast as it can, every target waited for one Ping_Timeout at once.
  double fping_s = -1;
  if (std::system("command -v fping >/dev/null 2>&1") == 0) {
    const std::string list = db.dir() + "/icmp.txt";
    {
      std::ofstream out(list);
      for (const Port& p : ports) {
        if (p.type == "ICMP") out << p.host << "\n";
      }
    }
    const auto t0 = std::chrono::steady_clock::now();
    here.Exec("fping -c1 -i0 -t500 -q -f " + list + " >/dev/null 2>&1");
    fping_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  std::printf("one check of %zu ports by wchost (%s)\n", ports.size(),
              !o.pacing_keys     ? "no pacing keys"
              : o.default_pacing ? "default pacing"
                                 : ("Probe_Pause 0, Ping_Parallel " +
                                    std::to_string(o.ping_parallel) + ", Ping_Hold " +
                                    std::to_string(o.ping_hold) + ", Port_Parallel 256")
                                       .c_str());
  const int icmp = (kIcmpLoopback + kIcmpRemote + kIcmpSilent) * o.scale;
  const int tcp = kTcpPorts * o.scale;
  Print("targets", std::to_string(icmp) + " ICMP (" + std::to_string(kIcmpSilent * o.scale) +
                       " silent, Ping_Timeout 500), " + std::to_string(tcp) + " TCP (" +
                       std::to_string(tcp / 2) + " open, " +
                       std::to_string(tcp / 2 - o.silent_tcp) + " refused, " +
                       std::to_string(o.silent_tcp) + " silent)");
  Print("check wall time", Fixed(wall, "s"));
  // The status texts mark the last start of each phase; the drain and the status write
  // follow without one of their own.
  Print("ICMP starts", Fixed(at("(Closing Ping Sockets)") - begin, "s"));
  Print("ICMP drain and status write",
        Fixed(at("Check in progress... (") - at("(Closing Ping Sockets)"), "s"));
  const double icmp_phase = at("Check in progress... (") - begin;
  if (fping_s > 0) {
    Print("fping -c1 -i0 -t500 over the ICMP targets", Fixed(fping_s, "s"));
    Print("ICMP phase / fping", Fixed(icmp_phase / fping_s, "", 2));
  }
  Print("TCP starts", Fixed(at("(Closing Port Sockets)") - at("Check in progress... ("), "s"));
  Print("TCP drain, status write and close",
        Fixed(at("cPelorinWC CheckComplete") - at("(Closing Port Sockets)"), "s"));
  Print("CPU per port", Fixed((m.cpu_end - m.cpu_begin) * 1000 / ports.size(), "ms", 4) + " (" +
                            Fixed(m.cpu_end - m.cpu_begin, "s") + " in all)");
  Print("peak memory (VmHWM)", Fixed(static_cast<double>(m.peak_kb) / 1024, "MB", 1));
  Print("ports connected", std::to_string(connected) + " of " + std::to_string(ports.size()) +
                               " (expected " + std::to_string(expected_connected) + ")");
  Print("ports timed out / refused", std::to_string(timed_out) + " / " + std::to_string(refused));
  Print("connections taken by the listeners",
        std::to_string(here_peers.open->accepted() + there_peers.open->accepted()));
  return connected == expected_connected ? 0 : 1;
}
