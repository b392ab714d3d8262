/*
 * Checks both Authorization parsers with tables of header values, one row per accepted or refused
 * form. The rows are run in a loop, and the header is printed with a failure because the rows
 * share the same assertion lines.
 */
#include "web/http/authorization.h"

#include <gtest/gtest.h>

namespace web::http {
namespace {

// Accepted rows cover letter case, extra blanks, missing padding and an empty user or password.
// Refused rows break one rule or another: "YWxpY" has 5 characters, and a remainder of 1 after
// groups of four cannot form a byte.
TEST(AuthorizationTest, BasicCredentialsAreDecodedStrictly) {
  const struct {
    const char* header;
    // When false, the user and password of the row are not compared and are left empty.
    bool parsed;
    const char* user;
    const char* password;
  } cases[] = {
      {"Basic YWxpY2U6czNjcmV0", true, "alice", "s3cret"},
      {"basic YWxpY2U6czNjcmV0", true, "alice", "s3cret"},
      {"BASIC   YWxpY2U6czNjcmV0  ", true, "alice", "s3cret"},
      // "alice:pass:with:colons": the user ends at the first colon.
      {"Basic YWxpY2U6cGFzczp3aXRoOmNvbG9ucw==", true, "alice", "pass:with:colons"},
      {"Basic YWxpY2U6cGFzczp3aXRoOmNvbG9ucw", true, "alice", "pass:with:colons"},
      {"Basic Ym9iOg==", true, "bob", ""},                             // "bob:"
      {"Basic OnB3", true, "", "pw"},                                  // ":pw"
      {"Basic w7xzZXI6cMOkc3M=", true, "\xC3\xBCser", "p\xC3\xA4ss"},  // UTF-8 survives
      {"Basic YWxpY2U=", false, "", ""},                               // "alice": no colon
      {"Basic YWxpY2U6czNjcmV0=", false, "", ""},                      // padding of a bad length
      {"Basic YWxp=Y2U6", false, "", ""},                              // padding inside
      {"Basic YWxpY2U6czNjcmV0!", false, "", ""},                      // not base64
      {"Basic YWxpY", false, "", ""},                                  // a length base64 never has
      {"Basic YWxpY2U6YQpi", false, "", ""},                           // "alice:a\nb"
      {"Basic", false, "", ""},
      {"Basic ", false, "", ""},
      {"BasicYWxpY2U6czNjcmV0", false, "", ""},
      {"Bearer YWxpY2U6czNjcmV0", false, "", ""},
      {"Digest username=\"alice\"", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto got = ParseBasicAuthorization(c.header);
    // Fatal, so a wrong row ends the test here instead of going on to the field checks.
    ASSERT_EQ(got.has_value(), c.parsed) << c.header;
    if (got) {
      EXPECT_EQ(got->user, c.user) << c.header;
      EXPECT_EQ(got->password, c.password) << c.header;
    }
  }
}

// Blanks around the token are dropped, but one inside it refuses the header: "bearer  tok  " gives
// "tok", "two words" gives nothing.
TEST(AuthorizationTest, BearerTokensAreOneVisibleWord) {
  const struct {
    const char* header;
    const char* token;  // nullptr: refused
  } cases[] = {
      {"Bearer abc.DEF-123_~+/=", "abc.DEF-123_~+/="},
      {"bearer  tok  ", "tok"},
      {"Bearer two words", nullptr},
      {"Bearer ", nullptr},
      {"Bearer", nullptr},
      {"Bearer t\xC3\xB6k", nullptr},
      {"Basic dG9rZW4=", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = ParseBearerAuthorization(c.header);
    // Refused rows need their own branch, since a null pointer cannot be compared with a string.
    if (c.token == nullptr) {
      EXPECT_FALSE(got) << c.header;
    } else {
      // Must hold before the token is dereferenced on the next line.
      ASSERT_TRUE(got) << c.header;
      EXPECT_EQ(*got, c.token) << c.header;
    }
  }
}

}  // namespace
}  // namespace web::http
