/*
 * Turns the value of an Authorization header into credentials, or into nullopt at the first thing
 * that does not fit. Both parsers first strip the scheme with AfterScheme. The basic one then
 * decodes the base64, refuses control characters and splits at the first colon, while the bearer
 * one only checks that the rest is a single visible word.
 */
#include "web/http/authorization.h"

#include <cstdint>

namespace web::http {
namespace {

// The rest of `header` after "<scheme> " (the scheme in any letter case, then one or more
// blanks), or nullopt when it is another scheme.
std::optional<std::string_view> AfterScheme(std::string_view header, std::string_view scheme) {
  // Guarantees at least one character after the scheme, so rest[0] below exists. "Basic" alone
  // stops here, while "Basic " passes and yields an empty rest that the callers refuse.
  if (header.size() <= scheme.size()) return std::nullopt;
  for (size_t i = 0; i < scheme.size(); ++i) {
    const char c = header[i];
    // Only the header is lowered, so `scheme` must be given in lower case.
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != scheme[i]) return std::nullopt;
  }
  std::string_view rest = header.substr(scheme.size());
  if (rest[0] != ' ') return std::nullopt;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  // A view into `header`, valid only as long as the caller's text is.
  return rest;
}

// Returns 0 to 63, or -1 for a character outside the alphabet. '=' is outside it too, so padding
// in the middle is refused.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::string> DecodeBase64(std::string_view in) {
  size_t end = in.size();
  // Strips at most two '=': "Ym9iOg==" goes from 8 to 7 here and to 6 on the next line.
  if (end % 4 == 0 && end > 0 && in[end - 1] == '=') --end;
  if (end % 4 == 3 && end > 0 && in[end - 1] == '=') --end;
  // One leftover character carries 6 bits, too few for a byte.
  if (end % 4 == 1) return std::nullopt;
  if (end < in.size() && in.size() % 4 != 0) return std::nullopt;  // padding of a bad length
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < end; ++i) {
    const int v = Base64Value(in[i]);
    if (v < 0) return std::nullopt;
    // Holds at most 24 bits, since it is cleared after four characters. The casts below keep the
    // low 8 bits of each shift.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  // Two characters give 12 bits, one byte and 4 spare bits: "Og" is 14 and 32, so 928, and 928 >>
  // 4 is 58, the colon. Three give 18 bits, two bytes and 2 spare.
  if (count == 2) out.push_back(static_cast<char>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  return out;
}

}  // namespace

std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view header) {
  const std::optional<std::string_view> encoded = AfterScheme(header, "basic");
  if (!encoded || encoded->empty()) return std::nullopt;
  const std::optional<std::string> text = DecodeBase64(*encoded);
  if (!text) return std::nullopt;
  for (char c : *text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  const size_t colon = text->find(':');
  if (colon == std::string::npos) return std::nullopt;
  // Either side may be empty, and later colons stay in the password.
  return BasicCredentials{text->substr(0, colon), text->substr(colon + 1)};
}

std::optional<std::string> ParseBearerAuthorization(std::string_view header) {
  const std::optional<std::string_view> token = AfterScheme(header, "bearer");
  if (!token || token->empty()) return std::nullopt;
  for (char c : *token) {
    // Refuses inner blanks and non-ASCII bytes. Where char is signed those bytes are negative and
    // fail the first test, elsewhere they fail the second.
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  }
  return std::string(*token);
}

}  // namespace web::http
