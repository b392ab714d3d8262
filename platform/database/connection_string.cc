#include "platform/database/connection_string.h"

#include <cctype>
#include <charconv>
#include <vector>

#include "platform/database/backend.h"

namespace platform::database_internal {
namespace {

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences decoded; a malformed one is kept as written.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Where a URI's parts lie: the user part ends at the first '@' before any '/', as libpq
// reads it; the query part begins at the first '?'. A password written with a '/' left
// unencoded ("u:ab/cd@db1/m") is no password to libpq, which reads "ab" as the port and
// quotes it back in its error: such a URI is split at the last '@' before the query part,
// so that the whole password is masked all the same.
struct UriParts {
  size_t scheme_end = 0;             // just after "://"
  size_t at = std::string::npos;     // the '@' after the user part
  size_t colon = std::string::npos;  // the ':' before the password, inside the user part
  size_t query = std::string::npos;  // the '?'
};

UriParts Split(std::string_view uri) {
  UriParts p;
  const size_t scheme = uri.find("://");
  p.scheme_end = scheme == std::string_view::npos ? 0 : scheme + 3;
  for (size_t i = p.scheme_end; i < uri.size() && uri[i] != '/'; ++i) {
    if (uri[i] == '@') {
      p.at = i;
      break;
    }
  }
  if (p.at == std::string::npos) {
    const size_t slash = uri.find('/', p.scheme_end);
    const size_t colon = uri.find(':', p.scheme_end);
    const size_t at = uri.rfind('@', uri.find('?', p.scheme_end));
    if (slash != std::string_view::npos && colon < slash && at != std::string_view::npos &&
        at > slash) {
      p.at = at;
    }
  }
  if (p.at != std::string::npos) {
    const size_t colon = uri.find(':', p.scheme_end);
    if (colon < p.at) p.colon = colon;
  }
  p.query = uri.find('?', p.at == std::string::npos ? p.scheme_end : p.at);
  return p;
}

// Calls f(value_begin, value_end) for each "password=" parameter of the query part.
template <typename F>
void ForEachPasswordParameter(std::string_view uri, const UriParts& p, F f) {
  if (p.query == std::string::npos) return;
  size_t i = p.query + 1;
  while (i <= uri.size()) {
    size_t end = uri.find('&', i);
    if (end == std::string_view::npos) end = uri.size();
    const std::string_view param = uri.substr(i, end - i);
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos && Fold(PercentDecode(param.substr(0, eq))) == "password") {
      f(i + eq + 1, end);
    }
    i = end + 1;
  }
}

}  // namespace

std::optional<std::string> ParseConnectionString(const std::string& text, ConnectionSettings* out) {
  std::vector<std::string> parts(1);
  char quote = 0;
  char last_visible = 0;  // the part's last character that is not white space
  for (char c : text) {
    if (quote == 0 && c == ';') {
      parts.emplace_back();
      last_visible = 0;
      continue;
    }
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if ((c == '"' || c == '\'') && last_visible == '=') {
      quote = c;
    }
    parts.back() += c;
    if (!std::isspace(static_cast<unsigned char>(c))) last_visible = c;
  }
  std::optional<std::string> mode_text;
  bool have_source = false;
  for (const std::string& part : parts) {
    const size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = Fold(Trim(part.substr(0, eq)));
    std::string value = Trim(part.substr(eq + 1));
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
      value = value.substr(1, value.size() - 2);
    }
    if (key == "data source") {
      out->source = value;
      have_source = true;
    } else if (key == "mode") {
      mode_text = value;
    }
  }
  if (!have_source || out->source.empty()) return "no Data Source in the connection string";
  if (mode_text) {
    int mode = 0;
    const char* end = mode_text->data() + mode_text->size();
    const auto r = std::from_chars(mode_text->data(), end, mode);
    if (mode_text->empty() || r.ec != std::errc() || r.ptr != end) {
      return "invalid Mode \"" + *mode_text + "\"";
    }
    // Share exclusive is deny-read plus deny-write (12); read/write modes are shared.
    out->exclusive = (mode & 12) == 12;
    // Read (1) without write (2): adModeRead, alone or with share flags.
    out->read_only = (mode & 3) == 1;
  }
  return std::nullopt;
}

bool IsPostgresUri(std::string_view source) {
  const std::string head = Fold(source.substr(0, 13));
  return head.rfind("postgresql://", 0) == 0 || head.rfind("postgres://", 0) == 0;
}

std::string MaskPassword(std::string_view uri) {
  const UriParts p = Split(uri);
  std::string out;
  size_t from = 0;
  if (p.colon != std::string::npos) {
    out.append(uri.substr(0, p.colon + 1));
    out += "***";
    from = p.at;
  }
  ForEachPasswordParameter(uri, p, [&](size_t begin, size_t end) {
    out.append(uri.substr(from, begin - from));
    out += "***";
    from = end;
  });
  out.append(uri.substr(from));
  return out;
}

std::vector<std::string> PasswordsOf(std::string_view uri) {
  const UriParts p = Split(uri);
  std::vector<std::string> found;
  auto add = [&](std::string_view raw) {
    if (raw.empty()) return;
    found.emplace_back(raw);
    std::string decoded = PercentDecode(raw);
    if (decoded != raw && !decoded.empty()) found.push_back(std::move(decoded));
  };
  if (p.colon != std::string::npos) {
    const std::string_view password = uri.substr(p.colon + 1, p.at - p.colon - 1);
    add(password);
    // What libpq quotes back as the port of a password with an unencoded '/'.
    const size_t slash = password.find('/');
    if (slash != std::string_view::npos && slash > 0) {
      found.push_back("\"" + std::string(password.substr(0, slash)) + "\"");
    }
  }
  ForEachPasswordParameter(uri, p,
                           [&](size_t begin, size_t end) { add(uri.substr(begin, end - begin)); });
  return found;
}

std::string Wipe(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

}  // namespace platform::database_internal
