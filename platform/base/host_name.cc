#include "platform/base/host_name.h"

#include <unistd.h>

namespace platform {

std::string LocalHostName() {
  char buf[256] = {};
  // A name longer than the buffer may come back without its terminator.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

}  // namespace platform
