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
  std::stable_sort(rows.begin(), rows.end(), [name](const T& a, const T& b) {
    if (a.figures.percent != b.figures.percent) return a.figures.percent < b.figures.percent;
    if (a.figures.down_seconds != b.figures.down_seconds) {
      return a.figures.down_seconds > b.figures.down_seconds;
    }
    return platform::LCase(a.*name) < platform::LCase(b.*name);
  });
}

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

}  // namespace

ReportFigures FiguresOf(const Intervals& down, int64_t start, int64_t end, Intervals* merged) {
  // The outages: the stretches of the union, each counted once.
  Intervals stretches;
  stretches.reserve(down.size());
  for (const auto& [b, e] : down) {
    const int64_t cb = std::max(b, start), ce = std::min(e, end);
    if (ce > cb) stretches.emplace_back(cb, ce);
  }
  std::sort(stretches.begin(), stretches.end());
  size_t n = 0;
  for (const auto& iv : stretches) {
    if (n > 0 && iv.first <= stretches[n - 1].second) {
      stretches[n - 1].second = std::max(stretches[n - 1].second, iv.second);
    } else {
      stretches[n++] = iv;
    }
  }
  stretches.resize(n);
  ReportFigures f;
  const Availability a = Measure(stretches, start, end, 0);
  f.percent = a.percent;
  f.down_seconds = a.down_seconds;
  f.outages = static_cast<int64_t>(stretches.size());
  for (const auto& [b, e] : stretches) f.longest_seconds = std::max(f.longest_seconds, e - b);
  if (merged != nullptr) *merged = std::move(stretches);
  return f;
}

std::vector<ReportGroup> BuildReport(
    const std::vector<GroupRow>& tree,
    const std::map<int32_t, std::map<int32_t, PortHistory>>& history,
    const std::map<int32_t, MonitoredSince>& since, int64_t start, int64_t end) {
  std::vector<ReportGroup> groups;
  const PortHistory never_failed;
  const MonitoredSince all_along{MonitoredSince::Kind::kAllAlong, 0};
  for (const GroupRow& g : tree) {
    ReportGroup rg;
    rg.id = g.id;
    rg.label = g.label.empty() ? std::string("(no label)") : g.label;
    Intervals group_down;
    std::optional<int64_t> group_from;
    for (const DeviceRow& d : g.devices) {
      ReportDevice rd;
      rd.id = d.id;
      rd.name = d.display();
      const auto h = history.find(d.id);
      Intervals device_down;
      std::optional<int64_t> device_from;
      for (const PortRow& p : d.ports) {
        const auto s = since.find(p.port_id);
        const std::optional<int64_t> from =
            CountedFrom(s != since.end() ? s->second : all_along, start, end);
        if (!from) continue;  // not monitored in the period: nothing to count
        device_from = std::min(device_from.value_or(*from), *from);
        const PortHistory* ph = &never_failed;
        if (h != history.end()) {
          const auto found = h->second.find(p.port_id);
          if (found != h->second.end()) ph = &found->second;
        }
        Intervals merged;
        rd.ports.push_back(
            {p.label(), FiguresOf(DownIntervals(*ph, *from, end), *from, end, &merged)});
        device_down.insert(device_down.end(), merged.begin(), merged.end());
      }
      if (!device_from) continue;
      Intervals merged;
      rd.figures = FiguresOf(device_down, *device_from, end, &merged);
      SortWorstFirst(rd.ports, &ReportPort::label);
      group_down.insert(group_down.end(), merged.begin(), merged.end());
      group_from = std::min(group_from.value_or(*device_from), *device_from);
      rg.devices.push_back(std::move(rd));
    }
    if (!group_from) continue;
    rg.figures = FiguresOf(group_down, *group_from, end);
    SortWorstFirst(rg.devices, &ReportDevice::name);
    groups.push_back(std::move(rg));
  }
  SortWorstFirst(groups, &ReportGroup::label);
  return groups;
}

std::string Minutes(int64_t seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%lld", static_cast<long long>(seconds / 60),
                static_cast<long long>((seconds % 60) * 10 / 60));
  return buf;
}

std::string PercentDigits(double percent) {
  const double cut = std::floor(percent * 1000 + 1e-6) / 1000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", cut);
  return buf;
}

std::string ReportCsv(const std::vector<ReportGroup>& groups) {
  std::string out =
      "Level,Group,Device,Port,Availability (%),Downtime (min),Outages,Longest outage (min)\r\n";
  for (const ReportGroup& g : groups) {
    CsvRow(out, "group", g.label, "", "", g.figures);
    for (const ReportDevice& d : g.devices) {
      CsvRow(out, "device", g.label, d.name, "", d.figures);
      for (const ReportPort& p : d.ports) CsvRow(out, "port", g.label, d.name, p.label, p.figures);
    }
  }
  return out;
}

}  // namespace web::pages
