#include "host/mail_binding.h"

#include "host/control_binding.h"
#include "mail/cpelorinwcsmtp.h"

namespace host {
namespace {

class MailObject final : public ControlBinding<mail::cPelorinWCSMTP, mail::ControlOptions> {
 public:
  MailObject(platform::ControlSite& site, const HostSettings& settings)
      : ControlBinding(site, MailOptions(settings)) {}

  void SwitchOff() override { control_.SMTP_Checking(0); }

 private:
  static mail::ControlOptions MailOptions(const HostSettings& settings) {
    mail::ControlOptions options = MakeOptions(settings);
    options.smtp.ca_file = settings.smtp_ca_file;
    options.smtp.credentials_file = settings.smtp_credentials_file;
    options.smtp.allow_plain_auth = settings.smtp_allow_plain_auth;
    return options;
  }
};

// In slot order. "Minutes" are ticks of Timer1, which --tick-ms shortens.
const std::vector<PropertyNotes>& MailNotes() {
  static const std::vector<PropertyNotes> kNotes = {
      {"SMTP_Checking", "mail runs happen only while 1", "switch", "no mail is sent"},
      {"Min_Between_Checks", "idle minutes between the end of a mail run and the next", "minutes",
       "0 or less: a run at every tick; above 32767: Overflow after every run, and a run at "
       "every tick"},
      {"DB_Filename", "the database file the next DB_Initialize opens", "path", "",
       "any text, also empty"},
      {"Debugging", "debug level: which trace events are written", "level",
       "below 0: no trace events; above 10: every trace, as at 10"},
  };
  return kNotes;
}

}  // namespace

ControlKind MailControlKind() {
  return BindControlKind<MailObject>("mail", "cPelorinWCSMTP", MailNotes());
}

}  // namespace host
