/*
 * Sends one JSON body by HTTP POST through libcurl and reports what came back as an HttpPostReply.
 * While curl_easy_perform blocks inside Post, libcurl calls OnHeader and OnBody, which fill the
 * reply through an Exchange on Post's stack and stop the transfer at their byte limits. Post then
 * sorts the result code and the flags they left into an answer or an error text. The libcurl
 * handle, and with it the open connection, lasts from one post to the next, so two posts must not
 * run at once on one poster.
 */
#include "platform/webhook/http_post.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cstring>
#include <ctime>

namespace platform {

std::string HmacSha256Hex(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // High half first: byte 0x5b gives "5b", and the 32 bytes of SHA-256 give 64 digits.
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

namespace {

// The static runs curl_global_init once per process, however many posters and threads arrive here.
void InitCurlOnce() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// `prefix` must be in lower case: only the line's characters are lowered.
bool HasPrefixNoCase(const std::string& line, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (line.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
  }
  return true;
}

// Retry-After (RFC 9110 10.2.3): delta-seconds, or an HTTP date from which the delay is
// taken against this host's clock.
std::optional<int64_t> ParseRetryAfter(const std::string& value) {
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string::npos) {
    // Ten or more digits are capped, so std::stoll cannot overflow and throw.
    if (value.size() > 9) return int64_t{999999999};
    return std::stoll(value);
  }
  const time_t when = curl_getdate(value.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  const int64_t delta = static_cast<int64_t>(when) - static_cast<int64_t>(std::time(nullptr));
  return delta < 0 ? 0 : delta;
}

}  // namespace

struct HttpPoster::Handle {
  CURL* easy = nullptr;
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  // What one exchange collects through the callbacks.
  struct Exchange {
    HttpPostReply* reply;
    size_t header_bytes = 0;
    size_t answer_bytes = 0;
    bool headers_too_long = false;
  };

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t n = size * count;
    // The sum runs over the whole exchange; a new status line does not reset it.
    x->header_bytes += n;
    if (x->header_bytes > kMaxHeaderBytes) {
      x->headers_too_long = true;
      return 0;  // ends the transfer
    }
    const std::string line(data, n);
    // A new status line (after a 100 Continue) starts the headers again.
    if (line.rfind("HTTP/", 0) == 0) {
      x->reply->retry_after_s.reset();
      x->reply->location.clear();
    } else if (HasPrefixNoCase(line, "retry-after:")) {
      // 12 is the length of "retry-after:"; "Retry-After: 7\r\n" leaves " 7\r\n", trimmed to "7".
      x->reply->retry_after_s = ParseRetryAfter(Trim(line.substr(12)));
    } else if (HasPrefixNoCase(line, "location:")) {
      x->reply->location = Trim(line.substr(9));
    }
    return n;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t n = size * count;
    x->answer_bytes += n;
    std::string& kept = x->reply->answer;
    if (kept.size() < kKeptAnswerBytes)
      kept.append(data, std::min(n, kKeptAnswerBytes - kept.size()));
    // In pieces of 16384 bytes, the first fills the 2048 kept, four make exactly 65536 and pass,
    // and the fifth (81920) ends the transfer.
    if (x->answer_bytes > kMaxAnswerBytes) {
      x->reply->answer_cut = true;
      return 0;  // ends the transfer: the rest of the answer is not read
    }
    return n;
  }
};

HttpPoster::HttpPoster(std::string ca_file)
    : ca_file_(std::move(ca_file)), handle_(std::make_unique<Handle>()) {
  // Must come before the first curl_easy_init, which Post calls.
  InitCurlOnce();
}

HttpPoster::~HttpPoster() = default;

HttpPostReply HttpPoster::Post(const std::string& url, const std::string& body,
                               const std::string& secret, int32_t timeout_ms) {
  HttpPostReply reply;
  // Created on first use; if that fails, the next post tries again.
  if (handle_->easy == nullptr) handle_->easy = curl_easy_init();
  CURL* e = handle_->easy;
  if (e == nullptr) {
    reply.error = "Out of memory";
    return reply;
  }
  // Everything is set again for each post: the handle keeps only its connection.
  curl_easy_reset(e);
  char error_buffer[CURL_ERROR_SIZE] = {};
  Handle::Exchange exchange{&reply};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json, text/plain, */*");
  // No "Expect: 100-continue" wait before a large body.
  headers = curl_slist_append(headers, "Expect:");
  if (!secret.empty()) {
    // Signs the same bytes that go out as the body, so a receiver has to check the raw body,
    // before any parsing or reformatting.
    const std::string signature = "X-Signature-256: sha256=" + HmacSha256Hex(secret, body);
    headers = curl_slist_append(headers, signature.c_str());
  }
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "devicemonitor-webhook/1");
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // libcurl does not copy the body; it must stay alive until curl_easy_perform returns. The
  // explicit size lets it hold zero bytes.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Handle::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Handle::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &exchange);
  // `timeout_ms` must be positive: libcurl takes 0 as no limit on the whole transfer.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ms));
  // Keeps libcurl from using signals for its time-outs, which would not suit posting from a worker
  // thread.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file_.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file_.c_str());

  const CURLcode rc = curl_easy_perform(e);
  curl_slist_free_all(headers);
  // CURLINFO_RESPONSE_CODE writes a long, so it cannot go straight into the int32_t.
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int32_t>(status);
  // Tested first, because OnHeader's stop also ends as CURLE_WRITE_ERROR.
  if (exchange.headers_too_long) {
    reply.error = "the receiver's headers exceeded " + std::to_string(kMaxHeaderBytes) + " bytes";
  } else if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && reply.answer_cut)) {
    // The status and every header arrived; a long answer was only cut short.
    reply.answered = status > 0;
    if (!reply.answered) reply.error = "No answer";
  } else {
    reply.error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    while (!reply.error.empty() && (reply.error.back() == '\n' || reply.error.back() == '.')) {
      reply.error.pop_back();
    }
  }
  // A transfer that broke off after its status line may already hold 200; a caller must not take
  // that for success.
  if (!reply.answered) reply.status = 0;
  return reply;
}

}  // namespace platform
