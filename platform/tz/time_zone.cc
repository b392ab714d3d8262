/*
 * Turns wall-clock times into Unix seconds and back with cctz. Load is where a caller gets its
 * first zone: it checks the name, loads the rules and hands them over as a const Impl. ToUnix
 * decides which instant a skipped or repeated local time means, and AbbreviationAt goes through it
 * so that both agree. FromUnix needs no such choice, since an instant has one local time in a
 * zone.
 */
#include "platform/tz/time_zone.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <chrono>
#include <filesystem>
#include <system_error>

namespace platform {

struct TimeZone::Impl {
  cctz::time_zone zone;
  std::string name;
};

namespace {

// cctz also accepts paths and POSIX rules; a zone name from the database is neither.
bool IsZoneName(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.size() > 64) return false;
  if (name.find("..") != std::string::npos) return false;
  for (char c : name) {
    // '+', '-' and digits are for names such as "Etc/GMT+5"; '.', ',' and ':' are refused.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '_' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Copies share one Impl, which stays unchanged once Load has returned it.
TimeZone::TimeZone(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
TimeZone::~TimeZone() = default;
TimeZone::TimeZone(const TimeZone&) = default;
TimeZone& TimeZone::operator=(const TimeZone&) = default;

std::optional<TimeZone> TimeZone::Load(const std::string& name) {
  auto impl = std::make_shared<Impl>();
  if (name.empty()) {
    impl->zone = cctz::local_time_zone();
    impl->name = impl->zone.name();
    if (impl->name == "localtime") {
      std::error_code ec;
      // With the error_code overload an unreadable link throws nothing, and the name stays
      // "localtime".
      const std::string target = std::filesystem::read_symlink("/etc/localtime", ec).string();
      const size_t at = target.find("zoneinfo/");
      // "zoneinfo/" has 9 characters: "/usr/share/zoneinfo/Europe/Berlin" gives "Europe/Berlin".
      if (!ec && at != std::string::npos) impl->name = target.substr(at + 9);
    }
  } else if (!IsZoneName(name) || !cctz::load_time_zone(name, &impl->zone)) {
    return std::nullopt;
  }
  if (impl->name.empty()) impl->name = impl->zone.name();
  return TimeZone(std::move(impl));
}

int64_t TimeZone::ToUnix(DateTime local) const {
  const cctz::civil_second cs(local.year(), local.month(), local.day(), local.hour(),
                              local.minute(), local.second());
  // `pre` is the instant with the offset before a change: the earlier of a repeated time,
  // and for a skipped time the reading with the old offset.
  const auto at = impl_->zone.lookup(cs).pre;
  // Berlin, 2026-03-29 02:30 (skipped): read at +01:00 it is 01:30 UTC, which FromUnix gives back
  // as 03:30.
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

DateTime TimeZone::FromUnix(int64_t unix_seconds) const {
  const auto at = std::chrono::time_point_cast<cctz::seconds>(
      std::chrono::system_clock::from_time_t(0) + std::chrono::seconds(unix_seconds));
  const cctz::civil_second cs = cctz::convert(at, impl_->zone);
  return DateTime::FromParts(static_cast<int>(cs.year()), cs.month(), cs.day(), cs.hour(),
                             cs.minute(), cs.second());
}

std::string TimeZone::AbbreviationAt(DateTime local) const {
  const auto at = std::chrono::time_point_cast<cctz::seconds>(
      std::chrono::system_clock::from_time_t(0) + std::chrono::seconds(ToUnix(local)));
  return impl_->zone.lookup(at).abbr;
}

std::string TimeZone::Name() const { return impl_->name; }

}  // namespace platform
