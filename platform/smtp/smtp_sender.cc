#include "platform/smtp/smtp_sender.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/base/variant.h"
#include "platform/smtp/smtp_credentials.h"
#include "platform/smtp/smtp_message.h"
#include "platform/smtp/smtp_security.h"

namespace platform {

// ---- The component's properties and events -------------------------------------------

void SmtpSender::Reset() {
  timeout_ms_ = kSmtpDefaultTimeoutMs;
  server_name_.clear();
  port_ = kSmtpDefaultPort;
  security_ = kSmtpPlain;
  to_address_.clear();
  from_address_.clear();
  subject_.clear();
  body_.clear();
}

void SmtpSender::SetTimeout(int32_t ms) {
  if (ms < 1) {
    throw RunTimeError(kErrInvalidPropertyValue, "Invalid property value: Timeout " + Str(ms));
  }
  timeout_ms_ = ms;
}

void SmtpSender::SetPort(int32_t port) {
  if (port < 1 || port > 65535) {
    throw RunTimeError(kErrInvalidPropertyValue, "Invalid property value: Port " + Str(port));
  }
  port_ = port;
}

void SmtpSender::SetSecurity(int32_t mode) {
  if (mode != kSmtpPlain && mode != kSmtpStartTls && mode != kSmtpImplicitTls) {
    throw RunTimeError(kErrInvalidPropertyValue, "Invalid property value: Security " + Str(mode) +
                                                     " (0 plain, 1 STARTTLS, 2 implicit TLS)");
  }
  security_ = mode;
}

void SmtpSender::RaiseSendComplete(const std::string& reply) const {
  if (events_.SendComplete) events_.SendComplete(reply);
}
void SmtpSender::RaiseSendError(const std::string& error, SmtpErrorKind kind) {
  error_kind_ = kind;
  if (events_.SendError) events_.SendError(error);
}
void SmtpSender::RaiseStatus(const std::string& status) const {
  if (events_.Status) events_.Status(status);
}

// ---- libcurl -------------------------------------------------------------------------

namespace {

void InitCurlOnce() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Texts from the server or the database go into events that are written into one-line
// sentences: no controls, no surrounding blanks.
std::string OneLine(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += (c < 0x20 || c == 0x7f) ? ' ' : char(c);
  const size_t b = out.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return out.substr(b, out.find_last_not_of(' ') - b + 1);
}

// A reason or reply as an event carries it: one line, without a closing full stop of its
// own (the mail control ends its sentence itself).
std::string EventText(const std::string& s) {
  std::string out = OneLine(s);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string TrimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The name the client gives in EHLO: this host's name when it is a plain domain name.
std::string ClientName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  for (const char* p = buf; *p; ++p) {
    const unsigned char c = *p;
    if (!(std::isalnum(c) || c == '-' || c == '.')) return "localhost";
  }
  return buf;
}

bool HasControlOrBlank(const std::string& s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The mailboxes of the loaded message, or false with *error naming the bad value (its
// controls made blanks).
bool CheckAddresses(const std::string& from_text, const std::string& to_text, Mailbox* from,
                    std::vector<Mailbox>* to, std::string* error) {
  if (TrimBlanks(from_text).empty()) {
    *error = "No sender address";
    return false;
  }
  if (!ParseMailbox(from_text, from)) {
    *error = "Invalid sender address: " + OneLine(from_text);
    return false;
  }
  const std::vector<std::string> items = SplitRecipientList(to_text);
  if (items.empty()) {
    *error = "No recipient address";
    return false;
  }
  for (const std::string& item : items) {
    Mailbox mailbox;
    if (!ParseMailbox(item, &mailbox)) {
      *error = "Invalid recipient address: " + OneLine(item);
      return false;
    }
    to->push_back(std::move(mailbox));
  }
  return true;
}

}  // namespace

struct cTessikSMTP::Outcome {
  bool sent = false;
  std::string text;  // the server's reply when sent, else the reason
  SmtpErrorKind kind = SmtpErrorKind::kDelivery;
};

// One message on its way. Made and configured on the loop thread; from the start of the
// worker until it is joined only the worker touches it, apart from Cancel().
//
// Every libcurl call that can wait on the server runs on the worker, the closing of the
// connection included: libcurl says QUIT and waits for the reply when a connection is
// closed, and that wait is bounded here by the socket being shut down once the
// transfer's time is up.
struct cTessikSMTP::Transfer {
  std::string server;  // as the status texts name it
  int32_t port = 0;
  int32_t security = kSmtpPlain;
  SmtpSenderSettings settings;
  std::string payload;
  size_t sent_bytes = 0;
  std::unique_ptr<curl_slist, SlistDeleter> recipients;
  std::unique_ptr<CURLU, UrlDeleter> url;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::function<void(std::string)> post_status;
  std::atomic<bool> cancel{false};

  // The transfer's sockets, so that another thread can cut them short; `closing` once the
  // multi handle is being torn down (curl_multi_wakeup must not touch it then).
  std::mutex mu;
  std::condition_variable closed_cv;
  std::vector<int> sockets;
  bool closing = false;
  bool closed = false;

  // What the SMTP dialogue showed, read from libcurl's debug stream.
  std::string last_command;  // verb of the last command sent ("RCPT")
  bool greeted = false;
  bool in_data = false;     // 354 came: the next reply answers the message itself
  std::string data_reply;   // that reply
  std::string error_reply;  // the last 4xx/5xx reply that ended the dialogue
  std::string error_command;
  // A 334 came: the next line the client sends answers the server's SASL challenge. It is
  // a credential, not a command, and is never kept.
  bool in_challenge = false;
  char error_buffer[CURL_ERROR_SIZE] = {};  // libcurl's detailed reason

  std::string Where() const { return server + " port " + Str(port); }

  // Any thread: ends the transfer as soon as possible, without a polite goodbye.
  void Cancel() {
    cancel = true;
    std::lock_guard<std::mutex> lock(mu);
    if (!closing) curl_multi_wakeup(multi.get());
    ShutdownLocked();
  }

  void ShutdownLocked() {
    for (int fd : sockets) ::shutdown(fd, SHUT_RDWR);
  }

  static curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* a) {
    auto* t = static_cast<Transfer*>(user);
    // Close-on-exec: a child the host starts must not inherit, and keep open, the
    // connection to the mail server.
    const int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    std::lock_guard<std::mutex> lock(t->mu);
    t->sockets.push_back(fd);
    return fd;
  }

  static int OnCloseSocket(void* user, curl_socket_t fd) {
    auto* t = static_cast<Transfer*>(user);
    std::lock_guard<std::mutex> lock(t->mu);
    std::erase(t->sockets, fd);
    return ::close(fd);
  }

  void OnCommand(const std::string& line) {
    if (in_challenge) {
      in_challenge = false;
      return;
    }
    size_t b = line.find_first_not_of("\r\n ");
    if (b == std::string::npos) return;
    size_t e = line.find_first_of(" \r\n:", b);
    last_command = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
    for (char& c : last_command) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }

  void OnServerLine(const std::string& line) {
    // Only the last line of a reply ("250 OK", not "250-PIPELINING") completes it.
    if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
        (line.size() > 3 && line[3] != ' ')) {
      return;
    }
    const int code = std::atoi(line.substr(0, 3).c_str());
    std::string command = last_command;
    if (!greeted) {
      greeted = true;
      command.clear();
      if (code == 220) post_status("Connected to " + Where());
    } else if (in_data) {
      in_data = false;
      command = "DATA";
      data_reply = EventText(line);
    } else if (command == "DATA" && code == 354) {
      in_data = true;
      post_status("Sending message");
    } else if (command == "STARTTLS" && code == 220) {
      post_status("Starting TLS");
    } else if (command == "AUTH" && code == 334) {
      in_challenge = true;
    } else if (command == "AUTH" && code == 235) {
      post_status("Logged in");
    }
    // libcurl falls back to HELO after a refused EHLO, and a refused QUIT ends nothing.
    if (code >= 400 && command != "EHLO" && command != "QUIT") {
      error_reply = EventText(line);
      error_command = command;
    }
  }

  static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (type == CURLINFO_HEADER_OUT) {
      t->OnCommand(std::string(data, size));
    } else if (type == CURLINFO_HEADER_IN) {
      std::string chunk(data, size);
      size_t pos = 0;
      while (pos < chunk.size()) {
        size_t eol = chunk.find('\n', pos);
        if (eol == std::string::npos) eol = chunk.size();
        std::string line = chunk.substr(pos, eol - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        t->OnServerLine(line);
        pos = eol + 1;
      }
    }
    return 0;
  }

  static size_t OnRead(char* buf, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = std::min(size * count, t->payload.size() - t->sent_bytes);
    std::memcpy(buf, t->payload.data() + t->sent_bytes, n);
    t->sent_bytes += n;
    return n;
  }

  // The server's refusal says what was refused and how; a failure of TLS or the login is
  // libcurl's detailed reason, anything else its general one.
  Outcome Failure(CURLcode rc) const {
    if (error_reply.empty()) {
      if (smtp_internal::IsSecurityFailure(rc)) {
        return {false, EventText(smtp_internal::SecurityFailureText(rc, error_buffer)),
                SmtpErrorKind::kSecurity};
      }
      return {false, EventText(curl_easy_strerror(rc))};
    }
    static const struct {
      const char* command;
      const char* what;
    } kRefused[] = {{"", "the connection"}, {"HELO", "the greeting"}, {"STARTTLS", "STARTTLS"},
                    {"AUTH", "the login"},  {"MAIL", "the sender"},   {"RCPT", "the recipient"},
                    {"DATA", "the message"}};
    std::string what = "the request";
    for (const auto& r : kRefused) {
      if (error_command == r.command) what = r.what;
    }
    const bool security =
        smtp_internal::IsSecurityRefusal(error_command, std::atoi(error_reply.c_str()));
    return {false, "The server refused " + what + ": " + error_reply,
            security ? SmtpErrorKind::kSecurity : SmtpErrorKind::kDelivery};
  }

  // Loop thread: the URL, the envelope, the message and libcurl's options. False with
  // *error when the server name cannot be a host.
  bool Configure(const MailMessage& message, int32_t timeout_ms, std::string* error) {
    url.reset(curl_url());
    multi.reset(curl_multi_init());
    easy.reset(curl_easy_init());
    if (!url || !multi || !easy) {
      *error = "Out of memory";
      return false;
    }
    // The URL is assembled part by part, so a server name cannot smuggle in a path,
    // credentials or another scheme; an IPv6 literal needs its brackets.
    const std::string host = server.find(':') != std::string::npos && server.front() != '['
                                 ? "[" + server + "]"
                                 : server;
    const std::string port_text = Str(port);
    const std::string path = "/" + ClientName();  // libcurl says EHLO with the path
    if (HasControlOrBlank(server) ||
        curl_url_set(url.get(), CURLUPART_SCHEME, smtp_internal::SchemeOf(security), 0) !=
            CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_PORT, port_text.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) {
      *error = "Invalid server name: " + OneLine(server);
      return false;
    }
    // The envelope names the bare addresses only; display names are for the headers.
    for (const Mailbox& to : message.to) {
      curl_slist* list = recipients.release();
      curl_slist* grown = curl_slist_append(list, ("<" + to.address + ">").c_str());
      recipients.reset(grown ? grown : list);
      if (!grown) {
        *error = "Out of memory";
        return false;
      }
    }
    const std::string& from = message.from.address;
    const std::string domain = from.substr(from.rfind('@') + 1);
    payload = ComposeMessage(message, MailDate(std::time(nullptr)), NewMessageId(domain));
    SetOptions("<" + from + ">", timeout_ms);
    return true;
  }

  void SetOptions(const std::string& mail_from, int32_t timeout_ms) {
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_CURLU, url.get());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, smtp_internal::SchemeOf(security));
    smtp_internal::SetSecurityOptions(e, security, settings);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
    // Mail goes straight to the configured server, whatever proxy the environment names.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_MAIL_FROM, mail_from.c_str());
    curl_easy_setopt(e, CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    // Timeout bounds everything: resolving (the threaded resolver is waited for in the
    // transfer's own poll), connecting, and a server that never speaks.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ms));
    // On a time-out during name resolution, do not wait for the resolver thread to
    // finish (it cleans up after itself): an unanswering DNS server would otherwise
    // stretch the transfer far past Timeout.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &Transfer::OnDebug);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::OnCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  }

  // Worker: the transfer up to the server's verdict. The connection stays open.
  Outcome Run() {
    post_status("Connecting to " + Where());
    if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) {
      return {false, "Out of memory"};
    }
    int running = 1;
    while (!cancel) {
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc == CURLM_OK && running) mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return {false, EventText(curl_multi_strerror(mc))};
      if (!running) break;
    }
    if (cancel) return {false, "Cancelled"};
    CURLcode rc = CURLE_OK;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
      if (m->msg == CURLMSG_DONE) rc = m->data.result;
    }
    if (rc != CURLE_OK) return Failure(rc);
    return {true, data_reply.empty() ? "250 OK" : data_reply};
  }

  // Worker: closes the connection (QUIT) and releases libcurl's handles. Whatever is
  // still open at `deadline` is shut down, so a server that never answers QUIT cannot
  // hold the outcome back.
  void Close(std::chrono::steady_clock::time_point deadline) {
    {
      std::lock_guard<std::mutex> lock(mu);
      closing = true;
    }
    std::thread watchdog([this, deadline] {
      std::unique_lock<std::mutex> lock(mu);
      if (!closed_cv.wait_until(lock, deadline, [this] { return closed; })) ShutdownLocked();
    });
    curl_multi_remove_handle(multi.get(), easy.get());
    easy.reset();
    multi.reset();
    {
      std::lock_guard<std::mutex> lock(mu);
      closed = true;
    }
    closed_cv.notify_all();
    watchdog.join();
  }
};

cTessikSMTP::cTessikSMTP(MessageLoop& loop, SmtpSenderSettings settings)
    : loop_(loop), settings_(std::move(settings)) {
  InitCurlOnce();
}

cTessikSMTP::~cTessikSMTP() {
  alive_.reset();
  if (worker_.joinable()) {
    transfer_->Cancel();
    worker_.join();
  }
}

std::unique_ptr<cTessikSMTP::Transfer> cTessikSMTP::Prepare(std::string* error,
                                                            SmtpErrorKind* kind) const {
  *kind = SmtpErrorKind::kDelivery;
  MailMessage message;
  if (!CheckAddresses(FromAddress(), ToAddress(), &message.from, &message.to, error)) {
    return nullptr;
  }
  const std::string server = TrimBlanks(ServerName());
  if (server.empty()) {
    *error = "No server name";
    return nullptr;
  }
  // A local file, checked on the loop thread: its state may have changed since the start.
  if (smtp_internal::MayLogIn(Security(), settings_) &&
      !CheckCredentialsFile(settings_.credentials_file, error)) {
    *kind = SmtpErrorKind::kSecurity;
    return nullptr;
  }
  message.subject = Subject();
  message.body = Body();
  auto t = std::make_unique<Transfer>();
  t->server = server;
  t->port = Port();
  t->security = Security();
  t->settings = settings_;
  if (!t->Configure(message, Timeout(), error)) return nullptr;
  return t;
}

void cTessikSMTP::Send() {
  if (in_flight_) {
    throw RunTimeError(kErrInvalidPropertyValue, "Send: a message is already being sent");
  }
  const std::weak_ptr<int> alive = alive_;
  std::string error;
  SmtpErrorKind kind = SmtpErrorKind::kDelivery;
  std::unique_ptr<Transfer> t = Prepare(&error, &kind);
  if (!t) {
    loop_.Post([this, alive, error, kind] {
      if (!alive.expired()) Finish({false, error, kind});
    });
    in_flight_ = busy_ = true;
    return;
  }
  t->post_status = [this, alive](std::string status) {
    loop_.Post([this, alive, status] {
      if (!alive.expired()) RaiseStatus(status);
    });
  };
  Transfer* running = t.get();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout());
  worker_ = std::thread([this, running, alive, deadline] {
    Outcome outcome;
    try {
      outcome = running->Run();
    } catch (const std::exception& ex) {
      outcome = {false, EventText(ex.what())};
    }
    running->Close(deadline);
    if (running->cancel) return;
    loop_.Post([this, alive, outcome] {
      if (!alive.expired()) Finish(outcome);
    });
  });
  transfer_ = std::move(t);
  in_flight_ = busy_ = true;
}

void cTessikSMTP::Finish(const Outcome& outcome) {
  if (worker_.joinable()) worker_.join();
  transfer_.reset();
  in_flight_ = false;
  // Busy stays True while the handler runs; a handler that sends the next message
  // starts a new transfer, which keeps it True.
  if (outcome.sent) {
    RaiseSendComplete(outcome.text);
  } else {
    RaiseSendError(outcome.text, outcome.kind);
  }
  if (!in_flight_) busy_ = false;
}

}  // namespace platform
