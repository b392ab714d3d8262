/*
 * Runs a Python SMTP server as a child process for a test and reads back what it recorded. Start
 * turns the options into a command line for the script, and afterwards the server's temporary
 * folder links the two sides: the login file, the hold flag and the stored messages all live
 * there. Received and Hold therefore work on files and open no connection. Start does not repeat
 * the checks of Unavailable, so a test asks that first. The destructor ends the process before it
 * removes the folder.
 */
#include "tests/support/smtp_server.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/script_server.h"
#include "tests/support/test_certificates.h"

namespace wctest {
namespace {

namespace fs = std::filesystem;

// Two digits make one byte, so "4f4b" gives "OK". A single digit left at the end is dropped, and
// std::stoi throws on a pair that does not begin with a hex digit.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// "<a@b>" -> "a@b" after the given prefix.
std::string PathOf(const std::string& line, const std::string& prefix) {
  // The line must already be known to start with the prefix. "MAIL FROM:<>" gives an empty sender,
  // and text without both brackets stays as it is.
  std::string rest = line.substr(prefix.size());
  if (rest.size() >= 2 && rest.front() == '<' && rest.back() == '>') {
    rest = rest.substr(1, rest.size() - 2);
  }
  return rest;
}

std::string Base64(const std::string& in) {
  static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // Three bytes fill 24 bits, read out as four 6-bit digits; "a" is 0x610000, digits 24 and 16,
    // so "YQ==". The cast keeps a byte above 127 from spreading its sign over the other bits.
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

}  // namespace

std::vector<std::string> SmtpServer::PasswordForms(const std::string& user,
                                                   const std::string& password) {
  // AUTH PLAIN puts a NUL before the user and another before the password. The first is built by
  // count because a "\0" literal would convert to an empty string.
  return {password, Base64(password), Base64(std::string(1, '\0') + user + '\0' + password)};
}

std::string SmtpServer::Unavailable() {
  // Worked out once per process, since the probe has to start Python; later calls return the
  // stored answer.
  static const std::string reason = [] {
    if (!fs::exists(kTestPython)) return std::string(kTestPython) + " is missing";
    const std::string probe =
        std::string(kTestPython) + " -I -c 'import aiosmtpd.smtp' >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) {
      return std::string("python3-aiosmtpd is not installed (") + kTestPython +
             " cannot import aiosmtpd)";
    }
    if (!fs::exists(SupportScript("smtp_server.py")))
      return "test server script missing: " + SupportScript("smtp_server.py").string();
    return std::string();
  }();
  return reason;
}

std::string SmtpServer::TlsUnavailable() {
  if (std::string why = Unavailable(); !why.empty()) return why;
  return TestCertificates::Unavailable();
}

std::unique_ptr<SmtpServer> SmtpServer::Start(const Options& options, std::string* error) {
  std::string pattern = (fs::temp_directory_path() / "wc-smtp-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real folder name from here on.
  if (!mkdtemp(pattern.data())) {
    *error = "cannot create a temporary folder for the SMTP server";
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot reach it. Once folder_ is set, a
  // failing return below also removes the folder, through the destructor.
  std::unique_ptr<SmtpServer> server(new SmtpServer());
  server->folder_ = pattern;
  server->host_ = options.host;

  std::string cmd = "serve " + ShellQuote(server->folder_) + " --host " + ShellQuote(options.host);
  for (const std::string& r : options.reject_recipients) cmd += " --reject " + ShellQuote(r);
  if (options.stall_quit) cmd += " --stall-quit";
  if (options.tls != Tls::kNone) {
    cmd += std::string(" --tls ") + (options.tls == Tls::kStartTls ? "starttls" : "implicit") +
           " --cert " + ShellQuote(options.cert_file) + " --key " + ShellQuote(options.key_file);
  }
  if (!options.login.empty()) {
    // In a file, not on the command line, where every process could read it.
    const std::string login_file = server->folder_ + "/login";
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the server starts.
    std::ofstream(login_file) << options.login << "\n";
    cmd += " --login-file " + ShellQuote(login_file);
  }
  if (options.auth_over_plain) cmd += " --auth-over-plain";
  for (const std::string& m : options.mechanisms) cmd += " --mechanism " + ShellQuote(m);
  if (options.drop_handshake) cmd += " --drop-handshake";
  if (!StartScriptServer("smtp_server.py", cmd, server->folder_, "server.log", "the SMTP server",
                         &server->pipe_, &server->port_, error)) {
    return nullptr;
  }
  return server;
}

SmtpServer::~SmtpServer() {
  // pclose also waits for the process to end, so it no longer writes into the folder when that is
  // removed.
  if (pipe_) pclose(pipe_);  // end of file on its input: the server exits at once
  if (!std::getenv("WC_KEEP_TEST_FILES")) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

std::vector<ReceivedMail> SmtpServer::Received() const {
  std::vector<fs::path> files;
  // Directory order is unspecified. The order of arrival comes from the sort below, and so depends
  // on how the script names its files.
  for (const auto& entry : fs::directory_iterator(folder_)) {
    if (entry.path().extension() == ".eml") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<ReceivedMail> mails;
  for (const fs::path& eml : files) {
    ReceivedMail m;
    m.file = eml.string();
    m.raw = ReadWholeFile(eml);
    fs::path env = eml;
    env.replace_extension(".env");
    std::istringstream lines(ReadWholeFile(env));
    for (std::string line; std::getline(lines, line);) {
      // A later sender line replaces an earlier one, while recipients add up in file order.
      if (line.starts_with("MAIL FROM:")) m.mail_from = PathOf(line, "MAIL FROM:");
      if (line.starts_with("RCPT TO:")) m.rcpt_to.push_back(PathOf(line, "RCPT TO:"));
      if (line.starts_with("LOGIN:")) m.login = line.substr(6);
      if (line.starts_with("TLS:")) m.tls = line.substr(4);
    }
    mails.push_back(std::move(m));
  }
  return mails;
}

void SmtpServer::Hold(bool held) const {
  const fs::path flag = fs::path(folder_) / "hold";
  // Holding twice rewrites the same flag, and releasing without a flag is no error, so calls need
  // not be paired.
  if (held) {
    std::ofstream(flag.string()) << "held\n";
  } else {
    std::error_code ec;
    fs::remove(flag, ec);
  }
}

bool SmtpServer::Decode(const std::string& file, DecodedMail* out, std::string* error) {
  const std::string cmd = std::string(kTestPython) + " -I " +
                          ShellQuote(SupportScript("smtp_server.py").string()) + " parse " +
                          ShellQuote(file) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *error = "cannot start " + std::string(kTestPython);
    return false;
  }
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  // The output is read to its end first, so the child cannot block on a full pipe while pclose
  // waits. On failure *out is left untouched.
  if (pclose(p) != 0) {
    *error = "parsing " + file + " failed: " + text;
    return false;
  }
  *out = DecodedMail();
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // A line is a key, a space and the value in hex, which keeps a body with line breaks on one
    // line. "defects 30" decodes to "0" and so to 0; without such a line defects stays -1.
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string key = line.substr(0, space);
    const std::string value = FromHex(line.substr(space + 1));
    if (key == "subject") out->subject = value;
    if (key == "body") out->body = value;
    if (key == "header") out->headers.push_back(value);
    if (key == "defects") out->defects = std::atoi(value.c_str());
  }
  return true;
}

}  // namespace wctest
