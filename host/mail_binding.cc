#include "host/mail_binding.h"

#include "host/control_binding.h"
#include "mail/cpelorinwcsmtp.h"

namespace host {
namespace {

class MailObject final : public ControlBinding<mail::cPelorinWCSMTP, mail::ControlOptions> {
 public:
  MailObject(platform::ControlSite& site, const HostSettings& settings)
      : ControlBinding(site, MailOptions(settings)) {}

  void OpenDatabase() override {
    if (!control_.DB_Filename().empty()) control_.DB_Initialize();
  }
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

}  // namespace

ControlKind MailControlKind() { return BindControlKind<MailObject>("mail", "cPelorinWCSMTP"); }

}  // namespace host
