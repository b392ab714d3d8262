#include "platform/net/resolver.h"

#include <ares.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/net/ares_loop.h"

namespace platform {
namespace {

// Winsock's numbers for the same outcomes, as the socket component reports them.
constexpr int32_t kHostNotFound = 11001;
constexpr int32_t kTryAgain = 11002;
constexpr int32_t kNoRecovery = 11003;

// The one place where a c-ares status becomes our error.
NetError AresError(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
    case ARES_EBADNAME:
    case ARES_EBADFAMILY:
      return {kHostNotFound, "Host not found"};
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
      return {kTryAgain, "Name server not responding"};
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_EBADRESP:
    case ARES_ENOTIMP:
      return {kNoRecovery, "Name server failure"};
    default:
      return {kNoRecovery, ares_strerror(status)};
  }
}

// One lookup. A literal address never creates a channel; a name gets a channel of its own,
// so that cancelling one lookup closes exactly its sockets and leaves the others running.
class RequestImpl final : public Resolver::Request {
 public:
  RequestImpl(MessageLoop& loop, Resolver::Callback done)
      : loop_(loop), done_(std::move(done)), ares_(loop) {}
  ~RequestImpl() override { Shutdown(); }

  void ResolveLiteral(const IpAddress& address) {
    ResolveResult r;
    r.addresses.push_back(address);
    Deliver(std::move(r));
  }

  void ResolveName(const std::string& host, const ResolverOptions& options) {
    InitAresOnce();
    ares_options opts{};
    int mask = ares_.Prepare(&opts) | ARES_OPT_LOOKUPS;
    std::string lookups = options.lookups;
    opts.lookups = lookups.data();
    if (options.timeout_ms > 0) {
      mask |= ARES_OPT_TIMEOUTMS;
      opts.timeout = options.timeout_ms;
    }
    if (options.tries > 0) {
      mask |= ARES_OPT_TRIES;
      opts.tries = options.tries;
    }
    ares_channel channel = nullptr;
    int status = ares_init_options(&channel, &opts, mask);
    if (status == ARES_SUCCESS) ares_.Adopt(channel);
    if (status == ARES_SUCCESS && !options.servers.empty()) {
      status = ares_set_servers_ports_csv(channel, options.servers.c_str());
    }
    if (status != ARES_SUCCESS) {
      Deliver(ResolveResult{{}, AresError(status)});
      return;
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
    // May complete at once (hosts file, bad name); OnDone posts, so `done` still runs later.
    ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, &RequestImpl::OnDone, this);
    ares_.Rearm();
  }

 private:
  static void OnDone(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
    auto* self = static_cast<RequestImpl*>(arg);
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) {
      ares_freeaddrinfo(res);
      return;  // we are tearing the channel down; the caller asked for no callback
    }
    ResolveResult r;
    if (status == ARES_SUCCESS && res != nullptr) {
      for (ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
        if (n->ai_family != AF_INET && n->ai_family != AF_INET6) continue;
        sockaddr_storage ss{};
        std::memcpy(&ss, n->ai_addr, std::min<size_t>(n->ai_addrlen, sizeof ss));
        IpAddress a = FromSockaddr(ss);
        if (std::find(r.addresses.begin(), r.addresses.end(), a) == r.addresses.end()) {
          r.addresses.push_back(a);
        }
      }
    }
    ares_freeaddrinfo(res);
    if (r.addresses.empty()) r.error = AresError(status == ARES_SUCCESS ? ARES_ENODATA : status);
    self->Deliver(std::move(r));
  }

  // The outcome is handed over in a later dispatch: never inside Resolve(), never inside
  // c-ares (whose channel the callback may destroy with the Request).
  void Deliver(ResolveResult r) {
    loop_.Post([this, alive = std::weak_ptr<char>(alive_), r = std::move(r)]() mutable {
      if (alive.expired()) return;
      Shutdown();
      Resolver::Callback done = std::move(done_);
      done(std::move(r));  // may destroy *this
    });
  }

  void Shutdown() { ares_.Shutdown(); }

  MessageLoop& loop_;
  Resolver::Callback done_;
  AresLoop ares_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace

Resolver::Resolver(MessageLoop& loop, ResolverOptions options)
    : loop_(loop), options_(std::move(options)) {}

std::unique_ptr<Resolver::Request> Resolver::Resolve(const std::string& host, Callback done) {
  auto request = std::make_unique<RequestImpl>(loop_, std::move(done));
  IpAddress literal;
  if (IpAddress::Parse(host, &literal)) {
    request->ResolveLiteral(literal);
  } else {
    request->ResolveName(host, options_);
  }
  return request;
}

}  // namespace platform
