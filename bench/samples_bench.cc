// Latency and loss samples through the real program, beside fping: wchost checks 1,000 ICMP
// ports on loopback (127.4.a.b) with Ping_Samples 10 and the fast sweep (Probe_Pause 0,
// Ping_Parallel 256, Ping_Timeout 500), and fping sends the same 10 requests to each of the
// same targets (-C 10, 20 ms apart per target). The figures are the check's wall time
// (CheckBegin to CheckComplete on wchost's standard output), wchost's CPU time over the
// check per sample, fping's CPU time per sample, and their ratio, measured in one run.
// Both run in a network namespace of their own; nothing leaves the machine.
// Run as root: `samples_bench [--ports N] [--samples N] [--limit-s S]`.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_probes.h"
#include "bench/wchost_run.h"
#include "tests/support/net_test_util.h"
#include "tests/support/test_db.h"

namespace {

using platform::nettest::TestNetns;
using wcbench::Fixed;
using wcbench::Print;

struct Options {
  int ports = 1000;
  int samples = 10;
  int limit_s = 120;
};

std::string Host(int k) {
  return "127.4." + std::to_string(k / 250) + "." + std::to_string(1 + k % 250);
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ports" && i + 1 < argc) {
      o->ports = std::atoi(argv[++i]);
    } else if (a == "--samples" && i + 1 < argc) {
      o->samples = std::atoi(argv[++i]);
    } else if (a == "--limit-s" && i + 1 < argc) {
      o->limit_s = std::atoi(argv[++i]);
    } else {
      return false;
    }
  }
  return o->ports >= 1 && o->ports <= 60000 && o->samples >= 2 && o->samples <= 20 &&
         o->limit_s > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr, "usage: samples_bench [--ports N] [--samples 2..20] [--limit-s S]\n");
    return 2;
  }
  const std::string unavailable = platform::nettest::NetnsUnavailableReason();
  if (!unavailable.empty()) {
    std::fprintf(stderr, "samples_bench: %s\n", unavailable.c_str());
    return 1;
  }
  const bool fping = ::system("command -v fping >/dev/null") == 0;
  TestNetns ns;
  if (!ns.ok() || !ns.Exec("sysctl -w net.ipv4.ping_group_range='0 2147483647'")) {
    std::fprintf(stderr, "samples_bench: the network namespace could not be set up\n");
    return 1;
  }

  wctest::TempDatabase db;
  std::string sql = "BEGIN;INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'G');";
  for (int k = 0; k < o.ports; ++k) {
    const std::string id = std::to_string(k + 1);
    sql += "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (" + id + ", 1, '" +
           Host(k) +
           "');INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES (" + id +
           ", " + id + ", 'ICMP', 0);INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (" + id +
           ", " + id + ");";
  }
  db.Exec(sql + "COMMIT;");
  const std::string props = db.dir() + "/monitor.props";
  {
    std::ofstream out(props);
    out << "DB_Filename=" << db.path() << "\nMonitoring=1\nMin_Between_Checks=60\n"
        << "Ping_Timeout=500\nPing_Count=1\nProbe_Pause=0\nPing_Parallel=256\n"
        << "Ping_Samples=" << o.samples << "\n";
  }
  const wcbench::Marks m = wcbench::RunUntilCheckComplete(
      {"/usr/bin/env", "ip", "netns", "exec", ns.name(), WCHOST_PATH, "--monitor", props,
       "--folder", db.dir(), "--tick-ms", "1000", "--app-log", db.dir() + "/app.log"},
      db.dir() + "/wchost.err", {}, o.limit_s);
  if (!m.complete) {
    std::fprintf(stderr, "samples_bench: no complete check within %d s (see %s)\n", o.limit_s,
                 (db.dir() + "/wchost.err").c_str());
    return 1;
  }
  const double wall = m.at.at("cPelorinWC CheckComplete") - m.at.at("cPelorinWC CheckBegin");
  const double samples = static_cast<double>(o.ports) * o.samples;
  const double cpu_ms = (m.cpu_end - m.cpu_begin) * 1000 / samples;
  const int64_t rows = db.QueryInt("SELECT count(*) FROM tblPortSamples WHERE Sample_Loss = 0");

  std::printf(
      "one check of %d ICMP ports on loopback, Ping_Samples %d, Probe_Pause 0, "
      "Ping_Parallel 256\n",
      o.ports, o.samples);
  Print("check wall time", Fixed(wall, "s"));
  Print("sample rows without loss", std::to_string(rows) + " of " + std::to_string(o.ports));
  Print("wchost CPU per sample",
        Fixed(cpu_ms, "ms", 4) + " (" + Fixed(m.cpu_end - m.cpu_begin, "s") + " over the check)");
  if (!fping) {
    Print("fping", "not installed (Debian package fping)");
    return rows == o.ports ? 0 : 1;
  }
  const std::string targets = db.dir() + "/targets";
  {
    std::ofstream out(targets);
    for (int k = 0; k < o.ports; ++k) out << Host(k) << "\n";
  }
  // -i 1: fping's least pause between two requests of any targets; -p 20: each target's
  // requests 20 ms apart, as wchost sends them.
  const wcbench::ChildCost f = wcbench::RunMeasured({"ip", "netns", "exec", ns.name(), "fping",
                                                     "-q", "-C", std::to_string(o.samples), "-p",
                                                     "20", "-i", "1", "-t", "500", "-f", targets});
  const double fping_ms = f.cpu_s * 1000 / samples;
  Print("fping -C CPU per sample",
        Fixed(fping_ms, "ms", 4) + " (exit status " + std::to_string(f.status) + ")");
  Print("wchost to fping CPU per sample", fping_ms > 0 ? Fixed(cpu_ms / fping_ms, "x") : "n/a");
  return rows == o.ports ? 0 : 1;
}
