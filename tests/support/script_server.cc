/*
 * Launches a Python helper as a child process through popen and learns its port from a file.
 * StartScriptServer builds the command with SupportScript and ShellQuote, then polls until the
 * ready file appears or time runs out. ReadWholeFile serves both outcomes: the port on success,
 * the log on failure.
 */
#include "tests/support/script_server.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace wctest {

namespace fs = std::filesystem;

fs::path SupportScript(const std::string& file) {
  // A variable set to nothing counts as unset.
  if (const char* src = std::getenv("WC_SOURCE_DIR"); src && *src) {
    return fs::path(src) / "tests/support" / file;
  }
  return fs::path(__FILE__).parent_path() / file;
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped one
  // and reopens it: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ScriptUnavailable(const std::string& script) {
  if (!fs::exists(kTestPython)) return std::string(kTestPython) + " is missing";
  if (!fs::exists(SupportScript(script))) {
    return "test server script missing: " + SupportScript(script).string();
  }
  return "";
}

bool StartScriptServer(const std::string& script, const std::string& args,
                       const std::string& folder, const std::string& log, const std::string& what,
                       std::FILE** pipe, int* port, std::string* error) {
  // How long a server may take to come up; far more than it needs.
  constexpr auto kStartLimit = std::chrono::seconds(20);
  // exec turns the shell into Python, so pclose waits for the server itself.
  const std::string cmd = "exec " + std::string(kTestPython) + " -I " +
                          ShellQuote(SupportScript(script).string()) + " " + args + " 2>" +
                          ShellQuote(folder + "/" + log);
  *pipe = popen(cmd.c_str(), "we");
  if (*pipe == nullptr) {
    *error = "cannot start " + std::string(kTestPython);
    return false;
  }
  // A ready file left from an earlier run would end the wait at once with the old port.
  const fs::path ready = fs::path(folder) / "ready";
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!fs::exists(ready)) {
    *error = what + " did not come up: " + ReadWholeFile(fs::path(folder) / log);
    return false;
  }
  *port = std::atoi(ReadWholeFile(ready).c_str());
  return true;
}

}  // namespace wctest
