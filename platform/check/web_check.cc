#include "platform/check/web_check.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>


namespace platform {

namespace {

// More than any real server sends in its headers; a server that goes on is cut off.
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr long kMaxRedirects = 5;
constexpr long kSmallBuffer = 4096;
// libcurl's own time-out is a backstop behind the check's, which ends it first.
constexpr int64_t kCurlTimeoutSlackMs = 1000;

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An IPv6 literal in brackets, as URLs and CURLOPT_CONNECT_TO write it.
std::string UrlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

bool NameMismatch(const std::string& reason) {
  return reason.find("does not match target host name") != std::string::npos ||
         reason.find("no alternative certificate subject name matches") != std::string::npos;
}

CertificateInfo ReadCertificate(CURL* easy) {
  CertificateInfo cert;
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr ||
      info->num_of_certs < 1) {
    return cert;
  }
  // The first certificate is the server's own; the rest is its chain.
  for (curl_slist* field = info->certinfo[0]; field != nullptr; field = field->next) {
    const std::string text = field->data;
    const size_t colon = text.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = text.substr(0, colon);
    const std::string value = text.substr(colon + 1);
    if (key == "Subject") cert.subject = value;
    if (key == "Issuer") cert.issuer = value;
    if (key == "Expire date") cert.not_after = ParseCertificateDate(value);
  }
  cert.present = cert.not_after > 0;
  return cert;
}

}  // namespace

int64_t ParseCertificateDate(const std::string& text) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char month[4] = {};
  int day = 0, hour = 0, minute = 0, second = 0, year = 0;
  if (std::sscanf(text.c_str(), "%3s %d %d:%d:%d %d", month, &day, &hour, &minute, &second,
                  &year) != 6) {
    return -1;
  }
  tm parts{};
  parts.tm_mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::strcmp(month, kMonths[i]) == 0) parts.tm_mon = i;
  }
  if (parts.tm_mon < 0 || day < 1 || day > 31 || year < 1970) return -1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  parts.tm_year = year - 1900;
  return static_cast<int64_t>(timegm(&parts));
}

// The multi handle and its integration with the loop.
class WebChecker::Impl {
 public:
  // One easy handle in the multi handle: told when its transfer is done.
  class Transfer {
   public:
    virtual ~Transfer() = default;
    virtual void OnDone(CURLcode code) = 0;
  };

  Impl(MessageLoop& loop, Resolver& resolver) : loop_(loop), resolver_(resolver) {
    InitCurlOnce();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  ~Impl() {
    if (timer_ != 0) loop_.StopTimer(timer_);
    for (auto& [fd, id] : watches_) loop_.Unwatch(id);
    curl_multi_cleanup(multi_);
  }

  MessageLoop& loop() { return loop_; }
  Resolver& resolver() { return resolver_; }

  void Add(CURL* easy, Transfer* transfer) {
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer);
    curl_multi_add_handle(multi_, easy);
  }
  // REQUIRES: not inside a libcurl callback.
  void Remove(CURL* easy) { curl_multi_remove_handle(multi_, easy); }

 private:
  static int OnSocket(CURL* /*easy*/, curl_socket_t fd, int what, void* data, void* /*socketp*/) {
    static_cast<Impl*>(data)->Watch(fd, what);
    return 0;
  }
  static int OnTimer(CURLM* /*multi*/, long timeout_ms, void* data) {
    static_cast<Impl*>(data)->ArmTimer(timeout_ms);
    return 0;
  }

  void Watch(curl_socket_t fd, int what) {
    auto it = watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != watches_.end()) {
        loop_.Unwatch(it->second);
        watches_.erase(it);
      }
      return;
    }
    const uint32_t events = ((what & CURL_POLL_IN) ? MessageLoop::kReadable : 0u) |
                            ((what & CURL_POLL_OUT) ? MessageLoop::kWritable : 0u);
    if (it != watches_.end()) {
      loop_.ModifyWatch(it->second, events);
      return;
    }
    watches_[fd] = loop_.WatchFd(fd, events, [this, fd](uint32_t ready) {
      const int mask = ((ready & MessageLoop::kReadable) ? CURL_CSELECT_IN : 0) |
                       ((ready & MessageLoop::kWritable) ? CURL_CSELECT_OUT : 0);
      Act(fd, mask);
    });
  }

  // libcurl asks to be called back once, after timeout_ms (-1: no call wanted). It must not
  // be called from inside this callback, so even 0 goes through the loop.
  void ArmTimer(long timeout_ms) {
    if (timer_ != 0) loop_.StopTimer(timer_);
    timer_ = 0;
    if (timeout_ms < 0) return;
    timer_ = loop_.StartTimer(std::max<long>(timeout_ms, 1), false, [this] {
      timer_ = 0;
      Act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void Act(curl_socket_t fd, int mask) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, mask, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &transfer);
      const CURLcode code = msg->data.result;
      if (transfer != nullptr) transfer->OnDone(code);
    }
  }

  MessageLoop& loop_;
  Resolver& resolver_;
  CURLM* multi_ = nullptr;
  std::map<curl_socket_t, MessageLoop::WatchId> watches_;
  MessageLoop::TimerId timer_ = 0;
};

namespace {

// One check: the look-up of the host to connect to, the transfer, and, when the chain was
// refused before libcurl read the certificate, a second handshake without verification
// that only reads it (so that an expired certificate is reported with its date).
class CheckImpl final : public WebChecker::Check, public WebChecker::Impl::Transfer {
 public:
  CheckImpl(WebChecker::Impl& multi, const WebCheckRequest& request, WebChecker::Callback done)
      : multi_(multi), request_(request), done_(std::move(done)) {
    MessageLoop& loop = multi_.loop();
    started_ms_ = loop.clock().NowMs();
    if (request_.timeout_ms > 0) {
      deadline_ = loop.StartTimer(request_.timeout_ms, false, [this] {
        deadline_ = 0;
        DropEasy();
        result_.timed_out = true;
        result_.error = "timed out";
        Finish();
      });
    }
    lookup_ = multi_.resolver().Resolve(request_.connect_host, [this](ResolveResult r) {
      lookup_.reset();
      if (!r.ok()) {
        result_.error = r.error.description;
        Finish();
        return;
      }
      address_ = r.addresses.front().ToText();
      StartTransfer(false);
    });
  }

  ~CheckImpl() override {
    if (deadline_ != 0) multi_.loop().StopTimer(deadline_);
    DropEasy();
  }

  void OnDone(CURLcode code) override {
    if (finished_) {
      DropEasy();
      return;
    }
    if (probing_certificate_) {
      result_.cert = ReadCertificate(easy_);
      DropEasy();
      Finish();
      return;
    }
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && body_full_)) {
      long status = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      result_.http_status = static_cast<int32_t>(status);
    } else if (code == CURLE_WRITE_ERROR && header_overflow_) {
      result_.error = "response header too large";
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      result_.timed_out = true;
      result_.error = "timed out";
    } else if (code == CURLE_PEER_FAILED_VERIFICATION) {
      result_.verify_failed = true;
      result_.error = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code);
      result_.name_mismatch = NameMismatch(result_.error);
    } else if (code == CURLE_TOO_MANY_REDIRECTS) {
      result_.error = "more than 5 redirects";
    } else {
      result_.error = curl_easy_strerror(code);
    }
    result_.cert = ReadCertificate(easy_);
    DropEasy();
    if (result_.verify_failed && !result_.cert.present) {
      StartTransfer(true);
      return;
    }
    Finish();
  }

 private:
  static size_t OnBody(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<CheckImpl*>(self_ptr);
    const size_t n = size * count;
    std::string& body = self->result_.body;
    const size_t room =
        self->request_.body_limit - std::min(body.size(), self->request_.body_limit);
    body.append(data, std::min(n, room));
    if (n > room) {
      self->body_full_ = true;
      return 0;  // enough read: the transfer ends here
    }
    return n;
  }

  static size_t OnHeader(char* /*data*/, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<CheckImpl*>(self_ptr);
    const size_t n = size * count;
    self->header_bytes_ += n;
    if (self->header_bytes_ > kHeaderLimit) {
      self->header_overflow_ = true;
      return 0;
    }
    return n;
  }

  // `certificate_only`: a handshake without verification, to read the certificate.
  void StartTransfer(bool certificate_only) {
    probing_certificate_ = certificate_only;
    easy_ = curl_easy_init();
    if (easy_ == nullptr) {
      result_.error = "out of memory";
      Finish();
      return;
    }
    const bool handshake_only = request_.tls_only || certificate_only;
    const std::string url = handshake_only ? "https://" + UrlHost(request_.name) + ":" +
                                                 std::to_string(request_.name_port) + "/"
                                           : request_.url;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    // The connection goes to the device, whatever the URL names; the URL's name is what
    // the server is asked for and what its certificate must name.
    const std::string connect_to = UrlHost(request_.name) + ":" +
                                   std::to_string(request_.name_port) + ":" + UrlHost(address_) +
                                   ":" + std::to_string(request_.connect_port);
    connect_to_ = curl_slist_append(nullptr, connect_to.c_str());
    curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connect_to_);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(easy_, CURLOPT_CERTINFO, 1L);
    const int64_t left =
        request_.timeout_ms - (multi_.loop().clock().NowMs() - started_ms_) + kCurlTimeoutSlackMs;
    if (request_.timeout_ms > 0) {
      curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left, 1)));
    }
    if (!request_.ca_file.empty())
      curl_easy_setopt(easy_, CURLOPT_CAINFO, request_.ca_file.c_str());
    if (certificate_only) {
      curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (handshake_only) {
      curl_easy_setopt(easy_, CURLOPT_CONNECT_ONLY, 1L);
    } else {
      curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, kMaxRedirects);
      curl_easy_setopt(easy_, CURLOPT_USERAGENT, "devicemonitor-check/1");
      // A check that reads no body needs no large buffer: hundreds of checks at once each
      // hold one.
      if (request_.body_limit == 0) curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kSmallBuffer);
      curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "");
      curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CheckImpl::OnBody);
      curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
      curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CheckImpl::OnHeader);
      curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    }
    error_buffer_[0] = '\0';
    multi_.Add(easy_, this);
  }

  void DropEasy() {
    if (easy_ != nullptr) {
      multi_.Remove(easy_);
      curl_easy_cleanup(easy_);
      easy_ = nullptr;
    }
    if (connect_to_ != nullptr) curl_slist_free_all(connect_to_);
    connect_to_ = nullptr;
  }

  // The outcome goes out in a later dispatch, never inside libcurl (whose handle the
  // callback may destroy with this check).
  void Finish() {
    if (finished_) return;
    finished_ = true;
    if (deadline_ != 0) multi_.loop().StopTimer(deadline_);
    deadline_ = 0;
    lookup_.reset();
    result_.elapsed_ms = multi_.loop().clock().NowMs() - started_ms_;
    multi_.loop().Post([this, alive = std::weak_ptr<char>(alive_)] {
      if (alive.expired()) return;
      DropEasy();
      WebChecker::Callback done = std::move(done_);
      done(std::move(result_));  // may destroy *this
    });
  }

  WebChecker::Impl& multi_;
  const WebCheckRequest request_;
  WebChecker::Callback done_;
  WebCheckResult result_;
  std::unique_ptr<Resolver::Request> lookup_;
  std::string address_;
  CURL* easy_ = nullptr;
  curl_slist* connect_to_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  int64_t started_ms_ = 0;
  MessageLoop::TimerId deadline_ = 0;
  size_t header_bytes_ = 0;
  bool header_overflow_ = false;
  bool body_full_ = false;
  bool probing_certificate_ = false;
  bool finished_ = false;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace

WebChecker::WebChecker(MessageLoop& loop, Resolver& resolver)
    : impl_(std::make_unique<Impl>(loop, resolver)) {}

WebChecker::~WebChecker() = default;

std::unique_ptr<WebChecker::Check> WebChecker::Start(const WebCheckRequest& request,
                                                     Callback done) {
  return std::make_unique<CheckImpl>(*impl_, request, std::move(done));
}

}  // namespace platform
