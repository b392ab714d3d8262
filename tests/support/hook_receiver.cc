#include "tests/support/hook_receiver.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace wctest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";
constexpr auto kStartLimit = std::chrono::seconds(20);

fs::path ScriptPath() {
  if (const char* src = std::getenv("WC_SOURCE_DIR"); src && *src) {
    return fs::path(src) / "tests/support/hook_receiver.py";
  }
  return fs::path(__FILE__).parent_path() / "hook_receiver.py";
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string HookReceiver::Unavailable() {
  if (!fs::exists(kPython)) return std::string(kPython) + " is missing";
  if (!fs::exists(ScriptPath())) return "receiver script missing: " + ScriptPath().string();
  return "";
}

std::unique_ptr<HookReceiver> HookReceiver::Start(const Options& options, std::string* error) {
  std::string pattern = (fs::temp_directory_path() / "wc-hook-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    *error = "cannot create a temporary folder for the receiver";
    return nullptr;
  }
  std::unique_ptr<HookReceiver> r(new HookReceiver());
  r->folder_ = pattern;
  std::string cmd = "exec " + std::string(kPython) + " -I " + ShellQuote(ScriptPath().string()) +
                    " serve " + ShellQuote(r->folder_) + " --host " + ShellQuote(options.host) +
                    " --port " + std::to_string(options.port);
  for (const std::string& a : options.answers) cmd += " --answer " + ShellQuote(a);
  if (!options.secret.empty()) {
    // In a file, not on the command line, where every process could read it.
    const std::string secret_file = r->folder_ + "/secret";
    std::ofstream(secret_file) << options.secret << "\n";
    cmd += " --secret-file " + ShellQuote(secret_file);
  }
  if (!options.cert_file.empty()) {
    cmd += " --cert " + ShellQuote(options.cert_file) + " --key " + ShellQuote(options.key_file);
  }
  cmd += " 2>" + ShellQuote(r->folder_ + "/receiver.log");
  // Close-on-exec: a program the test starts later (wchost) must not hold the pipe open,
  // or the receiver would never see its end.
  r->pipe_ = popen(cmd.c_str(), "we");
  if (!r->pipe_) {
    *error = "cannot start " + std::string(kPython);
    return nullptr;
  }
  const fs::path ready = fs::path(r->folder_) / "ready";
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!fs::exists(ready)) {
    *error = "the receiver did not come up: " + ReadFile(fs::path(r->folder_) / "receiver.log");
    return nullptr;
  }
  r->port_ = std::atoi(ReadFile(ready).c_str());
  const std::string host =
      options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  r->url_base_ = std::string(options.cert_file.empty() ? "http" : "https") + "://" +
                 (options.cert_file.empty() ? host : std::string("localhost")) + ":" +
                 std::to_string(r->port_);
  return r;
}

HookReceiver::~HookReceiver() {
  if (pipe_) pclose(pipe_);
  if (!std::getenv("WC_KEEP_TEST_FILES")) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

std::string HookReceiver::Url(const std::string& path) const { return url_base_ + path; }

std::vector<HookRequest> HookReceiver::Received() const {
  std::vector<fs::path> metas;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    if (entry.path().extension() == ".meta") metas.push_back(entry.path());
  }
  std::sort(metas.begin(), metas.end());
  std::vector<HookRequest> out;
  for (const fs::path& meta : metas) {
    HookRequest r;
    fs::path body = meta;
    body.replace_extension(".body");
    r.body = ReadFile(body);
    std::istringstream lines(ReadFile(meta));
    for (std::string line; std::getline(lines, line);) {
      const size_t sp = line.find(' ');
      if (sp == std::string::npos) continue;
      const std::string key = line.substr(0, sp), value = line.substr(sp + 1);
      if (key == "path") r.path = value;
      if (key == "peer") r.peer_port = std::atoi(value.c_str());
      if (key == "status") r.status = value;
      if (key == "sig") r.sig = value;
      if (key == "header") {
        const size_t colon = value.find(':');
        std::string name = value.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        r.headers[name] = colon == std::string::npos ? "" : value.substr(colon + 2);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace wctest
