// The placeholders of a mail template, filled the one way both the monitor control (the
// mails it queues) and the front end (a template's preview and test mail) fill them:
// "<GROUP>", "<DEVICE>", "<PORT>", "<REASON>", "<DATE>", "<STATE>", "<ISODATE>".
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

// What a failure or recovery mail says.
struct MailFacts {
  std::string group, device, port, reason;
  std::string date;      // the general date form, "1/3/2027 8:43:12 AM"
  std::string state;     // "failed" or "recovered"
  std::string iso_date;  // ISO 8601 with the offset, "2027-01-03T08:43:12+01:00"
};

// FillPlaceholders, then "<STATE>" and "<ISODATE>", so that one subject can tell a failure
// from its recovery and a date reads the same as on every page. A template without the two
// is filled exactly as FillPlaceholders fills it.
std::string FillMailPlaceholders(const std::string& text, const MailFacts& facts);

}  // namespace shared

#endif  // SHARED_MAIL_TEMPLATE_H_
