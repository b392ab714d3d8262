// The fixture of the tests of wchost and wcctl on one monitor control: a test database, the
// host's files beside it, wchost started on them, wcctl on its socket, and a raw client of
// the control socket for what wcctl never sends.
//
// Thread safety: one test thread.
#ifndef TESTS_WCHOST_FIXTURE_H_
#define TESTS_WCHOST_FIXTURE_H_

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/support/test_db.h"
#include "tests/system_fixture.h"

namespace wctest {

// A client of the control socket. Reads wait at most 10 s, so a reply that never comes
// fails the read instead of hanging.
class RawClient {
 public:
  explicit RawClient(const std::string& path);
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void Send(const std::string& data);
  // One reply line without its LF; "<none>" when none came within the bound or the server
  // closed the connection.
  std::string ReadLine();
  // Reads until the server closes the connection (true) or nothing came for 10 s (false).
  bool ReadUntilClosed();
  void Close();

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

class WchostTest : public ::testing::Test {
 protected:
  // The saved set of a monitor control on the test database, plus `extra` lines.
  void WriteProps(const std::string& extra = "") {
    WriteFileText(files_.monitor_props, "DB_Filename=" + db_.path() + "\n" + extra);
  }

  // The four rows of one monitored TCP port, `port` on 127.0.0.1, in the group "Lab".
  void AddTcpPort(int port) {
    db_.Exec(
        "INSERT INTO tblGroup (Group_ID, Group_Label) VALUES (1, 'Lab');"
        "INSERT INTO tblDevices (Device_ID, Group_ID, Device_Name) VALUES (1, 1, '127.0.0.1');"
        "INSERT INTO tblPortMain (Port_ID, Device_ID, Port_Type, Port_Num) VALUES (1, 1, 'TCP', " +
        std::to_string(port) +
        ");"
        "INSERT INTO tblPortStatus (Port_ID, Device_ID) VALUES (1, 1);");
  }

  // Starts wchost on `props_` with `extra` options, run by `launcher` when given (a
  // command that runs the rest of its arguments, such as env), and waits until its socket
  // answers.
  void StartHost(int tick_ms = 60000, const std::vector<std::string>& extra = {},
                 const std::vector<std::string>& launcher = {}) {
    host_.reset();
    std::vector<std::string> argv = launcher;
    const std::vector<std::string> command = WchostCommand(files_, {"--monitor", props_}, tick_ms);
    argv.insert(argv.end(), command.begin(), command.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    host_ = std::make_unique<ChildProcess>(argv, files_.out, files_.err);
    ASSERT_TRUE(WaitUntilServing(*host_, files_.socket, "monitor")) << ReadFileText(files_.err);
  }

  RunResult Ctl(const std::string& member, std::optional<std::string> value = std::nullopt,
                const std::string& control = "monitor") {
    return Wcctl(files_.socket, control, member, std::move(value));
  }

  // Stops wchost with `signal_number` and returns its exit status.
  int StopHost(int signal_number = SIGTERM) { return host_->SignalAndWait(signal_number, 60000); }

  std::string Out() const { return ReadFileText(files_.out); }
  std::string Err() const { return ReadFileText(files_.err); }

  TempDatabase db_;
  const HostFiles files_{db_.dir()};
  std::string props_ = files_.monitor_props;  // the saved set StartHost names
  std::unique_ptr<ChildProcess> host_;
};

}  // namespace wctest

#endif  // TESTS_WCHOST_FIXTURE_H_
