// The JSON documents of the status API, built with nlohmann-json (never by hand, so every
// text is escaped and every document well-formed):
//
// GET /api/status
//   {"generated": "2026-01-05T09:00:00+01:00",
//    "summary": {"ports": {"up": 412, "recovered": 1, "down": 3, "not checked yet": 0,
//                          "not tracked": 0, "not monitored": 0, "no status row": 0},
//                "devices_with_problems": 2},
//    "control": null | {"reached": true, "problem": "", "monitoring": true,
//                       "mail_sending": true, "next_check": "Less than 2 minute(s)."},
//    "last_event_id": 1234,
//    "groups": [{"id": 1, "label": "Servers", "icon": 16, "state": "problems",
//      "devices": [{"id": 3, "name": "10.0.0.3", "alias": "web1", "display_name": "web1",
//        "icon": 4, "status": "Problems Detected", "state": "problems",
//        "ports": [{"id": 7, "type": "tcp", "number": 80, "label": "port 80",
//          "state": "down", "mode": -1, "icon": 7, "icon_flag": -3, "failed_checks": 3,
//          "status": "Failed", "last_error": "connection refused", "notify": true,
//          "successes": 10, "failures": 3,
//          "rtt_ms": {"current": 1, "min": 0, "max": 3, "avg": 1.5} | null,
//          "last_failure": "2026-01-05T08:45:00+01:00" | null, "last_recovery": null,
//          "check": {"kind": "HTTP", "target": "https://web1/", "http_status": 503 | null,
//                    "answer": null, "cert_not_after": 1799405332 | null,
//                    "cert_not_after_date": "2027-01-08" | null,
//                    "cert_subject": "CN = web1", "cert_issuer": "CN = R3"}}]}]}]}
//
// States are the words the pages show (states.h); "status", "last_error" and the device's
// "status" are the status columns' own texts; round-trip times are in milliseconds as
// stored, null until the port's first successful check; dates are local time with the
// offset in force then (ISO 8601). A port the monitor holds back for also has
// "in_maintenance": true, "acknowledged": true or "flapping": true (alarm_states.h); the keys
// are absent otherwise. A port without a status row has only its configuration and
// "state": "no status row". "check" is there only for a port with an application check
// (tblPortCheck): its kind ("HTTP", "TLS", "DNS A"), target, and what its last check found;
// the certificate's end in Unix seconds and as its UTC date. A sampled port (Ping_Samples,
// Port_Samples) also has "loss_percent", "rtt_median_ms", "jitter_ms" (null when not
// known) and "degraded" (with "degraded_reason" while true); a degraded port that answers
// has "state": "degraded" and is counted under "degraded" in the summary (a key present
// only then).
//
// GET /api/events?since=ID&limit=N
//   {"events": [{"id": 1235, "date": "...", "type": "Failure", "group_id": 1,
//                "device_id": 3, "port_id": 7, "text": "Servers - web1 port 80 ..."}],
//    "next": 1235, "more": false}
// "next" is the id to ask for next (the last one given, or `since` when none came); a
// reader that starts at /api/status's "last_event_id" sees every event written after it.
//
// Thread safety: pure functions.
#ifndef WEB_API_STATUS_JSON_H_
#define WEB_API_STATUS_JSON_H_

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "platform/base/local_time.h"
#include "web/pages/control_status.h"
#include "web/pages/event_queries.h"
#include "web/pages/port_check_form.h"
#include "web/pages/port_quality.h"
#include "web/pages/status_queries.h"

namespace web::api {

using Json = nlohmann::ordered_json;

struct StatusInput {
  std::vector<pages::GroupRow> groups;
  std::map<int32_t, pages::PortCheckFacts> checks;  // the ports' application checks
  std::map<int32_t, pages::PortQuality> quality;    // the sampled ports' latency and loss
  pages::ControlStatus control;
  int64_t last_event_id = 0;  // the newest event's id (0: none), where /api/events goes on
  platform::DateTime now;
};

Json StatusJson(const StatusInput& in, platform::LocalZone& zone);
Json EventsJson(const std::vector<pages::EventRow>& events, int64_t since, bool more,
                platform::LocalZone& zone);

// The text of `doc`; text that is not UTF-8 is written with U+FFFD in its place.
std::string Serialize(const Json& doc);

}  // namespace web::api

#endif  // WEB_API_STATUS_JSON_H_
