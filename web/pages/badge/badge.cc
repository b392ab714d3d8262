/*
 * Answers badge requests with small SVG images for a published port or device: its state,
 * round-trip time, uptime or certificate. Each handler passes a draw function to Answer, which
 * checks the query and the id, borrows a connection and calls it. The draw function looks up the
 * published row, builds a BadgeText with an empty label, and Svg fills in the label and the
 * caching header. CertBadge, StateBadge and UptimeBadge choose text and color from plain values
 * and need no database.
 */
#include "web/pages/badge/badge.h"

#include <algorithm>

#include "platform/base/local_time.h"
#include "web/pages/availability.h"
#include "web/pages/status_page/status_page.h"
#include "web/pages/status_page/status_page_queries.h"
#include "web/store/database.h"
#include "web/view/format.h"

namespace web::pages {
namespace {

constexpr const char* kGreen = "#4c1";
constexpr const char* kTeal = "#1a8f80";
constexpr const char* kRed = "#e05d44";
constexpr const char* kGrey = "#9f9f9f";
constexpr const char* kBlue = "#007ec6";

struct Window {
  const char* name;
  int64_t seconds;
};
// `name` must equal the {window} part of the route, and is also printed in the default label.
constexpr Window kWindows[] = {
    {"24h", 86400}, {"7d", 7 * 86400}, {"30d", 30 * 86400}, {"90d", 90 * 86400}};

// The query's label and style, or the reason they are refused. Checked before anything is
// read, so that a refusal says nothing about which ports are published.
struct BadgeQuery {
  // An optional, so that a label given as empty text is told apart from none, which takes the
  // badge's default.
  std::optional<std::string> label;
  BadgeStyle style = BadgeStyle::kFlat;
  std::string problem;
};

BadgeQuery ReadQuery(const http::Request& r) {
  BadgeQuery q;
  // With a repeated parameter it would be unclear which value counts, so it is refused before
  // either is read.
  if (r.query.Count("style") > 1 || r.query.Count("label") > 1) {
    q.problem = "Give label and style at most once each.";
    return q;
  }
  if (const std::string* style = r.query.Find("style")) {
    if (*style == "flat-square") {
      q.style = BadgeStyle::kFlatSquare;
    } else if (*style != "flat") {
      q.problem = "style must be flat or flat-square.";
      return q;
    }
  }
  if (const std::string* label = r.query.Find("label")) {
    const bool control = std::any_of(label->begin(), label->end(), [](char c) {
      // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 letters, would be
      // negative and pass for control characters.
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    // The limit is in bytes, so a label of non-ASCII letters reaches it with fewer characters.
    if (label->size() > kMaxBadgeLabelBytes || control) {
      q.problem = "label must be one line of at most 64 bytes.";
      return q;
    }
    q.label = *label;
  }
  return q;
}

http::Response Svg(BadgeText badge, const BadgeQuery& q, const std::string& default_label) {
  // Overwrites the empty label that the badge functions leave.
  badge.label = q.label.value_or(default_label);
  http::Response r;
  r.content_type = "image/svg+xml; charset=utf-8";
  r.body = BadgeSvg(badge, q.style);
  r.AddHeader("Cache-Control", "public, max-age=" + std::to_string(kBadgeMaxAgeS));
  return r;
}

// The badge's route: the query checked, then the published port (or device) read and drawn.
template <typename Draw>
http::Response Answer(PageContext& ctx, Draw draw) {
  const BadgeQuery q = ReadQuery(ctx.request);
  if (!q.problem.empty()) return http::Response::Text(400, q.problem);
  const std::optional<int32_t> id = ParseId(ctx.request.route.Get("id"));
  // An id that does not parse gets the same answer as a port that is not published.
  if (!id) return PublicNotFound();
  // Taken only once the query and the id have passed, so a refused request holds no connection.
  // The lease lasts until draw has returned, as draw reads through it.
  store::Database::Lease lease = ctx.db.Acquire();
  return draw(lease.conn(), *id, q);
}

http::Response PortStatus(PageContext& ctx) {
  return Answer(ctx, [](platform::Connection& conn, int32_t id, const BadgeQuery& q) {
    const std::optional<DeviceRow> d = ReadPublishedPort(conn, id);
    if (!d) return PublicNotFound();
    return Svg(StateBadge(PortState(d->ports[0].codes(), d->monitored()), Level::kPort), q,
               "status");
  });
}

http::Response DeviceStatus(PageContext& ctx) {
  return Answer(ctx, [](platform::Connection& conn, int32_t id, const BadgeQuery& q) {
    const std::optional<DeviceRow> d = ReadPublishedDevice(conn, id);
    if (!d) return PublicNotFound();
    return Svg(StateBadge(DeviceState(d->icon, d->status), Level::kDevice), q, "status");
  });
}

http::Response PortRtt(PageContext& ctx) {
  return Answer(ctx, [](platform::Connection& conn, int32_t id, const BadgeQuery& q) {
    const std::optional<DeviceRow> d = ReadPublishedPort(conn, id);
    if (!d) return PublicNotFound();
    const PortRow& p = d->ports[0];
    // Down is decided before the time is looked at, so a last measured value is not shown for a
    // port that is down. An up or recovered port with no time above 0 reads "no value".
    const State s = PortState(p.codes(), d->monitored());
    BadgeText b;
    if (s == State::kDown) {
      b = {"", "down", kRed};
    } else if ((s == State::kUp || s == State::kRecovered) && p.cur > 0) {
      b = {"", view::FormatMs(p.cur), kBlue};
    } else {
      b = {"", "no value", kGrey};
    }
    return Svg(b, q, "rtt");
  });
}

http::Response PortUptime(PageContext& ctx) {
  const std::string name = ctx.request.route.Get("window");
  const Window* window = nullptr;
  for (const Window& w : kWindows) {
    if (name == w.name) window = &w;
  }
  // Decided before Answer runs, so an unknown window is not found even when the style or label is
  // wrong too.
  if (window == nullptr) return PublicNotFound();
  const platform::DateTime now = ctx.clock.LocalNow();
  return Answer(ctx, [&](platform::Connection& conn, int32_t id, const BadgeQuery& q) {
    const std::optional<DeviceRow> d = ReadPublishedPort(conn, id);
    if (!d) return PublicNotFound();
    const platform::DateTime start = now.AddSeconds(-window->seconds);
    const auto history = ReadAvailabilityEvents(conn, d->id, {id}, start);
    const std::optional<platform::DateTime> oldest = OldestEventDate(conn);
    std::optional<double> percent;
    if (oldest) {
      // Counting starts no earlier than the oldest event in the log: with 10 days of events, the
      // 90d badge covers 10 days. Time before that would otherwise pass as up.
      const int64_t b = std::max(start.seconds(), oldest->seconds()), e = now.seconds();
      if (e > b) {
        const auto h = history.find(id);
        const PortHistory empty;
        // Zero slots, since only the percentage is used. A port without history is measured as up
        // throughout.
        percent =
            Measure(DownIntervals(h != history.end() ? h->second : empty, b, e), b, e, 0).percent;
      }
    }
    // `percent` is still empty when the log has no events or its oldest one is not before now; the
    // badge then says "no data".
    return Svg(UptimeBadge(percent), q, std::string("uptime ") + window->name);
  });
}

// The end of the certificate the port's HTTPS or TLS check saw last, in Unix seconds; none
// for a port without such a check or before its first, and where the table is missing.
std::optional<int64_t> CertNotAfter(platform::Connection& conn, int32_t port_id) {
  // Asking for the column covers a missing table too, where the SELECT would raise.
  if (!store::HasColumn(conn, "tblPortCheck", "Check_Cert_Not_After")) return std::nullopt;
  platform::Recordset rs;
  rs.Open("SELECT Check_Cert_Not_After FROM tblPortCheck WHERE Port_ID = ?", conn,
          platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
          {platform::Variant(port_id)});
  std::optional<int64_t> out;
  if (!rs.Eof() && !rs.Field(0).IsNull()) {
    // Seconds since 1970 are far below 2^53, so the way through a double loses nothing.
    out = static_cast<int64_t>(rs.Field(0).ToDouble());
  }
  rs.Close();
  return out;
}

http::Response PortCert(PageContext& ctx) {
  // The clock gives local time while the certificate's end is in Unix seconds; without the
  // conversion the days left would be off by the zone's offset.
  const int64_t now = platform::LocalZone().ToUnix(ctx.clock.LocalNow());
  return Answer(ctx, [&](platform::Connection& conn, int32_t id, const BadgeQuery& q) {
    const std::optional<DeviceRow> d = ReadPublishedPort(conn, id);
    if (!d) return PublicNotFound();
    return Svg(CertBadge(CertNotAfter(conn, id), now), q, "certificate");
  });
}

}  // namespace

BadgeText CertBadge(std::optional<int64_t> not_after, int64_t now_unix) {
  if (!not_after) return {"", "no certificate", kGrey};
  // A certificate that ends this very second already counts as expired.
  if (*not_after <= now_unix) return {"", "expired", kRed};
  // Whole days, rounded down: 90000 s left is "1 day", and 3600 s left is "0 days" in red, though
  // not yet expired.
  const int64_t days = (*not_after - now_unix) / 86400;
  // Lower bounds are included: 30 days is green, 29 takes the next color, 14 still has it, and
  // below 7 is red.
  const char* color = days >= 30 ? kGreen : days >= 14 ? "#dfb317" : days >= 7 ? "#fe7d37" : kRed;
  return {"", days == 1 ? std::string("1 day") : std::to_string(days) + " days", color};
}

BadgeText StateBadge(State state, Level level) {
  const char* color = kGrey;
  switch (state) {
    case State::kUp:
      color = kGreen;
      break;
    case State::kRecovered:
      color = kTeal;
      break;
    case State::kDown:
      color = kRed;
      break;
    // States other than up, recovered and down stay grey; their word still comes from TextOf.
    default:
      break;
  }
  return {"", TextOf(state, level).word, color};
}

BadgeText UptimeBadge(std::optional<double> percent) {
  if (!percent) return {"", "no data", kGrey};
  // Green takes a full 100, so 99.99 falls to the second color. The chain must run from the
  // highest bound down, because the first match wins.
  const char* color = *percent >= 100  ? kGreen
                      : *percent >= 99 ? "#97ca00"
                      : *percent >= 97 ? "#dfb317"
                      : *percent >= 95 ? "#fe7d37"
                                       : kRed;
  return {"", view::FormatPercent(*percent), color};
}

void AddBadgeRoutes(PageRouter& routes) {
  // All badge routes share these flags, so a change here applies to each of them.
  const unsigned flags = kPublic | kNoSession;
  routes.Add("GET", "/badge/port/{id}/status", PortStatus, flags);
  routes.Add("GET", "/badge/device/{id}/status", DeviceStatus, flags);
  routes.Add("GET", "/badge/port/{id}/uptime/{window}", PortUptime, flags);
  routes.Add("GET", "/badge/port/{id}/rtt", PortRtt, flags);
  routes.Add("GET", "/badge/port/{id}/cert", PortCert, flags);
}

}  // namespace web::pages
