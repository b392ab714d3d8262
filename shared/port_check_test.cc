/*
 * Checks how the texts of a tblPortCheck row become a PortCheck, or a refusal in the exact words
 * an operator reads, and how a database lacking the table gets it. The URL and status-list parsers
 * are tested alone first, then through ParsePortCheck on whole rows. Those tests are tables of
 * inputs and need no database; the last one opens a temporary file, from which it first drops the
 * table.
 */
#include "shared/port_check.h"

#include <gtest/gtest.h>

#include "tests/support/test_db.h"

namespace shared {
namespace {

// The scheme is matched without regard to case, a fragment is dropped, and a query right after the
// host gets a "/" in front. User names, blanks, an unclosed bracket and ports outside 1 to 65535
// are refused; so is a colon with no port behind it.
TEST(PortCheckTest, UrlsThatReadAndUrlsThatDoNot) {
  const struct {
    const char* text;
    bool ok;
    bool https;
    const char* host;
    int32_t port;
    const char* path;
  } cases[] = {
      {"http://web1", true, false, "web1", 80, "/"},
      {"HTTPS://www.example.net/health?full=1", true, true, "www.example.net", 443,
       "/health?full=1"},
      {"https://www.example.net:8443/x#top", true, true, "www.example.net", 8443, "/x"},
      {"http://[2001:db8::1]:8080/", true, false, "2001:db8::1", 8080, "/"},
      {"http://192.0.2.1?q", true, false, "192.0.2.1", 80, "/?q"},
      {"ftp://web1/", false},
      {"web1/health", false},
      {"http://", false},
      {"http://user:pw@web1/", false},
      {"http://web1:0/", false},
      {"http://web1:65536/", false},
      {"http://web1:/", false},
      {"http://web1:80x/", false},
      {"http://[::1/", false},
      {"http://we b1/", false},
      {"http://web1/a b", false},
  };
  for (const auto& c : cases) {
    const std::optional<CheckUrl> url = ParseCheckUrl(c.text);
    ASSERT_EQ(url.has_value(), c.ok) << c.text;
    // Refused cases set just the text and the flag, which leaves host and path null; the
    // comparisons below must not be reached with them.
    if (!c.ok) continue;
    EXPECT_EQ(url->https, c.https) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
  }
}

TEST(PortCheckTest, StatusCodeLists) {
  // Reads as {200,299} and {301,301}, so 299 passes as an included end and 300 falls into the gap.
  const std::optional<StatusRanges> list = ParseStatusRanges(" 200-299, 301 ");
  ASSERT_TRUE(list);
  for (int32_t code : {200, 250, 299, 301}) EXPECT_TRUE(StatusAccepted(*list, code)) << code;
  for (int32_t code : {199, 300, 302, 503}) EXPECT_FALSE(StatusAccepted(*list, code)) << code;
  // No list: 200 to 399.
  EXPECT_TRUE(StatusAccepted({}, 302));
  EXPECT_FALSE(StatusAccepted({}, 404));
  // Covers non-digits, open ranges, a reversed range, codes outside 100 to 599 and an empty
  // element. The empty text is refused by the parser too, although an empty StatusRanges accepts
  // 200 to 399.
  for (const char* bad : {"2xx", "200-", "-200", "300-200", "99", "600", "200,,301", ""}) {
    EXPECT_FALSE(ParseStatusRanges(bad)) << bad;
  }
}

TEST(PortCheckTest, RowsOfEachKindAndTheReasonsForRefusingOne) {
  std::string reason;
  // The braces fill PortCheckRow by position: kind, target, expect, keyword, record, days. The "!"
  // is taken off the keyword and kept as keyword_absent, and the Null day count becomes 14.
  std::optional<PortCheck> http = ParsePortCheck(
      {"http", "https://web1/health", "200,204", "!error", "", std::nullopt}, &reason);
  ASSERT_TRUE(http) << reason;
  EXPECT_EQ(http->kind, CheckKind::kHttp);
  EXPECT_TRUE(http->url.https);
  EXPECT_EQ(http->url.text, "https://web1/health");
  EXPECT_EQ(http->keyword, "error");
  EXPECT_TRUE(http->keyword_absent);
  EXPECT_EQ(http->cert_days, 14);
  EXPECT_EQ(http->accepted, (StatusRanges{{200, 200}, {204, 204}}));

  // Blanks and case in the kind do not matter, an empty target is allowed for TLS, and 0 days
  // stays 0 instead of turning into the default.
  std::optional<PortCheck> tls = ParsePortCheck({" Tls ", "", "", "", "", 0}, &reason);
  ASSERT_TRUE(tls) << reason;
  EXPECT_EQ(tls->kind, CheckKind::kTls);
  EXPECT_EQ(tls->cert_days, 0);

  std::optional<PortCheck> dns =
      ParsePortCheck({"DNS", "www.example.net", "192.0.2.10, 192.0.2.11", "", "mx", {}}, &reason);
  ASSERT_TRUE(dns) << reason;
  EXPECT_EQ(dns->record, "MX");
  EXPECT_EQ(dns->answers, (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
  EXPECT_EQ(ParsePortCheck({"dns", "x.test", "", "", "", {}}, &reason)->record, "A");

  const struct {
    PortCheckRow row;
    const char* reason;
  } refused[] = {
      {{"FTP", "x", "", "", "", {}}, "its Check_Kind (FTP) is not HTTP, TLS or DNS"},
      {{"", "x", "", "", "", {}}, "its Check_Kind () is not HTTP, TLS or DNS"},
      {{"HTTP", "gopher://x/", "", "", "", {}},
       "its Check_Target (gopher://x/) is not an http:// or https:// URL"},
      {{"HTTP", "http://x/", "ok", "", "", {}},
       "its Check_Expect (ok) is not a list of status codes such as 200-299,301"},
      {{"DNS", "x.test", "", "", "SRV", {}},
       "its Check_Record (SRV) is not one of A, AAAA, CNAME, MX, TXT, NS"},
      {{"DNS", "", "", "", "", {}}, "its Check_Target () is not a name to look up"},
      {{"TLS", "bad name", "", "", "", {}}, "its Check_Target (bad name) is not a server name"},
      {{"TLS", "", "", "", "", -1}, "its Check_Cert_Days (-1) is below 0"},
  };
  for (const auto& c : refused) {
    // Cleared so that a refusal that sets no reason cannot pass with the text of the case before.
    reason.clear();
    EXPECT_FALSE(ParsePortCheck(c.row, &reason)) << c.reason;
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(PortCheckTest, AnOlderFileGetsTheTableOnce) {
  wctest::TempDatabase db;
  db.Exec("DROP TABLE tblPortCheck");
  platform::Connection conn;
  conn.Open(db.ConnectionString());
  EXPECT_TRUE(EnsurePortCheckTable(conn));
  EXPECT_FALSE(EnsurePortCheckTable(conn));
  // Names two columns on purpose: the values read back below must come from the defaults in the
  // table's definition.
  conn.Execute("INSERT INTO tblPortCheck (Port_ID, Check_Kind) VALUES (1, 'HTTP')");
  conn.Close();
  EXPECT_EQ(db.QueryText("SELECT Check_Cert_Days FROM tblPortCheck"), "14");
  EXPECT_EQ(db.QueryText("SELECT Check_Target FROM tblPortCheck"), "");
}

}  // namespace
}  // namespace shared
