/*
 * Prepares both sides of a substring search: the reader's text is trimmed and cut, a row's texts
 * become one lower-case key, and the test lower-cases only the text, so the key must already be in
 * lower case.
 */
#include "web/pages/find.h"

#include "platform/base/variant.h"

namespace web::pages {

std::string TrimFindText(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string FindText(const http::Request& request) {
  std::string q = TrimFindText(request.query.Get("q"));
  if (q.size() > kMaxFindText) {
    // q[cut] is the first byte dropped. A two-byte character at bytes 199 and 200 would be split,
    // so cut steps back to 199 and the character goes whole.
    size_t cut = kMaxFindText;
    while (cut > 0 && (static_cast<unsigned char>(q[cut]) & 0xC0) == 0x80) --cut;
    q.resize(cut);
  }
  return q;
}

std::string FindKey(std::initializer_list<std::string_view> texts) {
  std::string key;
  for (std::string_view t : texts) {
    if (t.empty()) continue;
    if (!key.empty()) key += '\n';
    key += t;
  }
  return platform::LCase(std::move(key));
}

bool Found(const std::string& key, const std::string& text) {
  if (text.find('\n') != std::string::npos) return false;  // never across two names
  return text.empty() || key.find(platform::LCase(text)) != std::string::npos;
}

}  // namespace web::pages
