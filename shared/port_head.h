// How the events and mails name a port after its group and device: "Core - gw1 port 443",
// and "Core - gw1 ICMP Ping" for port 0, the ICMP echo probe (a number that is no number
// reads as 0). Negative numbers do not occur in a sound configuration; they are shown as
// port numbers.
//
// Thread safety: pure.
#ifndef SHARED_PORT_HEAD_H_
#define SHARED_PORT_HEAD_H_

#include <string>

#include "platform/base/variant.h"

namespace shared {

inline std::string PortHead(const std::string& group, const std::string& device,
                            const std::string& port_num) {
  return group + " - " + device +
         (platform::Variant(port_num).ToDouble() == 0 ? std::string(" ICMP Ping")
                                                      : " port " + port_num);
}

}  // namespace shared

#endif  // SHARED_PORT_HEAD_H_
