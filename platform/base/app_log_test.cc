/*
 * Checks the line format through FormatLine alone, then end to end through a file sink. A manual
 * clock that is never advanced stamps the entries, so the expected dates are fixed text.
 */
#include "platform/base/app_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace platform {
namespace {

TEST(AppLogTest, OneEntryIsAlwaysOneLine) {
  const DateTime when = DateTime::FromParts(2026, 5, 6, 7, 8, 9);
  const struct {
    const char* text;
    // A doubled backslash here is one backslash in the written line: the line break in
    // "two\nlines" becomes two characters, a backslash and an n.
    const char* line;
  } cases[] = {
      {"plain", "2026-05-06 07:08:09\t2\tcPelorinWC\tplain"},
      {"two\nlines", "2026-05-06 07:08:09\t2\tcPelorinWC\ttwo\\nlines"},
      {"forged\r\n2026-01-01 00:00:00\t1\tcPelorinWC\tfake",
       "2026-05-06 07:08:09\t2\tcPelorinWC\tforged\\r\\n2026-01-01 "
       "00:00:00\\t1\\tcPelorinWC\\tfake"},
      {"back\\slash", "2026-05-06 07:08:09\t2\tcPelorinWC\tback\\\\slash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SystemAppLog::FormatLine(when, kLogWarning, "cPelorinWC", c.text), c.line) << c.text;
  }
}

TEST(AppLogTest, FileSinkAppendsOneLinePerEntry) {
  char dir[] = "/tmp/applogXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/app.log";
  ManualClock clock(0, DateTime::FromParts(2026, 5, 6, 7, 8, 9));
  SystemAppLog log(&clock);
  std::string error;
  ASSERT_TRUE(log.OpenFile(path, &error)) << error;
  log.LogEvent("cPelorinWC", "first\nsecond", kLogError);
  log.LogEvent("cPelorinWC", "third", kLogInformation);
  // The log still holds the file open; the entries can be read because LogEvent flushes after each
  // one.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(),
            "2026-05-06 07:08:09\t1\tcPelorinWC\tfirst\\nsecond\n"
            "2026-05-06 07:08:09\t4\tcPelorinWC\tthird\n");
  // Append mode creates a missing file but not a missing folder, so this open fails.
  EXPECT_FALSE(log.OpenFile(std::string(dir) + "/missing/app.log", &error));
  EXPECT_NE(error.find("missing/app.log"), std::string::npos);
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace platform
