/*
 * Converts roles to and from their names; every enumerator survives the round trip, and a value
 * outside the enum is named as the lowest role.
 */
#include "web/auth/roles.h"

namespace web::auth {

std::optional<Role> ParseRole(std::string_view text) {
  if (text == "viewer") return Role::kViewer;
  if (text == "operator") return Role::kOperator;
  if (text == "admin") return Role::kAdmin;
  return std::nullopt;
}

const char* RoleName(Role role) {
  switch (role) {
    case Role::kViewer:
      return "viewer";
    case Role::kOperator:
      return "operator";
    case Role::kAdmin:
      return "admin";
  }
  return "viewer";
}

}  // namespace web::auth
