#include "platform/smtp/smtp_message.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

namespace platform {
namespace {

// RFC 5322 2.1.1: a line must not exceed 998 octets, and should not exceed 78.
constexpr size_t kMaxLine = 998;
constexpr size_t kFoldAt = 78;
// Bytes of text per encoded-word: 39 bytes are 52 base64 characters, so the word
// "=?UTF-8?B?...?=" is 64 long and even the first one fits after "Subject: ".
constexpr size_t kEncodedWordBytes = 39;
// RFC 2045 6.7 (5): encoded lines are at most 76 characters, the soft break's "=" included.
constexpr size_t kQpLine = 76;
// RFC 5321 4.5.3.1.3: a path holds at most 256 octets, its angle brackets included.
constexpr size_t kMaxAddress = 254;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string TrimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool IsLocalPartChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::strchr("<>\"(),;:\\@[]", c) == nullptr;
}

// RFC 5322 3.2.3 atext.
bool IsAtomChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

// What an unquoted display name may hold besides blanks: atext, the "." of the obsolete
// phrase (RFC 5322 4.1) that readers must accept, and UTF-8 as the front end stores it.
bool IsPhraseChar(unsigned char c) { return IsAtomChar(c) || c == '.' || c >= 0x80; }

bool IsLabelChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool IsValidDomain(const std::string& d) {
  if (d.size() >= 2 && d.front() == '[' && d.back() == ']') {
    for (size_t i = 1; i + 1 < d.size(); ++i) {
      unsigned char c = d[i];
      if (c <= 0x20 || c >= 0x7f || c == '[' || c == ']' || c == '\\') return false;
    }
    return true;
  }
  size_t label = 0;
  for (unsigned char c : d) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (IsLabelChar(c)) {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label > 0;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const std::string& in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The text as UTF-8 B encoded-words (RFC 2047) of at most 64 characters each.
std::vector<std::string> EncodedWords(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = std::min(start + kEncodedWordBytes, text.size());
    // Each encoded-word must hold whole characters (RFC 2047 5 (3)): back off to the
    // start of a UTF-8 sequence.
    while (end < text.size() && end > start + 1 && (uint8_t(text[end]) & 0xC0) == 0x80) --end;
    words.push_back("=?UTF-8?B?" + Base64(text.substr(start, end - start)) + "?=");
    start = end;
  }
  return words;
}

std::string Hex2(unsigned char c) {
  const char* digits = "0123456789ABCDEF";
  return {'=', digits[c >> 4], digits[c & 15]};
}

// A subject goes out as it is only when nothing in it could be mistaken for encoding or
// break the line: printable ASCII and tabs, no "=?" that a reader would try to decode.
bool SubjectNeedsEncoding(const std::string& text) {
  if (text.size() + std::strlen("Subject: ") > kMaxLine) return true;
  if (text.find("=?") != std::string::npos) return true;
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c >= 0x7f) return true;
  }
  return false;
}

// 7bit needs ASCII without controls (tabs aside) and no line over 998 octets.
bool BodyNeedsEncoding(const std::string& canonical) {
  size_t line = 0;
  for (size_t i = 0; i < canonical.size(); ++i) {
    unsigned char c = canonical[i];
    if (c == '\r' && i + 1 < canonical.size() && canonical[i + 1] == '\n') {
      line = 0;
      ++i;
      continue;
    }
    if ((c < 0x20 && c != '\t') || c >= 0x7f) return true;
    if (++line > kMaxLine) return true;
  }
  return false;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Atoms separated by single blanks can stand unquoted; anything else would be read as
// syntax or lose its blanks.
bool IsPlainPhrase(const std::string& name) {
  if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ' ' ? name[i + 1] == ' ' : !IsAtomChar(name[i])) return false;
  }
  return true;
}

std::string QuotedString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// A display name as header words. Encoded-words also for "=?" (a reader would decode it)
// and for controls, which no other form may carry, and for a name whose quoted form
// would not fit a line: encoded-words fold, one long quoted string cannot.
std::vector<std::string> DisplayNameWords(const std::string& name) {
  bool encode = name.find("=?") != std::string::npos;
  for (unsigned char c : name) encode = encode || IsControl(c) || c >= 0x80;
  if (!encode) {
    std::string word = IsPlainPhrase(name) ? name : QuotedString(name);
    if (word.size() < kFoldAt) return {word};
  }
  return EncodedWords(name);
}

std::vector<std::string> MailboxWords(const Mailbox& mailbox) {
  if (mailbox.display_name.empty()) return {mailbox.address};
  std::vector<std::string> words = DisplayNameWords(mailbox.display_name);
  words.push_back("<" + mailbox.address + ">");
  return words;
}

// The field with its mailboxes, folded before a word that would pass the line length.
std::string AddressField(const std::string& field, const std::vector<Mailbox>& list) {
  std::string out = field + ":";
  size_t col = out.size();
  bool first = true;
  for (size_t i = 0; i < list.size(); ++i) {
    std::vector<std::string> words = MailboxWords(list[i]);
    if (i + 1 < list.size()) words.back() += ",";
    for (const std::string& word : words) {
      if (!first && col + 1 + word.size() > kFoldAt) {
        out += "\r\n";
        col = 0;
      }
      out += " " + word;
      col += 1 + word.size();
      first = false;
    }
  }
  return out + "\r\n";
}

// RFC 5321 4.1.2 Mailbox, restricted to what a monitor's templates need: no quoted local
// parts, no comments.
bool IsAddrSpec(const std::string& a) {
  if (a.empty() || a.size() > kMaxAddress) return false;
  const size_t at = a.rfind('@');
  if (at == std::string::npos || at == 0) return false;
  for (size_t i = 0; i < at; ++i) {
    if (!IsLocalPartChar(a[i])) return false;
  }
  return IsValidDomain(a.substr(at + 1));
}

}  // namespace

bool ParseMailAddress(const std::string& text, std::string* address) {
  std::string a = TrimBlanks(text);
  if (a.size() >= 2 && a.front() == '<' && a.back() == '>') a = a.substr(1, a.size() - 2);
  if (!IsAddrSpec(a)) return false;
  *address = a;
  return true;
}

bool ParseMailbox(const std::string& text, Mailbox* mailbox) {
  for (unsigned char c : text) {
    if (IsControl(c) && c != '\t') return false;
  }
  const std::string s = TrimBlanks(text);
  if (s.find('<') == std::string::npos) {
    std::string address;
    if (!ParseMailAddress(s, &address)) return false;
    *mailbox = {address, ""};
    return true;
  }
  // The display name, word by word, up to the "<" of the angle address.
  std::string name;
  bool any_word = false, blank = false;
  size_t i = 0;
  for (; i < s.size() && s[i] != '<'; ++i) {
    const unsigned char c = s[i];
    if (IsBlank(c)) {
      blank = true;
      continue;
    }
    if (blank && any_word) name += ' ';
    blank = false;
    any_word = true;
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\' && ++i == s.size()) return false;
        name += s[i];
      }
      if (i == s.size()) return false;  // the quote is never closed
    } else if (IsPhraseChar(c)) {
      name += char(c);
    } else {
      return false;
    }
  }
  if (i == s.size()) return false;  // the only "<" was inside quotes
  // The first ">" must close the address and end the text.
  if (s.find('>', i) != s.size() - 1) return false;
  const std::string address = TrimBlanks(s.substr(i + 1, s.size() - i - 2));
  if (!IsAddrSpec(address)) return false;
  *mailbox = {address, name};
  return true;
}

std::string FormatMailbox(const Mailbox& mailbox) {
  std::string out;
  for (const std::string& word : MailboxWords(mailbox)) out += (out.empty() ? "" : " ") + word;
  return out;
}

std::vector<std::string> SplitRecipientList(const std::string& text) {
  std::vector<std::string> items;
  std::string item;
  bool quoted = false, bracketed = false;
  auto take = [&] {
    item = TrimBlanks(item);
    if (!item.empty()) items.push_back(std::move(item));
    item.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\' && i + 1 < text.size()) {
        item += c;
        item += text[++i];
        continue;
      }
      quoted = c != '"';
    } else if (bracketed) {
      bracketed = c != '>';
    } else if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      bracketed = true;
    } else if (c == ',' || c == ';') {
      take();
      continue;
    }
    item += c;
  }
  take();
  return items;
}

std::string FlattenHeaderText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string EncodeSubject(const std::string& text) {
  if (!SubjectNeedsEncoding(text)) return text;
  std::string out;
  for (const std::string& word : EncodedWords(text)) out += (out.empty() ? "" : "\r\n ") + word;
  return out;
}

std::string CanonicalBody(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out += c;
    }
  }
  if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
  return out;
}

std::string QuotedPrintable(const std::string& canonical_body) {
  std::string out;
  size_t pos = 0;
  while (pos < canonical_body.size()) {
    size_t eol = canonical_body.find("\r\n", pos);
    if (eol == std::string::npos) eol = canonical_body.size();
    size_t col = 0;
    for (size_t i = pos; i < eol; ++i) {
      const unsigned char c = canonical_body[i];
      const bool last = i + 1 == eol;
      std::string token;
      if (IsBlank(c) && !last) {
        token = char(c);
      } else if (c > 0x20 && c < 0x7f && c != '=') {
        token = char(c);
      } else {
        token = Hex2(c);
      }
      if (col + token.size() > kQpLine - 1) {
        out += "=\r\n";
        col = 0;
      }
      out += token;
      col += token.size();
    }
    if (eol < canonical_body.size()) out += "\r\n";
    pos = eol + 2;
  }
  return out;
}

std::string MailDate(int64_t unix_seconds) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  const long offset_min = tm.tm_gmtoff / 60;
  const long abs_min = offset_min < 0 ? -offset_min : offset_min;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                offset_min < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
  return buf;
}

std::string NewMessageId(const std::string& domain) {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  char buf[96];
  std::snprintf(buf, sizeof buf, "<%016llx.%llx.%llu@", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(std::time(nullptr)),
                static_cast<unsigned long long>(++counter));
  return buf + (domain.empty() ? std::string("localhost") : domain) + ">";
}

std::string ComposeMessage(const MailMessage& message, const std::string& date,
                           const std::string& message_id) {
  const std::string subject = EncodeSubject(FlattenHeaderText(message.subject));
  std::string body = CanonicalBody(message.body);
  const bool qp = BodyNeedsEncoding(body);
  if (qp) body = QuotedPrintable(body);

  std::string out;
  out.reserve(body.size() + 512);
  out += "Date: " + date + "\r\n";
  out += AddressField("From", {message.from});
  out += AddressField("To", message.to);
  out += subject.empty() ? "Subject:\r\n" : "Subject: " + subject + "\r\n";
  out += "Message-ID: " + message_id + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += std::string("Content-Transfer-Encoding: ") + (qp ? "quoted-printable" : "7bit") + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace platform
