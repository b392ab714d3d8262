// What the pages show of the controls themselves, read through wchost's control socket in
// one connection: whether monitoring and mail sending are on, when the next check comes,
// and the two monitor settings the mail hints depend on. Each value is nullopt when it is
// not known (no socket, no answer, no such control in wchost), with the reason.
//
// Thread safety: pure over the client, which is safe for many threads.
#ifndef WEB_PAGES_CONTROL_STATUS_H_
#define WEB_PAGES_CONTROL_STATUS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "web/control/control_client.h"

namespace web::pages {

struct ControlStatus {
  bool configured = false;  // wcweb was given a control socket
  // wchost answered every question, if only with an error (a control it does not host).
  bool reached = false;
  std::optional<bool> monitoring;
  std::optional<std::string> next_check;  // Get_Next_Check's own text
  std::optional<int32_t> failure_count;
  std::optional<bool> send_on_activity;
  std::optional<bool> mail_sending;  // the mail control's SMTP_Checking
  std::optional<int32_t> mail_interval;  // the mail control's Min_Between_Checks
  std::string problem;               // why values are missing
  // wchost answered that it runs no mail control (its --mail was not given).
  bool no_mail_control = false;
  // Why wchost was not reached ("Connection refused"); empty when it answered.
  std::string unreachable;
};

// The one line a page shows when wchost does not answer: "wchost is not reachable at
// <socket>: <reason>".
std::string DescribeUnreachable(const std::string& socket_path, const std::string& reason);
// True when the answer says that wchost runs no control of the name asked for.
bool IsNoSuchControl(const control::Answer& a);

ControlStatus ReadControlStatus(const control::ControlClient* client, int timeout_ms);

// Get_Next_Check's text as the overview line says it: "Less than 2 minute(s)." reads
// "next check in less than 2 minutes", "Check is currenly in progress." reads "check in
// progress"; any other text is shown as it is.
std::string DescribeNextCheck(const std::string& answer);

}  // namespace web::pages

#endif  // WEB_PAGES_CONTROL_STATUS_H_
