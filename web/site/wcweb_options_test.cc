/*
 * Checks the command line parser from both sides. One test reads the fields after lines that must
 * be accepted, the other looks for the reason after lines that must be refused. The parser opens
 * nothing, so names such as m.db and u need not exist.
 */
#include "web/site/wcweb_options.h"

#include <gtest/gtest.h>

namespace web::site {
namespace {

// A returned value is a problem, so ASSERT_FALSE means the line was accepted. One WcwebOptions
// serves for all the lines, which also shows that each call starts from the defaults.
TEST(WcwebOptionsTest, TakesTheDocumentedCommandLines) {
  WcwebOptions o;
  ASSERT_FALSE(ParseWcwebOptions({"--db", "m.db"}, &o));
  EXPECT_EQ(o.db, "m.db");
  EXPECT_EQ(o.listen.ToString(), "127.0.0.1:8080");
  EXPECT_EQ(o.threads, 2u);
  EXPECT_FALSE(o.read_only);

  // Mixes --name=value with values given as arguments of their own, and an IPv6 address in
  // brackets.
  ASSERT_FALSE(ParseWcwebOptions(
      {"--db=m.db", "--listen", "[::1]:9000", "--socket", "s", "--read-only", "--threads", "8"},
      &o));
  EXPECT_EQ(o.listen.ToString(), "[::1]:9000");
  EXPECT_EQ(o.socket, "s");
  EXPECT_TRUE(o.read_only);
  EXPECT_EQ(o.threads, 8u);

  ASSERT_FALSE(ParseWcwebOptions({"--db", "m.db", "--listen", "0.0.0.0:80", "--users", "u"}, &o))
      << "any address with logins";
  ASSERT_FALSE(ParseWcwebOptions({"--db", "m.db", "--metrics-token-file", "t"}, &o));
  EXPECT_EQ(o.metrics_token_file, "t");
  ASSERT_FALSE(ParseWcwebOptions({"--db", "postgresql://monitor@db1/monitoring"}, &o));
  EXPECT_EQ(o.db, "postgresql://monitor@db1/monitoring");
  // No --db here: the runs that add a user or a token do without it.
  ASSERT_FALSE(ParseWcwebOptions({"--add-user", "alice", "--users", "u"}, &o));
  EXPECT_EQ(o.add_user, "alice");
  // An empty role is passed on as it is, so whoever writes the users file can tell "not given"
  // from a chosen role.
  EXPECT_EQ(o.role, "");
  ASSERT_FALSE(ParseWcwebOptions({"--add-user", "bob", "--role", "operator", "--users", "u"}, &o));
  EXPECT_EQ(o.role, "operator");
  ASSERT_FALSE(ParseWcwebOptions({"--add-token", "ci", "--role", "admin", "--api-tokens", "t"}, &o));
  EXPECT_EQ(o.add_token, "ci");
  ASSERT_FALSE(ParseWcwebOptions({"--db", "m.db", "--users", "u", "--api-tokens", "t",
                                  "--trusted-header", "X-Forwarded-User", "--trusted-proxy",
                                  "127.0.0.1,::1"},
                                 &o));
  EXPECT_EQ(o.api_tokens, "t");
  EXPECT_EQ(o.trusted_header, "X-Forwarded-User");
  // The list is split at the comma and keeps its order, with the IPv6 address bare, without
  // brackets.
  EXPECT_EQ(o.trusted_proxies, (std::vector<std::string>{"127.0.0.1", "::1"}));
  ASSERT_FALSE(ParseWcwebOptions({"--db", "m.db", "--import", "c.yaml", "--dry-run", "--prune"}, &o));
  EXPECT_EQ(o.import_file, "c.yaml");
  EXPECT_TRUE(o.dry_run && o.prune);
  ASSERT_FALSE(ParseWcwebOptions({"--db", "m.db", "--export", "-"}, &o));
  EXPECT_EQ(o.export_file, "-");
  // The line before set both flags in the same object, so this fails if the parser does not reset
  // it.
  EXPECT_FALSE(o.dry_run || o.prune);
}

TEST(WcwebOptionsTest, RefusesWhatItCannotRunWith) {
  // The reason is a part of the expected message, not all of it. Since the parser stops at the
  // first problem, each line has to be right in all that is checked earlier: the header "X User"
  // comes with --users and a valid proxy, so that only its space is left to refuse.
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{}, "--db FILE is required"},
      {{"--db"}, "--db needs a value"},
      {{"--db", "a", "--db", "b"}, "--db is given twice"},
      {{"--db", "a", "--port", "1"}, "unknown option --port"},
      {{"--db", "a", "--listen", "0.0.0.0:8080"},
       "refusing to listen on 0.0.0.0:8080 without --users"},
      {{"--db", "a", "--listen", "192.168.1.2:80"}, "without --users"},
      {{"--db", "a", "--listen", "[::]:80"}, "without --users"},
      {{"--db", "a", "--listen", "example.com:80"}, "is not an IPv4 or IPv6 address"},
      {{"--db", "a", "--threads", "0"}, "--threads must be a number from 1 to 64"},
      {{"--db", "a", "--tls-cert", "c"}, "--tls-cert and --tls-key go together"},
      {{"--add-user", "alice"}, "--add-user needs --users FILE"},
      {{"--db", "a", "--read-only=yes"}, "--read-only takes no value"},
      {{"--add-user", "a", "--role", "root", "--users", "u"}, "--role root: viewer, operator or admin"},
      {{"--add-token", "ci", "--api-tokens", "t"}, "--add-token needs --role"},
      {{"--add-token", "ci", "--role", "admin"}, "--add-token needs --api-tokens FILE"},
      {{"--db", "a", "--role", "admin"}, "--role goes with --add-user or --add-token"},
      {{"--db", "a", "--trusted-header", "X-User"}, "--trusted-header and --trusted-proxy go together"},
      {{"--db", "a", "--trusted-header", "X-User", "--trusted-proxy", "127.0.0.1"},
       "--trusted-header needs --users FILE"},
      {{"--db", "a", "--users", "u", "--trusted-header", "X-User", "--trusted-proxy",
        "127.0.0.1,proxy.example"},
       "--trusted-proxy proxy.example: a literal IPv4 or IPv6 address"},
      {{"--db", "a", "--users", "u", "--trusted-header", "X User", "--trusted-proxy", "::1"},
       "a header name"},
      {{"--db", "a", "--export", "x", "--import", "y"}, "separate runs"},
      {{"--db", "a", "--dry-run"}, "--dry-run goes with --import FILE"},
      {{"--db", "a", "--export", "x", "--prune"}, "--prune goes with --import FILE"},
      {{"--import", "y"}, "--db FILE is required"},
  };
  for (const Case& c : cases) {
    WcwebOptions o;
    const auto why = ParseWcwebOptions(c.args, &o);
    // Fatal, because the next line dereferences the result. A wrong message, on the other hand,
    // lets the remaining cases run.
    ASSERT_TRUE(why) << c.reason;
    EXPECT_NE(why->find(c.reason), std::string::npos) << *why;
  }
}

}  // namespace
}  // namespace web::site
