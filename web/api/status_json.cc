/*
 * Turns rows the caller has already gathered into the JSON answers of the status and events calls.
 * StatusJson walks groups, devices and ports once, building the nested lists and the summary
 * counts in the same pass, so the two agree. PortJson and ControlJson supply the inner objects,
 * and Serialize makes the final text. Optional values follow two conventions: some keys stay and
 * hold null when nothing is known, while others are left out unless they apply. Keys come out in
 * the order they are added, because Json is an ordered type.
 */
#include "web/api/status_json.h"

#include <map>

#include "platform/base/utc_date.h"
#include "web/pages/states.h"

namespace web::api {
namespace {

using pages::DeviceRow;
using pages::GroupRow;
using pages::Level;
using pages::PortRow;
using pages::State;

Json Date(const std::optional<platform::DateTime>& d, platform::LocalZone& zone) {
  return d ? Json(zone.ToIso8601(*d)) : Json(nullptr);
}

// The wording depends on the level, so callers naming a device or group must pass kDevice; the
// default suits ports.
const char* Word(State s, Level level = Level::kPort) { return pages::TextOf(s, level).word; }

Json CheckJson(const pages::PortCheckFacts& f) {
  // Generic because the optional fields hold different types; an empty one becomes null and keeps
  // its key.
  const auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  const Json date = f.cert_not_after ? Json(platform::UtcDate(*f.cert_not_after)) : Json(nullptr);
  return {{"kind", f.kind},
          {"target", f.target},
          {"http_status", opt(f.http_status)},
          {"answer", opt(f.answer)},
          {"cert_not_after", opt(f.cert_not_after)},
          {"cert_not_after_date", date},
          {"cert_subject", f.cert_subject},
          {"cert_issuer", f.cert_issuer}};
}

// A port that answers beyond its latency or loss bound: its up/down state is kept in
// "mode", "icon" and "icon_flag", and the word says what a reader should know first.
bool ShownDegraded(State state, const pages::PortQuality* q) {
  // Degradation replaces just the two answering states. A port that is down stays "down" even when
  // its samples are bad, so an outage is not hidden behind a milder word.
  return q != nullptr && q->degraded && (state == State::kUp || state == State::kRecovered);
}

// Adds keys in stages: configuration first, then the status row's columns, then flags and sample
// figures where they apply. `quality` is null for a port without samples.
Json PortJson(const PortRow& p, State state, platform::LocalZone& zone,
              const std::map<int32_t, pages::PortCheckFacts>& checks,
              const pages::PortQuality* quality) {
  const bool icmp = pages::IsIcmpType(p.type);
  const bool degraded = ShownDegraded(state, quality);
  Json j = {{"id", p.port_id},
            {"type", icmp ? "icmp" : "tcp"},
            {"number", p.num},
            {"label", p.label()},
            {"state", degraded ? "degraded" : Word(state)},
            {"notify", p.notify}};
  // An ICMP port is given end() without a lookup, so it carries no "check" even if the map has an
  // entry under its id.
  const auto check = icmp ? checks.end() : checks.find(p.port_id);
  // Without a status row the columns below mean nothing, so the port ends here with its
  // configuration, its state word and, if it has one, its check.
  if (!p.has_status) {
    if (check != checks.end()) j["check"] = CheckJson(check->second);
    return j;
  }
  j["mode"] = p.mode;
  j["icon"] = p.icon;
  j["icon_flag"] = p.flag;
  // A negative flag counts failures downwards while the mode is negative too: mode -1 with flag -3
  // gives 3, and mode 0 with flag -3 gives 0. Widening before the negation keeps the smallest
  // 32-bit value from overflowing.
  j["failed_checks"] = p.mode < 0 && p.flag < 0 ? -static_cast<int64_t>(p.flag) : 0;
  j["status"] = p.status;
  j["last_error"] = p.last_error;
  j["successes"] = p.success;
  j["failures"] = p.failure;
  // Before the first success the stored times are no measurements, so the whole object is null
  // instead of showing zeros.
  j["rtt_ms"] = p.success > 0
                    ? Json{{"current", p.cur}, {"min", p.min}, {"max", p.max}, {"avg", p.avg}}
                    : Json(nullptr);
  j["last_failure"] = Date(p.fail_date, zone);
  j["last_recovery"] = Date(p.rec_date, zone);
  if (check != checks.end()) j["check"] = CheckJson(check->second);
  // Only where they hold, so that a monitor without windows, acknowledgements and
  // flapping answers as it always did.
  if (p.in_maintenance) j["in_maintenance"] = true;
  if (p.acknowledged) j["acknowledged"] = true;
  if (p.flapping) j["flapping"] = true;
  // Only for sampled ports, so that a monitor without samples answers as it always did.
  if (quality != nullptr) {
    const auto opt = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
    j["loss_percent"] = opt(quality->loss_percent);
    j["rtt_median_ms"] = opt(quality->median_ms);
    j["jitter_ms"] = opt(quality->jitter_ms);
    // Written from the samples alone, so a port whose "state" is "down" can still have "degraded":
    // true.
    j["degraded"] = quality->degraded;
    if (quality->degraded) j["degraded_reason"] = quality->degraded_reason;
  }
  return j;
}

Json ControlJson(const pages::ControlStatus& c) {
  // Null tells a reader that no control connection is configured, as opposed to one that is
  // configured but has "reached": false.
  if (!c.configured) return nullptr;
  const auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  return {{"reached", c.reached},
          {"problem", c.problem},
          {"monitoring", opt(c.monitoring)},
          {"mail_sending", opt(c.mail_sending)},
          {"next_check", opt(c.next_check)}};
}

}  // namespace

Json StatusJson(const StatusInput& in, platform::LocalZone& zone) {
  // Every port state, so that a widget finds each key whatever the monitor holds.
  std::map<State, int64_t> ports = {
      {State::kUp, 0},          {State::kRecovered, 0},  {State::kDown, 0},
      {State::kNotChecked, 0},  {State::kNotTracked, 0}, {State::kNotMonitored, 0},
      {State::kNoStatusRow, 0},
  };
  int64_t devices_with_problems = 0;
  int64_t devices_unreachable = 0;
  int64_t ports_degraded = 0;
  Json groups = Json::array();
  for (const GroupRow& g : in.groups) {
    Json devices = Json::array();
    for (const DeviceRow& d : g.devices) {
      Json device_ports = Json::array();
      for (const PortRow& p : d.ports) {
        const State s = pages::PortState(p.codes(), d.monitored());
        const auto q = in.quality.find(p.port_id);
        // Points into `in.quality`, which is const here, so the pointer holds for the whole call.
        const pages::PortQuality* quality = q == in.quality.end() ? nullptr : &q->second;
        // PortJson makes the same test on the same arguments, so the count and the port's own word
        // cannot differ. Each port is counted once: of three ports that are up, one of them
        // degraded, "up" gets 2 and "degraded" 1.
        if (ShownDegraded(s, quality)) {
          ++ports_degraded;
        } else {
          ++ports[s];
        }
        device_ports.push_back(PortJson(p, s, zone, in.checks, quality));
      }
      const State ds = pages::DeviceState(d.icon, d.status);
      // A device held unreachable is counted apart from the problems it rolls up to.
      if (d.unreachable_behind) {
        // Tested before the state, so an unreachable device is left out of devices_with_problems
        // even when its own state is down.
        ++devices_unreachable;
      } else if (ds == State::kDown) {
        ++devices_with_problems;
      }
      Json device = {{"id", d.id},
                     {"name", d.name},
                     {"alias", d.alias},
                     {"display_name", d.display()},
                     {"icon", d.icon},
                     {"status", d.status},
                     {"state", d.unreachable_behind ? "unreachable" : Word(ds, Level::kDevice)}};
      // Only where parents are in use, so that a monitor without them answers as before.
      if (!d.parents.empty()) device["parents"] = d.parents;
      if (d.unreachable_behind) {
        device["unreachable_behind"] = *d.unreachable_behind;
        device["unreachable_since"] = Date(d.unreachable_since, zone);
      }
      // Added last so that the long list follows the device's own fields in the output; moving it
      // avoids copying every port object.
      device["ports"] = std::move(device_ports);
      devices.push_back(std::move(device));
    }
    Json group = {{"id", g.id}, {"label", g.label}};
    // Id 0 stands for no real group, so icon and state are null, yet both keys are present for
    // every group.
    if (g.id != 0) {
      group["icon"] = g.icon;
      group["state"] = Word(pages::GroupState(g.icon), Level::kDevice);
    } else {
      group["icon"] = nullptr;  // the devices whose group does not exist
      group["state"] = nullptr;
    }
    group["devices"] = std::move(devices);
    groups.push_back(std::move(group));
  }
  Json port_counts = Json::object();
  // Follows the map's order of states, not the order in which ports were met, so the keys keep
  // their places from one answer to the next.
  for (const auto& [state, n] : ports) port_counts[Word(state)] = n;
  if (ports_degraded > 0) port_counts["degraded"] = ports_degraded;
  Json summary = {{"ports", std::move(port_counts)},
                  {"devices_with_problems", devices_with_problems}};
  if (devices_unreachable > 0) summary["devices_unreachable"] = devices_unreachable;
  return {{"generated", zone.ToIso8601(in.now)},
          {"summary", std::move(summary)},
          {"control", ControlJson(in.control)},
          {"last_event_id", in.last_event_id},
          {"groups", std::move(groups)}};
}

// `since` and `more` come from the caller and are passed through: no filtering or limiting happens
// here.
Json EventsJson(const std::vector<pages::EventRow>& events, int64_t since, bool more,
                platform::LocalZone& zone) {
  Json list = Json::array();
  for (const pages::EventRow& e : events) {
    list.push_back({{"id", e.id},
                    {"date", Date(e.date, zone)},
                    {"type", e.type},
                    {"group_id", e.group_id},
                    {"device_id", e.device_id},
                    {"port_id", e.port_id},
                    {"text", e.text}});
  }
  // Taking the last row's id relies on `events` being in ascending id order. After since=1234,
  // rows 1235 and 1236 give "next": 1236, and an empty list gives 1234 again, so a polling reader
  // keeps its place.
  return {{"events", std::move(list)},
          {"next", events.empty() ? since : events.back().id},
          {"more", more}};
}

std::string Serialize(const Json& doc) {
  // An indent of -1 gives one compact line, and false leaves non-ASCII text as UTF-8. The
  // library's default handler would throw on an invalid byte, so one bad name would cost the whole
  // answer.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace web::api
