// A real SMTP server for tests: Debian's aiosmtpd (run by /usr/bin/python3) on a free
// loopback port, recording every message it accepts into a temporary folder, and able to
// refuse chosen recipients with 550, to require STARTTLS or speak TLS from the first byte,
// to require a login, and to break off the TLS handshake. Written by no one here, so it
// checks what the sender really puts on the wire.
//
//   if (auto why = wctest::SmtpServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
//   std::string error;
//   auto server = wctest::SmtpServer::Start({}, &error);
//   ASSERT_TRUE(server) << error;
//   ... send to server->host() port server->port() ...
//   auto mails = server->Received();
//
// The server stops when the object is destroyed, and by itself when the test process
// dies (it watches the pipe from the test) or after ten minutes.
//
// Thread safety: one test thread.
#ifndef TESTS_SUPPORT_SMTP_SERVER_H_
#define TESTS_SUPPORT_SMTP_SERVER_H_

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace wctest {

// One accepted message.
struct ReceivedMail {
  std::string mail_from;             // envelope sender, bare
  std::vector<std::string> rcpt_to;  // envelope recipients, bare, in order
  std::string raw;                   // the message as received, CRLF line ends
  std::string file;                  // where `raw` is stored
  std::string login;                 // the user that logged in; empty: no login
  std::string tls;                   // the TLS version it came over ("TLSv1.3"); empty: none
};

// A message as Python's email package reads it (an independent reader of the format).
struct DecodedMail {
  std::string subject;               // encoded-words decoded
  std::string body;                  // transfer encoding and charset decoded
  std::vector<std::string> headers;  // "Name: decoded value", in order
  int defects = -1;                  // format defects the parser found
};

class SmtpServer {
 public:
  enum class Tls { kNone, kStartTls, kImplicit };

  struct Options {
    std::string host = "127.0.0.1";              // or "::1"
    std::vector<std::string> reject_recipients;  // refused at RCPT with 550
    bool stall_quit = false;                     // never answer QUIT
    // kStartTls: STARTTLS offered, and every mail refused (530) before it; kImplicit: TLS
    // from the first byte. Both need the server's certificate chain and key (PEM files).
    Tls tls = Tls::kNone;
    std::string cert_file;
    std::string key_file;
    // "user:password": every mail needs this login (530 without it, 535 for another).
    // AUTH is offered only over TLS unless auth_over_plain.
    std::string login;
    bool auth_over_plain = false;
    std::vector<std::string> mechanisms;  // offer only these ("PLAIN", "LOGIN"); empty: both
    // Close the connection where the TLS handshake would begin.
    bool drop_handshake = false;
  };

  // Why the server cannot run on this machine ("/usr/bin/python3 is missing", "python3-
  // aiosmtpd is not installed"); empty when it can.
  static std::string Unavailable();
  // The same for a server with TLS, whose certificates (test_certificates.h) need openssl.
  static std::string TlsUnavailable();

  // Starts a server and waits (bounded) until it accepts connections. Returns nullptr
  // with *error saying why when it does not come up.
  static std::unique_ptr<SmtpServer> Start(const Options& options, std::string* error);

  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }

  // Every message accepted so far, in order of arrival.
  std::vector<ReceivedMail> Received() const;

  // While held, every message the server is sent waits at the end of its DATA, unanswered,
  // until Hold(false); a message whose client goes away meanwhile is dropped. For catching
  // a mail in the middle of its sending.
  void Hold(bool held) const;

  // Reads a stored message with Python's email package. False with *error on failure.
  static bool Decode(const std::string& file, DecodedMail* out, std::string* error);

  // The forms a login's password takes in the SMTP dialogue: as it is, in base64 (AUTH
  // LOGIN), and in base64 with the user (AUTH PLAIN). None may ever appear in a log.
  static std::vector<std::string> PasswordForms(const std::string& user,
                                                const std::string& password);

 private:
  SmtpServer() = default;

  std::string folder_;
  std::string host_;
  int port_ = 0;
  FILE* pipe_ = nullptr;  // the server's standard input; closing it stops the server
};

}  // namespace wctest

#endif  // TESTS_SUPPORT_SMTP_SERVER_H_
