#include "tests/support/check_servers.h"

#include <chrono>
#include <cstdio>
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
    return fs::path(src) / "tests/support/check_servers.py";
  }
  return fs::path(__FILE__).parent_path() / "check_servers.py";
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
      out += code;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string CheckServer::Unavailable() {
  if (!fs::exists(kPython)) return std::string(kPython) + " is missing";
  if (!fs::exists(ScriptPath())) return "test server script missing: " + ScriptPath().string();
  return "";
}

std::unique_ptr<CheckServer> CheckServer::StartHttp(const HttpOptions& options,
                                                    std::string* error) {
  std::string args = "http {folder} --host " + ShellQuote(options.host);
  if (!options.cert.cert.empty()) {
    args += " --cert " + ShellQuote(options.cert.cert) + " --key " + ShellQuote(options.cert.key);
  }
  return Start(args, error);
}

std::unique_ptr<CheckServer> CheckServer::StartDns(const DnsRecords& records, std::string* error,
                                                   const std::string& host) {
  std::string json = "{";
  for (const auto& [name, types] : records) {
    json += (json.size() > 1 ? "," : "") + JsonText(name) + ":{";
    bool first_type = true;
    for (const auto& [type, values] : types) {
      json += (first_type ? "" : ",") + JsonText(type) + ":[";
      first_type = false;
      for (size_t i = 0; i < values.size(); ++i) json += (i ? "," : "") + JsonText(values[i]);
      json += "]";
    }
    json += "}";
  }
  json += "}";
  return Start(
      "dns {folder} --host " + ShellQuote(host) + " --records {folder}/records.json:" + json,
      error);
}

std::unique_ptr<CheckServer> CheckServer::Start(const std::string& args_template,
                                                std::string* error) {
  std::string pattern = (fs::temp_directory_path() / "wc-check-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    *error = "cannot create a temporary folder for the test server";
    return nullptr;
  }
  std::unique_ptr<CheckServer> server(new CheckServer());
  server->folder_ = pattern;
  std::string args = args_template;
  // A records table travels in a file beside the server: "{folder}/records.json:JSON".
  if (const size_t at = args.find("/records.json:"); at != std::string::npos) {
    const std::string json = args.substr(at + 14);
    args = args.substr(0, at + 13);
    std::ofstream(server->folder_ + "/records.json") << json;
  }
  for (size_t at; (at = args.find("{folder}")) != std::string::npos;) {
    args.replace(at, 8, ShellQuote(server->folder_));
  }
  const std::string cmd = "exec " + std::string(kPython) + " -I " +
                          ShellQuote(ScriptPath().string()) + " " + args + " 2>" +
                          ShellQuote(server->folder_ + "/server.log");
  server->pipe_ = popen(cmd.c_str(), "w");
  if (!server->pipe_) {
    *error = "cannot start " + std::string(kPython);
    return nullptr;
  }
  const fs::path ready = fs::path(server->folder_) / "ready";
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!fs::exists(ready)) {
    *error =
        "the test server did not come up: " + ReadFile(fs::path(server->folder_) / "server.log");
    return nullptr;
  }
  server->port_ = std::atoi(ReadFile(ready).c_str());
  return server;
}

CheckServer::~CheckServer() {
  if (pipe_) pclose(pipe_);
  if (!std::getenv("WC_KEEP_TEST_FILES")) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

std::vector<std::string> CheckServer::Requests() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(fs::path(folder_) / "requests"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace wctest
