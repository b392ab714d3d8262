/*
 * Builds the ready-made redirect and plain-text responses, and formats the cookie values and
 * reason phrases that go with a response. Nothing here sends anything: the functions only fill or
 * read values.
 */
#include "web/http/response.h"

#include <cctype>

namespace web::http {

// Returns the first header of that name in the order added. The pointer leads into `headers` and
// may dangle after another AddHeader.
const std::string* Response::FindHeader(std::string_view name) const {
  for (const Header& h : headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(h.name[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return &h.value;
  }
  return nullptr;
}

Response Response::Redirect(std::string location, int status) {
  Response r;
  r.status = status;
  r.content_type = std::string(kPlainText);
  // Has to come before the next line, which moves `location` away.
  r.body = "See " + location + "\n";
  r.AddHeader("Location", std::move(location));
  return r;
}

Response Response::Text(int status, std::string text) {
  Response r;
  r.status = status;
  r.content_type = std::string(kPlainText);
  r.body = std::move(text);
  // The empty check comes first because back() on an empty string is undefined. An empty text
  // becomes a single newline.
  if (r.body.empty() || r.body.back() != '\n') r.body += '\n';
  return r;
}

// With default options, name "sid" and value "x" give "sid=x; Path=/; HttpOnly; SameSite=Strict".
// Name and value are copied in as they are, without quoting or escaping.
std::string SetCookieValue(std::string_view name, std::string_view value,
                           const CookieOptions& options) {
  std::string c(name);
  c += '=';
  c += value;
  c += "; Path=";
  c += options.path;
  // Zero is written out as Max-Age=0, and only a negative value leaves the attribute off.
  if (options.max_age_s >= 0) c += "; Max-Age=" + std::to_string(options.max_age_s);
  if (options.http_only) c += "; HttpOnly";
  if (options.secure) c += "; Secure";
  if (!options.same_site.empty()) c += "; SameSite=" + options.same_site;
  return c;
}

// The views refer to string literals, so they stay valid for the whole run.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      // A code not listed gives an empty phrase, not an error.
      return "";
  }
}

}  // namespace web::http
