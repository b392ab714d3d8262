// One sweep with the real probe components over 200 ICMP hosts and 200 TCP ports on
// loopback (devices 127.0.0.1 to 127.0.0.200, each with an ICMP port and a TCP port
// listening on its own address). Every probe start is paced by a 100 ms pause, so the
// floor of the sweep is 400 x 100 ms; the figures are the sweep's wall time against that
// floor and its CPU time against its wall time (waiting must block, never spin).
//
// A plain program: `sweep_bench [hosts]` prints the figures. The database is made from the
// schema in a temporary folder, with the layer's own settings (WAL, synchronous=NORMAL).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "monitor/probe/probe_factory.h"
#include "monitor/probe/sweep.h"
#include "monitor/shell/control_context.h"
#include "monitor/status/status_accounting.h"
#include "platform/container/container.h"
#include "platform/loop/message_loop.h"
#include "shared/runtime.h"
#include "tests/support/fakes.h"
#include "tests/support/net_test_util.h"
#include "tests/support/test_db.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// A site that notes when each status text was raised.
class TimingSite : public wctest::FakeSite {
 public:
  using FakeSite::FakeSite;
  void RaiseEvent(const std::string& name, const std::vector<platform::Variant>& args) override {
    const std::string text = args.empty() ? "" : args[0].ToText();
    marks.push_back({name + " " + text, Clock::now()});
  }
  struct Mark {
    std::string what;
    Clock::time_point at;
  };
  std::vector<Mark> marks;

  // When the first event whose text starts with `prefix` was raised.
  Clock::time_point First(const std::string& prefix) const {
    for (const Mark& m : marks) {
      if (m.what.rfind(prefix, 0) == 0) return m.at;
    }
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int hosts = argc > 1 ? std::atoi(argv[1]) : 200;
  if (hosts < 1 || hosts > 254) {
    std::fprintf(stderr, "usage: sweep_bench [hosts 1..254]\n");
    return 2;
  }

  wctest::TempDatabase db;
  platform::MessageLoop loop;
  TimingSite site(loop);
  shared::Runtime rt(shared::Deliverable::kMonitor);
  rt.SetAppLog(&site.log());
  rt.DBFilename = db.path();
  if (!rt.InitializeDB()) {
    std::fprintf(stderr, "cannot open %s\n", db.path().c_str());
    return 1;
  }
  rt.MonitoringState = 1;
  monitor::ControlContext ctx(site, rt);
  ctx.props.Ping_Count = 1;
  ctx.props.Ping_Timeout = 1000;
  ctx.props.Port_Timeout = 40000;
  monitor::StatusAccounting status(ctx);
  monitor::Sweep sweep(ctx, status, monitor::MakeRealProbeFactory());

  // A listener on each 127.0.0.k that takes what connects, as a service would.
  std::vector<std::unique_ptr<platform::nettest::TestListener>> listeners;
  std::string sql = "BEGIN;";
  for (int k = 1; k <= hosts; ++k) {
    const std::string address = "127.0.0." + std::to_string(k);
    listeners.push_back(std::make_unique<platform::nettest::TestListener>(loop, address));
    if (!listeners.back()->error().empty()) {
      std::fprintf(stderr, "%s\n", listeners.back()->error().c_str());
      return 1;
    }
    const std::string d = std::to_string(k);
    const std::string icmp = std::to_string(2 * k), tcp = std::to_string(2 * k + 1);
    sql += "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (" + d + ", 1, '" +
           address + "');";
    sql += "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES (" + icmp +
           ", " + d + ", 'ICMP', 0);";
    sql += "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES (" + tcp +
           ", " + d + ", 'TCP', " + std::to_string(listeners.back()->port()) + ");";
    sql += "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (" + icmp + ", " + d + ");";
    sql += "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (" + tcp + ", " + d + ");";
  }
  db.Exec(sql + "COMMIT;");

  ctx.CheckInProgress = true;
  const double cpu0 = CpuSeconds();
  const Clock::time_point t0 = Clock::now();
  sweep.Monitor_Devices();
  const Clock::time_point t1 = Clock::now();
  const double cpu = CpuSeconds() - cpu0;

  const int64_t connected =
      db.QueryInt("SELECT count(*) FROM tblPortStatus WHERE Port_Status = 'Connected'");
  const double wall = Seconds(t0, t1);
  const double floor = 2.0 * hosts * 0.1;
  const Clock::time_point ping_drained =
      site.First("CheckStatus Check in progress...(Closing Ping");
  const Clock::time_point first_port = site.First("CheckStatus Check in progress... (");
  const Clock::time_point port_drained =
      site.First("CheckStatus Check in progress...(Closing Port");
  const Clock::time_point complete = site.First("CheckComplete");

  std::printf("sweep of %d ICMP hosts and %d TCP ports on loopback\n", hosts, hosts);
  std::printf("  ports connected            %lld of %d\n", static_cast<long long>(connected),
              2 * hosts);
  std::printf("  pacing floor               %8.3f s  (%d starts x 100 ms)\n", floor, 2 * hosts);
  std::printf("  wall time                  %8.3f s  (%+.2f%% over the floor, %.2f ms per start)\n",
              wall, 100.0 * (wall - floor) / floor, 1000.0 * (wall - floor) / (2 * hosts));
  std::printf("    ICMP phase               %8.3f s\n", Seconds(t0, ping_drained));
  std::printf("    ICMP drain and write     %8.3f s  (incl. the first TCP start pause)\n",
              Seconds(ping_drained, first_port));
  std::printf("    TCP phase                %8.3f s\n", Seconds(first_port, port_drained));
  std::printf("    TCP drain, write, finish %8.3f s\n", Seconds(port_drained, complete));
  std::printf("  CPU time                   %8.3f s  (%.2f%% of the wall time)\n", cpu,
              100.0 * cpu / wall);
  // The times stored are the probes' own: on loopback well under a millisecond, never the
  // 100 ms pause that follows each start.
  for (const char* kind : {"ICMP", "TCP"}) {
    const std::string where =
        std::string(" FROM tblPortStatus WHERE Port_ID % 2 = ") + (kind[0] == 'I' ? "0" : "1");
    std::printf("  Port_Cur of the %-4s ports  max %lld ms, mean %s ms\n", kind,
                static_cast<long long>(db.QueryInt("SELECT max(Port_Cur)" + where)),
                db.QueryText("SELECT printf('%.2f', avg(Port_Cur))" + where).c_str());
  }
  rt.ReleaseConnection();
  return connected == 2 * hosts ? 0 : 1;
}
