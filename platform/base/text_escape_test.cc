#include "platform/base/text_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

// The control socket keeps tabs as they are (its reader accepts no "\t"); the application
// log file escapes them, since they separate its fields.
TEST(EscapeLineBreaksTest, EscapesBackslashAndLineBreaksAndTabsOnlyWhenAsked) {
  const struct {
    std::string text, kept_tabs, escaped_tabs;
  } cases[] = {
      {"", "", ""},
      {"plain text", "plain text", "plain text"},
      {"a\nb", "a\\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb", "a\\r\\nb"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"\\n", "\\\\n", "\\\\n"},
      {"col\tcol", "col\tcol", "col\\tcol"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
      {"Gerät \x01", "Gerät \x01", "Gerät \x01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLineBreaks(c.text), c.kept_tabs) << c.text;
    EXPECT_EQ(EscapeLineBreaks(c.text, Tabs::kKeep), c.kept_tabs) << c.text;
    EXPECT_EQ(EscapeLineBreaks(c.text, Tabs::kEscape), c.escaped_tabs) << c.text;
  }
}

}  // namespace
}  // namespace platform
