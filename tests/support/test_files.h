// Files the tests write: a file with given permission bits (a secret's file that others may
// or may not read).
//
// Thread safety: stateless.
#ifndef TESTS_SUPPORT_TEST_FILES_H_
#define TESTS_SUPPORT_TEST_FILES_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

namespace wctest {

// Writes `text` to `path` and gives it the permission bits `mode`; returns `path`.
inline std::string WriteFileWithMode(const std::string& path, const std::string& text,
                                     mode_t mode) {
  std::ofstream(path) << text;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  return path;
}

}  // namespace wctest

#endif  // TESTS_SUPPORT_TEST_FILES_H_
