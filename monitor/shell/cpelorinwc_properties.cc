// The property accessors of cPelorinWC, the range test and the persistence handlers.
#include "monitor/shell/cpelorinwc.h"
#include "shared/control_runtime.h"
#include "shared/group_list.h"

namespace monitor {

namespace {

// Reads, tests and stores the control's settings, and resets, restores and saves them as one set.
// Number getters go through GetLong; number setters with a plain range go through LetLong, while
// those with a further rule work out validity themselves, and both kinds end in
// shared::StoreIfValid. Values sit either in the instance's ctx_.props or in the runtime shared by
// the thread. The persistence handlers walk the table from PersistedProperties and reach the
// fields directly, past the setters. The group list is held twice, as text and as ids, so whatever
// changes one must bring the other along.
constexpr const char* kMonitoringOn = "Monitoring is ON.";
constexpr const char* kMonitoringOff = "Monitoring is OFF.";

// The first literal is made a std::string because two character pointers cannot be added. For
// Ping_Count the result is "Entered Ping_Count Property Get Sub."
std::string GetTrace(const char* property) {
  return std::string("Entered ") + property + " Property Get Sub.";
}
std::string LetTrace(const char* property) {
  return std::string("Entered ") + property + " Property Let Sub.";
}

}  // namespace

// Both ends belong to the range: with 1 and 5, the values 1 and 5 pass while 0 and 6 fail. A
// minimum above the maximum lets nothing pass.
bool cPelorinWC::IsValid(int32_t value, int32_t minimum, int32_t maximum) {
  // A trace that fails is skipped here, so it cannot stop a setter before its value has been
  // tested.
  shared::SkipOnError([&] { rt_.Trace(5, "Entered IsValid Sub."); });
  return minimum <= value && value <= maximum;
}

// The caller has already read the field when this runs, so the result is the value as it was
// before the trace. The trace text goes in as a lambda and is put together only if Trace calls it.
int32_t cPelorinWC::GetLong(const char* property, int32_t value) {
  rt_.Trace(4, [&] { return GetTrace(property); });
  return value;
}

// The parameter stored is a reference to the field itself, in the instance's properties or in the
// shared runtime, so one function serves both homes. For Ping_Count 6 with limits 1 and 5, IsValid
// gives false and so does this function, and the caller must not act as if the value had been
// taken.
bool cPelorinWC::LetLong(const char* property, int32_t value, int32_t minimum, int32_t maximum,
                         const char* warning, int32_t& stored, int32_t trace_threshold) {
  rt_.Trace(trace_threshold, [&] { return LetTrace(property); });
  // IsValid runs while the arguments are evaluated, so its own trace comes after the setter's
  // trace and before anything is stored.
  return shared::StoreIfValid(rt_, site_, property, IsValid(value, minimum, maximum), value, stored,
                              warning);
}

int32_t cPelorinWC::Debugging() { return GetLong("Debugging", rt_.DebugLevel); }
// The trace call comes before the store, so it still runs under the old level. Its threshold is 5
// here, where LetLong otherwise uses 4.
void cPelorinWC::Debugging(int32_t New_Debugging) {
  LetLong("Debugging", New_Debugging, 0, 10,
          "Debugging is not valid, using default.  Must be between 0 and 10.", rt_.DebugLevel, 5);
}

int32_t cPelorinWC::Port_Timeout() { return GetLong("Port_Timeout", ctx_.props.Port_Timeout); }
void cPelorinWC::Port_Timeout(int32_t New_Port_Timeout) {
  LetLong("Port_Timeout", New_Port_Timeout, 40000, 60000,
          "Port_Timeout is not valid, using default.  Must be between 40000 and 60000.",
          ctx_.props.Port_Timeout);
}

int32_t cPelorinWC::Monitoring() { return GetLong("Monitoring", rt_.MonitoringState); }
void cPelorinWC::Monitoring(int32_t New_Monitoring) {
  // The notice is given on every accepted value, also when it did not change. Timer1 is
  // left alone: the scheduler reads the switch at its next tick.
  if (LetLong("Monitoring", New_Monitoring, 0, 1,
              "Monitoring value is not valid, using default.  Must be between 0 (off) and 1 (on).",
              rt_.MonitoringState)) {
    // Only 0 and 1 get this far, so comparing with 0 is enough to pick the text. A refused value
    // gives no ON or OFF notice.
    rt_.Notice(New_Monitoring == 0 ? kMonitoringOff : kMonitoringOn, platform::kLogInformation,
               shared::kEventInformation);
  }
}

int32_t cPelorinWC::Ping_Timeout() { return GetLong("Ping_Timeout", ctx_.props.Ping_Timeout); }
// Milliseconds. The Ping_Samples setter multiplies by this value to estimate how long a silent
// host takes; a change made here does not repeat that estimate.
void cPelorinWC::Ping_Timeout(int32_t New_Ping_Timeout) {
  LetLong("Ping_Timeout", New_Ping_Timeout, 500, 10000,
          "Ping_Timeout is not valid, using default.  Must be between 500 and 10000.",
          ctx_.props.Ping_Timeout);
}

int32_t cPelorinWC::Ping_Count() { return GetLong("Ping_Count", ctx_.props.Ping_Count); }
void cPelorinWC::Ping_Count(int32_t New_Ping_Count) {
  LetLong("Ping_Count", New_Ping_Count, 1, 5,
          "Ping_Count is not valid, using default.  Must be between 1 and 5.",
          ctx_.props.Ping_Count);
}

int32_t cPelorinWC::Ping_Packet_Size() {
  return GetLong("Ping_Packet_Size", ctx_.props.Ping_Packet_Size);
}
void cPelorinWC::Ping_Packet_Size(int32_t New_Ping_Packet_Size) {
  LetLong("Ping_Packet_Size", New_Ping_Packet_Size, 64, 128,
          "Ping_Packet_Size is not valid, using default.  Must be between 64 and 128.",
          ctx_.props.Ping_Packet_Size);
}

int32_t cPelorinWC::Failure_Count() { return GetLong("Failure_Count", ctx_.props.Failure_Count); }
void cPelorinWC::Failure_Count(int32_t New_Failure_Count) {
  LetLong("Failure_Count", New_Failure_Count, 1, 60,
          "Failure_Count is not valid, using default.  Must be between 1 and 60.",
          ctx_.props.Failure_Count);
}

int32_t cPelorinWC::Recovered_Icon_Reset() {
  return GetLong("Recovered_Icon_Reset", ctx_.props.Recovered_Icon_Reset);
}
void cPelorinWC::Recovered_Icon_Reset(int32_t New_Recovered_Icon_Reset) {
  LetLong("Recovered_Icon_Reset", New_Recovered_Icon_Reset, 1, 128,
          "Recovered_Icon_Reset is not valid, using default.  Must be between 1 and 128.",
          ctx_.props.Recovered_Icon_Reset);
}

int32_t cPelorinWC::Min_Between_Checks() {
  return GetLong("Min_Between_Checks", ctx_.props.Min_Between_Checks);
}
// Minutes, which the Ping_Samples setter turns into milliseconds when it compares a job with the
// interval. Shortening the interval here does not run that comparison again.
void cPelorinWC::Min_Between_Checks(int32_t New_Min_Between_Checks) {
  LetLong("Min_Between_Checks", New_Min_Between_Checks, 1, 60,
          "Min_Between_Checks is not valid, using default.  Must be between 1 and 60.",
          ctx_.props.Min_Between_Checks);
}

int32_t cPelorinWC::Event_History() { return GetLong("Event_History", ctx_.props.Event_History); }
void cPelorinWC::Event_History(int32_t New_Event_History) {
  LetLong("Event_History", New_Event_History, 1, 90,
          "New_Event_History is not valid, using default.  Must be between 1 and 90.",
          ctx_.props.Event_History);
}

int32_t cPelorinWC::Results_History() {
  return GetLong("Results_History", ctx_.props.Results_History);
}
void cPelorinWC::Results_History(int32_t New_Results_History) {
  LetLong("Results_History", New_Results_History, 1, 7,
          "New_Results_History is not valid, using default.  Must be between 1 and 7.",
          ctx_.props.Results_History);
}

int32_t cPelorinWC::SendOnActivity() {
  return GetLong("SendOnActivity", ctx_.props.SendOnActivity);
}
void cPelorinWC::SendOnActivity(int32_t New_SendOnActivity) {
  LetLong("SendOnActivity", New_SendOnActivity, 0, 1,
          "New_SendOnActivity is not valid, using default.  Must be between 0 and 1.",
          ctx_.props.SendOnActivity);
}

int32_t cPelorinWC::DB_OpenExclusive() { return GetLong("DB_OpenExclusive", rt_.DBOpenExclusive); }
// True is 1 here, unlike the -1 that DB_State reports for an open database; a host that passes -1
// has it refused.
void cPelorinWC::DB_OpenExclusive(int32_t New_DB_OpenExclusive) {
  LetLong("DB_OpenExclusive", New_DB_OpenExclusive, 0, 1,
          "New_DB_OpenExclusive is not valid, using default.  Must be between 0 (False) and 1 "
          "(True).",
          rt_.DBOpenExclusive);
}

std::string cPelorinWC::DB_Filename() {
  rt_.Trace(4, [] { return GetTrace("DB_Filename"); });
  return rt_.DBFilename;
}
void cPelorinWC::DB_Filename(const std::string& New_DB_Filename) {
  // A new file name takes effect at the next open; the open connection is left alone.
  rt_.Trace(4, [] { return LetTrace("DB_Filename"); });
  // The only test is that the name is not empty. Whether such a file exists or can be opened is
  // not looked at here.
  shared::StoreIfValid(rt_, site_, "DB_Filename", !New_DB_Filename.empty(), New_DB_Filename,
                       rt_.DBFilename, "New_DB_Filename is not valid, using default.");
}

int32_t cPelorinWC::Enable_Results_History() {
  return GetLong("Enable_Results_History", ctx_.props.Enable_Results_History);
}
void cPelorinWC::Enable_Results_History(int32_t New_Enable_Results_History) {
  LetLong("Enable_Results_History", New_Enable_Results_History, 0, 1,
          "New_Enable_Results_History is not valid, using default.  Must be between 0 (False) "
          "and 1 (True).",
          ctx_.props.Enable_Results_History);
}

int32_t cPelorinWC::Probe_Pause() { return GetLong("Probe_Pause", ctx_.props.Probe_Pause); }
void cPelorinWC::Probe_Pause(int32_t New_Probe_Pause) {
  LetLong("Probe_Pause", New_Probe_Pause, 0, 1000,
          "Probe_Pause is not valid, using default.  Must be between 0 and 1000.",
          ctx_.props.Probe_Pause);
}

int32_t cPelorinWC::Ping_Parallel() { return GetLong("Ping_Parallel", ctx_.props.Ping_Parallel); }
void cPelorinWC::Ping_Parallel(int32_t New_Ping_Parallel) {
  LetLong("Ping_Parallel", New_Ping_Parallel, 1, 1024,
          "Ping_Parallel is not valid, using default.  Must be between 1 and 1024.",
          ctx_.props.Ping_Parallel);
}

int32_t cPelorinWC::Ping_Hold() { return GetLong("Ping_Hold", ctx_.props.Ping_Hold); }
void cPelorinWC::Ping_Hold(int32_t New_Ping_Hold) {
  LetLong("Ping_Hold", New_Ping_Hold, 0, 10000,
          "Ping_Hold is not valid, using default.  Must be between 0 and 10000.",
          ctx_.props.Ping_Hold);
}

int32_t cPelorinWC::Port_Parallel() { return GetLong("Port_Parallel", ctx_.props.Port_Parallel); }
void cPelorinWC::Port_Parallel(int32_t New_Port_Parallel) {
  LetLong("Port_Parallel", New_Port_Parallel, 11, 1024,
          "Port_Parallel is not valid, using default.  Must be between 11 and 1024.",
          ctx_.props.Port_Parallel);
}

int32_t cPelorinWC::Storm_Limit() { return GetLong("Storm_Limit", ctx_.props.Storm_Limit); }
void cPelorinWC::Storm_Limit(int32_t New_Storm_Limit) {
  LetLong("Storm_Limit", New_Storm_Limit, 0, 100000,
          "Storm_Limit is not valid, using default.  Must be between 0 and 100000.",
          ctx_.props.Storm_Limit);
}

int32_t cPelorinWC::Renotify_Checks() {
  return GetLong("Renotify_Checks", ctx_.props.Renotify_Checks);
}
void cPelorinWC::Renotify_Checks(int32_t New_Renotify_Checks) {
  LetLong("Renotify_Checks", New_Renotify_Checks, 0, 10000,
          "Renotify_Checks is not valid, using default.  Must be between 0 and 10000.",
          ctx_.props.Renotify_Checks);
}

int32_t cPelorinWC::Flap_High() { return GetLong("Flap_High", ctx_.props.Flap_High); }
// Flap_High and Flap_Low are tested against each other's current value, so the order of two
// changes matters. From 20 and 30 to 40 and 50, set Flap_High first: 50 is above 20, then 40 is
// below 50. The other way round, 40 is not below 30 and is refused. To move both down, set
// Flap_Low first.
void cPelorinWC::Flap_High(int32_t New_Flap_High) {
  rt_.Trace(5, [] { return LetTrace("Flap_High"); });
  const int32_t low = ctx_.props.Flap_Low;
  // Zero is accepted whatever Flap_Low holds, so flapping detection can be switched off in one
  // step. While Flap_Low is 100, zero is the only value accepted, since nothing up to 100 lies
  // above it.
  const bool valid = IsValid(New_Flap_High, 0, 100) && (New_Flap_High == 0 || New_Flap_High > low);
  shared::StoreIfValid(rt_, site_, "Flap_High", valid, New_Flap_High, ctx_.props.Flap_High,
                       "Flap_High is not valid, using default.  Must be between 0 (off) and 100, "
                       "and above Flap_Low.");
}

int32_t cPelorinWC::Flap_Low() { return GetLong("Flap_Low", ctx_.props.Flap_Low); }
void cPelorinWC::Flap_Low(int32_t New_Flap_Low) {
  rt_.Trace(5, [] { return LetTrace("Flap_Low"); });
  const int32_t high = ctx_.props.Flap_High;
  // With Flap_High at 0 there is no upper partner to stay below, and the whole range 0 to 100 is
  // open. Otherwise equal values are refused: 30 against a Flap_High of 30 fails.
  const bool valid = IsValid(New_Flap_Low, 0, 100) && (high == 0 || New_Flap_Low < high);
  shared::StoreIfValid(rt_, site_, "Flap_Low", valid, New_Flap_Low, ctx_.props.Flap_Low,
                       "Flap_Low is not valid, using default.  Must be between 0 and 100, and "
                       "below Flap_High.");
}

int32_t cPelorinWC::Ping_Samples() { return GetLong("Ping_Samples", ctx_.props.Ping_Samples); }
void cPelorinWC::Ping_Samples(int32_t New_Ping_Samples) {
  rt_.Trace(5, [] { return LetTrace("Ping_Samples"); });
  // Zero is let through ahead of the range test, which starts at 2; a value of 1 fails both parts
  // and is refused.
  const bool valid = New_Ping_Samples == 0 || IsValid(New_Ping_Samples, 2, 20);
  if (!shared::StoreIfValid(rt_, site_, "Ping_Samples", valid, New_Ping_Samples,
                            ctx_.props.Ping_Samples,
                            "Ping_Samples is not valid, using default.  Must be 0 (off) or "
                            "between 2 and 20.")) {
    // A refused value ends here, so no job length is worked out for a number that was not stored.
    return;
  }
  // The requests go out 20 ms apart and each waits up to Ping_Timeout: a host that does
  // not answer holds its job for about that long.
  const int64_t job_ms = int64_t{New_Ping_Samples} * ctx_.props.Ping_Timeout +
                         int64_t{20} * (New_Ping_Samples > 0 ? New_Ping_Samples - 1 : 0);
  // With 20 samples and a Ping_Timeout of 10000 a job takes 20 * 10000 + 20 * 19 = 200380 ms:
  // longer than an interval of 3 minutes (180000), shorter than one of 4 (240000). The sums are
  // done in 64 bits because restored settings are not range tested, and a large one could overflow
  // 32 bits.
  if (New_Ping_Samples > 0 && job_ms > int64_t{ctx_.props.Min_Between_Checks} * 60000) {
    // The new value is already stored at this point; the notice warns about it but does not take
    // it back.
    rt_.Notice("Ping_Samples times Ping_Timeout (" + std::to_string(job_ms) +
                   " ms) is longer than the check interval; a check with silent hosts "
                   "takes that long and the next check starts later.",
               platform::kLogWarning, shared::kEventWarning);
  }
}

int32_t cPelorinWC::Port_Samples() { return GetLong("Port_Samples", ctx_.props.Port_Samples); }
void cPelorinWC::Port_Samples(int32_t New_Port_Samples) {
  rt_.Trace(5, [] { return LetTrace("Port_Samples"); });
  // The same shape of rule as for Ping_Samples, with 10 as the upper end.
  const bool valid = New_Port_Samples == 0 || IsValid(New_Port_Samples, 2, 10);
  shared::StoreIfValid(rt_, site_, "Port_Samples", valid, New_Port_Samples, ctx_.props.Port_Samples,
                       "Port_Samples is not valid, using default.  Must be 0 (off) or between "
                       "2 and 10.");
}

std::string cPelorinWC::Monitor_Groups() {
  rt_.Trace(4, [] { return GetTrace("Monitor_Groups"); });
  return ctx_.props.Monitor_Groups;
}
// The text is stored in the form FormatGroupList gives, not as typed: "7, 3,3" becomes "3,7".
// Since the comparison below uses that form, setting "7,3" over "3,7" counts as no change and
// writes no event.
void cPelorinWC::Monitor_Groups(const std::string& New_Monitor_Groups) {
  rt_.Trace(4, [] { return LetTrace("Monitor_Groups"); });
  // No value means the text did not parse; an empty list is a valid result and stands for all
  // groups. The two must not be confused.
  const std::optional<std::vector<int32_t>> ids = shared::ParseGroupList(New_Monitor_Groups);
  // A copy, because the store below overwrites the field and the old text is needed afterwards.
  const std::string before = ctx_.props.Monitor_Groups;
  // The value argument is evaluated for a refused list too, so it looks at ids before using it;
  // dereferencing an optional without a value would be undefined.
  if (shared::StoreIfValid(rt_, site_, "Monitor_Groups", ids.has_value(),
                           ids ? shared::FormatGroupList(*ids) : std::string(),
                           ctx_.props.Monitor_Groups,
                           "Monitor_Groups is not valid, using default.  Must be Group_IDs "
                           "between -2147483648 and 2147483647 separated by commas, or empty "
                           "for all groups.")) {
    // A stored value implies that the list parsed, so ids holds one. The ids must be set before
    // ClaimGroups, which builds its event text from them.
    ctx_.props.MonitorGroupIds = *ids;
    // A changed list is said at once, an emptied one too ("checks all groups"), so that
    // the front end does not go on showing the old one.
    if (ctx_.props.Monitor_Groups != before) ClaimGroups();
  }
}

// Brings text and ids back into step after a restore has overwritten the text alone. It writes no
// event and gives no warning; the caller decides what a false result means.
bool cPelorinWC::TakeRestoredGroups() {
  Properties& p = ctx_.props;
  const std::optional<std::vector<int32_t>> ids = shared::ParseGroupList(p.Monitor_Groups);
  if (!ids) {
    // The ids still hold the earlier list, so the earlier text can be rebuilt from them. With ids
    // 3 and 7 and a restored text of "3,x", the text returns to "3,7".
    p.Monitor_Groups = shared::FormatGroupList(p.MonitorGroupIds);
    return false;
  }
  p.MonitorGroupIds = *ids;
  // Rewrites the restored text in the stored form, so that a later comparison in the setter is
  // between like and like.
  p.Monitor_Groups = shared::FormatGroupList(*ids);
  return true;
}

// ---- Persistence ----------------------------------------------------------------------

namespace {

// Saved values kept in the instance's Properties, with the initial value Properties gives.
template <int32_t Properties::*Field>
PersistedProperty Instance(const char* key) {
  // The field is a template argument, so the lambda needs no capture. It returns a reference,
  // which serves for reading and for writing. The initial value is taken from a fresh Properties,
  // so a default changed there is followed here.
  return platform::PersistedLong<cPelorinWC>(
      key, Properties{}.*Field, [](cPelorinWC& c) -> int32_t& { return c.context().props.*Field; });
}

// Saved values kept in the thread's monitor runtime; their initial value is 0.
template <int32_t shared::Runtime::*Field>
PersistedProperty Shared(const char* key) {
  // The reference leads into the runtime of the thread, so resetting or restoring one control
  // changes this value for the other monitor controls on that thread as well.
  return platform::PersistedLong<cPelorinWC>(
      key, 0, [](cPelorinWC& c) -> int32_t& { return c.runtime().*Field; });
}

}  // namespace

// Resetting, restoring and saving all use this one table, so a new setting needs just one entry to
// take part in all three. The key strings are what saved sets are looked up by: after a renaming,
// an old set no longer has the key and the setting falls back to its initial value.
const std::vector<PersistedProperty>& cPelorinWC::PersistedProperties() {
  using P = Properties;
  using R = shared::Runtime;
  static const std::vector<PersistedProperty> kKeys = {
      Shared<&R::DebugLevel>("Debugging"),
      Instance<&P::Port_Timeout>("Port_Timeout"),
      Instance<&P::Ping_Timeout>("Ping_Timeout"),
      Instance<&P::Failure_Count>("Failure_Count"),
      Instance<&P::Recovered_Icon_Reset>("Recovered_Icon_Reset"),
      Instance<&P::Min_Between_Checks>("Min_Between_Checks"),
      Instance<&P::Ping_Count>("Ping_Count"),
      Instance<&P::Ping_Packet_Size>("Ping_Packet_Size"),
      Instance<&P::Event_History>("Event_History"),
      Instance<&P::Results_History>("Results_History"),
      // Before the switch: a restored set that turns monitoring on has its groups already.
      platform::PersistedText<cPelorinWC>(
          "Monitor_Groups", std::string(),
          [](cPelorinWC& c) -> std::string& { return c.context().props.Monitor_Groups; }),
      Shared<&R::MonitoringState>("Monitoring"),
      Instance<&P::SendOnActivity>("SendOnActivity"),
      platform::PersistedText<cPelorinWC>(
          "DB_Filename", std::string(),
          [](cPelorinWC& c) -> std::string& { return c.runtime().DBFilename; }),
      Instance<&P::Enable_Results_History>("Enable_Results_History"),
      // The pacing keys come last: a set saved before they existed restores the classic
      // pacing, and one saved with them is read by nothing older.
      Instance<&P::Probe_Pause>("Probe_Pause"),
      Instance<&P::Ping_Parallel>("Ping_Parallel"),
      Instance<&P::Port_Parallel>("Port_Parallel"),
      Instance<&P::Renotify_Checks>("Renotify_Checks"),
      Instance<&P::Flap_High>("Flap_High"),
      Instance<&P::Flap_Low>("Flap_Low"),
      // Later still, for the same reason.
      Instance<&P::Storm_Limit>("Storm_Limit"),
      Instance<&P::Ping_Samples>("Ping_Samples"),
      Instance<&P::Port_Samples>("Port_Samples"),
      Instance<&P::Ping_Hold>("Ping_Hold"),
  };
  return kKeys;
}

// The saved set holds every instance value and the shared Debugging, Monitoring and
// DB_Filename, but not DB_OpenExclusive, which a new control keeps: resetting the set is
// what a new control needs.
void cPelorinWC::InitProperties() {
  platform::InitPersisted(PersistedProperties(), *this);
  // The ids have no key in the table, so the reset above does not reach them; left alone, they
  // would still name the earlier groups.
  ctx_.props.MonitorGroupIds.clear();
}

// Because the setters are passed over, rules between settings are not enforced either: a set with
// Flap_High 20 and Flap_Low 40 is restored as it stands.
void cPelorinWC::ReadProperties(const platform::PropertyBag& PropBag) {
  // The list is restored as text; its ids follow it also when a later key fails.
  try {
    platform::ReadPersisted(PersistedProperties(), *this, PropBag);
  } catch (...) {
    // The result is ignored on purpose: text and ids agree again either way, and the error already
    // on its way is the one the host should see.
    TakeRestoredGroups();
    throw;
  }
  if (!TakeRestoredGroups()) {
    // The message reads the text from the bag again, because TakeRestoredGroups has by now
    // replaced the field with the earlier list. The other keys keep their restored values when
    // this raises.
    platform::RaiseError(platform::kErrTypeMismatch,
                         "Monitor_Groups \"" + PropBag.ReadProperty("Monitor_Groups", "").ToText() +
                             "\" is not a list of Group_IDs");
  }
}

// Takes the values from the fields through the table, so no getter runs and no getter trace is
// written.
void cPelorinWC::WriteProperties(platform::PropertyBag& PropBag) {
  platform::WritePersisted(PersistedProperties(), *this, PropBag);
}

}  // namespace monitor
