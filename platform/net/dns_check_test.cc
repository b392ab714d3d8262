// The DNS checker against a DNS server on loopback that answers from the test's table.
#include "platform/net/dns_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/check_servers.h"
#include "tests/support/net_test_util.h"

namespace platform {
namespace {

using nettest::RunUntil;
using wctest::CheckServer;

// Turns the checker's callback into a return value by running the loop until the result arrives.
// The expectation is not fatal: if the wait fails, a default result is returned, so the caller's
// own comparisons still run.
DnsCheckResult Ask(MessageLoop& loop, DnsChecker& checker, const std::string& server, int port,
                   const std::string& name, const std::string& record, int32_t timeout_ms = 5000) {
  std::optional<DnsCheckResult> result;
  // `check` has to stay in a variable, since destroying it cancels the question. It is declared
  // after `result` and so destroyed first, which means the callback cannot write to a `result`
  // that is gone.
  auto check = checker.Start({server, port, name, record, timeout_ms},
                             [&](DnsCheckResult r) { result = std::move(r); });
  EXPECT_TRUE(RunUntil(loop, [&] { return result.has_value(); })) << name;
  return result.value_or(DnsCheckResult{});
}

TEST(DnsCheckTest, AnswersOfEachRecordTypeAndWhatTheServerSays) {
  if (auto why = CheckServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  // Maps each name to its record types and their answers. The second TXT entry holds a newline,
  // expected back as the decimal escape \010, and 300 x's, expected back as 255.
  auto dns = CheckServer::StartDns(
      {{"www.lab.test",
        {{"A", {"192.0.2.10", "192.0.2.11"}},
         {"AAAA", {"2001:db8::10"}},
         {"MX", {"mail.lab.test"}},
         {"TXT", {"v=spf1 -all"}},
         {"NS", {"ns1.lab.test"}}}},
       {"alias.lab.test", {{"CNAME", {"www.lab.test"}}}},
       {"txt.lab.test", {{"TXT", {"one\nFailure: forged", std::string(300, 'x')}}}}},
      &error);
  ASSERT_TRUE(dns) << error;
  MessageLoop loop;
  Resolver resolver(loop, {.lookups = "f"});
  DnsChecker checker(loop, resolver);
  // `alias.lab.test` has only a CNAME, so asking for its A record expects "noerror" with no
  // answers, whereas the unlisted `nothing.lab.test` expects "nxdomain".
  const struct {
    const char* name;
    const char* record;
    const char* rcode;
    std::vector<std::string> answers;
    const char* error;
  } cases[] = {
      {"www.lab.test", "A", "noerror", {"192.0.2.10", "192.0.2.11"}, ""},
      {"WWW.Lab.Test", "AAAA", "noerror", {"2001:db8::10"}, ""},
      {"www.lab.test", "MX", "noerror", {"mail.lab.test"}, ""},
      {"www.lab.test", "TXT", "noerror", {"v=spf1 -all"}, ""},
      {"www.lab.test", "NS", "noerror", {"ns1.lab.test"}, ""},
      {"alias.lab.test", "CNAME", "noerror", {"www.lab.test"}, ""},
      {"alias.lab.test", "A", "noerror", {}, ""},
      // An answer never starts a line of its own in the events, and stays short.
      {"txt.lab.test", "TXT", "noerror", {"one\\010Failure: forged", std::string(255, 'x')}, ""},
      {"nothing.lab.test", "A", "nxdomain", {}, ""},
      {"servfail.test", "A", "servfail", {}, ""},
      {"truncated.test", "A", "", {}, "dns answer malformed"},
  };
  for (const auto& c : cases) {
    const DnsCheckResult r = Ask(loop, checker, "127.0.0.1", dns->port(), c.name, c.record);
    const std::string what = std::string(c.name) + " " + c.record;
    EXPECT_EQ(r.error, c.error) << what;
    // The row that expects an error leaves its rcode empty as a filler, so the code is compared
    // only where an answer is expected.
    if (*c.error == '\0') EXPECT_EQ(r.rcode, c.rcode) << what;
    EXPECT_EQ(r.answers, c.answers) << what;
    EXPECT_FALSE(r.timed_out) << what;
  }
  // The 300 ms limit replaces the helper's default of 5000 ms, so the wait for a server that stays
  // silent is short.
  const DnsCheckResult silent =
      Ask(loop, checker, "127.0.0.1", dns->port(), "silent.test", "A", 300);
  EXPECT_TRUE(silent.timed_out);
  // Only a lower bound is checked, because a busy machine may notice the timeout late.
  EXPECT_GE(silent.elapsed_ms, 300);
}

TEST(DnsCheckTest, ServerOnIPv6) {
  if (auto why = CheckServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  auto dns = CheckServer::StartDns({{"v6.test", {{"A", {"192.0.2.7"}}}}}, &error, "::1");
  ASSERT_TRUE(dns) << error;
  MessageLoop loop;
  Resolver resolver(loop, {.lookups = "f"});
  DnsChecker checker(loop, resolver);
  // The IPv6 address is passed without brackets, as the port travels in its own field.
  const DnsCheckResult r = Ask(loop, checker, "::1", dns->port(), "v6.test", "A");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.answers, std::vector<std::string>{"192.0.2.7"});
}

TEST(DnsCheckTest, MessagesThatDoNotRead) {
  std::string rcode;
  std::vector<std::string> answers;
  // Six bytes, half of the twelve that a DNS header takes.
  const unsigned char short_header[] = {0, 1, 0x81, 0x80, 0, 1};
  EXPECT_FALSE(ParseDnsAnswer(short_header, sizeof short_header, "A", &rcode, &answers));
  // One answer announced, none there.
  const unsigned char missing[] = {0, 1, 0x81, 0x80, 0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_FALSE(ParseDnsAnswer(missing, sizeof missing, "A", &rcode, &answers));
  // A name pointer that points at itself.
  const unsigned char loop[] = {0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};
  // The pointer's target, offset 12, is the first byte after the header, where the pointer itself
  // stands; following it without a limit would never end.
  EXPECT_FALSE(ParseDnsAnswer(loop, sizeof loop, "A", &rcode, &answers));
}

}  // namespace
}  // namespace platform
