/*
 * Runs the resolver on a real message loop against a DNS server object built on that same loop, so
 * one thread serves both sides and nothing moves until the loop is run. Most cases go through one
 * helper that starts a lookup, runs the loop and returns the outcome; the two about destroying a
 * request hold it themselves. The server's query count serves as evidence of whether a lookup
 * reached DNS. In each test the loop is declared first and so destroyed last, as the resolver and
 * its requests require.
 */
#include "platform/net/resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "tests/support/net_test_util.h"

namespace platform {
namespace {

using nettest::RunFor;
using nettest::RunUntil;
using nettest::TestDnsServer;

// A text that does not parse is reported as a test failure, yet the function still returns an
// address, because a fatal assertion cannot be used where a value is returned.
IpAddress Addr(const std::string& text) {
  IpAddress a;
  EXPECT_TRUE(IpAddress::Parse(text, &a)) << text;
  return a;
}

// Sorting removes the resolver's order of preference, so expected lists must be written in sorted
// text order.
std::vector<std::string> Texts(const std::vector<IpAddress>& addresses) {
  std::vector<std::string> out;
  for (const IpAddress& a : addresses) out.push_back(a.ToText());
  std::sort(out.begin(), out.end());
  return out;
}

// Resolves `host` and waits for the outcome.
std::optional<ResolveResult> ResolveNow(MessageLoop& loop, Resolver& resolver,
                                        const std::string& host) {
  std::optional<ResolveResult> result;
  // The request has to stay in a local while the loop runs, since dropping it would cancel the
  // lookup. It is declared after `result`, so it is gone before the variable its callback writes
  // to.
  auto request = resolver.Resolve(host, [&](ResolveResult r) { result = std::move(r); });
  EXPECT_FALSE(result.has_value()) << host << ": callback ran inside Resolve()";
  // If the wait ends without a callback, the result stays empty, which is why callers check
  // has_value() first.
  RunUntil(loop, [&] { return result.has_value(); });
  return result;
}

TEST(ResolverTest, LiteralsResolveWithoutAnyLookup) {
  MessageLoop loop;
  TestDnsServer silent(loop, TestDnsServer::Mode::kSilent);
  // With the hosts file left out, a literal wrongly treated as a name would have to go to DNS and
  // show up in the query count.
  Resolver resolver(loop, {.servers = silent.Address(), .lookups = "b"});
  for (const char* literal : {"127.0.0.1", "::1", "192.0.2.7", "2001:db8::1", "::ffff:10.1.2.3"}) {
    auto r = ResolveNow(loop, resolver, literal);
    ASSERT_TRUE(r.has_value()) << literal;
    EXPECT_TRUE(r->ok()) << literal << ": " << r->error.description;
    ASSERT_EQ(r->addresses.size(), 1u) << literal;
    EXPECT_EQ(r->addresses[0], Addr(literal)) << literal;
  }
  EXPECT_EQ(silent.queries(), 0);
}

TEST(ResolverTest, HostsFileAnswersBeforeDns) {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  bool listed = false;
  while (std::getline(hosts, line)) {
    // rfind with position 0 matches only at the start of the line, so a commented-out entry does
    // not count.
    listed |= line.rfind("127.0.0.1", 0) == 0 && line.find("localhost") != std::string::npos;
  }
  if (!listed) GTEST_SKIP() << "/etc/hosts does not map localhost to 127.0.0.1";

  MessageLoop loop;
  TestDnsServer silent(loop, TestDnsServer::Mode::kSilent);
  // Relies on the default lookups, "fb", which put the hosts file first.
  Resolver resolver(loop, {.servers = silent.Address()});
  auto r = ResolveNow(loop, resolver, "localhost");
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->ok()) << r->error.description;
  // Looks for membership, not equality, because the hosts file may also map localhost to ::1.
  EXPECT_NE(std::find(r->addresses.begin(), r->addresses.end(), Addr("127.0.0.1")),
            r->addresses.end());
  EXPECT_EQ(silent.queries(), 0);
}

TEST(ResolverTest, DnsAnswersAndRefusals) {
  MessageLoop loop;
  TestDnsServer dns(loop, TestDnsServer::Mode::kAnswer,
                    {{"both.test", {"127.0.0.1", "::1"}},
                     {"v4.test", {"127.0.0.1", "127.0.0.3"}},
                     {"v6.test", {"::1"}},
                     {"empty.test", {}}});
  Resolver resolver(loop, {.servers = dns.Address(), .lookups = "b"});
  struct Case {
    const char* host;
    std::vector<std::string> addresses;  // sorted; empty: a failure
    int32_t error_number;
    const char* error;
  } cases[] = {
      {"both.test", {"127.0.0.1", "::1"}, 0, ""},
      {"v4.test", {"127.0.0.1", "127.0.0.3"}, 0, ""},
      {"V6.Test", {"::1"}, 0, ""},
      {"nosuch.test", {}, 11001, "Host not found"},
      {"empty.test", {}, 11001, "Host not found"},
  };
  for (const Case& c : cases) {
    auto r = ResolveNow(loop, resolver, c.host);
    ASSERT_TRUE(r.has_value()) << c.host;
    EXPECT_EQ(Texts(r->addresses), c.addresses) << c.host;
    EXPECT_EQ(r->error.number, c.error_number) << c.host;
    EXPECT_EQ(r->error.description, c.error) << c.host;
  }
  EXPECT_GT(dns.queries(), 0);
}

TEST(ResolverTest, RequestMayBeDestroyedInsideItsCallback) {
  MessageLoop loop;
  TestDnsServer dns(loop, TestDnsServer::Mode::kAnswer, {{"a.test", {"127.0.0.1"}}});
  Resolver resolver(loop, {.servers = dns.Address(), .lookups = "b"});
  // Declared before the lookup because the callback resets it by reference. Were the callback to
  // run inside Resolve(), the assignment would store the request after the reset and the final
  // null check would fail.
  std::unique_ptr<Resolver::Request> request;
  int calls = 0;
  request = resolver.Resolve("a.test", [&](ResolveResult r) {
    ++calls;
    EXPECT_TRUE(r.ok());
    request.reset();
  });
  ASSERT_TRUE(RunUntil(loop, [&] { return calls == 1; }));
  EXPECT_EQ(request, nullptr);
}

// A name server that never answers: the loop goes on, the caller's own time-out cancels the
// lookup, and after that nothing more reaches the server nor the caller.
TEST(ResolverTest, SilentServerDoesNotStallTheLoopAndCancelStopsTheLookup) {
  MessageLoop loop;
  TestDnsServer silent(loop, TestDnsServer::Mode::kSilent);
  // With the time-out doubling each round, tries fall at roughly 0, 100, 300 and 700 ms.
  // Cancelling at 250 ms leaves later ones due inside the 800 ms run that follows.
  Resolver resolver(loop,
                    {.servers = silent.Address(), .lookups = "b", .timeout_ms = 100, .tries = 5});
  bool called = false;
  auto request = resolver.Resolve("never.test", [&](ResolveResult) { called = true; });

  int ticks = 0;
  MessageLoop::TimerId ticker = loop.StartTimer(20, true, [&] { ++ticks; });
  bool timed_out = false;
  loop.StartTimer(250, false, [&] {
    request.reset();
    timed_out = true;
  });
  ASSERT_TRUE(RunUntil(loop, [&] { return timed_out; }));
  loop.StopTimer(ticker);
  // A 20 ms ticker could fire about 12 times in 250 ms; asking for 5 leaves room for a slow
  // machine.
  EXPECT_GE(ticks, 5) << "other timers kept running while the lookup was pending";
  EXPECT_GT(silent.queries(), 0);

  const int queries_at_cancel = silent.queries();
  RunFor(loop, 800);  // covers several more retransmissions had the lookup gone on
  EXPECT_EQ(silent.queries(), queries_at_cancel);
  EXPECT_FALSE(called);
}

TEST(ResolverTest, SilentServerEndsInATimeOutError) {
  MessageLoop loop;
  TestDnsServer silent(loop, TestDnsServer::Mode::kSilent);
  // A single try makes the lookup give up after about 100 ms, and the c-ares time-out status
  // becomes 11002.
  Resolver resolver(loop,
                    {.servers = silent.Address(), .lookups = "b", .timeout_ms = 100, .tries = 1});
  auto r = ResolveNow(loop, resolver, "never.test");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->error.number, 11002);
  EXPECT_EQ(r->error.description, "Name server not responding");
}

TEST(ResolverTest, UnusableServerListIsReportedThroughTheCallback) {
  MessageLoop loop;
  Resolver resolver(loop, {.servers = "not a server list", .lookups = "b"});
  auto r = ResolveNow(loop, resolver, "a.test");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->ok());
  // The wording may be c-ares's own, so only its presence is checked.
  EXPECT_FALSE(r->error.description.empty());
}

}  // namespace
}  // namespace platform
