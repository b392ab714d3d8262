// Creation, the timer schedule, resize and teardown of cPelorinWCSMTP, and its thin public
// functions.
#include "mail/cpelorinwcsmtp.h"
#include "mail/hook_dispatcher.h"
#include "mail/queue_attempts.h"
#include "shared/control_runtime.h"

namespace mail {

using platform::Str;

namespace {

std::unique_ptr<platform::SmtpSender> TakeSender(platform::ControlSite& site,
                                                 ControlOptions& options) {
  if (options.sender != nullptr) return std::move(options.sender);
  return std::make_unique<platform::cTessikSMTP>(site.Loop(), std::move(options.smtp));
}

}  // namespace

cPelorinWCSMTP::cPelorinWCSMTP(platform::ControlSite& site, ControlOptions options)
    : site_(site),
      rt_(shared::AttachRuntime(shared::Deliverable::kMail, site)),
      timer1_interval_ms_(options.timer1_interval_ms),
      sender_(TakeSender(site, options)),
      timer1_(site.Loop(), [this] { Timer1_Timer(0); }),
      hooks_(std::make_unique<HookDispatcher>(rt_, site.Loop(), options.timer1_interval_ms,
                                              options.hook_ca_file)) {
  sender_->SetEvents({
      [this](const std::string& /*reply*/) { cTessikSMTP1_SendComplete(); },
      [this](const std::string& error) { cTessikSMTP1_SendError(error); },
      [this](const std::string& status) { cTessikSMTP1_Status(status); },
  });
  UserControl_Initialize();
}

cPelorinWCSMTP::~cPelorinWCSMTP() { UserControl_Terminate(); }

void cPelorinWCSMTP::UserControl_Initialize() {
  shared::Guard(rt_, "UserControl_Initialize", [&] {
    rt_.Trace(5, "Entered SMTP UserControl_Initialize Sub.");
    timer1_.SetInterval(timer1_interval_ms_);
    timer1_.SetEnabled(true);
  });
}

std::string cPelorinWCSMTP::TimerTrace() const {
  return "Entering Timer1(0), SMTP Checking is " + Str(rt_.SMTPCheckingState) + ", " +
         "Timer value is " + Str(static_cast<int32_t>(CheckCountdown_.value())) + ", " +
         "DBLoaded is" + (rt_.DBLoaded ? "True" : "False");
}

void cPelorinWCSMTP::Timer1_Timer(int16_t Index) {
  shared::Guard(rt_, "Timer1_Timer", [&] {
    rt_.Trace(3, "Entered SMTP Timer1_Timer Sub.");
    if (Index != 0) return;
    rt_.Trace(2, [&] { return TimerTrace(); });
    rt_.CheckDatabaseFile();
    hooks_->Schedule();
    if (!rt_.DBLoaded || rt_.SMTPCheckingState != 1) return;
    if (CheckCountdown_ > 0) {
      --CheckCountdown_;
      return;
    }
    rt_.Trace(2, "SMTP check begin.");
    // Off for the whole run: the dispatcher lets the loop run while it waits for the
    // sender, and a tick in that time must not start a second run inside the first.
    timer1_.SetEnabled(false);
    hooks_->SetMailRunActive(true);
    ProcessMailQue();
    hooks_->SetMailRunActive(false);
    timer1_.SetEnabled(true);
    // A restored Min_Between_Checks is not range-tested; one above 32,767 overflows the
    // countdown here, as the language's Integer does, and the tick reports it.
    CheckCountdown_ = platform::Int16::From(Min_Between_Checks_);
    rt_.Trace(2, "SMTP check finish.");
  });
}

void cPelorinWCSMTP::Resize(int32_t width, int32_t height) {
  width_ = width;
  height_ = height;
  UserControl_Resize();
}

void cPelorinWCSMTP::UserControl_Resize() {
  width_ = kSizeTwips;
  height_ = kSizeTwips;
}

void cPelorinWCSMTP::UserControl_Terminate() {
  if (terminated_) return;
  terminated_ = true;
  hooks_->CloseConnection();
  shared::StopWithNotice(rt_, timer1_, rt_.SMTPCheckingState == 1);
  shared::ReleaseAtTeardown(rt_);
}

std::string cPelorinWCSMTP::Get_Version() {
  return Str(kVersion.major) + "." + Str(kVersion.minor) + "." + Str(kVersion.revision);
}

bool cPelorinWCSMTP::DB_Initialize() {
  rt_.Trace(5, "Entered SMTP DB_Initialize Sub.");
  const bool opened = rt_.InitializeDB();
  if (opened) keeps_attempts_ = EnsureAttemptColumns(rt_.Db());
  return opened;
}

bool cPelorinWCSMTP::DB_Close() {
  rt_.Trace(5, "Entered SMTP DB_Close Sub.");
  // A last try for the deletes still owed, so that a host stopping with a mail a server has
  // taken does not send it again after its restart.
  if (rt_.DBLoaded && rt_.SMTPCheckingState != 1) FinishAcceptedDeletes();
  const bool closed = rt_.CloseDB();
  if (closed) hooks_->CloseConnection();
  return closed;
}

int32_t cPelorinWCSMTP::DB_State() { return rt_.DBLoaded ? platform::kTrue : platform::kFalse; }

}  // namespace mail
