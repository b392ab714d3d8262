/*
 * Looks up fields, headers and cookies in a request that is already filled. The lookups scan in
 * arrival order and take the first match. Header names are compared without regard to letter case,
 * while field and cookie names must match exactly.
 */
#include "web/http/request.h"

#include <cctype>

namespace web::http {
namespace {

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower is undefined for negative values, which a plain char above
    // 0x7f can have.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The pointer leads into `items_`, so a later Add may invalidate it.
const std::string* Params::Find(std::string_view name) const {
  for (const auto& [n, v] : items_) {
    if (n == name) return &v;
  }
  return nullptr;
}

int Params::Count(std::string_view name) const {
  int n = 0;
  for (const auto& item : items_) n += item.first == name ? 1 : 0;
  return n;
}

std::string Params::Get(std::string_view name, std::string_view fallback) const {
  const std::string* v = Find(name);
  // A field that was given with an empty value returns that empty value, not the fallback.
  return v != nullptr ? *v : std::string(fallback);
}

const std::string* Request::FindHeader(std::string_view name) const {
  for (const Header& h : headers) {
    if (SameLetters(h.name, name)) return &h.value;
  }
  return nullptr;
}

// RFC 6265 section 5.4: "name=value" pairs separated by "; ". A browser may send several
// Cookie headers over HTTP/2 proxies; each is read.
std::string Request::Cookie(std::string_view name) const {
  for (const Header& h : headers) {
    if (!SameLetters(h.name, "Cookie")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      // Without a semicolon substr takes all that is left, and the next line then empties `rest`
      // to end the loop.
      const std::string_view pair = TrimBlanks(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      // Only the first '=' splits, so "t=a=b" gives the value "a=b".
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (TrimBlanks(pair.substr(0, eq)) == name) {
        std::string_view value = TrimBlanks(pair.substr(eq + 1));
        // The length check keeps a lone quote from counting as both the opening and the closing
        // one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
          value = value.substr(1, value.size() - 2);
        }
        return std::string(value);
      }
    }
  }
  // A caller cannot tell an absent cookie from one with an empty value.
  return std::string();
}

}  // namespace web::http
