// A template filled for a real port, as the monitor fills it when it queues the port's mail
// (the five placeholders in their fixed order, the ICMP row's "ICMP Ping", the general date
// form, the body's closing line break), and the test mail that goes through the real queue.
//
// Thread safety: pure functions, and one connection on the caller's thread.
#ifndef WEB_PAGES_MAIL_PREVIEW_H_
#define WEB_PAGES_MAIL_PREVIEW_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/variant.h"
#include "platform/database/database.h"
#include "web/pages/config_queries.h"

namespace web::pages {

// What a mail says about its port.
struct MailPort {
  int32_t port_id = 0;
  std::string group;   // Group_Label ("" when Null)
  std::string device;  // the display name
  int32_t num = 0;     // Port_Num: 0 is the ICMP row
  std::string last_error;
};

struct FilledMail {
  std::string from, to, subject, body;
};

// The failure mail (reason: the port's last error) or the recovery mail of `port`.
FilledMail FillMail(const TemplateInput& t, const MailPort& port, bool failure,
                    platform::DateTime now);

std::optional<MailPort> ReadMailPort(platform::Connection& conn, int32_t port_id);
// Ports to preview a template with, labelled "device: port 80": those that use template
// `template_id` first, then others, at most `limit`.
std::vector<std::pair<int32_t, std::string>> PreviewPorts(platform::Connection& conn,
                                                          int32_t template_id, int limit);

// The subject a test mail gets in front, so that no one takes it for a real failure.
inline constexpr const char* kTestSubjectPrefix = "[Test] ";
// The Queue_Type of a test mail (the controls never read it back).
inline constexpr const char* kTestQueueType = "Test";

// Queues the failure mail of `port` from template `t` as a test mail; returns its Queue_ID.
int64_t QueueTestMail(platform::Connection& conn, const TemplateInput& t, const MailPort& port,
                      platform::DateTime now);

}  // namespace web::pages

#endif  // WEB_PAGES_MAIL_PREVIEW_H_
