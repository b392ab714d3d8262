/*
 * Converts between the socket's text lines and the Request and Reply structs, in both directions.
 * Reply texts are escaped when formatted and restored by Unescape when parsed, while a request's
 * value passes through as it is. A reader of replies hands each line to TakeReplyLine, which
 * gathers notices in the caller's Reply and gives any other line to ParseReply. Malformed input
 * comes back as an empty optional or kBad.
 */
#include "host/protocol.h"

#include <charconv>

#include "platform/base/text_escape.h"

namespace host {
namespace {

// Compares ASCII ranges directly, so the locale has no influence on which names are accepted.
bool IsName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<Request> ParseRequest(std::string_view line) {
  // Dropped before the length check, so this CR does not count toward kMaxRequestBytes. Only one
  // is removed; a second stays in the value.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kMaxRequestBytes) return std::nullopt;
  if (line.find('\0') != std::string_view::npos || line.find('\n') != std::string_view::npos) {
    return std::nullopt;
  }
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  Request r;
  const std::string_view control = line.substr(0, space);
  std::string_view member = line.substr(space + 1);
  // Splitting at the first "=" leaves later ones in the value: "monitor Path=a=b c" gives "a=b c".
  // "monitor Path=" gives a value that is empty but set, so it still counts as an assignment.
  const size_t eq = member.find('=');
  if (eq != std::string_view::npos) {
    r.value = std::string(member.substr(eq + 1));
    member = member.substr(0, eq);
  }
  if (!IsName(control) || !IsName(member)) return std::nullopt;
  r.control = std::string(control);
  r.member = std::string(member);
  return r;
}

std::string FormatRequest(const Request& request) {
  std::string line = request.control + " " + request.member;
  if (request.value) line += "=" + *request.value;
  return line + "\n";
}

std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // Steps onto the escaped character, so both are consumed together and an escaped backslash
    // followed by "n" is not taken for a line feed. A backslash at the very end has no partner and
    // fails.
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::string FormatOk() { return "OK\n"; }

std::string FormatOk(const std::string& text) {
  return "OK " + platform::EscapeLineBreaks(text) + "\n";
}

std::string FormatError(int32_t number, const std::string& description) {
  return "ERR " + std::to_string(number) + " " + platform::EscapeLineBreaks(description) + "\n";
}

std::string FormatNotice(int32_t type, const std::string& text) {
  return "NOTE " + std::to_string(type) + " " + platform::EscapeLineBreaks(text) + "\n";
}

ReplyLine TakeReplyLine(std::string_view line, Reply* reply) {
  if (line.starts_with("NOTE ")) {
    line.remove_prefix(5);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return ReplyLine::kBad;
    ReplyNotice notice;
    const std::string_view type = line.substr(0, space);
    const auto [end, ec] = std::from_chars(type.data(), type.data() + type.size(), notice.type);
    // The end check refuses a number with anything after it, such as "4x", which from_chars alone
    // would accept as 4.
    if (ec != std::errc() || end != type.data() + type.size()) return ReplyLine::kBad;
    auto text = Unescape(line.substr(space + 1));
    if (!text) return ReplyLine::kBad;
    notice.text = std::move(*text);
    // Added only after type and text have both parsed, so a bad line leaves the reply unchanged.
    reply->notices.push_back(std::move(notice));
    return ReplyLine::kNotice;
  }
  std::optional<Reply> final = ParseReply(line);
  if (!final) return ReplyLine::kBad;
  // ParseReply starts from a fresh Reply, so the notices gathered so far must move across before
  // the caller's one is overwritten, or they would be lost.
  final->notices = std::move(reply->notices);
  *reply = std::move(*final);
  return ReplyLine::kFinal;
}

std::optional<Reply> ParseReply(std::string_view line) {
  Reply r;
  if (line == "OK") {
    r.ok = true;
    return r;
  }
  // "OK " with nothing after it is an empty text with has_text set, unlike the bare "OK" above.
  if (line.starts_with("OK ")) {
    auto text = Unescape(line.substr(3));
    if (!text) return std::nullopt;
    r.ok = true;
    r.has_text = true;
    r.text = std::move(*text);
    return r;
  }
  if (!line.starts_with("ERR ")) return std::nullopt;
  line.remove_prefix(4);
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view number = line.substr(0, space);
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), r.number);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  auto text = Unescape(line.substr(space + 1));
  if (!text) return std::nullopt;
  r.text = std::move(*text);
  return r;
}

}  // namespace host
