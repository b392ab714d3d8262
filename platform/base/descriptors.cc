/*
 * Counts the descriptors the process has open, compares that count plus the wanted room with the
 * soft limit, and raises the limit only when it falls short. The result reports the limit in force
 * after the attempt.
 */
#include "platform/base/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>

namespace platform {
namespace {

// The entries of /proc/self/fd, less the one the listing itself holds open; without /proc,
// the descriptors below `limit` (at most the first 65,536) that are valid.
int64_t OpenDescriptors(int64_t limit) {
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    int64_t n = 0;
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    // The listing's own descriptor was still open while the entries were counted.
    return std::max<int64_t>(0, n - 1);
  }
  int64_t n = 0;
  for (int fd = 0; fd < std::min<int64_t>(limit, 65536); ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++n;
  }
  return n;
}

}  // namespace

DescriptorRoom MakeDescriptorRoom(int64_t wanted) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return {};
  DescriptorRoom room;
  constexpr int64_t kUnlimited = int64_t{1} << 40;
  room.limit = rl.rlim_cur == RLIM_INFINITY ? kUnlimited : static_cast<int64_t>(rl.rlim_cur);
  room.open = OpenDescriptors(room.limit);
  const int64_t needed = room.open + std::max<int64_t>(wanted, 0);
  if (needed > room.limit && rl.rlim_cur != RLIM_INFINITY) {
    const rlim_t hard = rl.rlim_max;
    // With 23 open, a soft limit of 100 and a hard one of 300, wanting 150 raises it to 173;
    // wanting 1000 needs 1023 and is capped at 300.
    const rlim_t raised = hard == RLIM_INFINITY ? static_cast<rlim_t>(needed)
                                                : std::min(hard, static_cast<rlim_t>(needed));
    if (raised > rl.rlim_cur) {
      rlimit up{raised, rl.rlim_max};
      // The reported limit changes only once the system has accepted the raise.
      if (::setrlimit(RLIMIT_NOFILE, &up) == 0) room.limit = static_cast<int64_t>(raised);
    }
  }
  return room;
}

}  // namespace platform
