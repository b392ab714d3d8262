// Escapes that keep a text on one line, for line-based outputs that other programs read back
// line by line (the control socket's replies, the application log file): "\" becomes "\\",
// LF "\n", CR "\r" and, where the output also uses tabs as separators, TAB "\t". Every other
// byte stays as it is, so the result is unambiguous and a text can never end a line early.
//
// Header-only: wcctl uses it through the socket protocol and links no other part of the
// platform.
//
// Thread safety: pure function.
#ifndef PLATFORM_BASE_TEXT_ESCAPE_H_
#define PLATFORM_BASE_TEXT_ESCAPE_H_

#include <string>
#include <string_view>

namespace platform {

// Whether a TAB is escaped too.
enum class Tabs { kKeep, kEscape };

inline std::string EscapeLineBreaks(std::string_view text, Tabs tabs = Tabs::kKeep) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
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
        if (tabs == Tabs::kEscape) {
          out += "\\t";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace platform

#endif  // PLATFORM_BASE_TEXT_ESCAPE_H_
