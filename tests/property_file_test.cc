// The saved property set's file on its own: reading (limits, malformed lines, what is no
// regular file), atomic saves under an injected write failure, saves through links, and
// the lock that keeps a second wchost off the file.
#include "host/property_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/support/test_db.h"

namespace host {
namespace {

// ---- Property file ----------------------------------------------------------------------

const std::vector<PropertyKey> kKeys = {
    {"Debugging", true}, {"Ping_Count", true}, {"DB_Filename", false}};

// Gives each test a folder of its own and a name in it. No file is created at path_, so a test can
// put a regular file, a pipe or a symbolic link there, or let the save create it.
class PropertyFileTest : public ::testing::Test {
 protected:
  PropertyFileTest() : path_(db_.dir() + "/test.props") {}
  // Must stay declared before path_: members are initialised in declaration order, and path_ is
  // built from db_.dir().
  wctest::TempDatabase db_;  // for its folder
  std::string path_;
};

TEST_F(PropertyFileTest, ReadsKeysValuesNotesAndLineEnds) {
  // Mixes both line ends with a note and an empty line. The second '=' in "/a=b c" belongs to the
  // value, so a line is split at its first '='.
  wctest::WriteFileText(path_, "# saved by hand\r\n\nPing_Count=-3\r\nDB_Filename=/a=b c\n");
  platform::PropertyBag bag;
  std::string error;
  ASSERT_EQ(ReadPropertyFile(path_, kKeys, &bag, &error), ReadResult::kLoaded) << error;
  EXPECT_EQ(bag.values(),
            (std::map<std::string, std::string>{{"Ping_Count", "-3"}, {"DB_Filename", "/a=b c"}}));
  // An absent file has a result of its own, so a caller can tell it from a file that was refused.
  EXPECT_EQ(ReadPropertyFile(path_ + ".none", kKeys, &bag, &error), ReadResult::kMissing);
}

TEST_F(PropertyFileTest, RefusesMalformedLinesNamingFileAndLine) {
  const struct {
    const char* text;
    const char* where;
  } cases[] = {
      {"Debugging=1\nPing_Count\n", ":2: malformed line"},
      {"Debugging=1\n=1\n", ":2: unknown key \"\""},
      {"Verbose=1\n", ":1: unknown key \"Verbose\""},
      {"Ping_Count=1.5\n", ":1: Ping_Count needs a whole number"},
      {"Ping_Count=+1\n", ":1: Ping_Count"},
      {"Ping_Count=2147483648\n", ":1: Ping_Count"},
      {"Ping_Count= 1\n", ":1: Ping_Count"},
      {"DB_Filename=a\n\nDB_Filename=b\n", ":3: key \"DB_Filename\" given twice"},
  };
  for (const auto& tc : cases) {
    wctest::WriteFileText(path_, tc.text);
    platform::PropertyBag bag;
    bag.Set("Debugging", "7");
    std::string error;
    EXPECT_EQ(ReadPropertyFile(path_, kKeys, &bag, &error), ReadResult::kRefused) << tc.text;
    // rfind with position 0 matches at the start of the message or not at all, so this is a
    // "starts with" test.
    EXPECT_EQ(error.rfind(path_ + tc.where, 0), 0u) << error;
    EXPECT_EQ(bag.values().size(), 1u) << "the bag is left as it was";
  }
  platform::PropertyBag bag;
  std::string error;
  EXPECT_EQ(ReadPropertyFile(db_.dir(), kKeys, &bag, &error), ReadResult::kRefused)
      << "a folder is no property file";
}

TEST_F(PropertyFileTest, WritesInKeyOrderAtomicallyKeepingTheMode) {
  platform::PropertyBag bag;
  bag.Set("DB_Filename", "/x.db");
  bag.Set("Debugging", "2");
  std::string error;
  ASSERT_TRUE(WritePropertyFile(path_, kKeys, bag, &error)) << error;
  // The order is that of kKeys, not of the Set calls, and not alphabetical either, which would put
  // DB_Filename first. Ping_Count was not set and gets no line.
  EXPECT_EQ(wctest::ReadFileText(path_), "Debugging=2\nDB_Filename=/x.db\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // 0640 differs from the 0600 of a new file, so the next save passes only if it carries the mode
  // over to what it writes.
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  bag.Set("Ping_Count", "4");
  ASSERT_TRUE(WritePropertyFile(path_, kKeys, bag, &error)) << error;
  EXPECT_EQ(wctest::ReadFileText(path_), "Debugging=2\nPing_Count=4\nDB_Filename=/x.db\n");
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Written as it is, this value would read back as two lines, the second setting another key. The
  // save has to be refused before the existing file is touched.
  bag.Set("DB_Filename", "/x.db\nMonitoring=1");
  EXPECT_FALSE(WritePropertyFile(path_, kKeys, bag, &error));
  EXPECT_NE(error.find("line break"), std::string::npos) << error;
  EXPECT_EQ(wctest::ReadFileText(path_), "Debugging=2\nPing_Count=4\nDB_Filename=/x.db\n");

  EXPECT_FALSE(WritePropertyFile(db_.dir() + "/no/such/folder/a.props", kKeys, bag, &error));
}

TEST_F(PropertyFileTest, RefusesAValueLongerThanTheLimitNamingKeyAndLine) {
  // The limit counts the bytes of the value alone, without the key or the line end: 65536 pass
  // with LF and with CRLF, 65537 do not. The megabyte value without a line end is still reported
  // by its key, while the overlong note has no key and gets the message about the line.
  const struct {
    std::string text;
    const char* error;  // "" when the file is taken
  } cases[] = {
      {"Ping_Count=1\nDB_Filename=" + std::string(kMaxPropertyValueBytes, 'a') + "\n", ""},
      {"Ping_Count=1\nDB_Filename=" + std::string(kMaxPropertyValueBytes, 'a') + "\r\n", ""},
      {"Ping_Count=1\nDB_Filename=" + std::string(kMaxPropertyValueBytes + 1, 'a') + "\n",
       ":2: the value of DB_Filename is longer than 65536 bytes"},
      {"DB_Filename=" + std::string(1 << 20, 'a'),
       ":1: the value of DB_Filename is longer than 65536 bytes"},
      {"# " + std::string(1 << 20, 'x') + "\n", ":1: line longer than"},
  };
  for (const auto& tc : cases) {
    wctest::WriteFileText(path_, tc.text);
    platform::PropertyBag bag;
    std::string error;
    const ReadResult r = ReadPropertyFile(path_, kKeys, &bag, &error);
    if (*tc.error == '\0') {
      EXPECT_EQ(r, ReadResult::kLoaded) << error;
      EXPECT_EQ(bag.values().at("DB_Filename").size(), kMaxPropertyValueBytes);
    } else {
      EXPECT_EQ(r, ReadResult::kRefused);
      EXPECT_EQ(error.rfind(path_ + tc.error, 0), 0u) << error.substr(0, 200);
    }
  }
}

TEST_F(PropertyFileTest, RefusesWhatIsNoRegularFileWithoutWaitingForIt) {
  // A plain blocking open of a pipe for reading waits for a writer, and none comes here, so such a
  // reader would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  platform::PropertyBag bag;
  std::string error;
  EXPECT_EQ(ReadPropertyFile(path_, kKeys, &bag, &error), ReadResult::kRefused);
  EXPECT_EQ(error, path_ + ": not a regular file");
}

TEST(PropertyValue, ProblemsTheFileCannotHold) {
  // `value` is a std::string so that it can hold a NUL. The explicit length 4 is needed: built
  // from the literal alone, the string would end at "/x" and have no problem.
  const struct {
    std::string value;
    const char* problem;  // "" when the value can be held
  } cases[] = {
      {"/var/lib/wchost/monitor.db", ""},
      {"a\tb \x01", ""},
      {"/x\ry", "contains a carriage return (CR)"},
      {"/x\ny", "contains a line break"},
      {std::string("/x\0y", 4), "contains a NUL byte"},
      {std::string(kMaxPropertyValueBytes, 'a'), ""},
      {std::string(kMaxPropertyValueBytes + 1, 'a'), "is longer than 65536 bytes"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(PropertyValueProblem(tc.value).value_or(""), tc.problem) << tc.value.substr(0, 20);
  }
}

// The names in the folder other than `keep`.
std::vector<std::string> OtherFiles(const std::string& dir, const std::vector<std::string>& keep) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // `d` is tested before readdir, so a folder that cannot be opened yields an empty list.
  for (dirent* e; d != nullptr && (e = ::readdir(d)) != nullptr;) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) names.push_back(name);
  }
  if (d != nullptr) ::closedir(d);
  return names;
}

TEST_F(PropertyFileTest, ASaveThatCannotBeWrittenLeavesTheOldFileWholeAndNoTemporary) {
  const std::string old_set = "Debugging=2\nDB_Filename=/old.db\n";
  wctest::WriteFileText(path_, old_set);
  platform::PropertyBag bag;
  // 4001 bytes are well under the limit for a value, so the save gets past the value check and
  // fails in the writing itself.
  bag.Set("DB_Filename", "/" + std::string(4000, 'n'));
  // A child with a file size limit: its writes beyond 100 bytes fail (EFBIG).
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The limit applies to a whole process, hence the child. SIGXFSZ would by default kill it at the
  // first write past the limit; ignored, the write returns an error instead. _exit skips
  // destructors, so the child's copy of db_ does not clean up the folder the parent still uses.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::string error;
    const bool saved = WritePropertyFile(path_, kKeys, bag, &error);
    ::_exit(!saved && error.find("File too large") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save fails, saying why";
  EXPECT_EQ(wctest::ReadFileText(path_), old_set);
  EXPECT_EQ(OtherFiles(db_.dir(), {"test.props", "monitor.db"}), std::vector<std::string>{});
}

TEST_F(PropertyFileTest, ASaveReplacesTheFileSoAHardLinkKeepsTheOldSet) {
  wctest::WriteFileText(path_, "Debugging=2\n");
  const std::string link = path_ + ".link";
  // Both names now lead to the same inode. Writing in place would change the text under both,
  // while renaming a new file over path_ leaves the old inode to the link.
  ASSERT_EQ(::link(path_.c_str(), link.c_str()), 0);
  platform::PropertyBag bag;
  bag.Set("Debugging", "3");
  std::string error;
  ASSERT_TRUE(WritePropertyFile(path_, kKeys, bag, &error)) << error;
  EXPECT_EQ(wctest::ReadFileText(path_), "Debugging=3\n");
  EXPECT_EQ(wctest::ReadFileText(link), "Debugging=2\n");
}

TEST_F(PropertyFileTest, ASaveThroughLinksWritesTheirTarget) {
  // props -> sub/middle -> real (relative, not there yet).
  const std::string sub = db_.dir() + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  // A relative link is resolved from the folder that holds it, so "real" means sub/real, not a
  // file beside path_.
  ASSERT_EQ(::symlink("real", (sub + "/middle").c_str()), 0);
  ASSERT_EQ(::symlink("sub/middle", path_.c_str()), 0);
  EXPECT_EQ(PropertyFileTarget(path_), sub + "/real");
  platform::PropertyBag bag;
  bag.Set("Ping_Count", "4");
  std::string error;
  ASSERT_TRUE(WritePropertyFile(path_, kKeys, bag, &error)) << error;
  struct stat st {};
  // lstat looks at the link itself. A save that renamed its new file onto path_ would have turned
  // the link into a regular file.
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::lstat((sub + "/middle").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(wctest::ReadFileText(sub + "/real"), "Ping_Count=4\n");
  EXPECT_EQ(wctest::ReadFileText(path_), "Ping_Count=4\n");
}

TEST_F(PropertyFileTest, TheLockKeepsASecondUserOffAlsoThroughALink) {
  const std::string link = db_.dir() + "/other-name.props";
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  std::string error;
  {
    // The inner block ends the life of `first`, which is what frees the lock for `after`. Both
    // locks live in one process, so the refusal must hold between lock objects, not just between
    // processes.
    PropertyFileLock first;
    ASSERT_TRUE(first.Acquire(path_, &error)) << error;
    for (const std::string& name : {path_, link}) {
      PropertyFileLock second;
      EXPECT_FALSE(second.Acquire(name, &error)) << name;
      // The message gives the name as the caller wrote it, but the lock file belongs to the
      // target: for the link it names other-name.props and test.props.lock.
      EXPECT_NE(error.find(name + " is in use"), std::string::npos) << error;
      EXPECT_NE(error.find(path_ + ".lock"), std::string::npos) << error;
    }
  }
  PropertyFileLock after;
  EXPECT_TRUE(after.Acquire(link, &error)) << "free again once its holder is gone: " << error;
}

TEST_F(PropertyFileTest, InAFolderItCannotWriteToTheLockIsOnTheFileItself) {
  // A folder nobody but root may write to, read by a user who is not root.
  const std::string ro = db_.dir() + "/ro";
  ASSERT_EQ(::mkdir(ro.c_str(), 0755), 0);
  const std::string props = ro + "/monitor.props";
  wctest::WriteFileText(props, "Debugging=1\n");
  ASSERT_EQ(::chmod(props.c_str(), 0644), 0);
  // Closed only after the file has been written, since a test not run as root could no longer
  // create it. The outer folder is opened to others so that the child can get through to this one.
  ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(db_.dir().c_str(), 0755), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root is not held back by mode bits, so the child gives it up. The group goes first, because
    // after setuid the process may no longer change it.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    if (::access(props.c_str(), R_OK) != 0) ::_exit(4);  // a folder above is closed to it
    std::string error;
    PropertyFileLock first, second;
    if (!first.Acquire(props, &error)) ::_exit(1);
    // The missing ".lock" in the message shows that the lock was taken on the property file and
    // not on a file beside it.
    const bool refused = !second.Acquire(props, &error) &&
                         error.find(props + " is in use") != std::string::npos &&
                         error.find(".lock") == std::string::npos;
    ::_exit(refused ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ::chmod(ro.c_str(), 0755);  // so that the folder can be removed
  // GTEST_SKIP returns from the test, so the folder's mode has to be restored before this point.
  if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "user 65534 cannot reach " << props;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no lock at all; 2: the second was not refused";
  struct stat st {};
  EXPECT_NE(::stat((props + ".lock").c_str(), &st), 0) << "nothing was created";
}

}  // namespace
}  // namespace host
