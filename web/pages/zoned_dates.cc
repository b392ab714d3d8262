/*
 * Formats stored local dates, adding the zone's abbreviation for that date, or nothing when no
 * zone could be loaded.
 */
#include "web/pages/zoned_dates.h"

#include "web/view/format.h"

namespace web::pages {

std::string ZonedDates::Abbreviation(platform::DateTime local) const {
  return zone_ ? zone_->AbbreviationAt(local) : std::string();
}

std::string ZonedDates::Format(platform::DateTime local) const {
  const std::string abbr = Abbreviation(local);
  return view::FormatDate(local) + (abbr.empty() ? "" : " " + abbr);
}

}  // namespace web::pages
