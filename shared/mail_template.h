// The placeholders of a mail template, filled the one way both the monitor control (the
// mails it queues) and the front end (a template's preview and test mail) fill them.
//
// Thread safety: pure functions.
#ifndef SHARED_MAIL_TEMPLATE_H_
#define SHARED_MAIL_TEMPLATE_H_

#include <string>

namespace shared {

// Every occurrence of `find` in `text`, left to right, case-sensitive; the inserted text
// is not searched again.
std::string ReplaceAll(const std::string& text, const std::string& find, const std::string& with);

// "<GROUP>", "<DEVICE>", "<PORT>", "<REASON>", "<DATE>" in this fixed order, each
// replacement applied to the result of the one before: a group label that itself holds
// "<DEVICE>" gets the display name there.
std::string FillPlaceholders(std::string text, const std::string& group, const std::string& device,
                             const std::string& port, const std::string& reason,
                             const std::string& date);

}  // namespace shared

#endif  // SHARED_MAIL_TEMPLATE_H_
