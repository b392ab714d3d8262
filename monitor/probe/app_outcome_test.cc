/*
 * Checks the verdict and the exact error text of both judges with tables of hand-made results, so
 * no network or clock is involved. The checks under test come from the real row parser, which
 * means its defaults (accepted statuses, certificate days, record type) are part of what the cases
 * expect. A change to those defaults or to the wording of an error shows up here.
 */
#include "monitor/probe/app_outcome.h"

#include <gtest/gtest.h>

namespace monitor {
namespace {

using platform::DnsCheckResult;
using platform::WebCheckResult;

// 2027-01-03 10:00:00 UTC.
constexpr int64_t kNow = 1798970400;
// Ends set at kNow plus whole days fall at 10:00 too, so the day counts come out even: kNow + 5 *
// kDay is 2027-01-08, 5 days left.
constexpr int64_t kDay = 86400;

// A row that does not parse marks the test failed with the parser's reason, yet the test goes on
// with a default check instead of reading an empty optional.
shared::PortCheck Parse(shared::PortCheckRow row) {
  std::string reason;
  std::optional<shared::PortCheck> check = shared::ParsePortCheck(row, &reason);
  EXPECT_TRUE(check) << reason;
  return check.value_or(shared::PortCheck{});
}

// A not_after of 0 stands for a response without a certificate, as over plain HTTP.
WebCheckResult Response(int32_t status, std::string body = "", int64_t not_after = 0) {
  WebCheckResult r;
  r.http_status = status;
  r.body = std::move(body);
  if (not_after != 0) r.cert = {true, "CN = web1", "CN = CA", not_after};
  return r;
}

TEST(AppOutcomeTest, WebChecks) {
  const shared::PortCheck plain = Parse({"HTTP", "http://web1/", "", "", "", {}});
  const shared::PortCheck keyword = Parse({"HTTP", "http://web1/", "200-299,301", "ok", "", {}});
  const shared::PortCheck absent = Parse({"HTTP", "http://web1/", "", "!error", "", {}});
  // An empty last field leaves the days wanted to the parser's default, which the cases place
  // above 5 and at no more than 14. The 0 in no_days is a value of its own and turns the days-left
  // test off, so one day left still passes there.
  const shared::PortCheck https = Parse({"HTTP", "https://www.web1.test/", "", "", "", {}});
  const shared::PortCheck no_days = Parse({"HTTP", "https://web1/", "", "", "", 0});
  const shared::PortCheck tls = Parse({"TLS", "mail.web1.test", "", "", "", 30});
  WebCheckResult timed_out;
  timed_out.timed_out = true;
  WebCheckResult refused;
  refused.error = "Couldn't connect to server";
  // The three verification failures build on each other: mismatch and expired are copies of
  // untrusted with one fact changed, and keep its error text. Their cases thus prove that the name
  // or the date is reported in place of that text. Status 0 does no harm, since verification is
  // judged before the status.
  WebCheckResult untrusted = Response(0, "", kNow + 90 * kDay);
  untrusted.verify_failed = true;
  untrusted.error = "SSL certificate problem: self-signed certificate";
  WebCheckResult mismatch = untrusted;
  mismatch.name_mismatch = true;
  WebCheckResult expired = untrusted;
  expired.cert.not_after = kNow - 4 * kDay;

  // The checks are held by reference, so they must be locals that outlive the table; the results
  // are copies.
  const struct {
    const char* what;
    const shared::PortCheck& check;
    WebCheckResult result;
    const char* error;  // empty: up
  } cases[] = {
      {"200", plain, Response(200), ""},
      {"302 is in the default range", plain, Response(302), ""},
      {"503", plain, Response(503), "http status 503"},
      {"301 listed", keyword, Response(301, "ok"), ""},
      {"302 not listed", keyword, Response(302, "ok"), "http status 302"},
      {"keyword there", keyword, Response(200, "all ok here"), ""},
      {"keyword missing", keyword, Response(200, "all fine"), "keyword \"ok\" not found"},
      {"keyword case matters", keyword, Response(200, "OK"), "keyword \"ok\" not found"},
      {"absent keyword absent", absent, Response(200, "fine"), ""},
      {"absent keyword found", absent, Response(200, "an error"), "keyword \"error\" found"},
      {"certificate far off", https, Response(200, "", kNow + 90 * kDay), ""},
      {"certificate in 14 days", https, Response(200, "", kNow + 14 * kDay), ""},
      {"certificate in 5 days", https, Response(200, "", kNow + 5 * kDay),
       "certificate expires in 5 days (2027-01-08)"},
      {"certificate tomorrow", https, Response(200, "", kNow + kDay),
       "certificate expires in 1 day (2027-01-04)"},
      {"days not checked", no_days, Response(200, "", kNow + kDay), ""},
      {"tls in 20 of 30 days", tls, Response(0, "", kNow + 20 * kDay),
       "certificate expires in 20 days (2027-01-23)"},
      {"expired", tls, expired, "certificate expired on 2026-12-30"},
      {"name", https, mismatch, "certificate name mismatch: www.web1.test"},
      {"tls name", tls, mismatch, "certificate name mismatch: mail.web1.test"},
      {"untrusted", https, untrusted,
       "certificate verify failed: SSL certificate problem: self-signed certificate"},
      {"timed out", https, timed_out, "timed out after 10000 ms"},
      {"refused", plain, refused, "Couldn't connect to server"},
  };
  for (const auto& c : cases) {
    const AppOutcome outcome = JudgeWebCheck(c.check, c.result, kNow, 10000);
    // An empty expected text stands for up, so one column gives both the verdict and the message,
    // and an up outcome that carries an error fails the next line.
    EXPECT_EQ(outcome.up, *c.error == '\0') << c.what;
    EXPECT_EQ(outcome.error, c.error) << c.what;
  }
}

TEST(AppOutcomeTest, DnsChecks) {
  const shared::PortCheck any = Parse({"DNS", "www.web1.test", "", "", "", {}});
  const shared::PortCheck one = Parse({"DNS", "www.web1.test", "192.0.2.10", "", "", {}});
  const shared::PortCheck two =
      Parse({"DNS", "www.web1.test", "192.0.2.10,192.0.2.11", "", "", {}});
  // Written in mixed case and with a final dot, against an answer in lower case without one, to
  // show that both differences are ignored.
  const shared::PortCheck mx = Parse({"DNS", "web1.test", "Mail.Web1.Test.", "", "MX", {}});
  // The default rcode makes a case with no answers a successful reply without records, which must
  // read differently from nxdomain.
  auto answered = [](std::vector<std::string> answers, std::string rcode = "noerror") {
    DnsCheckResult r;
    r.rcode = std::move(rcode);
    r.answers = std::move(answers);
    return r;
  };
  // Here rcode and answers stay as constructed; the error or time-out alone must decide, because
  // both are judged before the reply's content.
  DnsCheckResult malformed;
  malformed.error = "dns answer malformed";
  DnsCheckResult timed_out;
  timed_out.timed_out = true;
  const struct {
    const char* what;
    const shared::PortCheck& check;
    DnsCheckResult result;
    const char* error;
  } cases[] = {
      {"any answer", any, answered({"192.0.2.7"}), ""},
      {"expected", one, answered({"192.0.2.10"}), ""},
      {"another", one, answered({"192.0.2.7"}), "dns answer 192.0.2.7 not expected 192.0.2.10"},
      {"one of two", two, answered({"192.0.2.11", "192.0.2.10"}), ""},
      {"one more", two, answered({"192.0.2.10", "192.0.2.12"}),
       "dns answer 192.0.2.12 not expected 192.0.2.10,192.0.2.11"},
      {"names in any case", mx, answered({"mail.web1.test"}), ""},
      {"nxdomain", one, answered({}, "nxdomain"), "dns server answered nxdomain"},
      {"servfail", any, answered({}, "servfail"), "dns server answered servfail"},
      {"no record", any, answered({}), "dns server answered no A record"},
      {"malformed", any, malformed, "dns answer malformed"},
      {"timed out", any, timed_out, "timed out after 3000 ms"},
  };
  for (const auto& c : cases) {
    // The 3000 is not waited for; it only has to appear in the time-out text.
    const AppOutcome outcome = JudgeDnsCheck(c.check, c.result, 3000);
    EXPECT_EQ(outcome.up, *c.error == '\0') << c.what;
    EXPECT_EQ(outcome.error, c.error) << c.what;
  }
}

}  // namespace
}  // namespace monitor
