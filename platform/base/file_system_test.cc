/*
 * Exercises the file operations on real files in a temporary folder made afresh for each test.
 * Replacement is tested within one file system, with a missing source, and across two file
 * systems, where the copying path runs. Checks on owner and group depend on whether the tests run
 * as root.
 */
#include "platform/base/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/base/variant.h"

namespace platform {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fstestXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // mkdtemp has written the final name over the X's, so the template is copied only now.
    dir_ = tmpl;
  }
  // The negation uses the result of system, since a cast to void alone may still draw an
  // unused-result warning.
  void TearDown() override { (void)!system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

TEST_F(FileSystemTest, ReplaceFilePutsTheNewFileInPlace) {
  const std::string from = JoinPath(dir_, "new"), to = JoinPath(dir_, "db");
  std::ofstream(from) << "new";
  std::ofstream(to) << "old";
  ReplaceFile(from, to);
  EXPECT_EQ(Slurp(to), "new");
  EXPECT_FALSE(FileExists(from));
}

TEST_F(FileSystemTest, AFailedReplaceLeavesTheOriginal) {
  const std::string to = JoinPath(dir_, "db");
  std::ofstream(to) << "old";
  try {
    // The source is opened for syncing before any rename, so the failure comes while the target is
    // still untouched.
    ReplaceFile(JoinPath(dir_, "absent"), to);
    FAIL() << "replacing with a missing file must fail";
  } catch (const RunTimeError& e) {
    EXPECT_EQ(e.number(), kErrFileNotFound);
    EXPECT_NE(e.description().find("absent"), std::string::npos) << e.description();
  }
  EXPECT_EQ(Slurp(to), "old");
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Mode, and owner and group where the process may set them (as root).
TEST_F(FileSystemTest, CopyPermissionsCarriesModeOwnerAndGroup) {
  const std::string original = JoinPath(dir_, "db"), copy = JoinPath(dir_, "copy");
  std::ofstream(original) << "old";
  std::ofstream(copy) << "new";
  ASSERT_EQ(::chmod(original.c_str(), 0660), 0);
  // Starts with a different mode, so that 0660 afterwards can only come from CopyPermissions.
  ASSERT_EQ(::chmod(copy.c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(original.c_str(), 65534, 65534), 0);
  }

  CopyPermissions(original, copy);

  const struct stat st = StatOf(copy);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  // An unprivileged process owns both files already, so its own user is expected; root must have
  // carried over 65534.
  EXPECT_EQ(st.st_uid, root ? 65534u : ::geteuid());
  if (root) {
    EXPECT_EQ(st.st_gid, 65534u);
  }
  EXPECT_EQ(Slurp(copy), "new");
}

// Across file systems the replacement is a copy: it must still carry the new file's
// permissions, not the defaults of a file just created.
TEST_F(FileSystemTest, ReplaceAcrossFileSystemsKeepsThePermissionsOfTheNewFile) {
  char tmpl[] = "/dev/shm/fstestXXXXXX";
  if (mkdtemp(tmpl) == nullptr) GTEST_SKIP() << "no /dev/shm to stand for another file system";
  const std::string other = tmpl;
  const std::string from = JoinPath(other, "new"), to = JoinPath(dir_, "db");
  std::ofstream(from) << "new";
  std::ofstream(to) << "old";
  // 0660 also differs from the 0600 that a cross-system copy is created with, so a skipped
  // permission step would show.
  ASSERT_EQ(::chmod(from.c_str(), 0660), 0);
  // On a single device the plain rename would succeed and the copying path would go untested.
  if (StatOf(from).st_dev == StatOf(to).st_dev) {
    (void)!system(("rm -rf " + other).c_str());
    // The second folder is removed by hand on each way out, because TearDown knows only dir_.
    GTEST_SKIP() << "/dev/shm and /tmp are one file system here";
  }
  ReplaceFile(from, to);
  EXPECT_EQ(Slurp(to), "new");
  EXPECT_EQ(StatOf(to).st_mode & 07777, 0660u);
  EXPECT_FALSE(FileExists(from));
  (void)!system(("rm -rf " + other).c_str());
}

TEST_F(FileSystemTest, DeleteFileToleratesAMissingFile) {
  // The missing file gives ENOENT, which DeleteFile accepts as already done.
  EXPECT_NO_THROW(DeleteFile(JoinPath(dir_, "absent")));
  const std::string f = JoinPath(dir_, "f");
  std::ofstream(f) << "x";
  DeleteFile(f);
  EXPECT_FALSE(FileExists(f));
  EXPECT_EQ(JoinPath("a/", "b"), "a/b");
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
}

}  // namespace
}  // namespace platform
