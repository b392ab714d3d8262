// Programs run by the end-to-end tests: a child whose standard output and error go to files
// (so the test can read them while it runs), and a run-to-the-end helper that collects the
// output. Every wait is bounded: a child that does not end in time is killed and the wait
// reports it, so a hanging program fails the test instead of stalling it.
#ifndef TESTS_CHILD_PROCESS_H_
#define TESTS_CHILD_PROCESS_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace wctest {

class ChildProcess {
 public:
  // Starts argv[0] (a path) with its arguments. Raises std::runtime_error when it cannot.
  ChildProcess(const std::vector<std::string>& argv, const std::string& stdout_path,
               const std::string& stderr_path);
  // Kills the child if it still runs, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signal_number);
  // The exit status once the child has exited within `timeout_ms`; -(signal) when a signal
  // ended it; nullopt when it still runs after the bound.
  std::optional<int> Wait(int timeout_ms);
  // Signal(signal_number), then Wait(timeout_ms); -1000 when the child still runs after it.
  int SignalAndWait(int signal_number, int timeout_ms);
  bool Running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct RunResult {
  int status = -1000;  // as ChildProcess::Wait; -1000 when it had to be killed
  std::string out;
  std::string err;
};

// Runs a program to its end (killed after `timeout_ms`).
RunResult RunProgram(const std::vector<std::string>& argv, int timeout_ms = 30000);

std::string ReadFileText(const std::string& path);
void WriteFileText(const std::string& path, const std::string& text);

// The number of lines of `text` that are exactly `line` (the LF not counted), as in a
// program's output of one line per event.
int CountLines(const std::string& text, const std::string& line);
bool HasLine(const std::string& text, const std::string& line);

}  // namespace wctest

#endif  // TESTS_CHILD_PROCESS_H_
