// The name of this machine, as gethostname(2) gives it.
//
// Thread safety: safe from any thread.
#ifndef PLATFORM_BASE_HOST_NAME_H_
#define PLATFORM_BASE_HOST_NAME_H_

#include <string>

namespace platform {

// The machine's host name; "localhost" when it has none or it cannot be read.
std::string LocalHostName();

}  // namespace platform

#endif  // PLATFORM_BASE_HOST_NAME_H_
