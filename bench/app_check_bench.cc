// The application checks through the real program: wchost checks 1,000 HTTPS ports (one
// per device, in 10 groups) in one check with Probe_Pause=0 and Port_Parallel=256, against
// TLS servers on loopback (Debian's `openssl s_server -www`, several processes, each port
// of the check on one of them; a certificate of a test authority that --check-ca names).
// Every check is a full one: a look-up of the device, a new TCP connection, a TLS handshake
// with verification and the certificate read, a GET and its status code.
//
// The figures: the check's wall time (CheckBegin to CheckComplete on wchost's standard
// output) and that of the application phase, wchost's CPU time over the check per HTTPS
// check, and its peak memory (VmHWM).
//
// Run: `app_check_bench [--checks N] [--parallel P] [--servers S] [--limit-s S]`.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_probes.h"
#include "bench/wchost_run.h"
#include "tests/support/net_test_util.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_db.h"

namespace {

using wcbench::Fixed;
using wcbench::Print;

// A run without arguments uses these values as they stand. ParseOptions overwrites them in place
// and then checks the ranges on the result, so a changed default has to pass the same limits.
struct Options {
  int checks = 1000;
  int parallel = 256;
  int servers = 8;
  int limit_s = 120;
};

// Takes argv by value because posix_spawn wants writable char pointers, which a.data() yields on
// this local copy. There is no PATH search, so argv[0] must be a full path. The result is -1 when
// the spawn fails, a value that Stop accepts.
pid_t Spawn(std::vector<std::string> argv, const std::string& out, const std::string& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The pointers lead into the strings of argv, so argv must not change between here and the
  // spawn. The closing nullptr marks the end of the list for the child.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void Stop(pid_t pid) {
  // Without this guard a failed spawn (-1) would make kill signal every process the user may
  // signal, and 0 would signal the bench's own process group.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Waiting reaps the child, so no zombie stays behind and the server has really ended when Stop
  // returns.
  int raw = 0;
  ::waitpid(pid, &raw, 0);
}

// A port on 127.0.0.1 that nothing uses now.
int FreePort() {
  // The socket closes on return, which leaves the number free for a server to bind. The result is
  // 0 when no socket could be bound.
  std::string error;
  int port = 0;
  platform::ScopedFd fd = platform::nettest::BoundTcpSocket("127.0.0.1", &port, &error);
  return fd.valid() ? port : 0;
}

// Works as a readiness probe because a blocking connect on loopback is refused at once while
// nobody listens. The connection is dropped again without a TLS handshake.
bool Accepts(int port) {
  platform::ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  // Reads name and value in pairs, so a last name without a value never enters the loop.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--checks") {
      o->checks = v;
    } else if (a == "--parallel") {
      o->parallel = v;
    } else if (a == "--servers") {
      o->servers = v;
    } else if (a == "--limit-s") {
      o->limit_s = v;
    } else {
      return false;
    }
  }
  // An odd argc means that every name had its value: `--checks 10 --parallel` gives argc 4 and is
  // refused. atoi turns text that is no number into 0, which the lower bounds refuse as well.
  return argc % 2 == 1 && o->checks >= 1 && o->checks <= 30000 && o->parallel >= 1 &&
         o->servers >= 1 && o->servers <= 64 && o->limit_s > 0;
}

}  // namespace

// The exit status is 2 for bad arguments, 1 for a setup that failed or a check that did not
// connect every port, and 0 only when all ports connected.
int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: app_check_bench [--checks N] [--parallel P] [--servers S] "
                 "[--limit-s S]\n");
    return 2;
  }
  if (const std::string why = wctest::TestCertificates::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "app_check_bench: %s\n", why.c_str());
    return 1;
  }
  std::string error;
  std::unique_ptr<wctest::TestCertificates> certs = wctest::TestCertificates::Make(&error);
  if (!certs) {
    std::fprintf(stderr, "app_check_bench: %s\n", error.c_str());
    return 1;
  }
  // The directory of this database also holds the server logs, the properties file and wchost's
  // error output, so db has to outlive all the processes started below.
  wctest::TempDatabase db;
  std::vector<int> ports;
  std::vector<pid_t> servers;
  for (int i = 0; i < o.servers; ++i) {
    const int port = FreePort();
    const std::string log = db.dir() + "/s_server." + std::to_string(i);
    servers.push_back(
        Spawn({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
               "-cert", certs->good.cert, "-key", certs->good.key, "-www", "-quiet"},
              log + ".out", log + ".err"));
    ports.push_back(port);
  }
  bool up = true;
  for (int port : ports) {
    bool accepts = false;
    // Up to 200 tries with 20 ms after each failure give a server about 4 s to come up. The
    // assignment inside the condition ends the loop at the first success and keeps the last result
    // for the line below.
    for (int i = 0; i < 200 && !(accepts = Accepts(port)); ++i) ::usleep(20000);
    up = up && accepts;
  }
  if (!up) {
    std::fprintf(stderr, "app_check_bench: the TLS servers did not come up\n");
    for (pid_t p : servers) Stop(p);
    return 1;
  }

  // Everything goes into one transaction, so the 10 groups and the four rows per device (4,010
  // inserts for 1,000 checks) are committed once.
  std::string sql = "BEGIN;";
  for (int g = 1; g <= 10; ++g) {
    sql += "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (" + std::to_string(g) +
           ", 'group " + std::to_string(g) + "');";
  }
  for (int i = 1; i <= o.checks; ++i) {
    const std::string id = std::to_string(i);
    // Spreads the devices over the servers in turn: with 8 servers device 1 gets ports[1] and
    // device 8 gets ports[0], which makes 125 devices each for 1,000 checks.
    const std::string port = std::to_string(ports[static_cast<size_t>(i) % ports.size()]);
    // Port_ID equals Device_ID throughout, which ties the four rows together. The group is 1 + i %
    // 10, so device 9 falls in group 10 and device 10 in group 1.
    sql += "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name, Device_Alias) VALUES (" + id +
           ", " + std::to_string(1 + i % 10) + ", '127.0.0.1', 'web" + id + "');" +
           "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES (" + id +
           ", " + id + ", 'TCP', " + port + ");" +
           "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (" + id + ", " + id + ");" +
           "INSERT INTO tblPortCheck (Port_ID, Check_Kind, Check_Target) VALUES (" + id +
           ", 'HTTP', 'https://localhost:" + port + "/');";
  }
  db.Exec(sql + "COMMIT;");
  const std::string props = db.dir() + "/monitor.props";
  {
    // The block closes the stream, and so flushes the file, before wchost is started to read it.
    std::ofstream out(props);
    out << "DB_Filename=" << db.path() << "\nMonitoring=1\nMin_Between_Checks=60\n"
        << "Port_Timeout=40000\nProbe_Pause=0\nPort_Parallel=" << o.parallel << "\n";
  }
  // The two texts in the braces are looked up again below as keys of m.at, so both places must
  // keep exactly the same wording.
  const wcbench::Marks m = wcbench::RunUntilCheckComplete(
      {WCHOST_PATH, "--monitor", props, "--folder", db.dir(), "--tick-ms", "500", "--check-ca",
       certs->ca_file(), "--app-log", db.dir() + "/app.log"},
      db.dir() + "/wchost.err", {"Check in progress... (", "(Closing Application Checks)"},
      o.limit_s);
  // The servers are stopped before the result is judged, so the failure return below leaves no
  // child running either.
  for (pid_t p : servers) Stop(p);
  if (!m.complete) {
    std::fprintf(stderr, "app_check_bench: no complete check within %d s (see %s)\n", o.limit_s,
                 (db.dir() + "/wchost.err").c_str());
    return 1;
  }
  // A mark that was not seen reads as 0.0 instead of throwing, so a phase figure means something
  // only when both of its marks are present.
  auto at = [&](const char* key) { return m.at.count(key) ? m.at.at(key) : 0.0; };
  const double begin = at("cPelorinWC CheckBegin");
  const int64_t connected =
      db.QueryInt("SELECT count(*) FROM tblPortStatus WHERE Port_Status = 'Connected'");
  // max picks a single message out of all the ports that are not connected, and coalesce turns the
  // NULL of an empty set into an empty text.
  const std::string first_error = db.QueryText(
      "SELECT coalesce(max(Port_Last_Error), '') FROM tblPortStatus WHERE Port_Status <> "
      "'Connected'");
  std::printf(
      "one check of %d HTTPS ports by wchost (Probe_Pause 0, Port_Parallel %d, %d "
      "openssl s_server processes)\n",
      o.checks, o.parallel, o.servers);
  // The wall time is the stretch before the "in progress" mark plus the two phases printed next,
  // which meet at the closing mark.
  Print("check wall time", Fixed(at("cPelorinWC CheckComplete") - begin, "s"));
  Print("application checks started",
        Fixed(at("(Closing Application Checks)") - at("Check in progress... ("), "s"));
  Print("drain, status write and close",
        Fixed(at("cPelorinWC CheckComplete") - at("(Closing Application Checks)"), "s"));
  // CPU seconds become milliseconds per check: 2 s over 1,000 checks would print as 2.000 ms.
  Print("CPU per HTTPS check", Fixed((m.cpu_end - m.cpu_begin) * 1000 / o.checks, "ms", 3) + " (" +
                                   Fixed(m.cpu_end - m.cpu_begin, "s") + " in all)");
  Print("peak memory (VmHWM)", Fixed(static_cast<double>(m.peak_kb) / 1024, "MB", 1));
  Print("ports connected", std::to_string(connected) + " of " + std::to_string(o.checks) +
                               (first_error.empty() ? "" : " (one failure: " + first_error + ")"));
  return connected == o.checks ? 0 : 1;
}
