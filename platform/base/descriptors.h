// The process's room for open file descriptors: its open-file limit (RLIMIT_NOFILE) against
// the descriptors it has open. A prober that keeps many sockets at once asks for room
// before it starts them, so that it uses what it may instead of failing half-way.
//
// Thread safety: any thread; the limit is the process's, so every thread sees a raise.
#ifndef PLATFORM_BASE_DESCRIPTORS_H_
#define PLATFORM_BASE_DESCRIPTORS_H_

#include <cstdint>

namespace platform {

struct DescriptorRoom {
  int64_t limit = 0;  // the soft limit, after any raise
  int64_t open = 0;   // descriptors open now
  int64_t Free() const { return limit > open ? limit - open : 0; }
};

// Raises the soft open-file limit toward the hard limit, as far as it takes for `wanted`
// more descriptors than are open now (never above the hard limit, never lowering it), and
// says how the process stands afterwards. A raise the system refuses leaves the limit as
// it was.
DescriptorRoom MakeDescriptorRoom(int64_t wanted);

}  // namespace platform

#endif  // PLATFORM_BASE_DESCRIPTORS_H_
