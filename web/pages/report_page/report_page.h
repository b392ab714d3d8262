// The availability report ("/report?from=YYYY-MM-DD&to=YYYY-MM-DD[&group=ID]"), for the
// manager who asks how available it was last month: per group, device and port the
// availability, the downtime in minutes, the outages and the longest, worst first. The
// days from and to are whole local days, both included; a period that reaches into today
// ends now. Without dates, the last calendar month. "&format=csv" gives the same as a CSV
// download. The page prints on A4 without the navigation.
//
// The event log reaches back only to its oldest row: a period that begins before it is
// measured from there, and the report says so.
#ifndef WEB_PAGES_REPORT_PAGE_REPORT_PAGE_H_
#define WEB_PAGES_REPORT_PAGE_REPORT_PAGE_H_

#include <optional>
#include <string>

#include "platform/base/variant.h"
#include "web/pages/page.h"

namespace web::pages {

// "2026-12-01" as that day's midnight; nullopt for any other text or a day that does not
// exist.
std::optional<platform::DateTime> ParseDay(const std::string& text);

http::Response ReportPage(PageContext& ctx);

}  // namespace web::pages

#endif  // WEB_PAGES_REPORT_PAGE_REPORT_PAGE_H_
