#include "shared/hook_body.h"

#include <cctype>
#include <cstdio>

namespace shared {
namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "<text>" as a JSON string.
std::string Quoted(std::string_view text) { return "\"" + JsonEscape(text) + "\""; }

// ---- The placeholders of a template ---------------------------------------------------

std::string FillJsonTemplate(const std::string& text, const HookFacts& f) {
  const std::pair<const char*, std::string> values[] = {
      {"<GROUP>", f.group},           {"<DEVICE>", f.device}, {"<PORT>", f.port},
      {"<REASON>", f.reason},         {"<DATE>", f.date},     {"<TYPE>", f.type},
      {"<STATE>", HookState(f.type)}, {"<URL>", f.url},
  };
  // One pass: a value is never searched for placeholders again, so a device named
  // "<URL>" stays that text.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (text[i] == '<') {
      for (const auto& [name, value] : values) {
        const std::string_view n(name);
        if (text.compare(i, n.size(), n) == 0) {
          out += JsonEscape(value);
          i += n.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::string JsonPreset(const HookFacts& f) {
  return "{\"type\":" + Quoted(f.type) + ",\"group\":" + Quoted(f.group) +
         ",\"device\":" + Quoted(f.device) + ",\"port\":" + Quoted(f.port) +
         ",\"reason\":" + Quoted(f.reason) + ",\"date\":" + Quoted(f.date) +
         ",\"device_id\":" + std::to_string(f.device_id) +
         ",\"port_id\":" + std::to_string(f.port_id) + "}";
}

// ---- The chat presets ------------------------------------------------------------------

// "Servers - web1 port 80", "Servers - web1 ICMP Ping", "Servers - router".
std::string Subject(const HookFacts& f) {
  if (f.port.empty()) return f.group + " - " + f.device;  // a device, not one of its ports
  return f.group + " - " + f.device + (f.port == "ICMP Ping" ? " ICMP Ping" : " port " + f.port);
}

// "DOWN: Servers - web1 port 80: connection refused", "RECOVERED: Servers - web1 port 80".
std::string Headline(const HookFacts& f) {
  std::string line = Upper(HookState(f.type)) + ": " + Subject(f);
  if (f.type != "Recovered" && !f.reason.empty()) line += ": " + f.reason;
  return line;
}

std::string ChatText(const HookFacts& f) { return Headline(f) + " (" + f.date + ")"; }

// Slack's mrkdwn takes &, < and > as markup; its documentation asks for them as entities.
std::string SlackEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// {"text": ...} with a link in Slack's <url|label> form.
std::string SlackPreset(const HookFacts& f) {
  std::string text = SlackEscape(ChatText(f));
  if (!f.url.empty()) text += "\n<" + f.url + "|Open " + SlackEscape(f.device) + ">";
  return "{\"text\":" + Quoted(text) + "}";
}

// {"text": ...} in Markdown.
std::string MattermostPreset(const HookFacts& f) {
  std::string text = ChatText(f);
  if (!f.url.empty()) text += "\n[Open the device page](" + f.url + ")";
  return "{\"text\":" + Quoted(text) + "}";
}

// An Adaptive Card in a message, as a Teams incoming webhook (and a Workflows webhook)
// takes it.
std::string TeamsPreset(const HookFacts& f) {
  std::string content =
      "{\"$schema\":\"http://adaptivecards.io/schemas/adaptive-card.json\","
      "\"type\":\"AdaptiveCard\",\"version\":\"1.4\",\"body\":["
      "{\"type\":\"TextBlock\",\"size\":\"Medium\",\"weight\":\"Bolder\",\"wrap\":true,"
      "\"text\":" +
      Quoted(Headline(f)) +
      "},{\"type\":\"TextBlock\",\"wrap\":true,\"isSubtle\":true,\"text\":" + Quoted(f.date) + "}]";
  if (!f.url.empty()) {
    content +=
        ",\"actions\":[{\"type\":\"Action.OpenUrl\",\"title\":\"Open the device page\","
        "\"url\":" +
        Quoted(f.url) + "}]";
  }
  content += "}";
  return "{\"type\":\"message\",\"attachments\":[{\"contentType\":"
         "\"application/vnd.microsoft.card.adaptive\",\"contentUrl\":null,\"content\":" +
         content + "}]}";
}

// {"content": ...}: at most 2,000 characters, and no mention pings anyone, whatever a
// device name or an error text holds ("@everyone").
std::string DiscordPreset(const HookFacts& f) {
  std::string text = ChatText(f);
  // The link in angle brackets: Discord shows it without a preview card.
  const std::string link = f.url.empty() ? "" : "\n<" + f.url + ">";
  constexpr size_t kMax = 2000;
  if (text.size() + link.size() > kMax) {
    size_t keep = kMax > link.size() + 3 ? kMax - link.size() - 3 : 0;
    // Never cut a UTF-8 sequence in two.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    text = text.substr(0, keep) + "...";
  }
  return "{\"content\":" + Quoted(text + link) + ",\"allowed_mentions\":{\"parse\":[]}}";
}

// The last path segment of an ntfy topic URL.
std::string NtfyTopic(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  const size_t scheme = path.find("://");
  const size_t host_end = path.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (host_end == std::string::npos) return "";
  path = path.substr(host_end);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path.substr(path.rfind('/') + 1);
}

// ntfy's JSON publishing: topic, title, message, tags (emoji short codes), priority 1..5,
// and the page a click opens.
std::string NtfyPreset(const HookFacts& f, const std::string& hook_url) {
  const bool failed = f.type == "Failed";
  const bool recovered = f.type == "Recovered";
  std::string body = "{\"topic\":" + Quoted(NtfyTopic(hook_url)) +
                     ",\"title\":" + Quoted(Upper(HookState(f.type)) + ": " + Subject(f)) +
                     ",\"message\":" + Quoted(ChatText(f)) + ",\"tags\":[" +
                     (failed      ? "\"rotating_light\""
                      : recovered ? "\"white_check_mark\""
                                  : "\"bell\"") +
                     "],\"priority\":" + (failed ? "4" : "3");
  if (!f.url.empty()) body += ",\"click\":" + Quoted(f.url);
  return body + "}";
}

// Gotify's message: title, message, priority, and the page a click opens as an extra.
std::string GotifyPreset(const HookFacts& f) {
  std::string body = "{\"title\":" + Quoted(Upper(HookState(f.type)) + ": " + Subject(f)) +
                     ",\"message\":" + Quoted(ChatText(f)) +
                     ",\"priority\":" + (f.type == "Failed" ? "8" : "4");
  if (!f.url.empty()) {
    body += ",\"extras\":{\"client::notification\":{\"click\":{\"url\":" + Quoted(f.url) + "}}}";
  }
  return body + "}";
}

// ---- A JSON syntax check ---------------------------------------------------------------

class JsonChecker {
 public:
  explicit JsonChecker(std::string_view s) : s_(s) {}

  std::optional<std::string> Check() {
    Space();
    if (!Value(0)) return error_;
    Space();
    if (i_ != s_.size()) {
      Fail("unexpected text after the value");
      return error_;
    }
    return std::nullopt;
  }

 private:
  static constexpr int kMaxDepth = 64;

  bool Fail(const std::string& what) {
    if (error_.empty()) error_ = what + " at offset " + std::to_string(i_);
    return false;
  }
  void Space() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return Fail("invalid value");
    i_ += word.size();
    return true;
  }
  bool Value(int depth) {
    if (depth > kMaxDepth) return Fail("nested too deeply");
    if (i_ >= s_.size()) return Fail("expected a value");
    switch (s_[i_]) {
      case '{':
        return Object(depth);
      case '[':
        return Array(depth);
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }
  bool Object(int depth) {
    ++i_;
    Space();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      Space();
      if (i_ >= s_.size() || s_[i_] != '"') return Fail("expected a key in quotes");
      if (!String()) return false;
      Space();
      if (i_ >= s_.size() || s_[i_] != ':') return Fail("expected ':'");
      ++i_;
      Space();
      if (!Value(depth + 1)) return false;
      Space();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return true;
      }
      return Fail("expected ',' or '}'");
    }
  }
  bool Array(int depth) {
    ++i_;
    Space();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      Space();
      if (!Value(depth + 1)) return false;
      Space();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return true;
      }
      return Fail("expected ',' or ']'");
    }
  }
  bool String() {
    ++i_;
    while (i_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return Fail("control character in a string");
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) break;
        const char e = s_[i_];
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k) {
            if (i_ + k >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_ + k]))) {
              return Fail("invalid \\u escape");
            }
          }
          i_ += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return Fail("invalid escape");
        }
      }
      ++i_;
    }
    return Fail("unterminated string");
  }
  bool Digits() {
    const size_t from = i_;
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    return i_ > from;
  }
  bool Number() {
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!Digits()) {
      return Fail("invalid value");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!Digits()) return Fail("invalid number");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!Digits()) return Fail("invalid number");
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string error_;
};

}  // namespace

const std::vector<std::string>& HookKinds() {
  static const std::vector<std::string> kKinds = {"json",    "slack", "mattermost", "teams",
                                                  "discord", "ntfy",  "gotify"};
  return kKinds;
}

bool IsHookKind(const std::string& kind) {
  for (const std::string& k : HookKinds()) {
    if (k == kind) return true;
  }
  return false;
}

std::string HookState(const std::string& type) {
  if (type == "Failed") return "down";
  if (type == "Recovered") return "recovered";
  return Lower(type);
}

std::string JsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::optional<std::string> JsonSyntaxError(std::string_view text) {
  return JsonChecker(text).Check();
}

std::string HookBody(const std::string& kind, const std::string& json_template,
                     const std::string& hook_url, const HookFacts& facts) {
  if (kind == "slack") return SlackPreset(facts);
  if (kind == "mattermost") return MattermostPreset(facts);
  if (kind == "teams") return TeamsPreset(facts);
  if (kind == "discord") return DiscordPreset(facts);
  if (kind == "ntfy") return NtfyPreset(facts, hook_url);
  if (kind == "gotify") return GotifyPreset(facts);
  if (json_template.empty()) return JsonPreset(facts);
  return FillJsonTemplate(json_template, facts);
}

std::optional<std::string> CheckHookTemplate(const std::string& json_template) {
  if (json_template.empty()) return std::nullopt;
  HookFacts sample;
  sample.type = "Failed";
  sample.group = "Servers \"east\"";
  sample.device = "web1\\a";
  sample.port = "80";
  sample.reason = "connection refused\r\n";
  sample.date = "2026-01-05T09:00:00+01:00";
  sample.device_id = 1;
  sample.port_id = 2;
  sample.url = "https://monitor.example/device/1";
  const std::string body = FillJsonTemplate(json_template, sample);
  if (auto why = JsonSyntaxError(body)) {
    return "the template filled with sample values is not valid JSON: " + *why;
  }
  return std::nullopt;
}

std::optional<std::string> HookUrlError(const std::string& url) {
  const std::string lower = Lower(url.substr(0, 8));
  size_t rest;
  if (lower.rfind("https://", 0) == 0) {
    rest = 8;
  } else if (lower.rfind("http://", 0) == 0) {
    rest = 7;
  } else {
    return std::string("the address must begin with http:// or https://");
  }
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return std::string("the address holds a blank or a control");
  }
  const size_t end = url.find_first_of("/?#", rest);
  std::string authority =
      url.substr(rest, end == std::string::npos ? std::string::npos : end - rest);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority;
  std::string port;
  bool has_port = false;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return std::string("the address has an unclosed [");
    host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::string("the address has text after its host");
      port = after.substr(1);
      has_port = true;
    }
    if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
      return std::string("the address has an invalid IPv6 host");
    }
  } else {
    const size_t colon = authority.rfind(':');
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      host = authority.substr(0, colon);
      has_port = true;
    }
    for (unsigned char c : host) {
      if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) {
        return std::string("the address has an invalid host name");
      }
    }
  }
  if (host.empty()) return std::string("the address has no host");
  if (has_port) {
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
        std::stoi(port) > 65535) {
      return std::string("the address has an invalid port");
    }
  }
  return std::nullopt;
}

std::string HookPostUrl(const std::string& kind, const std::string& url) {
  if (kind != "ntfy") return url;
  const size_t q = url.find_first_of("?#");
  std::string path = url.substr(0, q);
  const std::string query = q == std::string::npos ? "" : url.substr(q);
  while (!path.empty() && path.back() == '/') path.pop_back();
  const size_t scheme = path.find("://");
  const size_t slash = path.rfind('/');
  if (scheme == std::string::npos || slash == std::string::npos || slash < scheme + 3) return url;
  return path.substr(0, slash + 1) + (query.empty() || query[0] == '#' ? "" : query);
}

}  // namespace shared
