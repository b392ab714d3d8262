// Certificates for TLS tests, made with the openssl command in a temporary folder: a
// certificate authority of the test's own and server certificates with their keys, the
// good one and one of each kind a client must refuse. Every server certificate except
// `other_name` names localhost, 127.0.0.1 and ::1.
//
//   if (auto why = wctest::TestCertificates::Unavailable(); !why.empty()) GTEST_SKIP() << why;
//   std::string error;
//   auto certs = wctest::TestCertificates::Make(&error);
//   ASSERT_TRUE(certs) << error;
//   options.cert_file = certs->good.cert; options.key_file = certs->good.key;
//   ... trust certs->ca_file() ...
//
// The folder and everything in it goes with the object.
//
// Thread safety: one test thread.
#ifndef TESTS_SUPPORT_TEST_CERTIFICATES_H_
#define TESTS_SUPPORT_TEST_CERTIFICATES_H_

#include <memory>
#include <string>

namespace wctest {

// A server's certificate and its private key, PEM files.
struct CertificateFiles {
  std::string cert;
  std::string key;
};

class TestCertificates {
 public:
  // Why certificates cannot be made here ("openssl is not installed"); empty when they can.
  static std::string Unavailable();
  // Makes the authority and every certificate below. nullptr with *error on failure.
  static std::unique_ptr<TestCertificates> Make(std::string* error);
  // One set for the whole test program, made at the first call and removed at its exit.
  // nullptr with *error when it cannot be made.
  static const TestCertificates* Shared(std::string* error);

  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& folder() const { return folder_; }
  // The authority's certificate, as a client is told to trust it.
  const std::string& ca_file() const { return ca_file_; }

  CertificateFiles good;         // signed by the authority, valid now
  CertificateFiles other_name;   // signed by the authority, for other.test only
  CertificateFiles expired;      // signed by the authority, valid 1-2 January 2020 only
  CertificateFiles self_signed;  // signed by its own key
  CertificateFiles expiring;     // signed by the authority, ends 5 days from when it was made

 private:
  TestCertificates() = default;
  std::string folder_;
  std::string ca_file_;
};

// For a TLS test: the shared set, or nullptr once the test has been skipped (no SMTP test
// server or no openssl here) or failed (the certificates could not be made); the caller
// then returns.
const TestCertificates* CertificatesForTlsTest();

}  // namespace wctest

#endif  // TESTS_SUPPORT_TEST_CERTIFICATES_H_
