// The SMTP sender component: the mail control loads one message into it (server, time-out,
// addresses, subject, body), calls Send, and learns the outcome from exactly one
// SendComplete or SendError event; Status events report progress on the way.
//
// `SmtpSender` is the interface the mail control holds, so its dispatcher can be driven by
// a scripted fake; it keeps the message properties and raises the events. `cTessikSMTP` is
// the real component over libcurl.
//
// Thread safety: everything, events included, happens on the thread of the message loop
// the component was made for. The real component transfers on a worker thread of its
// own and posts what it learns back to that loop, so Send never blocks the loop.
#ifndef PLATFORM_SMTP_SMTP_SENDER_H_
#define PLATFORM_SMTP_SMTP_SENDER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/base/variant.h"
#include "platform/loop/message_loop.h"

namespace platform {

// What the properties hold after construction and after Reset.
constexpr int32_t kSmtpDefaultTimeoutMs = 30000;
constexpr int32_t kSmtpDefaultPort = 25;

// How the connection to the server is secured (the Security property).
enum SmtpSecurity : int32_t {
  // Plain SMTP, as a relay on a trusted network speaks it: no TLS, and no login unless
  // SmtpSenderSettings::allow_plain_auth says so.
  kSmtpPlain = 0,
  // STARTTLS required (RFC 3207), as on port 587: a server that does not offer it, or
  // whose certificate does not verify, gets no mail.
  kSmtpStartTls = 1,
  // TLS from the first byte (RFC 8314), as on port 465.
  kSmtpImplicitTls = 2,
};

// What a SendError reports, for the mail control to tell the operator apart from a mail
// that simply could not be delivered this time.
enum class SmtpErrorKind {
  kDelivery,  // the server could not be reached, refused the mail, timed out, ...
  // The secured connection or the login failed, or their settings are unusable: no
  // STARTTLS where it is required, a certificate that does not verify, a TLS handshake
  // that broke off, a refused or missing login, an unusable credentials or CA file. Such a
  // failure repeats for every mail until someone mends the server or the settings.
  kSecurity,
};

// Settings of the real sender that hold for every message; the host chooses them once.
struct SmtpSenderSettings {
  // PEM file of the authorities that sign the servers' certificates, for a private
  // authority; empty: the system's trust store. A server's certificate is always verified,
  // its host name included.
  std::string ca_file;
  // A netrc file ("machine NAME login USER password PASS", NAME the server name as the
  // message gives it) from which libcurl takes the login to a server; empty: no login.
  // Only its owner may read it (CheckCredentialsFile, smtp_credentials.h): each Send that
  // may log in checks it again and fails the message, without connecting, when it is
  // missing or readable by others.
  std::string credentials_file;
  // Log in over a plain connection too (Security kSmtpPlain); otherwise the credentials
  // are only ever sent over TLS.
  bool allow_plain_auth = false;
};

// Handlers of the component's events. Each runs on the loop thread; an empty one is not
// called. Texts hold no line breaks, and replies and reasons no closing full stop of
// their own: the mail control writes them into sentences of its own.
struct SmtpSenderEvents {
  // The server accepted the message; the argument is its reply to the message
  // ("250 2.0.0 Ok: queued as 4B2F1").
  std::function<void(const std::string& reply)> SendComplete;
  // The message was not sent, with the plain reason: "Invalid recipient address: bob",
  // "Couldn't connect to server", "Timeout was reached", or what the server refused and
  // its reply line ("The server refused the recipient: 550 5.1.1 <x@y>: Recipient
  // address rejected").
  std::function<void(const std::string& error)> SendError;
  // Progress: "Connecting to mx.example.com port 25", "Connected to mx.example.com port
  // 25", "Starting TLS", "Logged in", "Sending message".
  std::function<void(const std::string& status)> Status;
};

// A fake for tests derives from this, implements Send and Busy, and raises the outcome
// with the Raise helpers, as the real component does, from a later loop dispatch.
class SmtpSender {
 public:
  virtual ~SmtpSender() = default;

  void SetEvents(SmtpSenderEvents events) { events_ = std::move(events); }

  // Puts every property back to its initial value. A transfer under way goes on with
  // the message it was given.
  virtual void Reset();

  // The whole transfer (name resolution, connection, dialogue) is abandoned after this
  // many milliseconds and reported as failed. Raises kErrInvalidPropertyValue for ms < 1.
  virtual void SetTimeout(int32_t ms);
  int32_t Timeout() const { return timeout_ms_; }
  // Host name or address literal of the SMTP server ("mx.example.com", "192.0.2.7",
  // "::1").
  virtual void SetServerName(const std::string& name) { server_name_ = name; }
  const std::string& ServerName() const { return server_name_; }
  // TCP port of the server. Raises kErrInvalidPropertyValue outside 1..65535.
  virtual void SetPort(int32_t port);
  int32_t Port() const { return port_; }
  // One of SmtpSecurity. Raises kErrInvalidPropertyValue for any other value, so that a
  // mode this sender does not know never falls back to a plain connection.
  virtual void SetSecurity(int32_t mode);
  int32_t Security() const { return security_; }
  // One mailbox, or several separated by commas or semicolons: each is a recipient of
  // the one message. A mailbox is a bare address or a display name with the address in
  // angle brackets (`"Ops, Team" <ops@example.com>`, ParseMailbox in smtp_message.h);
  // the envelope gets the bare address, the To field the whole mailbox. Checked by Send,
  // not here.
  virtual void SetToAddress(const std::string& to) { to_address_ = to; }
  const std::string& ToAddress() const { return to_address_; }
  // One mailbox, in the same forms as a recipient.
  virtual void SetFromAddress(const std::string& from) { from_address_ = from; }
  const std::string& FromAddress() const { return from_address_; }
  virtual void SetSubject(const std::string& subject) { subject_ = subject; }
  const std::string& Subject() const { return subject_; }
  virtual void SetBody(const std::string& body) { body_ = body; }
  const std::string& Body() const { return body_; }

  // Starts the transfer of the loaded message and returns before it ends. Its outcome
  // arrives later as one SendComplete or SendError, never inside Send itself; a message
  // that cannot be sent as loaded (a bad address) is reported the same way, without any
  // connection. Raises kErrInvalidPropertyValue while the previous transfer is still
  // under way; from inside the previous message's outcome handler it may be called.
  virtual void Send() = 0;
  // True from Send until the outcome event's handler has returned.
  virtual bool Busy() const = 0;
  // Inside a SendError handler: what kind of failure it reports. Elsewhere: the kind of
  // the last one.
  SmtpErrorKind ErrorKind() const { return error_kind_; }

 protected:
  void RaiseSendComplete(const std::string& reply) const;
  void RaiseSendError(const std::string& error, SmtpErrorKind kind = SmtpErrorKind::kDelivery);
  void RaiseStatus(const std::string& status) const;

 private:
  SmtpSenderEvents events_;
  int32_t timeout_ms_ = kSmtpDefaultTimeoutMs;
  std::string server_name_;
  int32_t port_ = kSmtpDefaultPort;
  int32_t security_ = kSmtpPlain;
  SmtpErrorKind error_kind_ = SmtpErrorKind::kDelivery;
  std::string to_address_;
  std::string from_address_;
  std::string subject_;
  std::string body_;
};

// The real sender: libcurl's SMTP client on a worker thread per message, with libcurl's
// own STARTTLS, TLS and SASL login (PLAIN, LOGIN, CRAM-MD5, ... as the server offers
// them). Name resolution runs in libcurl's threaded resolver, so Timeout bounds it as well
// as a server that accepts the connection and then stays silent, in the TLS handshake
// too. The message is composed by ComposeMessage (smtp_message.h); Date and Message-ID are
// made when Send is called. No password ever reaches an event: the dialogue is read for
// its verbs and replies only.
//
// Destroying the component while it is busy abandons the transfer at once and raises no
// further event. REQUIRES: `loop` outlives the component; calls on the loop's thread.
class cTessikSMTP final : public SmtpSender {
 public:
  explicit cTessikSMTP(MessageLoop& loop, SmtpSenderSettings settings = {});
  ~cTessikSMTP() override;
  cTessikSMTP(const cTessikSMTP&) = delete;
  cTessikSMTP& operator=(const cTessikSMTP&) = delete;

  void Send() override;
  bool Busy() const override { return busy_; }

 private:
  struct Transfer;
  struct Outcome;

  // The transfer of the loaded message, or nullptr with *error saying why it cannot be
  // sent as loaded.
  std::unique_ptr<Transfer> Prepare(std::string* error, SmtpErrorKind* kind) const;
  void Finish(const Outcome& outcome);

  MessageLoop& loop_;
  const SmtpSenderSettings settings_;
  // Posted callbacks hold a weak reference, so none runs after the component is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::unique_ptr<Transfer> transfer_;
  std::thread worker_;
  bool in_flight_ = false;  // a transfer has started and its outcome is not yet raised
  bool busy_ = false;
};

}  // namespace platform

#endif  // PLATFORM_SMTP_SMTP_SENDER_H_
