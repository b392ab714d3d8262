#include "host/mail_binding.h"

#include <sys/stat.h>

#include <functional>
#include <string>

#include "host/control_binding.h"
#include "mail/cpelorinwcsmtp.h"

namespace host {
namespace {

// True when the two paths name one file (a link or another spelling of the path included).
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return a == b;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

class MailObject final : public ControlBinding<mail::cPelorinWCSMTP, mail::ControlOptions> {
 public:
  MailObject(platform::ControlSite& site, const HostSettings& settings)
      : ControlBinding(site, settings, MailOptions(settings)) {}
  ~MailObject() override { loop_.StopTimer(retry_); }

  void SwitchOff() override { control_.SMTP_Checking(0); }

  void ReleaseFile(const std::string& path, std::function<void(bool released)> done) override {
    retry_ = 0;
    shared::Runtime& rt = control_.runtime();
    if (!rt.DBLoaded || rt.DBConnection == nullptr || !SameFile(rt.DBConnection->path(), path)) {
      return done(false);
    }
    // Timer1 is off for the whole of a mail run, whose waits are what dispatched this
    // request: closing the connection under the run would fail its next statement. Asked
    // again shortly, until the run has ended.
    if (!control_.timer1().Enabled()) {
      retry_ = loop_.StartTimer(kRunEndCheckMs, false,
                                [this, path, done = std::move(done)] { ReleaseFile(path, done); });
      return;
    }
    // DB_Close refuses while sending is on. The switch is the operator's and stays as it is;
    // it is held off only for the call.
    const int32_t sending = rt.SMTPCheckingState;
    rt.SMTPCheckingState = 0;
    const bool closed = control_.DB_Close();
    rt.SMTPCheckingState = sending;
    done(closed);
  }
  void ReopenFile() override { control_.DB_Initialize(); }

 private:
  static mail::ControlOptions MailOptions(const HostSettings& settings) {
    mail::ControlOptions options = MakeOptions(settings);
    options.smtp.ca_file = settings.smtp_ca_file;
    options.smtp.credentials_file = settings.smtp_credentials_file;
    options.smtp.allow_plain_auth = settings.smtp_allow_plain_auth;
    options.hook_ca_file = settings.hook_ca_file;
    return options;
  }

  static constexpr int64_t kRunEndCheckMs = 100;
  platform::MessageLoop::TimerId retry_ = 0;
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
