/*
 * Table-driven checks of the URL layer: splitting and decoding request targets, parsing form
 * bodies, UTF-8 validation and query escaping. ParseTarget and ParseForm return something false on
 * success and the reason otherwise, so accepting tests assert false and refusing tests expect
 * true. Results arrive through the output pointer, and each input gets a fresh object so that
 * nothing carries over between rows.
 */
#include "web/http/url.h"

#include <gtest/gtest.h>

namespace web::http {
namespace {

TEST(ParseTargetTest, DecodesPathsAndQueries) {
  struct Case {
    std::string raw, path;
    std::vector<std::string> segments;
    std::string query_name, query_value;
  } cases[] = {
      {"/", "/", {}, "", ""},
      {"/device/12", "/device/12", {"device", "12"}, "", ""},
      {"/config/", "/config", {"config"}, "", ""},
      {"/events?type=Failure&page=2", "/events", {"events"}, "type", "Failure"},
      {"/events?Event=a+b%20c", "/events", {"events"}, "Event", "a b c"},
      {"/x%C3%A9", "/x\xc3\xa9", {"x\xc3\xa9"}, "", ""},
      {"/events?type=", "/events", {"events"}, "type", ""},
      {"/q?flag", "/q", {"q"}, "flag", ""},
  };
  for (const Case& c : cases) {
    Target t;
    const auto why = ParseTarget(c.raw, &t);
    // The reason is dereferenced only when the assertion fails, which is exactly when there is
    // one.
    ASSERT_FALSE(why) << c.raw << ": " << *why;
    EXPECT_EQ(t.path, c.path) << c.raw;
    EXPECT_EQ(t.segments, c.segments) << c.raw;
    // An empty query_name marks a row with no query to look up. A name without "=" still counts as
    // present: "/q?flag" must give a non-null, empty value.
    if (!c.query_name.empty()) {
      ASSERT_NE(t.query.Find(c.query_name), nullptr) << c.raw;
      EXPECT_EQ(*t.query.Find(c.query_name), c.query_value) << c.raw;
    }
  }
}

TEST(ParseTargetTest, RefusesWhatIsNotAPlainPath) {
  const char* cases[] = {
      "",                    // nothing
      "http://x/",           // absolute form
      "*",                   // asterisk form
      "/a/../etc/passwd",    // parent segment
      "/a/./b",              // dot segment
      "/a/%2e%2e/b",         // encoded parent segment
      "/a%2Fb",              // encoded slash
      "/a//b",               // empty segment
      "/a%zz",               // bad escape
      "/a%4",                // truncated escape
      "/a%00b",              // NUL
      "/a%0d%0aSet-Cookie",  // line break in the path
      "/a%ff",               // not UTF-8
      "/a%c0%af",            // overlong UTF-8
      "/a?x=%00",            // NUL in a query value
      "/a?x=%0a",            // line break in a query value
      "/a?%zz=1",            // bad escape in a name
  };
  for (const char* raw : cases) {
    Target t;
    EXPECT_TRUE(ParseTarget(raw, &t)) << raw;
  }
}

TEST(ParseFormTest, KeepsOrderRepeatsAndLineBreaksInValues) {
  Params p;
  // The empty piece between the two ampersands is not an error, and "+" decodes to a space. CR and
  // LF are accepted in a form value, while ParseTarget refuses them in a query value.
  ASSERT_FALSE(ParseForm("a=1&b=two+words&a=3&Email_Failure=line%0D%0Anext%09tab&&empty=", &p));
  EXPECT_EQ(p.Count("a"), 2);
  EXPECT_EQ(p.Get("a"), "1");
  EXPECT_EQ(p.Get("b"), "two words");
  EXPECT_EQ(p.Get("Email_Failure"), "line\r\nnext\ttab");
  // The fallback is for a missing name only; a field present with an empty value keeps it.
  EXPECT_EQ(p.Get("empty", "absent"), "");
  EXPECT_EQ(p.Get("missing", "absent"), "absent");
}

TEST(ParseFormTest, RefusesBadFields) {
  // A line break is still refused in a field name, and "%e2%82" is the start of a three-byte
  // sequence that never ends.
  const char* cases[] = {"a=%00", "a%0a=1", "a=%e2%82", "a=%g1"};
  for (const char* body : cases) {
    Params p;
    EXPECT_TRUE(ParseForm(body, &p)) << body;
  }
  std::string many;
  // The loop includes kMaxFields itself, so the body holds one field more than the limit.
  for (size_t i = 0; i <= kMaxFields; ++i) many += "f=1&";
  Params p;
  EXPECT_TRUE(ParseForm(many, &p));
}

TEST(Utf8Test, AcceptsValidAndRefusesMalformedSequences) {
  EXPECT_TRUE(IsUtf8("plain"));
  EXPECT_TRUE(IsUtf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));  // é € 😀
  EXPECT_FALSE(IsUtf8("\xc3"));                                 // truncated
  EXPECT_FALSE(IsUtf8("\xe0\x80\x80"));                         // overlong
  EXPECT_FALSE(IsUtf8("\xed\xa0\x80"));                         // surrogate
  EXPECT_FALSE(IsUtf8("\xf4\x90\x80\x80"));                     // above U+10FFFF
}

TEST(QueryEscapeTest, EscapesAllButUnreserved) {
  // A space becomes %20 rather than "+", and é is escaped byte by byte, in upper-case hex.
  EXPECT_EQ(QueryEscape("a b&c=d/é-_.~"), "a%20b%26c%3Dd%2F%C3%A9-_.~");
}

}  // namespace
}  // namespace web::http
