#include "platform/base/file_system.h"

#include <gtest/gtest.h>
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
    dir_ = tmpl;
  }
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
    ReplaceFile(JoinPath(dir_, "absent"), to);
    FAIL() << "replacing with a missing file must fail";
  } catch (const RunTimeError& e) {
    EXPECT_EQ(e.number(), kErrFileNotFound);
    EXPECT_NE(e.description().find("absent"), std::string::npos) << e.description();
  }
  EXPECT_EQ(Slurp(to), "old");
}

TEST_F(FileSystemTest, DeleteFileToleratesAMissingFile) {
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
