/*
 * Computes availability, downtime and outages for ports, devices and groups over a period, and
 * writes them as CSV. BuildReport walks the tree from the bottom up: each port's history becomes
 * down intervals, FiguresOf merges them and takes out maintenance, and the merged stretches are
 * collected for the device and then for the group. Times are half-open intervals in seconds, so
 * adjacent ones can be joined or subtracted without counting a second twice. Each level is sorted
 * worst first, and ReportCsv keeps that order.
 */
#include "web/pages/report_page/availability_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

namespace web::pages {
namespace {

// Worst first: the lowest availability, then the most downtime, then by name.
template <typename T>
void SortWorstFirst(std::vector<T>& rows, std::string T::*name) {
  // The name is passed as a pointer to member because ports and groups have a label while devices
  // have a name. The stable sort keeps rows that tie on all three criteria in their incoming
  // order.
  std::stable_sort(rows.begin(), rows.end(), [name](const T& a, const T& b) {
    if (a.figures.percent != b.figures.percent) return a.figures.percent < b.figures.percent;
    if (a.figures.down_seconds != b.figures.down_seconds) {
      return a.figures.down_seconds > b.figures.down_seconds;
    }
    return platform::LCase(a.*name) < platform::LCase(b.*name);
  });
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles inner quotes:
// a"b becomes "a""b".
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void CsvRow(std::string& out, const char* level, const std::string& group,
            const std::string& device, const std::string& port, const ReportFigures& f) {
  const std::string fields[] = {level,
                                group,
                                device,
                                port,
                                PercentDigits(f.percent),
                                Minutes(f.down_seconds),
                                std::to_string(f.outages),
                                Minutes(f.longest_seconds)};
  bool first = true;
  for (const std::string& field : fields) {
    if (!first) out += ',';
    first = false;
    out += CsvField(field);
  }
  out += "\r\n";
}

// The union of `intervals` clipped to [start, end), in order.
Intervals Union(const Intervals& intervals, int64_t start, int64_t end) {
  Intervals out;
  out.reserve(intervals.size());
  for (const auto& [b, e] : intervals) {
    const int64_t cb = std::max(b, start), ce = std::min(e, end);
    // Drops intervals that are empty or lie wholly outside the period.
    if (ce > cb) out.emplace_back(cb, ce);
  }
  // Merging looks only at the last stretch kept, which works only when the starts are in ascending
  // order.
  std::sort(out.begin(), out.end());
  size_t n = 0;
  for (const auto& iv : out) {
    // The comparison includes equality, so [0, 10) and [10, 20) become one stretch and count as
    // one outage. The result is compacted in place: n never passes the element being read.
    if (n > 0 && iv.first <= out[n - 1].second) {
      out[n - 1].second = std::max(out[n - 1].second, iv.second);
    } else {
      out[n++] = iv;
    }
  }
  out.resize(n);
  return out;
}

// `from` less `holes`, both unions in order.
Intervals Without(const Intervals& from, const Intervals& holes) {
  // For [0, 100) less [20, 30) and [90, 120) this gives [0, 20) and [30, 90). h moves only
  // forward, past holes that end before the current interval, which relies on both lists being
  // sorted and free of overlaps.
  Intervals out;
  size_t h = 0;
  for (auto [b, e] : from) {
    while (h < holes.size() && holes[h].second <= b) ++h;
    for (size_t k = h; k < holes.size() && holes[k].first < e; ++k) {
      if (holes[k].first > b) out.emplace_back(b, holes[k].first);
      // b is a copy that moves to the end of each hole, so what remains after the last hole is
      // emitted below, or nothing if the hole reaches past e.
      b = std::max(b, holes[k].second);
    }
    if (e > b) out.emplace_back(b, e);
  }
  return out;
}

int64_t Length(const Intervals& intervals) {
  int64_t n = 0;
  for (const auto& [b, e] : intervals) n += e - b;
  return n;
}

}  // namespace

ReportFigures FiguresOf(const Intervals& down, int64_t start, int64_t end, Intervals* merged,
                        const Intervals& maintenance) {
  // The outages: the stretches of the union outside maintenance, each counted once.
  const Intervals planned = Union(maintenance, start, end);
  // Maintenance in the middle of a down stretch splits it in two, and both parts count as outages.
  Intervals stretches = Without(Union(down, start, end), planned);
  ReportFigures f;
  f.maintenance_seconds = Length(planned);
  f.down_seconds = Length(stretches);
  const int64_t counted = end - start - f.maintenance_seconds;
  // Maintenance is taken out of the period as well as out of the downtime. With 1000 s, down [100,
  // 400) and maintenance [350, 500), 850 s count and 250 s are down: 600 / 850, about 70.588 %. A
  // period that is all maintenance gives 100 and avoids a division by zero.
  f.percent = counted > 0 ? 100.0 * static_cast<double>(counted - f.down_seconds) /
                                static_cast<double>(counted)
                          : 100.0;
  f.outages = static_cast<int64_t>(stretches.size());
  for (const auto& [b, e] : stretches) f.longest_seconds = std::max(f.longest_seconds, e - b);
  // Moves the stretches out, so this has to stay after the figures that are read from them.
  if (merged != nullptr) *merged = std::move(stretches);
  return f;
}

std::vector<ReportGroup> BuildReport(
    const std::vector<GroupRow>& tree,
    const std::map<int32_t, std::map<int32_t, PortHistory>>& history,
    const std::map<int32_t, MonitoredSince>& since, int64_t start, int64_t end,
    const std::map<int32_t, Intervals>& maintenance) {
  std::vector<ReportGroup> groups;
  const Intervals none;
  const PortHistory never_failed;
  // Ports without an entry in since are counted as monitored all along, and ports without history
  // as never down.
  const MonitoredSince all_along{MonitoredSince::Kind::kAllAlong, 0};
  for (const GroupRow& g : tree) {
    ReportGroup rg;
    rg.id = g.id;
    rg.label = g.label.empty() ? std::string("(no label)") : g.label;
    Intervals group_down, group_planned;
    std::optional<int64_t> group_from;
    for (const DeviceRow& d : g.devices) {
      ReportDevice rd;
      rd.id = d.id;
      rd.name = d.display();
      const auto h = history.find(d.id);
      Intervals device_down, device_planned;
      std::optional<int64_t> device_from;
      for (const PortRow& p : d.ports) {
        const auto s = since.find(p.port_id);
        const std::optional<int64_t> from =
            CountedFrom(s != since.end() ? s->second : all_along, start, end);
        if (!from) continue;  // not monitored in the period: nothing to count
        // The device's period starts with the earliest of its counted ports, and the group's with
        // the earliest of its devices.
        device_from = std::min(device_from.value_or(*from), *from);
        const PortHistory* ph = &never_failed;
        if (h != history.end()) {
          const auto found = h->second.find(p.port_id);
          if (found != h->second.end()) ph = &found->second;
        }
        const auto m = maintenance.find(p.port_id);
        const Intervals& planned = m != maintenance.end() ? m->second : none;
        Intervals merged;
        rd.ports.push_back(
            {p.label(), FiguresOf(DownIntervals(*ph, *from, end), *from, end, &merged, planned)});
        // The device's figures leave out the maintenance of any of its ports, so its down
        // time is its ports' down time outside maintenance.
        device_down.insert(device_down.end(), merged.begin(), merged.end());
        device_planned.insert(device_planned.end(), planned.begin(), planned.end());
      }
      if (!device_from) continue;
      Intervals merged;
      // The ports' stretches are merged again, so the device is down while at least one port is.
      // Two ports down for the same 10 minutes give 10 minutes, at separate times 20.
      rd.figures = FiguresOf(device_down, *device_from, end, &merged, device_planned);
      SortWorstFirst(rd.ports, &ReportPort::label);
      group_down.insert(group_down.end(), merged.begin(), merged.end());
      group_planned.insert(group_planned.end(), device_planned.begin(), device_planned.end());
      group_from = std::min(group_from.value_or(*device_from), *device_from);
      rg.devices.push_back(std::move(rd));
    }
    // Groups in which no port was monitored during the period are left out, like such devices
    // above.
    if (!group_from) continue;
    rg.figures = FiguresOf(group_down, *group_from, end, nullptr, group_planned);
    SortWorstFirst(rg.devices, &ReportDevice::name);
    groups.push_back(std::move(rg));
  }
  SortWorstFirst(groups, &ReportGroup::label);
  return groups;
}

std::string Minutes(int64_t seconds) {
  char buf[32];
  // Whole minutes and one decimal, cut rather than rounded: 90 s gives "1.5" and 59 s gives "0.9".
  std::snprintf(buf, sizeof buf, "%lld.%lld", static_cast<long long>(seconds / 60),
                static_cast<long long>((seconds % 60) * 10 / 60));
  return buf;
}

std::string PercentDigits(double percent) {
  // Cuts to three decimals instead of rounding, so 99.99996 shows as 99.999 and a short outage
  // does not appear as 100.000. The small addend keeps a product that falls just below a whole
  // number through floating-point error from losing a whole step.
  const double cut = std::floor(percent * 1000 + 1e-6) / 1000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", cut);
  return buf;
}

std::string ReportCsv(const std::vector<ReportGroup>& groups) {
  std::string out =
      "Level,Group,Device,Port,Availability (%),Downtime (min),Outages,Longest outage (min)\r\n";
  for (const ReportGroup& g : groups) {
    // Each row repeats the names of the levels above it and leaves those below empty, so a row can
    // be read or filtered by itself.
    CsvRow(out, "group", g.label, "", "", g.figures);
    for (const ReportDevice& d : g.devices) {
      CsvRow(out, "device", g.label, d.name, "", d.figures);
      for (const ReportPort& p : d.ports) CsvRow(out, "port", g.label, d.name, p.label, p.figures);
    }
  }
  return out;
}

}  // namespace web::pages
