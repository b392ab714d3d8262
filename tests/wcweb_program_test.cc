// The wcweb program as users and the service manager run it: its command line and exit
// statuses, the users file it writes, a run on loopback with a stop by SIGTERM, and the
// unit in dist/ (accepted by systemd, no capabilities, its own user).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/support/pg_server.h"
#include "tests/support/test_db.h"
#include "tests/system_fixture.h"
#include "web/http/http_test_util.h"

namespace wctest {
namespace {

const std::string kWcweb = WCWEB_PATH;
const std::string kUnitFile = WC_WCWEB_UNIT_FILE;
const std::string kWchostUnitFile = WC_UNIT_FILE;
constexpr char kInstalledWcweb[] = "/usr/local/bin/wcweb";
constexpr int kNobody = 65534;

TEST(WcwebProgramTest, WithoutLoginsOnlyLoopbackIsServed) {
  const RunResult r = RunProgram({kWcweb, "--db", "/nonexistent.db", "--listen", "0.0.0.0:8080"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("refusing to listen on 0.0.0.0:8080 without --users"), std::string::npos)
      << r.err;
  const RunResult usage = RunProgram({kWcweb, "--listen"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("Usage: wcweb"), std::string::npos);
}

// The configuration commands of the program on each engine: the plan printed, a dry run
// that writes nothing, the import, the export of what it made, --prune, and a refused file
// (exit 1, its place named, nothing written); each applied import with its audit row, a dry
// run and a refused file with none.
TEST(WcwebProgramTest, ExportAndImportTheConfigurationOnBothEngines) {
  std::string why;
  PgServer* server = PgServer::Shared(&why);
  std::vector<std::unique_ptr<TestDatabase>> dbs;
  dbs.push_back(std::make_unique<TempDatabase>());
  if (server != nullptr) {
    dbs.push_back(std::make_unique<TempPgDatabase>(*server));
  } else {
    std::printf("PostgreSQL part skipped: %s\n", why.c_str());
  }
  TempDir dir;
  const std::string in = dir.path() + "/in.yaml", out = dir.path() + "/out.yaml";
  const std::string two_ports =
      "groups:\n  - label: Core\n    devices:\n      - name: gw1\n        ports:\n"
      "          - type: ICMP\n          - {type: TCP, port: 22}\n";
  const std::string exported =
      "groups:\n  - label: Core\n    devices:\n      - name: gw1\n        refer_by_name: false\n"
      "        monitored: true\n        ports:\n          - type: ICMP\n            notify: false\n"
      "          - type: TCP\n            port: 22\n            notify: false\n";
  for (const auto& db : dbs) {
    SCOPED_TRACE(db->IsPostgres() ? "PostgreSQL" : "SQLite");
    auto import = [&](const std::string& text, std::vector<std::string> extra = {}) {
      WriteFileText(in, text);
      std::vector<std::string> argv = {kWcweb, "--db", db->DataSource(), "--import", in};
      argv.insert(argv.end(), extra.begin(), extra.end());
      return RunProgram(argv);
    };
    auto counts = [&] {
      return std::to_string(db->QueryInt("SELECT count(*) FROM tblDevices")) + " devices, " +
             std::to_string(db->QueryInt("SELECT count(*) FROM tblPortMain")) + " ports, " +
             std::to_string(db->QueryInt("SELECT count(*) FROM tblPortStatus")) + " status rows";
    };
    const RunResult dry = import(two_ports, {"--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out,
              "+ group \"Core\"\n+ device Core/gw1\n+ port Core/gw1 ICMP\n+ port Core/gw1 22\n"
              "wcweb: dry run: nothing was changed\n");
    EXPECT_EQ(counts(), "0 devices, 0 ports, 0 status rows");
    EXPECT_EQ(db->QueryInt("SELECT count(*) FROM tblAudit"), 0);

    const RunResult applied = import(two_ports);
    EXPECT_EQ(applied.status, 0) << applied.err;
    EXPECT_NE(applied.out.find("wcweb: 4 changes applied\n"), std::string::npos) << applied.out;
    EXPECT_EQ(counts(), "1 devices, 2 ports, 2 status rows");
    EXPECT_EQ(db->QueryText("SELECT Audit_User || ' ' || Audit_Action || ' ' || Audit_Object || "
                            "' ' || Audit_After FROM tblAudit"),
              "wcweb --import import configuration {\"added\":4,\"changed\":0,\"removed\":0,"
              "\"prune\":false,\"plan\":[\"+ group \\\"Core\\\"\",\"+ device Core/gw1\","
              "\"+ port Core/gw1 ICMP\",\"+ port Core/gw1 22\"]}");
    const RunResult exp = RunProgram({kWcweb, "--db", db->DataSource(), "--export", out});
    EXPECT_EQ(exp.status, 0) << exp.err;
    EXPECT_EQ(ReadFileText(out), exported);

    const std::string one_port =
        "groups:\n  - label: Core\n    devices:\n      - name: gw1\n        ports:\n"
        "          - type: ICMP\n";
    EXPECT_EQ(import(one_port).out, "nothing to change\n");
    EXPECT_EQ(counts(), "1 devices, 2 ports, 2 status rows") << "kept without --prune";
    const RunResult pruned = import(one_port, {"--prune"});
    EXPECT_EQ(pruned.status, 0) << pruned.err;
    EXPECT_EQ(pruned.out, "- port Core/gw1 22\nwcweb: 1 changes applied\n");
    EXPECT_EQ(counts(), "1 devices, 1 ports, 1 status rows");
    EXPECT_EQ(db->QueryInt("SELECT count(*) FROM tblAudit"), 2);

    const RunResult refused = import(
        "groups:\n  - label: Core\n    devices:\n      - name: gw1\n        ports:\n"
        "          - {type: TCP, port: 0}\n",
        {"--prune"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("in.yaml: line 6, column 31: port Core/gw1 0: Port_Num: Must be "
                               "from 1 to 65535.\nwcweb: nothing was changed\n"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(counts(), "1 devices, 1 ports, 1 status rows");
    EXPECT_EQ(db->QueryInt("SELECT count(*) FROM tblAudit"), 2) << "a refused import has no row";
  }
}

TEST(WcwebProgramTest, AddUserWritesAFileOnlyItsOwnerReads) {
  TempDatabase scratch;
  const std::string users = scratch.dir() + "/users";
  const std::string feed = scratch.dir() + "/password";
  WriteFileText(feed, "s3cret pass\n");
  const RunResult made =
      RunProgram({"/bin/sh", "-c", kWcweb + " --add-user alice --users " + users + " < " + feed});
  ASSERT_EQ(made.status, 0) << made.err;
  struct stat st;
  ASSERT_EQ(::stat(users.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadFileText(users);
  EXPECT_EQ(text.rfind("alice:$y$", 0), 0u) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(made.out.find("s3cret"), std::string::npos);

  WriteFileText(feed, "\n");
  EXPECT_EQ(
      RunProgram({"/bin/sh", "-c", kWcweb + " --add-user bob --users " + users + " < " + feed})
          .status,
      2)
      << "an empty password";
  EXPECT_EQ(
      RunProgram({"/bin/sh", "-c", kWcweb + " --add-user 'b b' --users " + users + " < " + feed})
          .status,
      2)
      << "a name with a blank";
  EXPECT_EQ(ReadFileText(users), text) << "refusals change nothing";
}

TEST(WcwebProgramTest, ServesUntilSigtermAndSaysWhenTheDatabaseIsGone) {
  TempDatabase db;
  const std::string out = db.dir() + "/wcweb.out", err = db.dir() + "/wcweb.err";
  ChildProcess web({kWcweb, "--db", db.path(), "--listen", "127.0.0.1:0"}, out, err);
  const int port = WcwebServingPort(web, out);
  ASSERT_NE(port, 0) << ReadFileText(err);
  const auto ok = web::httptest::Get(static_cast<uint16_t>(port), "/healthz");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok\n");
  // The file moves away: the connection kept from the first request is not trusted with it.
  std::filesystem::rename(db.path(), db.path() + ".away");
  const auto gone = web::httptest::Get(static_cast<uint16_t>(port), "/healthz");
  EXPECT_EQ(gone.status, 503);
  EXPECT_NE(gone.body.find(db.path()), std::string::npos) << gone.body;
  EXPECT_EQ(web::httptest::Get(static_cast<uint16_t>(port), "/config").status, 503);
  std::filesystem::rename(db.path() + ".away", db.path());
  EXPECT_EQ(web::httptest::Get(static_cast<uint16_t>(port), "/healthz").status, 200);
  EXPECT_EQ(web.SignalAndWait(SIGTERM, 30000), 0);
}

TEST(WcwebProgramTest, MakesTheStatusPageTableInAnOlderFileUnlessReadOnly) {
  TempDatabase db;
  db.Exec("DROP TABLE tblStatusPage");
  const std::string out = db.dir() + "/wcweb.out", err = db.dir() + "/wcweb.err";
  {
    ChildProcess web({kWcweb, "--db", db.path(), "--listen", "127.0.0.1:0", "--read-only"}, out,
                     err);
    const int port = WcwebServingPort(web, out);
    ASSERT_NE(port, 0) << ReadFileText(err);
    EXPECT_EQ(web::httptest::Get(static_cast<uint16_t>(port), "/status/public").status, 404);
    EXPECT_EQ(web::httptest::Get(static_cast<uint16_t>(port), "/badge/port/1/status").status,
              404);
    EXPECT_EQ(web::httptest::Get(static_cast<uint16_t>(port), "/").status, 200);
    EXPECT_EQ(web.SignalAndWait(SIGTERM, 30000), 0);
  }
  EXPECT_EQ(db.QueryInt("SELECT count(*) FROM sqlite_master WHERE name = 'tblStatusPage'"), 0);
  ChildProcess web({kWcweb, "--db", db.path(), "--listen", "127.0.0.1:0"}, out, err);
  const int port = WcwebServingPort(web, out);
  ASSERT_NE(port, 0) << ReadFileText(err);
  EXPECT_NE(ReadFileText(out).find("wcweb: made table tblStatusPage"), std::string::npos)
      << ReadFileText(out);
  db.Exec("INSERT INTO tblStatusPage (Page_Slug, Page_Title, Page_Groups) VALUES ('public', "
          "'Public', '')");
  EXPECT_EQ(web::httptest::Get(static_cast<uint16_t>(port), "/status/public").status, 200);
  EXPECT_EQ(web.SignalAndWait(SIGTERM, 30000), 0);
}

TEST(WcwebProgramTest, ServesAPostgresDatabaseWithoutShowingItsPassword) {
  WC_REQUIRE_POSTGRES(server);
  TempPgDatabase db(*server);
  db.Exec("GRANT ALL ON ALL TABLES IN SCHEMA public TO wcsecret");
  TempDatabase scratch;  // for the program's output
  const std::string out = scratch.dir() + "/wcweb.out", err = scratch.dir() + "/wcweb.err";
  // The password as the URI carries it (percent-encoded) and as it is.
  const std::string encoded = "Sekret-42%2FPass", secret = kSecretPassword;
  const std::string uri = server->Uri(db.name(), "wcsecret", encoded);
  ChildProcess web({kWcweb, "--db", uri, "--listen", "127.0.0.1:0"}, out, err);
  const int port = WcwebServingPort(web, out);
  ASSERT_NE(port, 0) << ReadFileText(err);
  EXPECT_NE(ReadFileText(out).find("database postgresql://wcsecret:***@/" + db.name()),
            std::string::npos)
      << ReadFileText(out);
  const auto ok = web::httptest::Get(static_cast<uint16_t>(port), "/healthz");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(web::httptest::Get(static_cast<uint16_t>(port), "/config").status, 200);

  // The server goes away: the pages say so, naming the database without its password, and
  // come back with it.
  server->Stop();
  const auto gone = web::httptest::Get(static_cast<uint16_t>(port), "/healthz");
  EXPECT_EQ(gone.status, 503);
  EXPECT_NE(gone.body.find("postgresql://wcsecret:***@"), std::string::npos) << gone.body;
  server->Start();
  EXPECT_EQ(web::httptest::Get(static_cast<uint16_t>(port), "/healthz").status, 200);

  const std::string cmdline = ReadFileText("/proc/" + std::to_string(web.pid()) + "/cmdline");
  EXPECT_EQ(web.SignalAndWait(SIGTERM, 30000), 0);
  for (const std::string& text : {ReadFileText(out), ReadFileText(err), gone.body, cmdline}) {
    EXPECT_EQ(text.find(encoded), std::string::npos) << text;
    EXPECT_EQ(text.find("Sekret-42"), std::string::npos) << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

TEST(WcwebServiceTest, TheUnitRunsItsOwnUserWithNoCapabilities) {
  const auto s = ServiceSettings(ReadFileText(kUnitFile));
  const struct {
    const char* key;
    const char* value;
  } cases[] = {
      {"User", "wcweb"},
      {"SupplementaryGroups", "wchost"},
      {"CapabilityBoundingSet", ""},
      {"AmbientCapabilities", ""},
      {"NoNewPrivileges", "yes"},
      {"ProtectSystem", "strict"},
      {"ReadWritePaths", "/var/lib/wchost"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.count(c.key) ? s.at(c.key) : "<missing>", c.value) << c.key;
  }
  ASSERT_TRUE(s.count("ExecStart"));
  const std::string exec = s.at("ExecStart");
  EXPECT_TRUE(exec.starts_with(std::string(kInstalledWcweb) + " ")) << exec;
  const RunResult help = RunProgram({kWcweb, "--help"});
  ASSERT_EQ(help.status, 0);
  std::istringstream words(exec);
  for (std::string w; words >> w;) {
    if (w.starts_with("--")) {
      EXPECT_NE(help.out.find("  " + w + " "), std::string::npos) << w;
    }
  }
}

TEST(WcwebServiceTest, TheUnitReachesWchostsSocketThroughTheirGroup) {
  const auto web = ServiceSettings(ReadFileText(kUnitFile));
  const auto host = ServiceSettings(ReadFileText(kWchostUnitFile));
  // The value after `option` in a command line; "" when it is not there.
  auto value_of = [](const std::string& command, const std::string& option) {
    std::istringstream words(command);
    for (std::string w; words >> w;) {
      if (w == option && words >> w) return w;
    }
    return std::string();
  };
  const std::string socket = value_of(host.at("ExecStart"), "--socket");
  ASSERT_FALSE(socket.empty());
  EXPECT_EQ(value_of(web.at("ExecStart"), "--socket"), socket);
  const std::string group = value_of(host.at("ExecStart"), "--socket-group");
  EXPECT_EQ(group, web.at("SupplementaryGroups")) << "wcweb's user is in the socket's group";
  EXPECT_EQ(host.at("Group"), group) << "wchost may give the socket to the group";
  EXPECT_EQ("/run/" + host.at("RuntimeDirectory") + "/wchost.sock", socket);
  EXPECT_EQ(host.at("RuntimeDirectoryMode"), "0750") << "the group may enter the folder";
}

TEST(WcwebServiceTest, ThePagesReachAWchostThatSharesItsSocketWithTheirGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start wcweb as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
  // wchost as root, its socket shared with a group; wcweb as nobody, in the group or not.
  TempDatabase db;
  const HostFiles files(db.dir());
  WriteFileText(files.monitor_props, "DB_Filename=" + db.path() + "\n");
  const std::string group = std::to_string(UnusedGroupId());
  std::vector<std::string> command =
      WchostCommand(files, {"--monitor", files.monitor_props}, 60000);
  command.insert(command.end(), {"--socket-group", group});
  ChildProcess host(command, files.out, files.err);
  ASSERT_TRUE(WaitUntilServing(host, files.socket, "monitor")) << ReadFileText(files.err);
  ASSERT_EQ(::chmod(db.dir().c_str(), 0711), 0);  // the socket's mode and group decide
  TempDatabase own;                               // wcweb's database, nobody's
  for (const auto& entry : std::filesystem::directory_iterator(own.dir())) {
    ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
  }
  ASSERT_EQ(::chown(own.dir().c_str(), kNobody, kNobody), 0);
  const struct {
    const char* groups;
    bool reached;
  } cases[] = {{"--groups=", true}, {"--clear-groups", false}};
  for (const auto& c : cases) {
    const std::string groups = c.reached ? c.groups + group : c.groups;
    const std::string out = own.dir() + "/wcweb.out", err = own.dir() + "/wcweb.err";
    ChildProcess web({"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
                      "--regid=" + std::to_string(kNobody), groups, "--no-new-privs", kWcweb,
                      "--db", own.path(), "--listen", "127.0.0.1:0", "--socket", files.socket},
                     out, err);
    const int port = WcwebServingPort(web, out);
    ASSERT_NE(port, 0) << ReadFileText(err);
    const auto page = web::httptest::Get(static_cast<uint16_t>(port), "/");
    EXPECT_EQ(page.status, 200) << groups;
    EXPECT_EQ(page.body.find("monitor control not reached") == std::string::npos, c.reached)
        << groups;
    EXPECT_EQ(web.SignalAndWait(SIGTERM, 30000), 0);
  }
  EXPECT_EQ(host.SignalAndWait(SIGTERM, 60000), 0);
}

TEST(WcwebServiceTest, SystemdAcceptsTheUnit) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) {
    GTEST_SKIP() << "systemd-analyze (Debian package systemd) is missing";
  }
  TempDatabase scratch;
  std::string unit = ReadFileText(kUnitFile);
  const size_t at = unit.find(kInstalledWcweb);
  ASSERT_NE(at, std::string::npos);
  unit.replace(at, std::string(kInstalledWcweb).size(), kWcweb);
  const std::string path = scratch.dir() + "/wcweb.service";
  WriteFileText(path, unit);
  const RunResult verify = RunProgram({"/usr/bin/systemd-analyze", "verify", path}, 60000);
  EXPECT_EQ(verify.status, 0) << verify.err;
  std::istringstream lines(verify.err + verify.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find("wcweb.service"), std::string::npos) << line;
  }
}

TEST(WcwebServiceTest, ServesAsAnUnprivilegedUserWithoutCapabilities) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start wcweb as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
  TempDatabase db;
  for (const auto& entry : std::filesystem::directory_iterator(db.dir())) {
    ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
  }
  ASSERT_EQ(::chown(db.dir().c_str(), kNobody, kNobody), 0);
  const std::string out = db.dir() + "/wcweb.out", err = db.dir() + "/wcweb.err";
  ChildProcess web({"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
                    "--regid=" + std::to_string(kNobody), "--clear-groups", "--inh-caps=-all",
                    "--ambient-caps=-all", "--bounding-set=-all", "--no-new-privs", kWcweb, "--db",
                    db.path(), "--listen", "127.0.0.1:0"},
                   out, err);
  const int port = WcwebServingPort(web, out);
  ASSERT_NE(port, 0) << ReadFileText(err);
  const std::string proc = ReadFileText("/proc/" + std::to_string(web.pid()) + "/status");
  EXPECT_NE(proc.find("CapEff:\t0000000000000000"), std::string::npos);
  const auto r = web::httptest::Post(static_cast<uint16_t>(port), "/config/group", "Group_Label=x");
  EXPECT_EQ(r.status, 403) << "a POST without the form's token";
  EXPECT_EQ(web::httptest::Get(static_cast<uint16_t>(port), "/config").status, 200);
  EXPECT_EQ(web.SignalAndWait(SIGTERM, 30000), 0);
}

}  // namespace
}  // namespace wctest
