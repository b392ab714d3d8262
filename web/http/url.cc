/*
 * Decodes request targets and form bodies, returning a reason for refused input and nullopt for
 * success. ParseTarget splits the path and hands the query to ParseFields, which ParseForm uses as
 * well, and the pieces go through Decode. Splitting comes before decoding throughout, so an
 * escaped separator cannot change the structure. Decode in turn relies on IsUtf8 for the finished
 * text. QueryEscape goes the other way, from text to a query value.
 */
#include "web/http/url.h"

#include <cstdint>

namespace web::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// kAllowLineBreaks lets CR, LF and tab through; NUL and the other control characters are refused
// in both modes.
enum class Controls { kRefuse, kAllowLineBreaks };

// Decodes percent escapes (and "+" as a space when `plus_is_space`) and checks what comes
// out. Returns the reason when refused.
std::optional<std::string> Decode(std::string_view in, bool plus_is_space, Controls controls,
                                  std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Two characters must follow the "%": "%4" has length 2 and is refused at i = 0, "%41" has
      // length 3 and passes.
      if (i + 2 >= in.size()) return "incomplete percent escape";
      const int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return "invalid percent escape";
      // For "%2F" this is 2 * 16 + 15 = 47, the code of "/".
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      c = ' ';
    }
    // The checks look at the decoded byte, so "%00" is refused just as a raw NUL is.
    const auto u = static_cast<unsigned char>(c);
    if (u == 0) return "NUL character";
    if (u < 0x20 || u == 0x7f) {
      const bool line = c == '\r' || c == '\n' || c == '\t';
      if (!(line && controls == Controls::kAllowLineBreaks)) return "control character";
    }
    out->push_back(c);
  }
  // Checked on the whole text, because one character may come from several escapes, as in
  // "%C3%A9".
  if (!IsUtf8(*out)) return "text that is not UTF-8";
  return std::nullopt;
}

std::optional<std::string> ParseFields(std::string_view text, Controls value_controls,
                                       Params* out) {
  size_t fields = 0;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    // Without an "&", npos as the length takes the rest of the text. Empty fields are skipped and
    // not counted, so "a=1&&b=2" has two.
    const std::string_view field = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (field.empty()) continue;
    if (++fields > kMaxFields) return "too many fields";
    // The first "=" divides the field: "a=b=c" has the value "b=c", and a field without one gets
    // an empty value.
    const size_t eq = field.find('=');
    std::string name, value;
    if (auto why = Decode(field.substr(0, eq), true, Controls::kRefuse, &name)) {
      return "field name: " + *why;
    }
    if (eq != std::string_view::npos) {
      if (auto why = Decode(field.substr(eq + 1), true, value_controls, &value)) {
        // The name has passed Decode by now, so it brings no control characters into the message.
        return "field " + name + ": " + *why;
      }
    }
    out->Add(std::move(name), std::move(value));
  }
  return std::nullopt;
}

}  // namespace

size_t Utf8SequenceLength(std::string_view s, size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  if (c < 0x80) return 1;
  // The number of continuation bytes after the lead byte, not the full length.
  size_t n;
  uint32_t cp;
  if ((c & 0xe0) == 0xc0) {
    n = 1;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    n = 2;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    n = 3;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (at + n >= s.size()) return 0;
  for (size_t k = 1; k <= n; ++k) {
    const auto cc = static_cast<unsigned char>(s[at + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    // A continuation byte adds six bits. For C3 A9 the lead gives 3, and 3 * 64 + 0x29 is 0xE9.
    cp = (cp << 6) | (cc & 0x3f);
  }
  static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  // The smallest code point that needs n continuation bytes stands at kMin[n]. C0 AF would decode
  // to 0x2F, below 0x80, so this overlong "/" is refused.
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n + 1;
}

bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8SequenceLength(s, i);
    // Leaving here also keeps the loop from standing still on a length of 0. An empty string
    // counts as well-formed.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<std::string> ParseTarget(std::string_view raw, Target* out) {
  *out = Target();
  if (raw.empty() || raw[0] != '/') return "the request target is not a path";
  const size_t q = raw.find('?');
  std::string_view path = raw.substr(0, q);
  if (q != std::string_view::npos) {
    std::string_view query = raw.substr(q + 1);
    query = query.substr(0, query.find('#'));
    if (auto why = ParseFields(query, Controls::kRefuse, &out->query)) return "query: " + *why;
  }
  // Segments are split before decoding; an encoded "/" is refused rather than read as a
  // separator or kept inside a segment that other code may join into a path.
  path.remove_prefix(1);
  // "/a/" and "/a" thus give the same path. For "/" nothing is left, so the loop is skipped and
  // the path stays "/" without segments.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  out->path.assign(1, '/');
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view raw_segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (raw_segment.empty()) return "empty path segment";
    std::string segment;
    if (auto why = Decode(raw_segment, false, Controls::kRefuse, &segment)) return "path: " + *why;
    // Tested after decoding, so that "%2e%2e" is caught as "..".
    if (segment == "." || segment == "..") return "path segment \"" + segment + "\"";
    if (segment.find('/') != std::string::npos) return "encoded \"/\" in a path segment";
    // The path starts as "/", so the first segment needs no separator: "/" grows to "/device" and
    // then to "/device/12".
    if (out->path.size() > 1) out->path += '/';
    out->path += segment;
    // Moved last, since the path above still needs the text.
    out->segments.push_back(std::move(segment));
  }
  return std::nullopt;
}

std::optional<std::string> ParseForm(std::string_view body, Params* out) {
  return ParseFields(body, Controls::kAllowLineBreaks, out);
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // Without the unsigned type, a byte from 0x80 up could be negative and index outside kHex.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace web::http
