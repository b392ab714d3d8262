// What a user or a token may do. Each role includes the ones below it:
//   viewer    reads every page and the API's GETs;
//   operator  also acknowledges failures, takes devices out of and back into monitoring,
//             keeps the maintenance windows, switches monitoring and mail sending, and
//             sends test mails and test messages;
//   admin     also changes the configuration, the other control properties, compacts the
//             database, clears the logs and queues, and reads the audit trail.
//
// Thread safety: pure functions.
#ifndef WEB_AUTH_ROLES_H_
#define WEB_AUTH_ROLES_H_

#include <optional>
#include <string>
#include <string_view>

namespace web::auth {

enum class Role { kViewer = 0, kOperator = 1, kAdmin = 2 };

// "viewer", "operator", "admin" (lower case only); nullopt for anything else.
std::optional<Role> ParseRole(std::string_view text);
const char* RoleName(Role role);
// True when `have` may do what needs `need`.
inline bool Allows(Role have, Role need) { return static_cast<int>(have) >= static_cast<int>(need); }

}  // namespace web::auth

#endif  // WEB_AUTH_ROLES_H_
