/*
 * Writes files of chosen size and mode into a fresh temporary directory and checks what
 * ReadOwnerOnlyFile returns, stores and reports for each.
 */
#include "platform/base/owner_only_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/test_files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The checks themselves are tested through the mail credentials file, which uses them; here
// what reading adds: the content, and a file too large.
TEST(OwnerOnlyFileTest, ReadsTheContentOfAnOwnerOnlyFileAndNothingElse) {
  std::string pattern = (fs::temp_directory_path() / "wc-secret-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer; afterwards
  // `pattern` is the directory's name.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  // 64 and 65 bytes lie on either side of the limit. The 10000-byte file stays under 9000 for two
  // full 4096-byte reads (8192) and exceeds it on the third.
  const struct {
    const char* name;
    std::string text;
    mode_t mode;
    size_t max;
    bool taken;
    const char* error_end;
  } cases[] = {
      {"token", "s3cret-token\n", 0600, 64, true, ""},
      {"empty", "", 0400, 64, true, ""},
      {"exactly", std::string(64, 'x'), 0600, 64, true, ""},
      {"large", std::string(65, 'x'), 0600, 64, false, " is larger than 64 bytes"},
      {"large-many-reads", std::string(10000, 'x'), 0600, 9000, false,
       " is larger than 9000 bytes"},
      {"shared", "s3cret-token\n", 0640, 64, false,
       " can be read by others than its owner (mode 0640)"},
  };
  for (const auto& c : cases) {
    const std::string path = wctest::WriteFileWithMode(dir + "/" + c.name, c.text, c.mode);
    // The preset text shows that a refused read stores nothing and that an empty file does replace
    // it.
    std::string content = "unchanged", error;
    EXPECT_EQ(ReadOwnerOnlyFile("token file", path, c.max, &content, &error), c.taken) << c.name;
    if (c.taken) {
      EXPECT_EQ(content, c.text) << c.name;
    } else {
      EXPECT_EQ(content, "unchanged") << c.name;
      EXPECT_EQ(error, "token file " + path + c.error_end) << c.name;
      EXPECT_EQ(error.find("s3cret"), std::string::npos) << c.name;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace platform
