// The members of _cPelorinWC by name, for hosts that dispatch by name.
#include "monitor/shell/cpelorinwc.h"

namespace monitor {

const std::vector<MemberEntry>& cPelorinWC::Members() {
  using C = cPelorinWC;
  static const std::vector<MemberEntry> kMembers = {
      WC_LONG_PROPERTY(C, Debugging),
      WC_LONG_PROPERTY(C, Port_Timeout),
      WC_LONG_PROPERTY(C, Monitoring),
      WC_LONG_PROPERTY(C, Ping_Timeout),
      WC_LONG_PROPERTY(C, Ping_Count),
      WC_LONG_PROPERTY(C, Ping_Packet_Size),
      WC_FUNCTION(C, Get_Checking_State),
      WC_FUNCTION(C, Get_Version),
      WC_LONG_PROPERTY(C, Failure_Count),
      WC_LONG_PROPERTY(C, Recovered_Icon_Reset),
      WC_LONG_PROPERTY(C, Min_Between_Checks),
      WC_LONG_PROPERTY(C, Event_History),
      WC_LONG_PROPERTY(C, Results_History),
      WC_LONG_PROPERTY(C, SendOnActivity),
      WC_FUNCTION(C, ResetCounters),
      WC_FUNCTION(C, ClearEventLog),
      WC_FUNCTION(C, ClearPortLog),
      WC_FUNCTION(C, ClearSMTPQueue),
      WC_FUNCTION(C, Get_Next_Check),
      WC_LONG_PROPERTY(C, DB_OpenExclusive),
      WC_TEXT_PROPERTY(C, DB_Filename),
      WC_FUNCTION(C, DB_Initialize),
      WC_FUNCTION(C, DB_Close),
      WC_FUNCTION(C, DB_Compact),
      WC_LONG_PROPERTY(C, Enable_Results_History),
      WC_FUNCTION(C, DB_State),
  };
  return kMembers;
}

const MemberEntry* cPelorinWC::FindMember(const std::string& name) {
  return platform::FindMember(Members(), name);
}

}  // namespace monitor
