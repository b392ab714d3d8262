#include "host/mail_binding.h"

#include "mail/cpelorinwcsmtp.h"

namespace host {
namespace {

using mail::cPelorinWCSMTP;

class MailObject final : public HostedObject {
 public:
  MailObject(platform::ControlSite& site, const HostSettings& settings)
      : control_(site, Options(settings)) {}

  std::optional<platform::Variant> Invoke(const std::string& member,
                                          const std::optional<std::string>& value) override {
    return InvokeMember(control_, cPelorinWCSMTP::FindMember(member), member, value);
  }
  void InitProperties() override { control_.InitProperties(); }
  void ReadProperties(const platform::PropertyBag& bag) override { control_.ReadProperties(bag); }
  void WriteProperties(platform::PropertyBag& bag) override { control_.WriteProperties(bag); }
  void OpenDatabase() override {
    if (!control_.DB_Filename().empty()) control_.DB_Initialize();
  }
  void SwitchOff() override { control_.SMTP_Checking(0); }
  void CloseDatabase() override { control_.DB_Close(); }

 private:
  // The real SMTP sender on the control's loop; only the tick is the host's to choose.
  static mail::ControlOptions Options(const HostSettings& settings) {
    mail::ControlOptions options;
    options.timer1_interval_ms = settings.tick_ms;
    return options;
  }

  cPelorinWCSMTP control_;
};

}  // namespace

ControlKind MailControlKind() {
  ControlKind kind;
  kind.name = "mail";
  kind.title = "cPelorinWCSMTP";
  for (const mail::PersistedProperty& p : cPelorinWCSMTP::PersistedProperties()) {
    kind.keys.push_back({p.key, p.initial.type() != platform::Variant::Type::kString});
  }
  kind.create = [](platform::ControlSite& site, const HostSettings& settings) {
    return std::make_unique<MailObject>(site, settings);
  };
  return kind;
}

}  // namespace host
