/*
 * Turns the text columns that describe a port's check into a checked HTTP, TLS or DNS setting, or
 * into a reason for refusing them. The kind is read first and decides which of the other columns
 * are looked at; only the certificate days are checked for every kind. The HTTP branch hands its
 * target and expected codes to the URL and status parsers. An empty range list has a meaning of
 * its own, the default range that StatusAccepted applies. The table itself can also be created
 * here when it is absent.
 */
#include "shared/port_check.h"

#include <cctype>
#include <charconv>

namespace shared {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Reads a number with optional blanks around it; a minus sign is accepted, so callers check the
// range themselves.
std::optional<int32_t> Number(std::string_view s) {
  s = Trim(s);
  int32_t n = 0;
  // Nine characters at most keep the value inside 32 bits: 999999999 still fits.
  if (s.empty() || s.size() > 9) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Returns at least one part, and "200," gives "200" and "". The parts are views into the caller's
// text, which must outlive them.
std::vector<std::string_view> SplitCommas(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t comma = s.find(',');
    parts.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    s.remove_prefix(comma + 1);
  }
}

// A colon is not accepted, so IPv6 addresses need their own path in the callers.
bool HostCharsOk(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '.' && c != '_') {
      return false;
    }
  }
  return true;
}

constexpr const char* kRecords[] = {"A", "AAAA", "CNAME", "MX", "TXT", "NS"};

}  // namespace

std::optional<CheckUrl> ParseCheckUrl(std::string_view text) {
  CheckUrl url;
  url.text = std::string(text);
  const size_t colon = text.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = Upper(text.substr(0, colon));
  if (scheme == "HTTPS") {
    url.https = true;
  } else if (scheme != "HTTP") {
    return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 3);
  const size_t path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? "" : rest.substr(path_at);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no logins in URLs
  for (char c : path) {
    // Refuses blanks, control characters and DEL. The unsigned cast lets bytes from 0x80 up pass,
    // which a signed char would place below the blank.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
  }
  // The part from "#" on is cut off after the check above, so a blank inside it still refuses the
  // URL.
  const size_t hash = path.find('#');
  if (hash != std::string_view::npos) path = path.substr(0, hash);
  // The path always starts with a slash: "" becomes "/" and "?x=1" becomes "/?x=1".
  url.path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);

  std::string_view port_text;
  // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:8080"
  // gives the host "::1" and the port text "8080".
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = std::string(authority.substr(1, close - 1));
    if (url.host.empty() ||
        url.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
      return std::nullopt;
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    const size_t port_colon = authority.find(':');
    url.host = std::string(authority.substr(0, port_colon));
    if (port_colon != std::string_view::npos) {
      port_text = authority.substr(port_colon + 1);
      // A colon with nothing behind it is refused instead of falling back to the default port.
      if (port_text.empty()) return std::nullopt;
    }
    if (!HostCharsOk(url.host)) return std::nullopt;
  }
  url.port = url.https ? 443 : 80;
  if (!port_text.empty()) {
    // Needed before Number, which would let blanks around the digits through.
    if (port_text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const std::optional<int32_t> port = Number(port_text);
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    url.port = *port;
  }
  return url;
}

// "200-299,301" gives (200, 299) and (301, 301). A blank part has no number and refuses the whole
// list, so an empty text must be handled by the caller.
std::optional<StatusRanges> ParseStatusRanges(std::string_view text) {
  StatusRanges ranges;
  for (std::string_view part : SplitCommas(text)) {
    part = Trim(part);
    const size_t dash = part.find('-');
    const std::optional<int32_t> low = Number(part.substr(0, dash));
    const std::optional<int32_t> high =
        dash == std::string_view::npos ? low : Number(part.substr(dash + 1));
    if (!low || !high || *low < 100 || *high > 599 || *low > *high) return std::nullopt;
    ranges.emplace_back(*low, *high);
  }
  return ranges;
}

bool StatusAccepted(const StatusRanges& ranges, int32_t status) {
  // No ranges means that none were configured, and then success and redirect codes count as
  // accepted.
  if (ranges.empty()) return status >= 200 && status <= 399;
  for (const auto& [low, high] : ranges) {
    if (status >= low && status <= high) return true;
  }
  return false;
}

const char* CheckKindName(CheckKind kind) {
  switch (kind) {
    case CheckKind::kHttp:
      return "HTTP";
    case CheckKind::kTls:
      return "TLS";
    case CheckKind::kDns:
      return "DNS";
  }
  return "";
}

// The reason is written only on refusal. The kind, target and record are trimmed, and kind and
// record compared in upper case, so " http " is read as HTTP.
std::optional<PortCheck> ParsePortCheck(const PortCheckRow& row, std::string* reason) {
  PortCheck check;
  const std::string kind = Upper(Trim(row.kind));
  const std::string_view target = Trim(row.target);
  if (row.cert_days) {
    if (*row.cert_days < 0) {
      *reason = "its Check_Cert_Days (" + std::to_string(*row.cert_days) + ") is below 0";
      return std::nullopt;
    }
    check.cert_days = *row.cert_days;
  }
  if (kind == "HTTP") {
    check.kind = CheckKind::kHttp;
    std::optional<CheckUrl> url = ParseCheckUrl(target);
    if (!url) {
      *reason = "its Check_Target (" + std::string(target) + ") is not an http:// or https:// URL";
      return std::nullopt;
    }
    check.url = std::move(*url);
    // A blank column leaves the list empty, which selects the default range.
    if (!Trim(row.expect).empty()) {
      std::optional<StatusRanges> ranges = ParseStatusRanges(row.expect);
      if (!ranges) {
        *reason = "its Check_Expect (" + row.expect +
                  ") is not a list of status codes such as 200-299,301";
        return std::nullopt;
      }
      check.accepted = std::move(*ranges);
    }
    // The keyword is taken untrimmed, so blanks in it count. A leading "!" turns the test round:
    // "!error" is stored as "error" with keyword_absent set.
    check.keyword = row.keyword;
    if (!check.keyword.empty() && check.keyword.front() == '!') {
      check.keyword_absent = true;
      check.keyword.erase(0, 1);
    }
  } else if (kind == "TLS") {
    check.kind = CheckKind::kTls;
    check.server_name = std::string(target);
    // The target may be empty here, unlike for DNS. A name with a colon passes too, which lets an
    // IPv6 address through.
    if (!check.server_name.empty() && !HostCharsOk(check.server_name) &&
        check.server_name.find(':') == std::string::npos) {
      *reason = "its Check_Target (" + check.server_name + ") is not a server name";
      return std::nullopt;
    }
  } else if (kind == "DNS") {
    check.kind = CheckKind::kDns;
    check.lookup_name = std::string(target);
    if (!HostCharsOk(check.lookup_name)) {
      *reason = "its Check_Target (" + check.lookup_name + ") is not a name to look up";
      return std::nullopt;
    }
    const std::string record = Upper(Trim(row.record));
    if (!record.empty()) {
      bool known = false;
      for (const char* r : kRecords) known = known || record == r;
      if (!known) {
        *reason = "its Check_Record (" + row.record + ") is not one of A, AAAA, CNAME, MX, TXT, NS";
        return std::nullopt;
      }
      // Stored in upper case, as in the list of known types; an empty column keeps the default of
      // PortCheck.
      check.record = record;
    }
    if (!Trim(row.expect).empty()) {
      for (std::string_view answer : SplitCommas(row.expect)) {
        answer = Trim(answer);
        // Blank answers are dropped, so "a, ,b" gives two, whereas a blank part in a status list
        // is an error.
        if (!answer.empty()) check.answers.emplace_back(answer);
      }
    }
  } else {
    *reason = "its Check_Kind (" + row.kind + ") is not HTTP, TLS or DNS";
    return std::nullopt;
  }
  return check;
}

// Finding Port_ID is taken as proof of the table: nothing is run and the result is false.
// Otherwise the statement runs and the result is true; its IF NOT EXISTS avoids an error if the
// table was made in the meantime.
bool EnsurePortCheckTable(platform::Connection& conn) {
  if (conn.HasColumn("tblPortCheck", "Port_ID")) return false;
  // The same columns as the schema files; types both engines read alike.
  conn.Execute(
      "CREATE TABLE IF NOT EXISTS tblPortCheck ("
      "Port_ID INTEGER PRIMARY KEY, Check_Kind TEXT, Check_Target TEXT DEFAULT '', "
      "Check_Expect TEXT DEFAULT '', Check_Keyword TEXT DEFAULT '', "
      "Check_Record TEXT DEFAULT '', Check_Cert_Days INTEGER DEFAULT 14, "
      "Check_Last_Code INTEGER, Check_Last_Answer TEXT, Check_Cert_Subject TEXT, "
      "Check_Cert_Issuer TEXT, Check_Cert_Not_After BIGINT)");
  return true;
}

}  // namespace shared
