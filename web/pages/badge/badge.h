// Badges of the ports and devices that a status page publishes, public and without a
// session:
//   /badge/port/<id>/status          the port's state word
//   /badge/device/<id>/status        the device's state word
//   /badge/port/<id>/uptime/<window> availability over 24h, 7d, 30d or 90d
//   /badge/port/<id>/rtt             the current round-trip time
// with ?label= (the left text, at most 64 bytes) and ?style=flat or flat-square. A port or
// device that no status page publishes, or that does not exist, answers as a status page
// that does not exist (PublicNotFound). Browsers and proxies may keep a badge 60 seconds.
#ifndef WEB_PAGES_BADGE_BADGE_H_
#define WEB_PAGES_BADGE_BADGE_H_

#include <optional>
#include <string>

#include "web/pages/badge/badge_svg.h"
#include "web/pages/page.h"
#include "web/pages/states.h"

namespace web::pages {

inline constexpr int kBadgeMaxAgeS = 60;
inline constexpr size_t kMaxBadgeLabelBytes = 64;

// The value text and colour of a state badge.
BadgeText StateBadge(State state, Level level);
// The value text and colour of an availability badge; nullopt percent: "no data".
BadgeText UptimeBadge(std::optional<double> percent);
// The value text and colour of a certificate badge: the whole days until `not_after` (Unix
// seconds) at `now_unix`, "expired" after it; nullopt: "no certificate" (no HTTPS or TLS check
// has seen one).
BadgeText CertBadge(std::optional<int64_t> not_after, int64_t now_unix);

void AddBadgeRoutes(PageRouter& routes);

}  // namespace web::pages

#endif  // WEB_PAGES_BADGE_BADGE_H_
