/*
 * Builds the text of one outgoing mail in steps whose order matters. Recipients can be split from
 * a list and then checked one by one; ComposeMessage flattens the subject before encoding it and
 * brings the body to CRLF form before judging whether it needs quoted-printable. Date and message
 * id come in as ready strings, so the composed text depends on its arguments alone. The only
 * changing state is in NewMessageId: a process-wide atomic counter and a random generator per
 * thread.
 */
#include "platform/smtp_message.h"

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

// Only space and tab are trimmed. A CR or LF at either end stays in the text, so ParseMailAddress
// still sees it and refuses the address.
std::string TrimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The '@' is in the refused set because ParseMailAddress splits at the last one: in
// "ops@@example.com" the local part is "ops@" and fails here.
bool IsLocalPartChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::strchr("<>\"(),;:\\@[]", c) == nullptr;
}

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
  // One byte left over gives two digits and two pads: "a" is 0x61, v is 0x610000, the digits are
  // 24 and 16, and the result is "YQ==".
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

std::string Hex2(unsigned char c) {
  const char* digits = "0123456789ABCDEF";
  return {'=', digits[c >> 4], digits[c & 15]};
}

// A subject goes out as it is only when nothing in it could be mistaken for encoding or
// break the line: printable ASCII and tabs, no "=?" that a reader would try to decode.
bool SubjectNeedsEncoding(const std::string& text) {
  // The field name and its blank take 9 octets, so a text of 989 can still go out as it is and one
  // of 990 is encoded.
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
    // A CRLF pair adds nothing to the line length. A CR or LF standing alone falls through to the
    // control test and forces encoding.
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

// col is the length of the line being built. The comma stays on the line that ends, and the blank
// put before each address doubles as the mark of a continuation line.
std::string FoldedAddressList(const std::string& field, const std::vector<std::string>& list) {
  std::string out = field + ":";
  size_t col = out.size();
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string sep = i == 0 ? "" : ",";
    if (i > 0 && col + sep.size() + 1 + list[i].size() > kFoldAt) {
      out += sep + "\r\n";
      col = 0;
    } else {
      out += sep;
      col += sep.size();
    }
    out += " " + list[i];
    col += 1 + list[i].size();
  }
  return out + "\r\n";
}

}  // namespace

bool ParseMailAddress(const std::string& text, std::string* address) {
  std::string a = TrimBlanks(text);
  if (a.size() >= 2 && a.front() == '<' && a.back() == '>') a = a.substr(1, a.size() - 2);
  if (a.empty() || a.size() > kMaxAddress) return false;
  const size_t at = a.rfind('@');
  if (at == std::string::npos || at == 0) return false;
  for (size_t i = 0; i < at; ++i) {
    if (!IsLocalPartChar(a[i])) return false;
  }
  // An empty part after the '@' is refused here too. The output is written only after this last
  // check, so a refusal leaves it as it was.
  if (!IsValidDomain(a.substr(at + 1))) return false;
  *address = a;
  return true;
}

std::vector<std::string> SplitRecipientList(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  // start may equal the size, after a trailing separator or for an empty text: the last item is
  // then empty and dropped, and the next start ends the loop.
  while (start <= text.size()) {
    size_t end = text.find_first_of(",;", start);
    if (end == std::string::npos) end = text.size();
    std::string item = TrimBlanks(text.substr(start, end - start));
    if (!item.empty()) items.push_back(std::move(item));
    start = end + 1;
  }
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
  size_t start = 0;
  while (start < text.size()) {
    // For 50 two-byte characters the first cut at 39 falls on a second byte and moves back to 38,
    // so the word holds 19 characters. Stopping at start + 1 keeps the loop advancing even through
    // a run of continuation bytes.
    size_t end = std::min(start + kEncodedWordBytes, text.size());
    // Each encoded-word must hold whole characters (RFC 2047 5 (3)): back off to the
    // start of a UTF-8 sequence.
    while (end < text.size() && end > start + 1 && (uint8_t(text[end]) & 0xC0) == 0x80) --end;
    // Readers drop the white space between adjacent encoded-words, so this fold adds no blank to
    // the decoded subject.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(text.substr(start, end - start)) + "?=";
    start = end;
  }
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
      // One column is held back for the "=" of a soft break, and a token moves down whole, so
      // "=C3" is never split. 200 plain characters come out in lines of 75, 75 and 50, the first
      // two followed by "=".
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
  // The sign is printed apart, so hours and minutes come from the absolute value: -210 minutes
  // give 3 and 30, printed as "-0330".
  const long abs_min = offset_min < 0 ? -offset_min : offset_min;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                offset_min < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
  return buf;
}

std::string NewMessageId(const std::string& domain) {
  static std::atomic<uint64_t> counter{0};
  // A generator per thread lets callers run at once without a lock; the atomic counter keeps the
  // ids of one process apart even if random part and time were equal.
  thread_local std::mt19937_64 random{std::random_device{}()};
  char buf[96];
  std::snprintf(buf, sizeof buf, "<%016llx.%llx.%llu@", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(std::time(nullptr)),
                static_cast<unsigned long long>(++counter));
  return buf + (domain.empty() ? std::string("localhost") : domain) + ">";
}

// from, to, date and message_id are copied in as they are, so they must already be free of line
// breaks; only the subject and the body are converted here.
std::string ComposeMessage(const MailMessage& message, const std::string& date,
                           const std::string& message_id) {
  const std::string subject = EncodeSubject(FlattenHeaderText(message.subject));
  std::string body = CanonicalBody(message.body);
  // The test needs the canonical form: a lone LF in the raw text would count as a control and
  // force quoted-printable.
  const bool qp = BodyNeedsEncoding(body);
  if (qp) body = QuotedPrintable(body);

  std::string out;
  out.reserve(body.size() + 512);
  out += "Date: " + date + "\r\n";
  out += "From: " + message.from + "\r\n";
  out += FoldedAddressList("To", message.to);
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
