// The members of _cPelorinWC by name, for hosts that dispatch by name.
#include "monitor/shell/cpelorinwc.h"

namespace monitor {

// Gives hosts that know a member only by its name a way to reach it, through one table that
// FindMember searches. The macros tie a name to the member functions of the class, and number
// properties also carry two limits. Those limits repeat the outer bounds used by the setters, so a
// changed range has to be changed in both places. They do not express the finer rules:
// Ping_Samples is listed as 0 to 20, yet its setter refuses 1.
const std::vector<MemberEntry>& cPelorinWC::Members() {
  using C = cPelorinWC;
  // Built on the first call and shared by all controls, so it holds nothing that belongs to one
  // instance; the control is named only by its type.
  static const std::vector<MemberEntry> kMembers = {
      WC_LONG_PROPERTY(C, Debugging, 0, 10),
      WC_LONG_PROPERTY(C, Port_Timeout, 40000, 60000),
      WC_LONG_PROPERTY(C, Monitoring, 0, 1),
      WC_LONG_PROPERTY(C, Ping_Timeout, 500, 10000),
      WC_LONG_PROPERTY(C, Ping_Count, 1, 5),
      WC_LONG_PROPERTY(C, Ping_Packet_Size, 64, 128),
      WC_FUNCTION(C, Get_Checking_State),
      WC_FUNCTION(C, Get_Version),
      WC_LONG_PROPERTY(C, Failure_Count, 1, 60),
      WC_LONG_PROPERTY(C, Recovered_Icon_Reset, 1, 128),
      WC_LONG_PROPERTY(C, Min_Between_Checks, 1, 60),
      WC_LONG_PROPERTY(C, Event_History, 1, 90),
      WC_LONG_PROPERTY(C, Results_History, 1, 7),
      WC_LONG_PROPERTY(C, SendOnActivity, 0, 1),
      WC_FUNCTION(C, ResetCounters),
      WC_FUNCTION(C, ClearEventLog),
      WC_FUNCTION(C, ClearPortLog),
      WC_FUNCTION(C, ClearSMTPQueue),
      WC_FUNCTION(C, Get_Next_Check),
      WC_LONG_PROPERTY(C, DB_OpenExclusive, 0, 1),
      WC_TEXT_PROPERTY(C, DB_Filename),
      WC_FUNCTION(C, DB_Initialize),
      WC_FUNCTION(C, DB_Close),
      WC_FUNCTION(C, DB_Compact),
      WC_LONG_PROPERTY(C, Enable_Results_History, 0, 1),
      WC_FUNCTION(C, DB_State),
      WC_LONG_PROPERTY(C, Probe_Pause, 0, 1000),
      WC_LONG_PROPERTY(C, Ping_Parallel, 1, 1024),
      WC_LONG_PROPERTY(C, Port_Parallel, 11, 1024),
      WC_LONG_PROPERTY(C, Renotify_Checks, 0, 10000),
      WC_LONG_PROPERTY(C, Flap_High, 0, 100),
      WC_LONG_PROPERTY(C, Flap_Low, 0, 100),
      WC_TEXT_PROPERTY(C, Monitor_Groups),
      WC_LONG_PROPERTY(C, Storm_Limit, 0, 100000),
      WC_LONG_PROPERTY(C, Ping_Samples, 0, 20),
      WC_LONG_PROPERTY(C, Port_Samples, 0, 10),
      WC_LONG_PROPERTY(C, Ping_Hold, 0, 10000),
  };
  return kMembers;
}

// Searches the one static table, which is not changed after it is built, so an entry found there
// does not depend on any control's lifetime.
const MemberEntry* cPelorinWC::FindMember(const std::string& name) {
  return platform::FindMember(Members(), name);
}

}  // namespace monitor
