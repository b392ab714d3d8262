// The availability report: per group, device and port, the share of a period it was up,
// the downtime, the number of outages and the longest, worst first. A port is down from a
// Failure event to the next Recovered event, as the device page counts it
// (web/pages/availability.h); a device is down while any of its ports is, a group while any
// port of its devices is. An outage is one stretch of downtime, however many ports it
// spans.
//
// Thread safety: pure functions.
#ifndef WEB_PAGES_REPORT_PAGE_AVAILABILITY_REPORT_H_
#define WEB_PAGES_REPORT_PAGE_AVAILABILITY_REPORT_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "web/pages/availability.h"
#include "web/pages/status_queries.h"

namespace web::pages {

using Intervals = std::vector<std::pair<int64_t, int64_t>>;

struct ReportFigures {
  double percent = 100;
  int64_t down_seconds = 0;
  int64_t outages = 0;
  int64_t longest_seconds = 0;
  int64_t maintenance_seconds = 0;  // left out of the figures
};

// The figures of the union of `down` over [start, end), leaving out the time in
// `maintenance` (down time inside it does not count, and the percent is of the time outside
// it); `merged`, when given, gets the union's stretches outside maintenance in order.
ReportFigures FiguresOf(const Intervals& down, int64_t start, int64_t end,
                        Intervals* merged = nullptr, const Intervals& maintenance = {});

struct ReportPort {
  std::string label;
  ReportFigures figures;
};
struct ReportDevice {
  int32_t id = 0;
  std::string name;
  ReportFigures figures;
  std::vector<ReportPort> ports;
};
struct ReportGroup {
  int32_t id = 0;
  std::string label;
  ReportFigures figures;
  std::vector<ReportDevice> devices;
};

// The report over [start, end) of the groups of `tree`, from the ports' histories (by device,
// then port; a port without one never failed). Groups, the devices of each and the ports of
// each are sorted worst first (lowest availability, then most downtime, then by name).
// `since`: where each port's monitored time begins (availability.h); a port counts only
// from there, a port not monitored at all in the period is left out (and a device or group
// left without ports with it), and a port missing from the map counts over the whole period.
// `maintenance`: each port's maintenance intervals (maintenance_time.h), left out of its
// figures; a device's and a group's figures leave out those of any of their ports.
std::vector<ReportGroup> BuildReport(
    const std::vector<GroupRow>& tree,
    const std::map<int32_t, std::map<int32_t, PortHistory>>& history,
    const std::map<int32_t, MonitoredSince>& since, int64_t start, int64_t end,
    const std::map<int32_t, Intervals>& maintenance = {});

// Minutes with one decimal: "12.5".
std::string Minutes(int64_t seconds);
// A percentage with three decimals, cut rather than rounded, so that a port down for a
// moment never reads "100.000": "99.999".
std::string PercentDigits(double percent);

// The report as CSV (RFC 4180: a header row, fields quoted where they hold a comma, a quote
// or a line break, lines ended by CRLF): a row per group, device and port, in the report's
// order.
std::string ReportCsv(const std::vector<ReportGroup>& groups);

}  // namespace web::pages

#endif  // WEB_PAGES_REPORT_PAGE_AVAILABILITY_REPORT_H_
