// The credentials of an Authorization header: HTTP basic authentication (RFC 7617), which
// scrapers and status widgets send because they cannot fill in a login form, and a bearer
// token (RFC 6750). The scheme is matched without regard to letter case; anything that is
// not exactly one of the two forms is nullopt, never a guess.
//
// Thread safety: pure functions.
#ifndef WEB_HTTP_AUTHORIZATION_H_
#define WEB_HTTP_AUTHORIZATION_H_

#include <optional>
#include <string>
#include <string_view>

namespace web::http {

struct BasicCredentials {
  std::string user;
  std::string password;
};

// "Basic " followed by the base64 (RFC 4648 section 4, padded or not) of "user:password";
// the user is what comes before the first ':'. Nullopt for another scheme, bad base64, no
// ':', or a control character in the decoded text.
std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view header);

// "Bearer " followed by the token (one or more visible ASCII characters).
std::optional<std::string> ParseBearerAuthorization(std::string_view header);

}  // namespace web::http

#endif  // WEB_HTTP_AUTHORIZATION_H_
