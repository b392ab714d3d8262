// The property accessors of cPelorinWC, the range test and the persistence handlers.
#include "monitor/shell/cpelorinwc.h"

namespace monitor {

using platform::Variant;

namespace {

constexpr const char* kMonitoringOn = "Monitoring is ON.";
constexpr const char* kMonitoringOff = "Monitoring is OFF.";

std::string GetTrace(const char* property) {
  return std::string("Entered ") + property + " Property Get Sub.";
}
std::string LetTrace(const char* property) {
  return std::string("Entered ") + property + " Property Let Sub.";
}

}  // namespace

bool cPelorinWC::IsValid(int32_t value, int32_t minimum, int32_t maximum) {
  shared::SkipOnError([&] { rt_.Trace(5, "Entered IsValid Sub."); });
  return minimum <= value && value <= maximum;
}

int32_t cPelorinWC::GetLong(const char* property, int32_t value) {
  rt_.Trace(4, GetTrace(property));
  return value;
}

bool cPelorinWC::LetLong(const char* property, int32_t value, int32_t minimum, int32_t maximum,
                         const char* warning, int32_t& stored, int32_t trace_threshold) {
  rt_.Trace(trace_threshold, LetTrace(property));
  if (!IsValid(value, minimum, maximum)) {
    rt_.Notice(warning, platform::kLogError, shared::kEventWarning);
    return false;
  }
  stored = value;
  site_.PropertyChanged(property);
  return true;
}

int32_t cPelorinWC::Debugging() { return GetLong("Debugging", rt_.DebugLevel); }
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
    rt_.Notice(New_Monitoring == 0 ? kMonitoringOff : kMonitoringOn, platform::kLogInformation,
               shared::kEventInformation);
  }
}

int32_t cPelorinWC::Ping_Timeout() { return GetLong("Ping_Timeout", ctx_.props.Ping_Timeout); }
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
void cPelorinWC::DB_OpenExclusive(int32_t New_DB_OpenExclusive) {
  LetLong("DB_OpenExclusive", New_DB_OpenExclusive, 0, 1,
          "New_DB_OpenExclusive is not valid, using default.  Must be between 0 (False) and 1 "
          "(True).",
          rt_.DBOpenExclusive);
}

std::string cPelorinWC::DB_Filename() {
  rt_.Trace(4, GetTrace("DB_Filename"));
  return rt_.DBFilename;
}
void cPelorinWC::DB_Filename(const std::string& New_DB_Filename) {
  // A new file name takes effect at the next open; the open connection is left alone.
  rt_.Trace(4, LetTrace("DB_Filename"));
  if (New_DB_Filename.empty()) {
    rt_.Notice("New_DB_Filename is not valid, using default.", platform::kLogError,
               shared::kEventWarning);
    return;
  }
  rt_.DBFilename = New_DB_Filename;
  site_.PropertyChanged("DB_Filename");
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

// ---- Persistence ----------------------------------------------------------------------

namespace {

// Where each persisted value is stored: the raw value, without the accessors' traces,
// range tests and notices, since restored values are taken as they are.
struct Slot {
  const char* key;
  int32_t Properties::*instance;  // nullptr for the shared values
  int32_t shared::Runtime::*shared_long;
  std::string shared::Runtime::*shared_text;
};

const std::vector<Slot>& Slots() {
  using P = Properties;
  using R = shared::Runtime;
  static const std::vector<Slot> kSlots = {
      {"Debugging", nullptr, &R::DebugLevel, nullptr},
      {"Port_Timeout", &P::Port_Timeout, nullptr, nullptr},
      {"Ping_Timeout", &P::Ping_Timeout, nullptr, nullptr},
      {"Failure_Count", &P::Failure_Count, nullptr, nullptr},
      {"Recovered_Icon_Reset", &P::Recovered_Icon_Reset, nullptr, nullptr},
      {"Min_Between_Checks", &P::Min_Between_Checks, nullptr, nullptr},
      {"Ping_Count", &P::Ping_Count, nullptr, nullptr},
      {"Ping_Packet_Size", &P::Ping_Packet_Size, nullptr, nullptr},
      {"Event_History", &P::Event_History, nullptr, nullptr},
      {"Results_History", &P::Results_History, nullptr, nullptr},
      {"Monitoring", nullptr, &R::MonitoringState, nullptr},
      {"SendOnActivity", &P::SendOnActivity, nullptr, nullptr},
      {"DB_Filename", nullptr, nullptr, &R::DBFilename},
      {"Enable_Results_History", &P::Enable_Results_History, nullptr, nullptr},
  };
  return kSlots;
}

}  // namespace

const std::vector<PersistedProperty>& cPelorinWC::PersistedProperties() {
  static const std::vector<PersistedProperty> kKeys = [] {
    const Properties initial;
    std::vector<PersistedProperty> keys;
    for (const Slot& s : Slots()) {
      Variant value;
      if (s.instance != nullptr) value = Variant(initial.*s.instance);
      if (s.shared_long != nullptr) value = Variant(int32_t{0});
      if (s.shared_text != nullptr) value = Variant(std::string());
      keys.push_back({s.key, value});
    }
    return keys;
  }();
  return kKeys;
}

void cPelorinWC::InitProperties() {
  ctx_.props = Properties{};
  rt_.DebugLevel = 0;
  rt_.MonitoringState = 0;
  rt_.DBFilename.clear();
}

void cPelorinWC::ReadProperties(const platform::PropertyBag& PropBag) {
  const auto& keys = PersistedProperties();
  for (size_t i = 0; i < keys.size(); ++i) {
    const Slot& s = Slots()[i];
    const Variant value = PropBag.ReadProperty(s.key, keys[i].initial);
    if (s.instance != nullptr) ctx_.props.*s.instance = value.ToLong();
    if (s.shared_long != nullptr) rt_.*s.shared_long = value.ToLong();
    if (s.shared_text != nullptr) rt_.*s.shared_text = value.ToText();
  }
}

void cPelorinWC::WriteProperties(platform::PropertyBag& PropBag) {
  const auto& keys = PersistedProperties();
  for (size_t i = 0; i < keys.size(); ++i) {
    const Slot& s = Slots()[i];
    Variant value;
    if (s.instance != nullptr) value = Variant(ctx_.props.*s.instance);
    if (s.shared_long != nullptr) value = Variant(rt_.*s.shared_long);
    if (s.shared_text != nullptr) value = Variant(rt_.*s.shared_text);
    PropBag.WriteProperty(s.key, value, keys[i].initial);
  }
}

}  // namespace monitor
