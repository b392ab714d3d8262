/*
 * Builds a small certificate authority and several server certificates by running the openssl
 * command repeatedly in one temporary folder. Make writes the configuration files first, then
 * works through a list of commands in which a key and its request come before the signing, and
 * gives up at the first failure. Shared keeps one set for the process. CertificatesForTlsTest
 * builds on it and turns a missing tool into a skipped test and a failed run into a failed test.
 */
#include "tests/support/test_certificates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/smtp_server.h"

namespace wctest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOpenssl = "/usr/bin/openssl";
// OpenSSL's subjectAltName syntax: the last entry is the tag "IP:" followed by the address ::1.
constexpr const char* kLocalNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `args` with openssl in `folder`; false with *error holding its output on failure.
bool Openssl(const std::string& folder, const std::string& args, std::string* error) {
  // Each command overwrites the log, so the error text holds the output of the failing command
  // alone. `folder` must be absolute, because the log is opened after the cd. `args` reaches the
  // shell as it is, so the caller does the quoting.
  const std::string log = folder + "/openssl.log";
  const std::string cmd = "cd " + ShellQuote(folder) + " && " + kOpenssl + " " + args + " >" +
                          ShellQuote(log) + " 2>&1";
  if (std::system(cmd.c_str()) == 0) return true;
  std::ifstream in(log);
  std::ostringstream ss;
  ss << in.rdbuf();
  *error = "openssl " + args + " failed: " + ss.str();
  return false;
}

// A new P-256 key and a signing request for CN=localhost.
std::string NewKeyAndRequest(const std::string& name) {
  // -nodes leaves the key unencrypted, so openssl does not stop to ask for a passphrase. `name`
  // goes in unquoted and must be a plain word.
  return "req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
         "-keyout " +
         name + ".key -out " + name + ".csr";
}

}  // namespace

std::string TestCertificates::Unavailable() {
  if (!fs::exists(kOpenssl)) return std::string(kOpenssl) + " is missing (Debian package openssl)";
  return std::string();
}

std::unique_ptr<TestCertificates> TestCertificates::Make(std::string* error) {
  std::string pattern = (fs::temp_directory_path() / "wc-certs-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    *error = "cannot create a temporary folder for the certificates";
    return nullptr;
  }
  std::unique_ptr<TestCertificates> certs(new TestCertificates());
  // With folder_ set this early, a failing return below removes the folder through the destructor.
  // `dir` refers to that member and is no copy.
  const std::string& dir = certs->folder_ = pattern;
  auto files = [&](const std::string& name) {
    return CertificateFiles{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
  };
  certs->ca_file_ = dir + "/ca.pem";
  // These paths name files that do not exist yet; the object is handed out only when every command
  // has succeeded.
  certs->good = files("good");
  certs->other_name = files("other");
  certs->expired = files("expired");
  certs->self_signed = files("self");
  certs->expiring = files("expiring");

  std::ofstream(dir + "/local.ext") << "subjectAltName=" << kLocalNames << "\n";
  std::ofstream(dir + "/other.ext") << "subjectAltName=DNS:other.test\n";
  // `openssl ca` is the one that takes validity dates in the past.
  fs::create_directory(dir + "/ca.db");
  // `openssl ca` expects its index file to exist, even when it is empty.
  std::ofstream(dir + "/ca.db/index.txt");
  std::ofstream(dir + "/ca.db/serial") << "1000\n";
  // The relative paths work because Openssl changes into the folder first. The [local] section is
  // what "-extensions local" picks for the expired certificate.
  std::ofstream(dir + "/ca.cnf") << "[ca]\ndefault_ca = test\n"
                                    "[test]\ndatabase = ca.db/index.txt\nnew_certs_dir = ca.db\n"
                                    "serial = ca.db/serial\ndefault_md = sha256\npolicy = any\n"
                                    "unique_subject = no\n"
                                    "[any]\ncommonName = supplied\n"
                                    "[local]\nsubjectAltName = "
                                 << kLocalNames << "\n";

  // The requests carry only CN=localhost, so the alternative names enter at signing, through
  // -extfile.
  const std::string sign = "x509 -req -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 ";
  // Order matters: the authority comes first because every signing reads ca.pem and ca.key, and
  // each request precedes its signing.
  const std::string commands[] = {
      "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 "
      "-subj '/CN=Device monitor test CA' -keyout ca.key -out ca.pem",
      NewKeyAndRequest("good"),
      sign + "-in good.csr -extfile local.ext -out good.pem",
      NewKeyAndRequest("other"),
      sign + "-in other.csr -extfile other.ext -out other.pem",
      NewKeyAndRequest("expiring"),
      "x509 -req -CA ca.pem -CAkey ca.key -CAcreateserial -days 5 -in expiring.csr "
      "-extfile local.ext -out expiring.pem",
      NewKeyAndRequest("expired"),
      "ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -extensions local "
      "-startdate 20200101000000Z -enddate 20200102000000Z -in expired.csr -out expired.pem",
      std::string("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 "
                  "-subj /CN=localhost -addext subjectAltName=") +
          kLocalNames + " -keyout self.key -out self.pem",
  };
  for (const std::string& args : commands) {
    if (!Openssl(dir, args, error)) return nullptr;
  }
  return certs;
}

const TestCertificates* TestCertificates::Shared(std::string* error) {
  // Make fills `failure` during the initialization below, so it must be declared first. Being
  // static, it gives later callers the same reason without another run of openssl.
  static std::string failure;
  static const std::unique_ptr<TestCertificates> shared = Make(&failure);
  if (!shared) *error = failure;
  return shared.get();
}

const TestCertificates* CertificatesForTlsTest() {
  if (const std::string why = SmtpServer::TlsUnavailable(); !why.empty()) {
    // GTEST_SKIP contains a return without a value, which does not compile in a function returning
    // a pointer. The lambda takes that return, so the caller still has to leave the test itself on
    // nullptr.
    [&] { GTEST_SKIP() << why; }();
    return nullptr;
  }
  std::string error;
  const TestCertificates* certs = TestCertificates::Shared(&error);
  // ADD_FAILURE records the failure without returning, so the null pointer goes on to the caller.
  if (certs == nullptr) ADD_FAILURE() << error;
  return certs;
}

TestCertificates::~TestCertificates() {
  if (!std::getenv("WC_KEEP_TEST_FILES")) {
    // The error_code overload does not throw for a file that cannot be removed, which matters in a
    // destructor.
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

}  // namespace wctest
