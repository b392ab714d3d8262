#include "platform/base/descriptors.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "platform/base/scoped_fd.h"

namespace platform {
namespace {

// Runs `body` in a child process, whose limits are its own, and returns its exit status.
int InChild(int (*body)()) {
  const pid_t pid = ::fork();
  if (pid == 0) _exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// The soft limit is raised as far as the room asked for, never beyond the hard limit, and
// the descriptors open count against it.
TEST(DescriptorRoomTest, RaisesTheSoftLimitUpToTheHardOne) {
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  if (now.rlim_max < 500) GTEST_SKIP() << "the hard open-file limit is below 500";
  EXPECT_EQ(InChild([] {
              rlimit rl{100, 300};
              if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 1;
              std::vector<ScopedFd> held;
              for (int i = 0; i < 20; ++i) held.emplace_back(::dup(0));
              const DescriptorRoom small = MakeDescriptorRoom(10);
              if (small.limit != 100) return 2;  // room enough: no raise
              if (small.open < 20 || small.open > 40) return 3;
              const DescriptorRoom more = MakeDescriptorRoom(150);
              if (more.limit != more.open + 150) return 4;  // raised just as far as asked
              const DescriptorRoom most = MakeDescriptorRoom(1000);
              if (most.limit != 300) return 5;  // the hard limit caps it
              if (most.Free() != 300 - most.open) return 6;
              ::getrlimit(RLIMIT_NOFILE, &rl);
              return rl.rlim_cur == 300 ? 0 : 7;
            }),
            0);
}

// A limit already high enough is left as it is, also never lowered.
TEST(DescriptorRoomTest, NeverLowersTheLimit) {
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  if (now.rlim_max < 500) GTEST_SKIP() << "the hard open-file limit is below 500";
  EXPECT_EQ(InChild([] {
              rlimit rl{500, 500};
              if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 1;
              const DescriptorRoom room = MakeDescriptorRoom(0);
              ::getrlimit(RLIMIT_NOFILE, &rl);
              return room.limit == 500 && rl.rlim_cur == 500 && room.open > 0 ? 0 : 2;
            }),
            0);
}

}  // namespace
}  // namespace platform
