// An HTTP response as handlers build it: a status, a content type, extra headers and the
// body. The server adds the headers every response carries (the content security policy,
// the framing and sniffing refusals), so a handler cannot forget them.
//
// Thread safety: a value.
#ifndef WEB_HTTP_RESPONSE_H_
#define WEB_HTTP_RESPONSE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/http/request.h"

namespace web::http {

inline constexpr std::string_view kHtml = "text/html; charset=utf-8";
inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

struct Response {
  int status = 200;
  std::string content_type = std::string(kHtml);
  std::vector<Header> headers;
  std::string body;
  // Instead of `body`: a body that many answers share (a large document built once for all
  // the clients that ask at the same moment), with its gzip form when it has one. The
  // server sends it from where it lies, without a copy per answer.
  std::shared_ptr<const std::string> shared_body;
  std::shared_ptr<const std::string> shared_gzip;

  void AddHeader(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
  }
  const std::string* FindHeader(std::string_view name) const;

  // A 303 See Other to `location` (a path on this site): the answer to a successful POST,
  // so that a reload repeats no change.
  static Response Redirect(std::string location, int status = 303);
  // A plain-text answer: "ok", or a short reason for a refusal.
  static Response Text(int status, std::string text);
};

// The attributes of a Set-Cookie header.
struct CookieOptions {
  bool http_only = true;
  bool secure = false;
  std::string same_site = "Strict";
  std::string path = "/";
  int max_age_s = -1;  // -1: a session cookie; 0: delete it
};

// "name=value; Path=/; HttpOnly; SameSite=Strict" (RFC 6265). REQUIRES: name and value
// consist of cookie-octets (the session ids and tokens of this program do).
std::string SetCookieValue(std::string_view name, std::string_view value,
                           const CookieOptions& options);

// The reason phrase of a status code ("Not Found").
std::string_view ReasonPhrase(int status);

}  // namespace web::http

#endif  // WEB_HTTP_RESPONSE_H_
