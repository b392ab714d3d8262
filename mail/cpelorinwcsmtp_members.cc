// The members of _cPelorinWCSMTP by name, for hosts that dispatch by name.
#include "mail/cpelorinwcsmtp.h"

namespace mail {

const std::vector<MemberEntry>& cPelorinWCSMTP::Members() {
  using C = cPelorinWCSMTP;
  // One member a line, in slot order.
  // clang-format off
  static const std::vector<MemberEntry> kMembers = {
      WC_LONG_PROPERTY(C, SMTP_Checking, 0, 1),
      WC_LONG_PROPERTY(C, Min_Between_Checks, 1, 60),
      WC_TEXT_PROPERTY(C, DB_Filename),
      WC_FUNCTION(C, DB_Initialize),
      WC_FUNCTION(C, DB_Close),
      WC_LONG_PROPERTY(C, Debugging, 0, 10),
      WC_FUNCTION(C, Get_Version),
      WC_FUNCTION(C, DB_State),
  };
  // clang-format on
  return kMembers;
}

const MemberEntry* cPelorinWCSMTP::FindMember(const std::string& name) {
  return platform::FindMember(Members(), name);
}

}  // namespace mail
