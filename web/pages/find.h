// Finding groups and devices by what people call them: a part of a group's label, or of a
// device's host name (its address), alias or display name, in any case. The same test runs
// in the page's script as the reader types (the elements carry their key in data-find) and
// here for the search form sent without script (?q=).
//
// Thread safety: pure functions.
#ifndef WEB_PAGES_FIND_H_
#define WEB_PAGES_FIND_H_

#include <initializer_list>
#include <string>
#include <string_view>

#include "web/http/request.h"

namespace web::pages {

// The longest search text taken; the rest is cut off.
inline constexpr size_t kMaxFindText = 200;

// The search text of ?q=, trimmed and cut to kMaxFindText bytes (never inside a UTF-8
// character); empty: no search.
std::string FindText(const http::Request& request);

// `text` without the spaces, tabs and line ends around it.
std::string TrimFindText(const std::string& text);

// What a row is found by: its texts, lower-cased and joined by line ends (so that no match
// runs across two of them).
std::string FindKey(std::initializer_list<std::string_view> texts);

// Whether `text` (as FindText gives it) is part of `key`; an empty text is part of every key.
bool Found(const std::string& key, const std::string& text);

}  // namespace web::pages

#endif  // WEB_PAGES_FIND_H_
