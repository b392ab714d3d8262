// The members of _cPelorinWC by name, for hosts that dispatch by name.
#include "monitor/shell/cpelorinwc.h"

namespace monitor {

using platform::Variant;
using Kind = MemberEntry::Kind;

// A property of type Long: the getter, and a setter that converts the value as the
// language does (CLng), which raises Type mismatch or Overflow.
#define WC_LONG_PROPERTY(Name)                                                            \
  MemberEntry {                                                                           \
#Name, Kind::kProperty,                                                               \
        [](cPelorinWC &                                                                   \
           c) { return Variant(c.Name()); }, [](cPelorinWC & c,                           \
                                                const Variant& v) { c.Name(v.ToLong()); } \
  }
#define WC_FUNCTION(Name, Convert)                                                             \
  MemberEntry {                                                                                \
#Name, Kind::kFunction, [](cPelorinWC & c) { return Variant(Convert(c.Name())); }, nullptr \
  }

const std::vector<MemberEntry>& cPelorinWC::Members() {
  using Text = std::string;
  static const std::vector<MemberEntry> kMembers = {
      WC_LONG_PROPERTY(Debugging),
      WC_LONG_PROPERTY(Port_Timeout),
      WC_LONG_PROPERTY(Monitoring),
      WC_LONG_PROPERTY(Ping_Timeout),
      WC_LONG_PROPERTY(Ping_Count),
      WC_LONG_PROPERTY(Ping_Packet_Size),
      WC_FUNCTION(Get_Checking_State, int32_t),
      WC_FUNCTION(Get_Version, Text),
      WC_LONG_PROPERTY(Failure_Count),
      WC_LONG_PROPERTY(Recovered_Icon_Reset),
      WC_LONG_PROPERTY(Min_Between_Checks),
      WC_LONG_PROPERTY(Event_History),
      WC_LONG_PROPERTY(Results_History),
      WC_LONG_PROPERTY(SendOnActivity),
      WC_FUNCTION(ResetCounters, Text),
      WC_FUNCTION(ClearEventLog, Text),
      WC_FUNCTION(ClearPortLog, Text),
      WC_FUNCTION(ClearSMTPQueue, Text),
      WC_FUNCTION(Get_Next_Check, Text),
      WC_LONG_PROPERTY(DB_OpenExclusive),
      MemberEntry{"DB_Filename", Kind::kProperty,
                  [](cPelorinWC& c) { return Variant(c.DB_Filename()); },
                  [](cPelorinWC& c, const Variant& v) { c.DB_Filename(v.ToText()); }},
      WC_FUNCTION(DB_Initialize, bool),
      WC_FUNCTION(DB_Close, bool),
      WC_FUNCTION(DB_Compact, bool),
      WC_LONG_PROPERTY(Enable_Results_History),
      WC_FUNCTION(DB_State, int32_t),
  };
  return kMembers;
}

#undef WC_LONG_PROPERTY
#undef WC_FUNCTION

const MemberEntry* cPelorinWC::FindMember(const std::string& name) {
  for (const MemberEntry& m : Members()) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

}  // namespace monitor
