/*
 * Runs hook_receiver.py as a child process and turns the files it leaves in a temporary folder
 * into HookRequest values. Start writes the secret, builds the command line and, once the port is
 * known, the base URL that Url extends. Received reads the folder afresh on each call, so a later
 * call can return more requests; the destructor ends the child and then deletes the folder.
 */
#include "tests/support/hook_receiver.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/script_server.h"

namespace wctest {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::string HookReceiver::Unavailable() { return ScriptUnavailable("hook_receiver.py"); }

std::unique_ptr<HookReceiver> HookReceiver::Start(const Options& options, std::string* error) {
  std::string pattern = (fs::temp_directory_path() / "wc-hook-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    *error = "cannot create a temporary folder for the receiver";
    return nullptr;
  }
  // From here the object owns the folder, so a failed start below removes it through the
  // destructor.
  std::unique_ptr<HookReceiver> r(new HookReceiver());
  r->folder_ = pattern;
  std::string cmd = "serve " + ShellQuote(r->folder_) + " --host " + ShellQuote(options.host) +
                    " --port " + std::to_string(options.port);
  for (const std::string& a : options.answers) cmd += " --answer " + ShellQuote(a);
  if (!options.secret.empty()) {
    // In a file, not on the command line, where every process could read it.
    const std::string secret_file = r->folder_ + "/secret";
    // The temporary stream closes at the end of this statement, so the secret is on disk before
    // the script starts.
    std::ofstream(secret_file) << options.secret << "\n";
    cmd += " --secret-file " + ShellQuote(secret_file);
  }
  if (!options.cert_file.empty()) {
    cmd += " --cert " + ShellQuote(options.cert_file) + " --key " + ShellQuote(options.key_file);
  }
  if (!StartScriptServer("hook_receiver.py", cmd, r->folder_, "receiver.log", "the receiver",
                         &r->pipe_, &r->port_, error)) {
    return nullptr;
  }
  // An IPv6 literal needs brackets in a URL: "::1" becomes "[::1]", so that its colons are not
  // taken for the port's.
  const std::string host =
      options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  // With TLS the URL names localhost whatever options.host is. The port is the one reported at
  // start, since options.port may be 0.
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
  // Directory iteration has no defined order, so the order of the result rests on how the file
  // names sort as text.
  std::sort(metas.begin(), metas.end());
  std::vector<HookRequest> out;
  for (const fs::path& meta : metas) {
    HookRequest r;
    fs::path body = meta;
    body.replace_extension(".body");
    r.body = ReadWholeFile(body);
    std::istringstream lines(ReadWholeFile(meta));
    for (std::string line; std::getline(lines, line);) {
      const size_t sp = line.find(' ');
      // Each line is a key, a space and a value; a line without a space is skipped, and an unknown
      // key is ignored.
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
        // "header Content-Type: text/plain" is stored as "content-type" with "text/plain", since
        // colon + 2 steps over the colon and the space. A repeated header keeps its last value.
        r.headers[name] = colon == std::string::npos ? "" : value.substr(colon + 2);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace wctest
