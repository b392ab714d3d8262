// The property accessors of cPelorinWCSMTP, the range test and the persistence handlers.
#include "mail/cpelorinwcsmtp.h"
#include "shared/control_runtime.h"

namespace mail {

namespace {

constexpr const char* kCheckingOn = "SMTP checking is ON.";
constexpr const char* kCheckingOff = "SMTP checking is OFF.";

}  // namespace

bool cPelorinWCSMTP::IsValid(int32_t value, int32_t minimum, int32_t maximum) {
  shared::SkipOnError([&] { rt_.Trace(5, "Entered SMTP IsValid Sub."); });
  return minimum <= value && value <= maximum;
}

bool cPelorinWCSMTP::LetLong(const char* property, const char* trace, int32_t value,
                             int32_t minimum, int32_t maximum, const char* warning,
                             int32_t& stored) {
  rt_.Trace(5, trace);
  return shared::StoreIfValid(rt_, site_, property, IsValid(value, minimum, maximum), value, stored,
                              warning);
}

int32_t cPelorinWCSMTP::SMTP_Checking() {
  rt_.Trace(5, "Entered SMTP SMTP_Checking Property Get Sub.");
  return rt_.SMTPCheckingState;
}
void cPelorinWCSMTP::SMTP_Checking(int32_t New_SMTP_Checking) {
  // The notice is given on every accepted value, also when it did not change. Timer1 is
  // left alone: it reads the switch at its next tick.
  if (LetLong("SMTP_Checking", "Entered SMTP_Checking Property Let Sub.", New_SMTP_Checking, 0, 1,
              "SMTP_Checking value is not valid, using default.  Must be between 0 (off) and 1 "
              "(on).",
              rt_.SMTPCheckingState)) {
    rt_.Notice(New_SMTP_Checking == 0 ? kCheckingOff : kCheckingOn, platform::kLogInformation,
               shared::kEventInformation);
  }
}

int32_t cPelorinWCSMTP::Min_Between_Checks() {
  rt_.Trace(5, "Entered SMTP Min_Between_Checks Property Get Sub.");
  return Min_Between_Checks_;
}
void cPelorinWCSMTP::Min_Between_Checks(int32_t New_Min_Between_Checks) {
  LetLong("Min_Between_Checks", "Entered SMTP Min_Between_Checks Property Let Sub.",
          New_Min_Between_Checks, 1, 60,
          "Min_Between_Checks is not valid, using default.  Must be between 1 and 60.",
          Min_Between_Checks_);
}

std::string cPelorinWCSMTP::DB_Filename() {
  rt_.Trace(5, "Entered SMTP DB_Filename Property Get Sub.");
  return rt_.DBFilename;
}
void cPelorinWCSMTP::DB_Filename(const std::string& New_DB_Filename) {
  // Taken as it is, also empty: InitializeDB refuses an empty name itself. An open
  // connection is left alone; the name is used by the next open.
  rt_.Trace(5, "Entered SMTP DB_Filename Property Let Sub.");
  rt_.DBFilename = New_DB_Filename;
  site_.PropertyChanged("DB_Filename");
}

int32_t cPelorinWCSMTP::Debugging() {
  rt_.Trace(4, "Entered SMTP Debugging Property Get Sub.");
  return rt_.DebugLevel;
}
void cPelorinWCSMTP::Debugging(int32_t New_Debugging) {
  LetLong("Debugging", "Entered SMTP Debugging Property Let Sub.", New_Debugging, 0, 10,
          "Debugging is not valid, using default.  Must be between 0 and 10.", rt_.DebugLevel);
}

// ---- Persistence ----------------------------------------------------------------------

const std::vector<PersistedProperty>& cPelorinWCSMTP::PersistedProperties() {
  using C = cPelorinWCSMTP;
  using platform::PersistedLong;
  static const std::vector<PersistedProperty> kKeys = {
      PersistedLong<C>("Debugging", 0, [](C& c) -> int32_t& { return c.rt_.DebugLevel; }),
      PersistedLong<C>("SMTP_Checking", 0,
                       [](C& c) -> int32_t& { return c.rt_.SMTPCheckingState; }),
      PersistedLong<C>("Min_Between_Checks", 5,
                       [](C& c) -> int32_t& { return c.Min_Between_Checks_; }),
      platform::PersistedText<C>("DB_Filename", std::string(),
                                 [](C& c) -> std::string& { return c.rt_.DBFilename; }),
  };
  return kKeys;
}

// The saved set holds every stored value, the shared SMTP_Checking, Debugging and
// DB_Filename included: resetting the set is what a new control needs.
void cPelorinWCSMTP::InitProperties() { platform::InitPersisted(PersistedProperties(), *this); }

void cPelorinWCSMTP::ReadProperties(const platform::PropertyBag& PropBag) {
  platform::ReadPersisted(PersistedProperties(), *this, PropBag);
}

void cPelorinWCSMTP::WriteProperties(platform::PropertyBag& PropBag) {
  platform::WritePersisted(PersistedProperties(), *this, PropBag);
}

}  // namespace mail
