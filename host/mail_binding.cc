#include "host/mail_binding.h"

#include "host/control_binding.h"
#include "mail/cpelorinwcsmtp.h"

namespace host {
namespace {

class MailObject final : public ControlBinding<mail::cPelorinWCSMTP, mail::ControlOptions> {
 public:
  using ControlBinding::ControlBinding;

  void OpenDatabase() override {
    if (!control_.DB_Filename().empty()) control_.DB_Initialize();
  }
  void SwitchOff() override { control_.SMTP_Checking(0); }
};

}  // namespace

ControlKind MailControlKind() { return BindControlKind<MailObject>("mail", "cPelorinWCSMTP"); }

}  // namespace host
