// What an application check's facts mean for its port: up, or failed with the reason an
// operator reads in the status row, the events and the mails ("http status 503",
// "certificate expires in 5 days (2027-01-08)").
//
// Thread safety: pure functions.
#ifndef MONITOR_PROBE_APP_OUTCOME_H_
#define MONITOR_PROBE_APP_OUTCOME_H_

#include <cstdint>
#include <string>

#include "platform/check/web_check.h"
#include "platform/net/dns_check.h"
#include "shared/port_check.h"

namespace monitor {

struct AppOutcome {
  bool up = false;
  std::string error;  // empty when up
};

// `now` in seconds since 1970; `timeout_ms` the time-out the check had.
AppOutcome JudgeWebCheck(const shared::PortCheck& check, const platform::WebCheckResult& result,
                         int64_t now, int32_t timeout_ms);
AppOutcome JudgeDnsCheck(const shared::PortCheck& check, const platform::DnsCheckResult& result,
                         int32_t timeout_ms);

}  // namespace monitor

#endif  // MONITOR_PROBE_APP_OUTCOME_H_
