// Where the sweep gets its probe components: the ping component of DPingCtl1 and the TCP
// sockets of Winsock1. The control takes the real ones; tests hand in scripted fakes.
//
// Thread safety: a factory is used on the control's thread only. Ownership: every
// component made belongs to the caller. REQUIRES: the loop outlives the components made
// for it.
#ifndef MONITOR_PROBE_PROBE_FACTORY_H_
#define MONITOR_PROBE_PROBE_FACTORY_H_

#include <memory>
#include <string>

#include "monitor/probe/app_checkers.h"
#include "platform/loop/message_loop.h"
#include "platform/net/ping.h"
#include "platform/net/tcp_socket.h"

namespace monitor {

class ProbeFactory {
 public:
  virtual ~ProbeFactory() = default;
  // A ping component, idle, delivering its events on `loop`.
  virtual std::unique_ptr<platform::PingComponent> MakePing(platform::MessageLoop& loop) = 0;
  // A closed TCP socket component, delivering its events on `loop`.
  virtual std::unique_ptr<platform::SocketComponent> MakeSocket(platform::MessageLoop& loop) = 0;
  // Makes room for `wanted` more open descriptors where the process's limit allows it, and
  // returns how many more it may open: what bounds the components at once. The real one
  // asks the process (platform/base/descriptors.h).
  virtual int64_t FreeDescriptors(int64_t wanted);
  // Datagrams the kernel dropped for a full receive buffer on the shared ICMP sockets so
  // far (platform/net/icmp_sockets.h); 0 for components without such sockets.
  virtual int64_t IcmpDatagramsDropped() const { return 0; }
  // The application phase's checkers, delivering on `loop`; made when a sweep first has a
  // port with a tblPortCheck row. By default the real ones with the system's name servers
  // and trust store.
  virtual std::unique_ptr<AppCheckers> MakeAppCheckers(platform::MessageLoop& loop);
};

// The real components, with the system's name servers and ICMP sockets.
std::unique_ptr<ProbeFactory> MakeRealProbeFactory();
// The real components with the given ICMP settings; `options.resolver` is used by the
// sockets as well, so one set of name servers serves both probes.
std::unique_ptr<ProbeFactory> MakeRealProbeFactory(platform::PingOptions options);
// The same, with the certificates of the application checks verified against
// `check_ca_file` (empty: the system's store).
std::unique_ptr<ProbeFactory> MakeRealProbeFactory(platform::PingOptions options,
                                                   std::string check_ca_file);

}  // namespace monitor

#endif  // MONITOR_PROBE_PROBE_FACTORY_H_
