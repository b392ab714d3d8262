// Creation, resize and teardown of cPelorinWC, and its thin public functions.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "monitor/probe/probe_factory.h"
#include "monitor/shell/cpelorinwc.h"
#include "monitor/status/reachability.h"
#include "platform/base/host_name.h"
#include "shared/audit_table.h"
#include "shared/control_runtime.h"
#include "shared/group_list.h"

namespace monitor {

namespace {

std::unique_ptr<ProbeFactory> TakeProbes(ControlOptions& options) {
  if (options.probes != nullptr) return std::move(options.probes);
  return MakeRealProbeFactory(platform::PingOptions{}, options.check_ca_file);
}

}  // namespace

ControlOptions::ControlOptions() = default;
ControlOptions::~ControlOptions() = default;
ControlOptions::ControlOptions(ControlOptions&&) noexcept = default;
ControlOptions& ControlOptions::operator=(ControlOptions&&) noexcept = default;

cPelorinWC::cPelorinWC(platform::ControlSite& site, ControlOptions options)
    : site_(site),
      rt_(shared::AttachRuntime(shared::Deliverable::kMonitor, site)),
      timer1_interval_ms_(options.timer1_interval_ms),
      ctx_(site, rt_),
      status_(ctx_),
      mail_(ctx_, status_),
      maintenance_(ctx_),
      windows_(ctx_),
      acks_(ctx_),
      sweep_(ctx_, status_, TakeProbes(options)),
      timer1_(site.Loop(), [this] { Timer1_Timer(); }) {
  ctx_.PublicUrl = options.public_url;
  ctx_.StatusWork = options.database_work;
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
  // Set before the work starts, so a second call, such as the destructor's after the host's,
  // returns at once even if a step below raises.
  terminated_ = true;
  shared::StopWithNotice(rt_, timer1_, rt_.MonitoringState == 1);
  // An error while unloading the probes is skipped so that the database release below still runs.
  shared::SkipOnError([&] { sweep_.UnloadControls(); });
  shared::ReleaseAtTeardown(rt_);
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
  const bool opened = rt_.InitializeDB();
  // A database made before the column gets it, so that failures and recoveries cut short
  // with a check are still announced (status_accounting.h).
  if (opened) {
    shared::Guard(rt_, "DB_Initialize", [&] {
      EnsureAnnounceColumn(rt_.Db());
      EnsureFirstCheckColumn(rt_.Db());
      EnsureAlarmTables(rt_.Db());
      EnsureSampleTables(rt_.Db());
    });
    SizePageCache();
    // And the tables of device parents, empty: nothing changes until they get rows.
    shared::Guard(rt_, "DB_Initialize", [&] { EnsureDependencyTables(rt_.Db()); });
    // The front end's audit trail: the control never writes it, but a database set up by
    // the monitor has it before the front end first changes anything.
    shared::Guard(rt_, "DB_Initialize", [&] { shared::EnsureAuditTable(rt_.Db()); });
  }
  // A host with a list of groups says so; one that checks every group (the default) writes
  // nothing more than it always did.
  if (opened && !ctx_.props.MonitorGroupIds.empty()) ClaimGroups();
  return opened;
}

void cPelorinWC::SizePageCache() {
  constexpr int64_t kMinKib = 2000;  // SQLite's own default
  constexpr int64_t kMaxKib = 64 * 1024;
  shared::SkipOnError([&] {
    if (!rt_.DBLoaded || rt_.DBConnection == nullptr || !rt_.DBConnection->IsOpen()) return;
    std::error_code error;
    const uintmax_t bytes = std::filesystem::file_size(rt_.DBConnection->path(), error);
    if (error) return;  // a server's database
    // A quarter more than the file, for the pages a check adds.
    const int64_t kib = static_cast<int64_t>(bytes / 1024 + bytes / 4096);
    rt_.DBConnection->LimitPageCache(static_cast<int32_t>(std::clamp(kib, kMinKib, kMaxKib)));
  });
}

void cPelorinWC::ClaimGroups() {
  shared::SkipOnError([&] {
    if (!rt_.DBLoaded) return;
    const shared::GroupClaim claim{platform::LocalHostName() + ":" + site_.Folder(),
                                   ctx_.props.MonitorGroupIds};
    rt_.WriteLog(shared::GroupClaimText(claim), shared::kEventInformation, 0, 0, 0);
    // Whole days of local time: 86399 seconds gives day 0 and 86400 gives day 1. It is stored
    // after the write, so an event that raised leaves the earlier day in place.
    claim_day_ = ctx_.clock().LocalNow().seconds() / 86400;
  });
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
