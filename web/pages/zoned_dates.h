// Dates as the pages show them, with the zone they are in: the database keeps local date and
// time without a zone, so a reader elsewhere (or at a change of the clocks) needs the
// abbreviation in force at each date ("2027-01-03 08:43:12 CET") and the zone's name
// ("Europe/Berlin") for a tooltip. The zone is wcweb's own, the one the controls write in.
//
// Thread safety: an object is immutable once made; one per request.
#ifndef WEB_PAGES_ZONED_DATES_H_
#define WEB_PAGES_ZONED_DATES_H_

#include <optional>
#include <string>

#include "platform/base/variant.h"
#include "platform/tz/time_zone.h"

namespace web::pages {

class ZonedDates {
 public:
  // The host's zone; without a zone database the dates read as they are stored.
  ZonedDates() : zone_(platform::TimeZone::Load("")) {}

  // "2027-01-03 08:43:12 CET".
  std::string Format(platform::DateTime local) const;
  // The abbreviation at `local` ("CET"), empty without a zone.
  std::string Abbreviation(platform::DateTime local) const;
  // "Europe/Berlin", empty without a zone.
  std::string Name() const { return zone_ ? zone_->Name() : std::string(); }

 private:
  std::optional<platform::TimeZone> zone_;
};

}  // namespace web::pages

#endif  // WEB_PAGES_ZONED_DATES_H_
