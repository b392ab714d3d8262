/*
 * Launches check_servers.py as an HTTP or DNS server and ties its life to an object. StartHttp and
 * StartDns only compose an argument string in which {folder} stands for a directory that does not
 * exist yet; Start creates it, fills in the placeholder and runs the script. Requests later reads
 * a file from that same folder, so it works only while the object lives.
 */
#include "tests/support/check_servers.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/script_server.h"

namespace wctest {
namespace {

namespace fs = std::filesystem;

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

std::string CheckServer::Unavailable() { return ScriptUnavailable("check_servers.py"); }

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
    // The opening brace alone has size 1, so the first name gets no comma before it.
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
  // The JSON goes last and unquoted because Start cuts it off and writes it to a file before the
  // command is run.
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
    // The marker is 14 characters long; keeping 13 of them below leaves the path without its
    // colon.
    const std::string json = args.substr(at + 14);
    args = args.substr(0, at + 13);
    std::ofstream(server->folder_ + "/records.json") << json;
  }
  // This must follow the cut above, so that a {folder} inside a record value stays as written.
  for (size_t at; (at = args.find("{folder}")) != std::string::npos;) {
    args.replace(at, 8, ShellQuote(server->folder_));
  }
  if (!StartScriptServer("check_servers.py", args, server->folder_, "server.log", "the test server",
                         &server->pipe_, &server->port_, error)) {
    // The object already owns the folder, so its destructor cleans up on this path too.
    return nullptr;
  }
  return server;
}

CheckServer::~CheckServer() {
  // pclose waits for the child to exit, so the folder is not removed under a running server.
  if (pipe_) pclose(pipe_);
  if (!std::getenv("WC_KEEP_TEST_FILES")) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

std::vector<std::string> CheckServer::Requests() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadWholeFile(fs::path(folder_) / "requests"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace wctest
