/*
 * Exercises both file checks on real files, comparing the verdict and the exact error text. The
 * fixture gives each test a fresh temporary directory, where files are written and then set to the
 * mode under test. Where a refusal rests on permission bits alone, the check runs on a helper
 * thread stripped of root's read override, so the result is the same under any user.
 */
#include "platform/smtp/smtp_credentials.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace platform {
namespace {

namespace fs = std::filesystem;

class CredentialsFileTest : public ::testing::Test {
 protected:
  CredentialsFileTest() {
    // mkdtemp replaces the X's in place, so the pattern must be a mutable string.
    std::string pattern = (fs::temp_directory_path() / "wc-netrc-XXXXXX").string();
    dir_ = mkdtemp(pattern.data()) ? pattern : "";
  }
  ~CredentialsFileTest() override {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A netrc file with a password in it, with `mode`.
  std::string Write(const std::string& name, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "machine mx.example.com login alice password Hunter2-secret\n";
    // Set after writing, since the umask would alter a creation mode and 0400 or 0000 would bar
    // the write.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  std::string dir_;
};

// Runs `fn` on a thread of its own that lacks the capabilities with which root reads any
// file, so that the permission bits decide for root as they do for the service's user.
// Capabilities belong to a thread; the rest of the test keeps its own.
void WithoutReadOverride(const std::function<void()>& fn) {
  std::thread t([&] {
    // Pid 0 means the calling thread; version 3 splits the capability sets over two 32-bit words,
    // hence data[2].
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) == 0) {
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        // CAP_DAC_READ_SEARCH is 2, so this clears bit 2 of data[0].
        data[cap / 32].effective &= ~(1u << (cap % 32));
      }
      ::syscall(SYS_capset, &header, data);
    }
    fn();
  });
  t.join();
}

TEST_F(CredentialsFileTest, OnlyAFileNoOneButItsOwnerCanReadIsTaken) {
  // Only the read bits 044 count: 0620 lets the group write yet passes, while 0640 & 044 leaves
  // 040 and fails.
  const struct {
    mode_t mode;
    bool taken;
  } cases[] = {
      {0600, true},  {0400, true},  {0700, true},  {0620, true},  {0602, true},
      {0640, false}, {0604, false}, {0644, false}, {0444, false}, {0666, false},
  };
  for (const auto& c : cases) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    SCOPED_TRACE(mode);
    const std::string path = Write(std::string("netrc-") + mode, c.mode);
    std::string error;
    EXPECT_EQ(CheckCredentialsFile(path, &error), c.taken) << error;
    if (!c.taken) {
      EXPECT_EQ(error, "credentials file " + path + " can be read by others than its owner (mode " +
                           mode + ")");
    }
  }
}

TEST_F(CredentialsFileTest, WhatIsNotAReadableFileIsRefusedNamingIt) {
  const std::string missing = dir_ + "/missing";
  const std::string folder = dir_ + "/folder";
  const std::string fifo = dir_ + "/fifo";
  // Owner-only modes on the folder and the fifo leave the file type as the sole ground for
  // refusal.
  ASSERT_TRUE(fs::create_directory(folder));
  ::chmod(folder.c_str(), 0700);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {missing, "credentials file " + missing + ": No such file or directory"},
      {folder, "credentials file " + folder + " is not a regular file"},
      // Opened without waiting for a writer: the check never blocks.
      {fifo, "credentials file " + fifo + " is not a regular file"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(CheckCredentialsFile(c.path, &error)) << c.path;
    EXPECT_EQ(error, c.error);
    std::string ca_error;
    EXPECT_FALSE(CheckCaFile(c.path, &ca_error)) << c.path;
    // Dropping the 11 characters of "credentials" leaves " file ...", so both checks must word
    // their errors alike.
    EXPECT_EQ(ca_error, "CA" + c.error.substr(std::string("credentials").size()));
  }
}

TEST_F(CredentialsFileTest, AFileThisProcessCannotReadIsRefused) {
  // Mode 0000 grants others nothing, so the refusal must come from the failed read, not the
  // owner-only rule.
  const std::string path = Write("netrc", 0000);
  std::string error;
  bool taken = true;
  WithoutReadOverride([&] { taken = CheckCredentialsFile(path, &error); });
  EXPECT_FALSE(taken);
  EXPECT_EQ(error, "credentials file " + path + " cannot be read: Permission denied");
}

TEST_F(CredentialsFileTest, CaFileNeedsOnlyToBeReadable) {
  // Mode 0644 would fail the credentials check, and the netrc text inside shows that content is
  // not examined.
  const std::string path = Write("ca.pem", 0644);
  std::string error;
  EXPECT_TRUE(CheckCaFile(path, &error)) << error;
}

}  // namespace
}  // namespace platform
