// Strict decoding of what a client sends in a request target and a form body. Anything
// that is not plainly a path, a query or a form of this site is refused with a reason, for a
// 400 answer, rather than guessed at: a bad percent escape, a NUL or control character, text
// that is not UTF-8, a "." or ".." path segment, an empty segment inside the path.
//
// Thread safety: pure functions.
#ifndef WEB_HTTP_URL_H_
#define WEB_HTTP_URL_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http/request.h"

namespace web::http {

// Most fields a query or a form may have; every form of this site has far fewer.
inline constexpr size_t kMaxFields = 256;

struct Target {
  std::string path;                   // decoded, without a trailing "/" (but "/" itself)
  std::vector<std::string> segments;  // the path's segments, decoded
  Params query;
};

// Parses an origin-form request target ("/device/12?x=1", RFC 9112 section 3.2.1).
// Returns the reason when it is refused.
std::optional<std::string> ParseTarget(std::string_view raw, Target* out);

// Parses an application/x-www-form-urlencoded body (the WHATWG URL standard's
// "application/x-www-form-urlencoded parser": "+" is a space, fields are split at "&").
// Values may hold line breaks and tabs (a mail body typed in a text area); names may not.
// Returns the reason when it is refused.
std::optional<std::string> ParseForm(std::string_view body, Params* out);

// True when `s` is well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates).
bool IsUtf8(std::string_view s);
// The length of the well-formed UTF-8 sequence that starts at `at` (1 for ASCII), or 0 when
// none does. REQUIRES: at < s.size().
size_t Utf8SequenceLength(std::string_view s, size_t at);

// Percent-encodes everything but unreserved characters (RFC 3986 section 2.3), for a value
// placed into a link's query.
std::string QueryEscape(std::string_view s);

}  // namespace web::http

#endif  // WEB_HTTP_URL_H_
