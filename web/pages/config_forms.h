// The configuration forms' fields, checked with the ranges the controls use: a TCP port
// 1 to 65535, an SMTP server's time-out 10,000 to 60,000 ms and port 1 to 65,000, a
// security mode 0 to 2; names without blanks, one-line mail headers, a template for every
// port that mails. Each input's name is the column it sets.
//
// Thread safety: one request's thread.
#ifndef WEB_PAGES_CONFIG_FORMS_H_
#define WEB_PAGES_CONFIG_FORMS_H_

#include <map>
#include <string>
#include <vector>

#include "platform/database/database.h"
#include "web/pages/config_queries.h"
#include "web/pages/form_check.h"
#include "web/pages/status_queries.h"
#include "web/view/data.h"

namespace web::pages {

// The ranges of the controls (the mail control skips a server outside them).
inline constexpr int32_t kSmtpTimeoutMin = 10000, kSmtpTimeoutMax = 60000;
inline constexpr int32_t kSmtpPortMin = 1, kSmtpPortMax = 65000;
inline constexpr int32_t kTcpPortMin = 1, kTcpPortMax = 65535;

GroupInput CheckGroup(FormCheck& f);
// Group_ID must name a group.
DeviceInput CheckDevice(FormCheck& f, platform::Connection& conn);
// The first ports of a new device: Port_Type "ICMP" (a checkbox) and Port_Num, a list of
// TCP ports ("22, 80 443"), all with the same Port_Email_Notify and Email_Template_ID.
std::vector<PortInput> CheckFirstPorts(FormCheck& f, platform::Connection& conn);
// One port: Port_Type ICMP or TCP, Port_Num for TCP, Port_Email_Notify, Email_Template_ID
// (required when notifying, and must name a template).
PortInput CheckPort(FormCheck& f, platform::Connection& conn);
TemplateInput CheckTemplate(FormCheck& f);
SmtpInput CheckSmtp(FormCheck& f, bool has_security);

// Options of a <select>: {value, label, selected} for each group / template, the one whose
// value is `selected` marked.
view::Data GroupOptions(const std::vector<GroupRow>& groups, const std::string& selected);
view::Data TemplateOptions(const std::vector<TemplateRow>& templates, const std::string& selected);
// {value, label, selected} for the security modes 0, 1, 2.
view::Data SecurityOptions(const std::string& selected);
// The warning for a group label that other groups carry too (the database allows it, and
// the overview then shows two sections that read alike); empty when it is the only one.
std::string SameLabelWarning(platform::Connection& conn, const std::string& label);

// A template as people know it: by its subject ("template 3 (no subject)" without one).
std::string TemplateName(const TemplateRow& t);
// An SMTP server's security mode in a word: "plain", "STARTTLS", "TLS".
const char* SecurityWord(int32_t security);

// The stored values of a row as the form's fields ({Column: value}).
std::map<std::string, std::string> FieldsOf(const DeviceRow& d);
std::map<std::string, std::string> FieldsOf(const PortRow& p);
std::map<std::string, std::string> FieldsOf(const TemplateInput& t);
std::map<std::string, std::string> FieldsOf(const SmtpInput& s);

}  // namespace web::pages

#endif  // WEB_PAGES_CONFIG_FORMS_H_
