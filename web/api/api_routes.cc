/*
 * Answers two read-only JSON requests, a status snapshot and a page of the event log. Each handler
 * reads its rows under a database lease, has status_json.h build the document from them and wraps
 * the text in a response. A RunTimeError thrown while reading is logged and becomes a 503.
 * EventsApi checks its query parameters before it takes a lease, so a bad request costs no
 * database work.
 */
#include "web/api/api_routes.h"

#include <charconv>
#include <cstdio>

#include "web/api/status_json.h"
#include "web/store/database.h"

namespace web::api {
namespace {

constexpr const char* kJson = "application/json";

http::Response JsonResponse(int status, const Json& doc) {
  http::Response r;
  r.status = status;
  r.content_type = kJson;
  r.body = Serialize(doc);
  return r;
}

http::Response JsonError(int status, const std::string& message) {
  return JsonResponse(status, Json{{"error", message}});
}

http::Response Unavailable(const pages::PageContext& ctx, const platform::RunTimeError& e) {
  std::fprintf(stderr, "wcweb: GET %s: %s\n", ctx.request.path.c_str(), e.description().c_str());
  return JsonError(503, "The monitoring database could not be read: " + e.description() + ".");
}

// A whole number from `min` to `max` written in decimal digits only, or nullopt.
std::optional<int64_t> ParseNumber(const std::string& text, int64_t min, int64_t max) {
  int64_t v = 0;
  // from_chars accepts a leading minus by itself, so without this test "-0" would parse to 0 and
  // pass a range that starts at 0.
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that is no digit, so "12x" parses as 12 and is refused
  // because r.ptr is short of the end. Digits too many for an int64_t set r.ec.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < min || v > max) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

http::Response StatusApi(pages::PageContext& ctx) {
  StatusInput in;
  // Called before the lock and the lease are taken, so the time it waits is not spent holding
  // either.
  in.control = pages::ReadControlStatus(ctx.control, pages::kStatusCallTimeoutMs);
  in.now = ctx.clock.LocalNow();
  try {
    const std::unique_lock<std::mutex> one_at_a_time = ctx.LockWholeConfiguration();
    store::Database::Lease lease = ctx.db.Acquire();
    in.groups = pages::ReadStatusTree(lease.conn(), pages::StatusDetail::kFull);
    in.checks = pages::ReadPortCheckFacts(lease.conn());
    in.quality = pages::ReadPortQuality(lease.conn());
    in.last_event_id = store::QueryCount(lease.conn(), "SELECT max(Event_ID) FROM tblEventLog");
    platform::LocalZone zone;
    return JsonResponse(200, StatusJson(in, zone));
  } catch (const platform::RunTimeError& e) {
    return Unavailable(ctx, e);
  }
}

http::Response EventsApi(pages::PageContext& ctx) {
  const http::Params& q = ctx.request.query;
  // Refusing unknown and repeated names first means each Find below has at most one value to
  // return.
  for (const auto& [name, value] : q.items()) {
    if (name != "since" && name != "limit") return JsonError(400, "unknown parameter " + name);
    if (q.Count(name) > 1) return JsonError(400, name + " is given twice");
  }
  int64_t since = 0;
  if (const std::string* s = q.Find("since")) {
    const std::optional<int64_t> v = ParseNumber(*s, 0, INT64_MAX);
    if (!v) return JsonError(400, "since must be an event id (a whole number, 0 or more)");
    since = *v;
  }
  int limit = kDefaultEventLimit;
  if (const std::string* s = q.Find("limit")) {
    const std::optional<int64_t> v = ParseNumber(*s, 1, kMaxEventLimit);
    if (!v) {
      return JsonError(400,
                       "limit must be a whole number from 1 to " + std::to_string(kMaxEventLimit));
    }
    limit = static_cast<int>(*v);
  }
  try {
    store::Database::Lease lease = ctx.db.Acquire();
    // One row more than asked for tells whether the log goes on: with a limit of 100, 101 rows set
    // `more` and the last is dropped, while 100 or fewer are the end. The limit is at most
    // kMaxEventLimit, so the addition cannot overflow.
    std::vector<pages::EventRow> rows = pages::ReadEventsAfter(lease.conn(), since, limit + 1);
    const bool more = static_cast<int>(rows.size()) > limit;
    if (more) rows.pop_back();
    platform::LocalZone zone;
    return JsonResponse(200, EventsJson(rows, since, more, zone));
  } catch (const platform::RunTimeError& e) {
    return Unavailable(ctx, e);
  }
}

void AddApiRoutes(pages::PageRouter& routes, unsigned flags) {
  routes.Add("GET", "/api/status", StatusApi, flags);
  routes.Add("GET", "/api/events", EventsApi, flags);
}

}  // namespace web::api
