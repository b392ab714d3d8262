// The members of _cPelorinWCSMTP by name, for hosts that dispatch by name.
#include "mail/cpelorinwcsmtp.h"

namespace mail {

using platform::Variant;
using Kind = MemberEntry::Kind;

const std::vector<MemberEntry>& cPelorinWCSMTP::Members() {
  using C = cPelorinWCSMTP;
  // Long properties convert the value as the language does (CLng), which raises Type
  // mismatch or Overflow; DB_Filename takes the value's text.
  static const std::vector<MemberEntry> kMembers = {
      {"SMTP_Checking", Kind::kProperty, [](C& c) { return Variant(c.SMTP_Checking()); },
       [](C& c, const Variant& v) { c.SMTP_Checking(v.ToLong()); }},
      {"Min_Between_Checks", Kind::kProperty, [](C& c) { return Variant(c.Min_Between_Checks()); },
       [](C& c, const Variant& v) { c.Min_Between_Checks(v.ToLong()); }},
      {"DB_Filename", Kind::kProperty, [](C& c) { return Variant(c.DB_Filename()); },
       [](C& c, const Variant& v) { c.DB_Filename(v.ToText()); }},
      {"DB_Initialize", Kind::kFunction, [](C& c) { return Variant(c.DB_Initialize()); }, nullptr},
      {"DB_Close", Kind::kFunction, [](C& c) { return Variant(c.DB_Close()); }, nullptr},
      {"Debugging", Kind::kProperty, [](C& c) { return Variant(c.Debugging()); },
       [](C& c, const Variant& v) { c.Debugging(v.ToLong()); }},
      {"Get_Version", Kind::kFunction, [](C& c) { return Variant(c.Get_Version()); }, nullptr},
      {"DB_State", Kind::kFunction, [](C& c) { return Variant(c.DB_State()); }, nullptr},
  };
  return kMembers;
}

const MemberEntry* cPelorinWCSMTP::FindMember(const std::string& name) {
  for (const MemberEntry& m : Members()) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

}  // namespace mail
