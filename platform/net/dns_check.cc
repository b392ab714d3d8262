/*
 * Asks one DNS server for one kind of record and reports the response code, the answers as text
 * and the time taken. A check first resolves the server's own host name, then sends a hand-built
 * query over a c-ares channel driven by the message loop, and decodes the raw reply itself.
 * Answer, failure and deadline all meet in Finish, where the first to arrive wins and the caller's
 * callback is posted to the loop. Destroying the check before that post runs cancels it without a
 * callback.
 */
#include "platform/net/dns_check.h"

#include <ares.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "platform/net/ares_loop.h"

namespace platform {

namespace {

struct RecordType {
  const char* name;
  int type;
};
// A type added here also needs a case in ParseDnsAnswer; without one its matching records would be
// reported as empty strings.
constexpr RecordType kTypes[] = {{"A", 1},   {"NS", 2},   {"CNAME", 5},
                                 {"MX", 15}, {"TXT", 16}, {"AAAA", 28}};

// The match is exact and case-sensitive; an unlisted name gives 0.
int TypeOf(const std::string& record) {
  for (const RecordType& t : kTypes) {
    if (record == t.name) return t.type;
  }
  return 0;
}

// The code is the index into the table: 3 gives "nxdomain", while 9 lies past its end and gives
// "rcode 9".
std::string RcodeName(int rcode) {
  static constexpr const char* kNames[] = {"noerror",  "formerr", "servfail",
                                           "nxdomain", "notimp",  "refused"};
  if (rcode >= 0 && rcode < 6) return kNames[rcode];
  return "rcode " + std::to_string(rcode);
}

// Network byte order, high byte first: 0x01 0x02 reads as 258.
int Read16(const unsigned char* p) { return p[0] << 8 | p[1]; }

// An answer as text that goes into events, mails and log lines: control characters as
// \ddd (the way zone files write them), so that an answer cannot start a line of its own,
// and at most kAnswerLimit bytes.
constexpr size_t kAnswerLimit = 255;
std::string Printable(std::string_view raw) {
  std::string out;
  // Taken as unsigned, bytes from 0x80 up are not mistaken for control characters and pass
  // unchanged.
  for (unsigned char c : raw) {
    if (out.size() >= kAnswerLimit) break;
    if (c < 0x20 || c == 0x7f) {
      char code[8];
      // The three digits are decimal, so a newline becomes \010.
      std::snprintf(code, sizeof code, "\\%03u", static_cast<unsigned>(c));
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A compressed name at `at`; false when it does not read. *length: its bytes at `at`.
bool ExpandName(const unsigned char* at, const unsigned char* data, int size, std::string* name,
                long* length) {
  char* text = nullptr;
  // The length covers the encoded form, not the expanded text: a name that is just a compression
  // pointer counts 2 bytes however long it expands.
  if (ares_expand_name(at, data, size, &text, length) != ARES_SUCCESS) return false;
  *name = text;
  ares_free_string(text);
  return true;
}

// One check from start to callback. The timer, lookup and channel callbacks hold a bare this, so
// the destructor has to stop all three.
class DnsCheckImpl final : public DnsChecker::Check {
 public:
  DnsCheckImpl(MessageLoop& loop, Resolver& resolver, const DnsCheckRequest& request,
               DnsChecker::Callback done)
      : loop_(loop), request_(request), done_(std::move(done)), ares_(loop) {
    started_ms_ = loop_.clock().NowMs();
    // This deadline covers the host lookup as well as the query; with a time-out of 0 or less no
    // timer is started.
    if (request_.timeout_ms > 0) {
      deadline_ = loop_.StartTimer(request_.timeout_ms, false, [this] {
        deadline_ = 0;
        result_.timed_out = true;
        result_.error = "timed out";
        Finish();
      });
    }
    lookup_ = resolver.Resolve(request_.server_host, [this](ResolveResult r) {
      lookup_.reset();
      if (!r.ok()) {
        result_.error = r.error.description;
        Finish();
        return;
      }
      Ask(r.addresses.front());
    });
  }
  ~DnsCheckImpl() override {
    if (deadline_ != 0) loop_.StopTimer(deadline_);
    Shutdown();
  }

 private:
  void Ask(const IpAddress& server) {
    InitAresOnce();
    ares_options opts{};
    // The server's answer as it is, whatever its response code: the check judges it.
    opts.flags = ARES_FLAG_NOCHECKRESP;
    // Without a request time-out, a silent server still ends the query after 60 seconds, as there
    // is only one try.
    opts.timeout = request_.timeout_ms > 0 ? request_.timeout_ms : 60000;
    opts.tries = 1;
    char lookups[] = "b";
    opts.lookups = lookups;
    const int mask = ares_.Prepare(&opts) | ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES |
                     ARES_OPT_LOOKUPS;
    ares_channel channel = nullptr;
    int status = ares_init_options(&channel, &opts, mask);
    // Adopted before the remaining steps, so that Shutdown destroys the channel even if one of
    // them fails.
    if (status == ARES_SUCCESS) ares_.Adopt(channel);
    // An IPv6 address needs brackets to set its colons apart from the port's, as in [::1]:53.
    const std::string address =
        server.family == IpFamily::kV6 ? "[" + server.ToText() + "]" : server.ToText();
    const std::string servers = address + ":" + std::to_string(request_.server_port);
    if (status == ARES_SUCCESS) status = ares_set_servers_ports_csv(channel, servers.c_str());
    unsigned char* query = nullptr;
    int query_size = 0;
    if (status == ARES_SUCCESS) {
      status = ares_create_query(request_.name.c_str(), 1, TypeOf(request_.record), 0, 1, &query,
                                 &query_size, 0);
    }
    if (status != ARES_SUCCESS) {
      result_.error = ares_strerror(status);
      Finish();
      return;
    }
    // May call OnAnswer before it returns. Finish only posts the teardown, so the channel still
    // exists for Rearm below.
    ares_send(channel, query, query_size, &DnsCheckImpl::OnAnswer, this);
    ares_free_string(query);
    ares_.Rearm();
  }

  static void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* data, int size) {
    // Destroying the channel ends a pending query with ARES_EDESTRUCTION, possibly from our own
    // destructor, so this returns before using the object.
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) return;
    auto* self = static_cast<DnsCheckImpl*>(arg);
    // The channel lives on until the posted teardown, so an answer can still arrive after the
    // deadline; it must not overwrite the result already settled.
    if (self->finished_) return;
    DnsCheckResult& r = self->result_;
    if (status == ARES_ETIMEOUT) {
      r.timed_out = true;
      r.error = "timed out";
    } else if (status == ARES_ECONNREFUSED) {
      r.error = "dns server refused the connection";
    } else if (status != ARES_SUCCESS) {
      r.error = status == ARES_EBADRESP ? "dns answer malformed" : ares_strerror(status);
    } else if (!ParseDnsAnswer(data, size, self->request_.record, &r.rcode, &r.answers)) {
      // The parser may have added some answers before it met the bad record.
      r.answers.clear();
      r.error = "dns answer malformed";
    }
    self->Finish();
  }

  // The channel is torn down in a later dispatch, never inside c-ares.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    if (deadline_ != 0) loop_.StopTimer(deadline_);
    deadline_ = 0;
    result_.elapsed_ms = loop_.clock().NowMs() - started_ms_;
    // The post cannot be withdrawn, so it holds a weak reference to alive_, which expires if the
    // check is destroyed first.
    loop_.Post([this, alive = std::weak_ptr<char>(alive_)] {
      if (alive.expired()) return;
      Shutdown();
      // Moved to a local, since the callback may destroy the check and with it done_ while it is
      // still running.
      DnsChecker::Callback done = std::move(done_);
      done(std::move(result_));  // may destroy *this
    });
  }

  void Shutdown() {
    lookup_.reset();
    ares_.Shutdown();
  }

  MessageLoop& loop_;
  const DnsCheckRequest request_;
  DnsChecker::Callback done_;
  DnsCheckResult result_;
  std::unique_ptr<Resolver::Request> lookup_;
  AresLoop ares_;
  MessageLoop::TimerId deadline_ = 0;
  int64_t started_ms_ = 0;
  bool finished_ = false;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace

// Walks the reply by offset: 12 header bytes, the questions, then the answer records. Returns
// false as soon as a length does not fit, by which time rcode and some answers may already be set.
bool ParseDnsAnswer(const unsigned char* data, int size, const std::string& record,
                    std::string* rcode, std::vector<std::string>* answers) {
  if (data == nullptr || size < 12) return false;
  *rcode = RcodeName(data[3] & 0x0f);
  const int questions = Read16(data + 4);
  const int records = Read16(data + 6);
  const int wanted = TypeOf(record);
  int at = 12;
  std::string name;
  long length = 0;
  for (int i = 0; i < questions; ++i) {
    if (!ExpandName(data + at, data, size, &name, &length)) return false;
    // The name is followed by a 2-byte type and a 2-byte class.
    at += static_cast<int>(length) + 4;
    if (at > size) return false;
  }
  for (int i = 0; i < records; ++i) {
    if (at >= size || !ExpandName(data + at, data, size, &name, &length)) return false;
    at += static_cast<int>(length);
    // Type, class, TTL and data length take 2 + 2 + 4 + 2 = 10 bytes after the name.
    if (at + 10 > size) return false;
    const int type = Read16(data + at);
    const int rdlength = Read16(data + at + 8);
    at += 10;
    if (at + rdlength > size) return false;
    const unsigned char* rdata = data + at;
    // Records of other types are stepped over, such as a CNAME ahead of the A records asked for.
    if (type == wanted) {
      char text[INET6_ADDRSTRLEN] = {};
      std::string value;
      switch (type) {
        case 1:
          if (rdlength != 4 || !inet_ntop(AF_INET, rdata, text, sizeof text)) return false;
          value = text;
          break;
        case 28:
          if (rdlength != 16 || !inet_ntop(AF_INET6, rdata, text, sizeof text)) return false;
          value = text;
          break;
        case 2:
        case 5:
          // Expansion needs the whole message because a pointer may lead back to an earlier name,
          // but the encoded bytes must end within this record.
          if (!ExpandName(rdata, data, size, &value, &length) || length > rdlength) return false;
          break;
        case 15:
          // The 2-byte preference is skipped and left out of the answer; at least one byte of name
          // must follow it.
          if (rdlength < 3 || !ExpandName(rdata + 2, data, size, &value, &length) ||
              length + 2 > rdlength) {
            return false;
          }
          break;
        case 16:
          // TXT data is a run of strings, each behind a length byte, joined with no separator: 3
          // "abc" 2 "de" moves p from 0 to 4 to 7 and gives "abcde".
          for (int p = 0; p < rdlength;) {
            const int n = rdata[p];
            if (p + 1 + n > rdlength) return false;
            value.append(reinterpret_cast<const char*>(rdata + p + 1), static_cast<size_t>(n));
            p += 1 + n;
          }
          break;
      }
      answers->push_back(Printable(value));
    }
    at += rdlength;
  }
  return true;
}

std::unique_ptr<DnsChecker::Check> DnsChecker::Start(const DnsCheckRequest& request,
                                                     Callback done) {
  return std::make_unique<DnsCheckImpl>(loop_, resolver_, request, std::move(done));
}

}  // namespace platform
