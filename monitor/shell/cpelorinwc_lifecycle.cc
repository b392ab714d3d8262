// Creation, resize and teardown of cPelorinWC, and its thin public functions.
#include "monitor/probe/probe_factory.h"
#include "monitor/shell/cpelorinwc.h"

namespace monitor {

namespace {

std::unique_ptr<ProbeFactory> TakeProbes(ControlOptions& options) {
  if (options.probes != nullptr) return std::move(options.probes);
  return MakeRealProbeFactory();
}

// The runtime takes its host services from the site of the control created last on the
// thread; every control on one thread has the same host.
shared::Runtime& AttachRuntime(platform::ControlSite& site) {
  shared::Runtime& rt = shared::Runtime::ForThread(shared::Deliverable::kMonitor);
  rt.SetAppLog(&site.Log());
  rt.SetClock(&site.Loop().clock());
  rt.SetFolder(site.Folder());
  return rt;
}

}  // namespace

ControlOptions::ControlOptions() = default;
ControlOptions::~ControlOptions() = default;
ControlOptions::ControlOptions(ControlOptions&&) noexcept = default;
ControlOptions& ControlOptions::operator=(ControlOptions&&) noexcept = default;

cPelorinWC::cPelorinWC(platform::ControlSite& site, ControlOptions options)
    : site_(site),
      rt_(AttachRuntime(site)),
      timer1_interval_ms_(options.timer1_interval_ms),
      ctx_(site, rt_),
      status_(ctx_),
      mail_(ctx_, status_),
      maintenance_(ctx_),
      sweep_(ctx_, status_, TakeProbes(options)),
      timer1_(site.Loop(), [this] { Timer1_Timer(); }) {
  UserControl_Initialize();
}

cPelorinWC::~cPelorinWC() { UserControl_Terminate(); }

void cPelorinWC::UserControl_Initialize() {
  shared::Guard(rt_, "UserControl_Initialize", [&] {
    rt_.Trace(5, "Entered UserControl_Initialize Sub.");
    timer1_.SetInterval(timer1_interval_ms_);
    timer1_.SetEnabled(true);
  });
}

void cPelorinWC::Resize(int32_t width, int32_t height) {
  width_ = width;
  height_ = height;
  UserControl_Resize();
}

void cPelorinWC::UserControl_Resize() {
  width_ = kSizeTwips;
  height_ = kSizeTwips;
}

void cPelorinWC::UserControl_Terminate() {
  if (terminated_) return;
  terminated_ = true;
  using shared::SkipOnError;
  SkipOnError([&] { timer1_.SetEnabled(false); });
  SkipOnError([&] { rt_.Trace(5, "Entered UserControl_Terminate Sub."); });
  std::string stop_text;
  SkipOnError([&] {
    stop_text =
        rt_.AppTitle() +
        (rt_.MonitoringState != 1 ? " Stopped." : ":  Force Shutdown Detected.  Program Stopped.");
  });
  SkipOnError([&] { rt_.LogEvent(stop_text, platform::kLogInformation); });
  SkipOnError([&] { rt_.WriteLog(stop_text, shared::kEventInformation, 0, 0, 0); });
  SkipOnError([&] { sweep_.UnloadControls(); });
  // DBLoaded goes with the connection: left True, the next DB_Close on this thread would
  // close a connection that no longer exists, and DB_Initialize would refuse for good.
  SkipOnError([&] {
    rt_.ReleaseConnection();
    rt_.DBLoaded = false;
  });
}

int32_t cPelorinWC::Get_Checking_State() { return ctx_.CheckInProgress ? 1 : 0; }

std::string cPelorinWC::Get_Version() {
  return platform::Str(kVersion.major) + "." + platform::Str(kVersion.minor) + "." +
         platform::Str(kVersion.revision);
}

std::string cPelorinWC::ResetCounters() { return maintenance_.ResetCounters(); }
std::string cPelorinWC::ClearEventLog() { return maintenance_.ClearEventLog(); }
std::string cPelorinWC::ClearPortLog() { return maintenance_.ClearPortLog(); }
std::string cPelorinWC::ClearSMTPQueue() { return maintenance_.ClearSMTPQueue(); }

bool cPelorinWC::DB_Initialize() {
  rt_.Trace(5, "Entered DB_Initialize Sub.");
  return rt_.InitializeDB();
}

bool cPelorinWC::DB_Close() {
  rt_.Trace(5, "Entered DB_Close Sub.");
  return rt_.CloseDB();
}

bool cPelorinWC::DB_Compact() {
  rt_.Trace(5, "Entered DB_Compact Sub.");
  return rt_.CompactDB();
}

int32_t cPelorinWC::DB_State() { return rt_.DBLoaded ? platform::kTrue : platform::kFalse; }

}  // namespace monitor
