// The latency and loss of sampled ports as the monitor last left them: the last check's
// loss and jitter (tblPortStatus.Port_Loss, Port_Jitter), its median (the port's current
// time, Port_Cur, which a sampled check sets to the median), and the degraded state
// (tblPortDegraded). For the metrics, the status API, the overview and the device page.
//
// Failure: platform::RunTimeError from the database layer. A database without the columns
// or the table reads as no sampled port.
//
// Thread safety: the caller's connection.
#ifndef WEB_PAGES_PORT_QUALITY_H_
#define WEB_PAGES_PORT_QUALITY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/database/database.h"

namespace web::pages {

struct PortQuality {
  std::optional<double> loss_percent;  // none: the port's checks are not sampled
  std::optional<double> jitter_ms;     // none: fewer than two answers in the last check
  std::optional<double> median_ms;     // none: no answer in the last check
  bool degraded = false;
  std::string degraded_reason;  // the figures of the change ("loss 40 %, median 212 ms")
};

// Every sampled or degraded port by Port_ID.
std::map<int32_t, PortQuality> ReadPortQuality(platform::Connection& conn);

// "loss 40 %, median 212 ms, jitter 3.5 ms" (what is known of it), for pages.
std::string QualityText(const PortQuality& q);

}  // namespace web::pages

#endif  // WEB_PAGES_PORT_QUALITY_H_
